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

  syncx::MutexLock lock(mu);
  size_t index = activations.size();
  Activation a;
  a.type = req->type();
  a.worker = req->worker();
  a.timeout = req->timeout();
  a.maxJobsToActivate = req->maxjobstoactivate();
  a.requestTimeout = req->requesttimeout();
  a.fetchVariable.assign(req->fetchvariable().begin(), req->fetchvariable().end());
  a.peer = ctx->peer();
  activations.push_back(std::move(a));
  cv.NotifyAll();

  gp::ActivateJobsResponse response;
  for (;;) {
    auto now = Clock::now();
    ReclaimLocked(now);
    // A poll its worker has given up must not take jobs it can never
    // deliver: they would stay reserved until their activation timeout.
    if (ctx->IsCancelled()) break;
    for (auto& [key, job] : jobs) {
      if (response.jobs_size() >= req->maxjobstoactivate() + overdelivery) break;
      if (job.state != JobState::kActivatable || job.spec.type != req->type() || job.not_before > now) continue;
      job.state = JobState::kActivated;
      job.deadline = now + job.spec.reservation.value_or(std::chrono::milliseconds(req->timeout()));
      job.worker = req->worker();
      gp::ActivatedJob* out = response.add_jobs();
      out->set_key(job.key);
      out->set_type(job.spec.type);
      out->set_processinstancekey(job.key - 1);
      out->set_bpmnprocessid(job.spec.bpmnProcessId);
      out->set_processdefinitionversion(1);
      out->set_processdefinitionkey(job.key - 2);
      out->set_elementid(job.spec.elementId);
      out->set_elementinstancekey(job.key - 3);
      out->set_customheaders(job.spec.customHeaders);
      out->set_worker(req->worker());
      out->set_retries(job.spec.retries);
      out->set_deadline(EpochMillis(job.deadline));
      out->set_variables(job.spec.variables);
      out->set_tenantid("<default>");
    }
    if (response.jobs_size() > 0 || now >= until || stopping || ctx->IsCancelled()) break;
    cv.WaitUntil(mu, std::min({until, NextChangeLocked(), now + kCancelCheck}));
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
