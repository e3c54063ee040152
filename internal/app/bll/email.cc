/*
 * Runs the email job type, from opening its worker to answering each job. Start makes the SMTP
 * pool and the token source before it opens the worker, because Services hands both to every job.
 * A job first looks for its sent record and, when that says the message went out, is completed
 * from it; otherwise the flow frame renders the configuration and calls the handler lambda around
 * HandleEmail. The JobAnswer is shared by both paths and holds the Message-IDs. The mutex guards
 * worker_ alone.
 */
#include "internal/app/bll/email.h"

#include <chrono>

#include "internal/app/bll/account.h"
#include "internal/app/bll/delivery.h"
#include "internal/app/bll/extend.h"
#include "internal/app/bll/guard.h"
#include "internal/app/bll/handler.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/heap/heap.h"

namespace bll {

cleanup::Func Email::Start(zeebe::WorkerOptions options) {
  Connections = std::make_shared<mail::Pool>(mail::PoolOptions{
      .keep = options_.mail.reuse_connections,
      .observe =
          [](mail::ConnectionEvent event) {
            metrics::SmtpConnectionEvent(event == mail::ConnectionEvent::kOpened ? metrics::SmtpConnection::kOpened
                                         : event == mail::ConnectionEvent::kReused
                                             ? metrics::SmtpConnection::kReused
                                             : metrics::SmtpConnection::kReplaced);
          },
      .max_connections = options_.mail.max_connections});
  Tokens = std::make_shared<oauth::Source>(oauth::SourceOptions{
      .store = EmailModel && EmailModel->RedisDB ? RedisRefreshStore(EmailModel->RedisDB) : nullptr,
      .on_request = [](oauth::Grant,
                       oauth::Outcome outcome) { metrics::TokenRequest("mailbox", oauth::OutcomeName(outcome)); },
      .warn = [](const std::string& line) { logger::Write(logger::kWarning, {}, line); },
  });
  options.type = options_.job_type;
  // Both the type and this bound replace whatever the caller put into the worker options.
  options.min_time_left = MinTimeLeft();
  // The callback holds a shared pointer to this object, so it stays alive while the worker can
  // still hand out jobs. The Email must therefore already be owned by a shared_ptr when Start is
  // called, or shared_from_this throws.
  std::shared_ptr<zeebe::JobWorker> worker = ZbcClient->NewJobWorker(
      std::move(options),
      [self = shared_from_this()](zeebe::JobClient& client, const zeebe::Job& job) { self->handleJob(client, job); });
  {
    syncx::MutexLock lock(mu_);
    worker_ = worker;
  }
  // The jobs end first; then every kept connection says QUIT.
  return [worker, pool = Connections] {
    worker->Close();
    pool->Close();
  };
}

void Email::handleJob(zeebe::JobClient& client, const zeebe::Job& job) {
  // The job's keys on its log lines and its trace, for all it does.
  const flow::JobObservation observed(job);
  const auto ctx = flow::Context::WithTimeout(kJobTimeout);
  JobAnswer answer(client, job, options_.retry_backoff);
  // The variables document is made once, here: its project lets the record
  // and the project's settings be read in one round trip, and the frame
  // renders against it. Variables that are no document fail in the frame.
  const errors::Result<std::string> document = flow::VariablesDocumentOf(job);
  const std::string* made = document ? &*document : nullptr;
  // Without a readable document the project is empty, and only the sent record is read.
  JobDelivery delivery = BeginDelivery(EmailModel ? EmailModel->RedisDB.get() : nullptr, ctx, job, answer,
                                       made != nullptr ? flow::ProjectOf(*made) : std::string());
  delivery.return_message_ids = options_.mail.return_message_ids;
  if (CompleteFromRecord(delivery, job, made)) return;
  // Comes after the record check: a job completed from its record sends nothing and needs no later
  // deadline.
  if (options_.extend_job_timeout) AllowExtension(delivery, client, job.key(), options_.activation_timeout);
  const EmailServices services = Services();
  // The captures refer to locals of this call, so the handler must not be kept or run after
  // handleJob returns.
  flow::Handler handler = [&services, &delivery, &ctx, &answer](
                              int64_t job_key, const std::string& project_id,
                              const json::Value& config) -> errors::Result<flow::HandlerResult> {
    if (auto s = HandleEmail(services, &delivery, ctx, job_key, project_id, config); !s) {
      return std::unexpected(s.error());
    }
    // smtp.returnMessageIds: {"messageIds": [...]} under the element id.
    if (!services.Mail.return_message_ids) return flow::HandlerResult{};
    // MessageIdsResult returns the list already wrapped under "messageIds"; the subscript takes
    // the bare list out so that it is not nested twice.
    return flow::HandlerResult{{"messageIds", MessageIdsResult(answer.message_ids())["messageIds"]}};
  };
  flow::Flow(ctx, answer, job, Render, handler, made);
  ctx.Cancel();
  // A large answer leaves much free memory behind in this thread's arena.
  heap::TrimAfterLargeWork();
}

std::chrono::milliseconds Email::MinTimeLeft() const { return SendBound(Services()); }

std::shared_ptr<const zeebe::JobWorker> Email::Worker() const {
  syncx::MutexLock lock(mu_);
  return worker_;
}

bool Email::LoopAlive() const {
  // Worker copies the pointer under the lock, so the loop's due time is read without holding mu_.
  std::shared_ptr<const zeebe::JobWorker> worker = Worker();
  return worker == nullptr || std::chrono::steady_clock::now() <= worker->loop_due_by();
}

EmailServices Email::Services() const {
  EmailServices s;
  if (EmailModel) s.LoadAccount = SettingsAccounts(EmailModel->RedisDB, EmailModel->DB);
  // Captures a plain this: the services must not outlive the Email they came from. In a job the
  // worker's callback keeps it alive.
  s.FindUsers = [this](const ctx::Context& ctx, api::Headers& headers, const json::Value& query, api::Target result) {
    return APIClient->FindUserQuery(ctx, headers, query, result);
  };
  s.Mail = options_.mail;
  s.Connections = Connections;
  // A borrowed pointer; EmailModel keeps the client alive.
  s.Redis = EmailModel ? EmailModel->RedisDB.get() : nullptr;
  s.Tokens = Tokens;
  return s;
}

}  // namespace bll
