// The worker's job stream (worker.h): jobs the engine pushes as they become
// activatable, beside the polling.
#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "service/init/zeebe/retry.h"
#include "service/init/zeebe/worker.h"
#include "service/metrics/metrics.h"

namespace zeebe {

void JobWorker::StreamLoop() {
  int failures = 0;
  bool told_unimplemented = false;
  for (;;) {
    const auto opened = std::chrono::steady_clock::now();
    int pushed = 0;
    const grpc::Status status = ReadStream(pushed);
    std::chrono::milliseconds wait{0};
    {
      syncx::MutexLock lock(mu_);
      if (closing_) return;
    }
    if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
      if (!std::exchange(told_unimplemented, true)) {
        detail::WriteStderr(fmt::format(
            "zeebe: the gateway does not offer StreamActivatedJobs (an engine before 8.3): worker {} activates jobs "
            "by polling alone\n",
            options_.name));
      }
      wait = kStreamAskAgainAfter;
    } else {
      told_unimplemented = false;
      // A stream that brought jobs, or lived as long as the longest wait,
      // was not failing: the back-off starts again.
      if (pushed > 0 || std::chrono::steady_clock::now() - opened >= options_.max_retry_delay) failures = 0;
      failures = std::min(failures + 1, 64);
      if (!status.ok()) {
        metrics::JobStreamFailed();
        detail::WriteStderr(fmt::format("zeebe: job stream of worker {} ended: {}; it is opened again\n", options_.name,
                                        StatusText(status)));
      }
      wait = detail::RetryDelay(failures, options_.poll_interval, options_.max_retry_delay);
    }
    syncx::MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!closing_ && stream_cv_.WaitUntil(mu_, until)) {
    }
    if (closing_) return;
  }
}

grpc::Status JobWorker::ReadStream(int& pushed) {
  auto stub = client_->StreamStub();
  if (!stub) return {grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"};
  gateway_protocol::StreamActivatedJobsRequest req;
  req.set_type(options_.type);
  req.set_worker(options_.name);
  req.set_timeout(options_.timeout.count());
  for (const auto& tenant : options_.tenant_ids) req.add_tenantids(tenant);
  // No deadline: the stream stays open as long as the gateway keeps it.
  // A connection that dies unnoticed is found by the channel's keep-alive.
  grpc::ClientContext ctx;
  auto token = client_->Authorize(ctx);
  if (!token) return {grpc::StatusCode::UNAUTHENTICATED, token.error().message()};
  {
    syncx::MutexLock lock(mu_);
    if (closing_) return grpc::Status::OK;
    stream_ = &ctx;
  }
  auto reader = stub->StreamActivatedJobs(&ctx, req);
  Job job;
  for (;;) {
    {
      // Not reading while the jobs in hand are at the most: the stream's
      // flow-control window fills and the engine stops pushing to it.
      syncx::MutexLock lock(mu_);
      while (!closing_ && in_hand_ >= options_.max_jobs_active) stream_cv_.Wait(mu_);
      if (closing_) break;
    }
    if (!reader->Read(&job)) break;
    gateway_.store(GatewayContact::kReached, std::memory_order_relaxed);
    metrics::JobsPushed(1);
    {
      syncx::MutexLock lock(mu_);
      ++in_hand_;
      queue_.push_back(std::move(job));
      metrics::JobsInHand(in_hand_);
    }
    ++pushed;
    WakeHandlers(1);
  }
  grpc::Status status = reader->Finish();
  // A refused token is dropped; the stream is opened again with a new one.
  client_->Unauthenticated(status, *token);
  syncx::MutexLock lock(mu_);
  stream_ = nullptr;
  return status;
}

}  // namespace zeebe
