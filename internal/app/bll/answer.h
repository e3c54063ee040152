// How one job answers the engine once its handler has run: the commands of
// the engine client (`inner`), with what the email job adds to them.
//
//   - Every fail command carries a back-off: the larger of zeebe.retryBackoff
//     and what the job asked for (`AtLeast`: a job refused a sending turn
//     asks for at least the wait it would have needed), so the engine offers
//     the job again only after it.
//   - Once the server has accepted the job's message (`Delivered`), the job
//     is never failed: a complete command that fails is sent again, pausing
//     between attempts, until the engine answers, refuses it for good (the
//     job is no longer activated: it was completed, or offered again), or
//     the job's activation deadline (at most kCompleteRetryFor) comes near;
//     a fail command after that is logged and not sent. A fail would spend a
//     retry, or raise an incident when none is left, for a message that was
//     delivered; the job offered again is completed from its sent record
//     (sent.h) without a second message.
//
// Belongs to the job's handler thread, like the job.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "service/init/zeebe/zeebe.h"

namespace bll {

// How long a delivered job keeps sending its complete command at most.
inline constexpr std::chrono::seconds kCompleteRetryFor{60};

class JobAnswer : public zeebe::JobClient {
 public:
  JobAnswer(zeebe::JobClient& inner, const zeebe::Job& job, std::chrono::milliseconds retry_backoff)
      : inner_(inner), job_(job), retry_backoff_(retry_backoff) {}

  // The server accepted the whole message, as `message_ids`.
  void Delivered(std::string message_ids) {
    delivered_ = true;
    message_ids_ = std::move(message_ids);
  }
  bool delivered() const { return delivered_; }
  // The Message-IDs given to Delivered, separated by spaces; empty before.
  const std::string& message_ids() const { return message_ids_; }
  // A fail command waits at least `backoff`.
  void AtLeast(std::chrono::milliseconds backoff) { least_ = std::max(least_, backoff); }
  std::chrono::milliseconds least() const { return least_; }

  errors::Status CompleteJob(int64_t key, const std::string& variables) override;
  errors::Status FailJob(int64_t key, int32_t retries, const std::string& message,
                         std::chrono::milliseconds backoff) override;

 private:
  zeebe::JobClient& inner_;
  const zeebe::Job& job_;
  const std::chrono::milliseconds retry_backoff_;
  std::chrono::milliseconds least_{0};
  bool delivered_ = false;
  std::string message_ids_;
};

}  // namespace bll
