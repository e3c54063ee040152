#include "internal/app/bll/answer.h"

#include <algorithm>
#include <thread>

#include "service/logger/logger.h"

namespace bll {

namespace {
// Pauses between complete commands of a delivered job: doubling from the
// first to the last.
constexpr std::chrono::milliseconds kFirstPause{200};
constexpr std::chrono::milliseconds kLongestPause{2000};
// The last attempt ends this long before the activation deadline: later,
// the job may already be offered again.
constexpr std::chrono::seconds kDeadlineMargin{1};
}  // namespace

errors::Status JobAnswer::CompleteJob(int64_t key, const std::string& variables) {
  if (!delivered_) return inner_.CompleteJob(key, variables);
  using std::chrono::system_clock;
  const auto latest = system_clock::now() + kCompleteRetryFor;
  const auto until = std::min(zeebe::ActivationDeadline(job_).value_or(latest) - kDeadlineMargin, latest);
  auto pause = kFirstPause;
  for (int attempt = 1;; ++attempt) {
    errors::Status sent = inner_.CompleteJob(key, variables);
    if (sent || sent.error().IsRejected() || system_clock::now() + pause >= until) return sent;
    logger::Errorf("流程 [{}] 任务 {} 的邮件已发送 ({}), 完成请求第 {} 次失败, {} ms 后重试: {}", job_.bpmnprocessid(),
                   key, message_ids_, attempt, pause.count(), sent.error().message());
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

errors::Status JobAnswer::FailJob(int64_t key, int32_t retries, const std::string& message,
                                  std::chrono::milliseconds backoff) {
  if (delivered_) {
    // The engine offers the job again after its activation deadline; its
    // record then completes it.
    logger::Errorf("流程 [{}] 任务 {} 的邮件已发送 ({}), 不发失败请求; 任务再次到来时按发送记录完成",
                   job_.bpmnprocessid(), key, message_ids_);
    return {};
  }
  return inner_.FailJob(key, retries, message, std::max({backoff, retry_backoff_, least_}));
}

}  // namespace bll
