#include "internal/app/bll/email.h"

#include <chrono>

#include "internal/app/config/config.h"
#include "service/init/zeebe/worker.h"

namespace bll {

constexpr std::chrono::seconds kJobTimeout{10};

cleanup::Func Email::Start() {
  std::shared_ptr<zeebe::JobWorker> worker = ZbcClient->NewJobWorker(
      {.type = config::C().FlowTypeName},
      [self = shared_from_this()](zeebe::JobClient& client, const zeebe::Job& job) { self->handleJob(client, job); });
  return [worker] { worker->Close(); };
}

void Email::handleJob(zeebe::JobClient& client, const zeebe::Job& job) {
  const auto ctx = flow::Context::WithTimeout(kJobTimeout);
  flow::Handler handler = [this, &ctx](const std::string& project_id, const json::Value& config) {
    return handle(ctx, project_id, config);
  };
  flow::Flow(ctx, client, job, APIClient.get(), handler);
  ctx.Cancel();
}

errors::Result<flow::HandlerResult> Email::handle(const flow::Context&, const std::string&, const json::Value&) {
  // Sending email is not wired in yet: fail the job rather than complete one
  // that sent nothing.
  return errors::Fail("邮件处理器尚未接入,任务未执行");
}

}  // namespace bll
