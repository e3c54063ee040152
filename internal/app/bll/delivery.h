// Delivering one job's message: the last step of the email handler, and
// what keeps a job from sending twice.
//
// A job begins by reading its sent record (sent.h). When the record says
// the whole message went out (the completion was lost, or the process
// stopped before it), the job is completed from it without rendering or
// sending, and the line says so with the Message-IDs (CompleteFromRecord).
//
// Otherwise the handler runs, and its last step (Deliver):
//   1. plans the transactions: every address is checked as always (an
//      invalid one fails the send after AUTH, before any envelope); with
//      smtp.redirectTo the message goes to that address alone (envelope and
//      To, no Cc) and lists the addresses it was meant for in
//      X-Intended-To; with smtp.hideRecipients "To" reads
//      "undisclosed-recipients:;"; the envelope recipients not yet
//      accepted by an earlier attempt are split into transactions of
//      smtp.maxRecipientsPerMessage (0: one), each a whole message, the
//      later ones with Message-IDs of their own;
//   2. with smtp.maxPerSecond, reserves the job's turns (rate.h) and waits
//      for the first, holding no connection; a job whose turns would come
//      too late for its activation deadline reserves none and fails, asking
//      the engine to wait at least as long before offering it again;
//   3. opens one connection, logs in, sends the transactions in turn and
//      records each one the server accepted (a record that cannot be
//      written is logged and the job goes on);
//   4. once all are accepted, tells the job's answer (answer.h), which from
//      then on never fails the job.
// A transaction that fails fails the job as before; a retry sends only the
// transactions not yet accepted.
//
// Everything here belongs to the job's thread; the Redis client it uses is
// shared and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/app/bll/answer.h"
#include "internal/app/bll/handler.h"
#include "internal/app/bll/sent.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/zeebe.h"

namespace bll {

// The last turn of a job begins at least this long before its activation
// deadline: the connection may take 10 s, and the message should be under
// way before the engine can offer the job to another worker.
inline constexpr std::chrono::seconds kSendReserve{15};
// The longest wait for a turn of a job that carries no deadline.
inline constexpr std::chrono::seconds kTurnWaitWithoutDeadline{30};

// One job's delivery state, made when the job begins.
struct JobDelivery {
  int64_t job_key = 0;
  std::string process;     // bpmnProcessId, for log lines
  std::string record_key;  // SentKey of the job
  std::chrono::system_clock::time_point deadline;
  // The record as read when the job began; none when it could not be read
  // (Deliver reads it again, and fails when it still cannot).
  std::optional<SentRecord> sent;
  JobAnswer* answer = nullptr;
  // smtp.returnMessageIds: a job completed from its record carries them.
  bool return_message_ids = false;
};

// The job's result with smtp.returnMessageIds: {"messageIds": [...]}, the
// Message-IDs of `ids` ("<a@x> <b@x>", as the record and the answer keep
// them) in order; an empty list when nothing was sent.
json::Value MessageIdsResult(std::string_view ids);

// Reads the record of `job` through `redis` (null: none is kept).
JobDelivery BeginDelivery(redisdb::Client* redis, const ctx::Context& ctx, const zeebe::Job& job, JobAnswer& answer);

// True when the record says the job's message went out: the job has then
// been completed with its variables (or its complete command has failed,
// logged), and nothing was sent.
bool CompleteFromRecord(JobDelivery& delivery, const zeebe::Job& job);

// The transactions of one message.
struct DeliveryPlan {
  mail::Message message;  // the headers every transaction carries
  std::string envelope_from;
  std::vector<std::vector<std::string>> batches;  // envelope recipients, one list per transaction
};

// Step 1. Error: the first invalid address, as the SMTP client words it.
errors::Result<DeliveryPlan> PlanDelivery(const mail::Message& message, const MailSettings& settings,
                                          const std::set<std::string>& accepted);

// Steps 1 to 4 for `message` on `server`; the error without the handler's
// prefix.
errors::Status Deliver(const EmailServices& services, const mail::Server& server, const mail::Message& message);

}  // namespace bll
