#include "internal/app/bll/email.h"

#include <chrono>

#include "internal/app/bll/delivery.h"
#include "internal/app/config/config.h"
#include "service/init/cache/setting/setting.h"
#include "service/init/zeebe/worker.h"
#include "service/metrics/metrics.h"
#include "service/util/heap/heap.h"

namespace bll {

cleanup::Func Email::Start(zeebe::WorkerOptions options) {
  Connections = std::make_shared<mail::Pool>(mail::PoolOptions{
      .keep = Mail.reuse_connections, .observe = [](mail::ConnectionEvent event) {
        metrics::SmtpConnectionEvent(event == mail::ConnectionEvent::kOpened   ? metrics::SmtpConnection::kOpened
                                     : event == mail::ConnectionEvent::kReused ? metrics::SmtpConnection::kReused
                                                                               : metrics::SmtpConnection::kReplaced);
      }});
  options.type = config::C().FlowTypeName;
  options.min_time_left = MinTimeLeft();
  std::shared_ptr<zeebe::JobWorker> worker = ZbcClient->NewJobWorker(
      std::move(options),
      [self = shared_from_this()](zeebe::JobClient& client, const zeebe::Job& job) { self->handleJob(client, job); });
  // The jobs end first; then every kept connection says QUIT.
  return [worker, pool = Connections] {
    worker->Close();
    pool->Close();
  };
}

void Email::handleJob(zeebe::JobClient& client, const zeebe::Job& job) {
  const auto ctx = flow::Context::WithTimeout(kJobTimeout);
  JobAnswer answer(client, job, RetryBackoff);
  JobDelivery delivery = BeginDelivery(EmailModel ? EmailModel->RedisDB.get() : nullptr, ctx, job, answer);
  delivery.return_message_ids = Mail.return_message_ids;
  if (CompleteFromRecord(delivery, job)) return;
  EmailServices services = Services();
  services.Job = &delivery;
  flow::Handler handler = [&services, &ctx, &answer](int64_t job_key, const std::string& project_id,
                                                     const json::Value& config) -> errors::Result<flow::HandlerResult> {
    if (auto s = HandleEmail(services, ctx, job_key, project_id, config); !s) return std::unexpected(s.error());
    // smtp.returnMessageIds: {"messageIds": [...]} under the element id.
    if (!services.Mail.return_message_ids) return flow::HandlerResult{};
    return flow::HandlerResult{{"messageIds", MessageIdsResult(answer.message_ids())["messageIds"]}};
  };
  flow::Flow(ctx, answer, job, Render, handler);
  ctx.Cancel();
  // A large answer leaves much free memory behind in this thread's arena.
  heap::TrimAfterLargeWork();
}

std::chrono::milliseconds Email::MinTimeLeft() const {
  const mail::Limits smtp = Services().Smtp;
  // A kept connection may first have to show that it died.
  const std::chrono::milliseconds kept = Mail.reuse_connections ? mail::kKeptReplyBound : std::chrono::seconds(0);
  return smtp.connect + smtp.exchange + kept;
}

EmailServices Email::Services() const {
  EmailServices s;
  s.LoadAccount = [this](const ctx::Context& ctx, const std::string& project) -> errors::Result<EmailAccount> {
    entity::Setting setting;
    if (auto got = setting::Get(ctx, *EmailModel->RedisDB, EmailModel->DB, project, setting); !got) {
      return std::unexpected(got.error());
    }
    const entity::Email& e = setting.Email;
    return EmailAccount{.Host = e.Host, .Port = e.Port, .From = e.From, .Password = e.Password};
  };
  s.FindUsers = [this](const ctx::Context& ctx, api::Headers& headers, const json::Value& query, api::Target result) {
    return APIClient->FindUserQuery(ctx, headers, query, result);
  };
  s.Mail = Mail;
  s.Connections = Connections;
  s.Redis = EmailModel ? EmailModel->RedisDB.get() : nullptr;
  return s;
}

}  // namespace bll
