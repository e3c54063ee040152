// ActivateJobs: the long poll that hands out activatable jobs.
#include <grpcpp/grpcpp.h>

#include <algorithm>

#include <fmt/format.h>

#include "tools/gateway/impl.h"

namespace gatewaydouble {
namespace {

constexpr auto kDefaultRequestTimeout = std::chrono::seconds(10);

}  // namespace

grpc::Status Gateway::Impl::ActivateJobs(grpc::ServerContext* ctx, const gp::ActivateJobsRequest* req,
                                         grpc::ServerWriter<gp::ActivateJobsResponse>* writer) {
  if (auto st = Admit(ctx, Call::kActivateJobs); !st.ok()) return st;
  if (req->type().empty()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "Expected to activate jobs of a non-empty type"};
  }
  if (req->maxjobstoactivate() < 1) {
    return {grpc::StatusCode::INVALID_ARGUMENT,
            fmt::format("Expected to activate jobs with maxJobsToActivate > 0, but got {}", req->maxjobstoactivate())};
  }
  auto wait = req->requesttimeout() == 0  ? Clock::duration(kDefaultRequestTimeout)
              : req->requesttimeout() < 0 ? Clock::duration::zero()
                                          : Clock::duration(std::chrono::milliseconds(req->requesttimeout()));
  auto until = Clock::now() + wait;

  const std::vector<std::string> tenants(req->tenantids().begin(), req->tenantids().end());
  syncx::MutexLock lock(mu);
  size_t index = activations.size();
  Activation a;
  a.type = req->type();
  a.worker = req->worker();
  a.timeout = req->timeout();
  a.maxJobsToActivate = req->maxjobstoactivate();
  a.requestTimeout = req->requesttimeout();
  a.fetchVariable.assign(req->fetchvariable().begin(), req->fetchvariable().end());
  a.tenantIds = tenants;
  a.peer = ctx->peer();
  activations.push_back(std::move(a));
  cv.NotifyAll();

  // Over partitions the poll visits one per turn, round them, beginning
  // where the previous poll did not.
  const bool by_turns = partitions > 1 && turn > Clock::duration::zero();
  int visiting = poll_start;
  poll_start = (poll_start + 1) % partitions;
  auto next_visit = Clock::now() + turn;

  gp::ActivateJobsResponse response;
  for (;;) {
    auto now = Clock::now();
    ReclaimLocked(now);
    // A poll its worker has given up must not take jobs it can never
    // deliver: they would stay reserved until their activation timeout.
    if (ctx->IsCancelled()) break;
    if (!by_turns || now >= next_visit) {
      for (auto& [key, job] : jobs) {
        if (response.jobs_size() >= req->maxjobstoactivate() + overdelivery) break;
        if (job.state != JobState::kActivatable || job.spec.type != req->type() || job.not_before > now ||
            !ServesTenant(tenants, job.spec.tenantId) || (by_turns && job.partition != visiting)) {
          continue;
        }
        job.state = JobState::kActivated;
        job.deadline = now + job.spec.reservation.value_or(std::chrono::milliseconds(req->timeout()));
        job.worker = req->worker();
        DescribeLocked(job, response.add_jobs());
      }
      if (by_turns) {
        visiting = (visiting + 1) % partitions;
        next_visit = now + turn;
      }
    }
    if (response.jobs_size() > 0 || now >= until || stopping || ctx->IsCancelled()) break;
    auto wake = std::min(until, now + kCancelCheck);
    wake = std::min(wake, by_turns ? next_visit : NextChangeLocked());
    cv.WaitUntil(mu, wake);
  }
  activations[index].delivered = response.jobs_size();
  for (const auto& out : response.jobs()) activations[index].keys.push_back(out.key());
  cv.NotifyAll();
  lock.Unlock();
  if (response.jobs_size() > 0 && !writer->Write(response)) {
    // The worker went away between the reservation and the answer, as an
    // engine sees it: the jobs are offered again at once.
    lock.Lock();
    for (const auto& out : response.jobs()) {
      if (auto it = jobs.find(out.key()); it != jobs.end() && it->second.state == JobState::kActivated) {
        it->second.state = JobState::kActivatable;
      }
    }
    cv.NotifyAll();
  }
  return grpc::Status::OK;
}

}  // namespace gatewaydouble
