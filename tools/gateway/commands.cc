// The commands for an activated job: CompleteJob, FailJob and
// UpdateJobTimeout.
#include <grpcpp/grpcpp.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/gateway/impl.h"

namespace gatewaydouble {
namespace {

// Applies a worker's commands to a job it has reserved. The three calls pass Admit, then under
// `mu` look up the activated job, change it, record the command and wake whoever waits on `cv`,
// such as a poll in ActivateJobs. Completions and failures go through TakeLocked, which also
// records refusals; timeout updates do their own lookup and record successes only.
bool IsJSONObject(const std::string& text) {
  if (text.empty()) return true;  // the engine reads an empty document as no variables
  auto v = nlohmann::json::parse(text, nullptr, false);
  return !v.is_discarded() && v.is_object();
}

}  // namespace

// Needs `mu` held. A configured `command_error` comes before the lookup, so it hides the job's
// real state and leaves no entry in `refused`.
grpc::Status Gateway::Impl::TakeLocked(grpc::ServerContext* ctx, const Command& sent, std::string_view command,
                                       std::string_view verb, Job** out) {
  if (!PassGate(ctx)) return {grpc::StatusCode::CANCELLED, "call given up"};
  if (command_error != grpc::StatusCode::OK) return {command_error, command_error_message};
  if (auto st = FindActivatedLocked(sent.key, command, verb, out); !st.ok()) {
    refused.push_back(sent);
    cv.NotifyAll();
    return st;
  }
  return grpc::Status::OK;
}

grpc::Status Gateway::Impl::CompleteJob(grpc::ServerContext* ctx, const gp::CompleteJobRequest* req,
                                        gp::CompleteJobResponse*) {
  if (auto st = Admit(ctx, Call::kCompleteJob); !st.ok()) return st;
  Command c;
  c.kind = Command::Kind::kComplete;
  c.key = req->jobkey();
  c.variables = req->variables();
  syncx::MutexLock lock(mu);
  Job* job = nullptr;
  if (auto st = TakeLocked(ctx, c, "COMPLETE", "complete", &job); !st.ok()) return st;
  // Returns before any change: the job stays activated and the worker may send a corrected
  // completion.
  if (!IsJSONObject(req->variables())) {
    return {grpc::StatusCode::INVALID_ARGUMENT,
            "Expected to complete job with variables that form a JSON object, but they do not"};
  }
  if (lose_completions > 0) {
    --lose_completions;
    ++lost;
    // Decides what a retry meets after the lost answer: a completed job, which is refused, or one
    // still activated, which can be completed. Neither way adds to `commands`.
    if (lost_take_effect) job->state = JobState::kCompleted;
    cv.NotifyAll();
    return {grpc::StatusCode::UNAVAILABLE, "connection lost before the answer"};
  }
  job->state = JobState::kCompleted;
  commands.push_back(std::move(c));
  cv.NotifyAll();
  return grpc::Status::OK;
}

grpc::Status Gateway::Impl::FailJob(grpc::ServerContext* ctx, const gp::FailJobRequest* req, gp::FailJobResponse*) {
  if (auto st = Admit(ctx, Call::kFailJob); !st.ok()) return st;
  Command c;
  c.kind = Command::Kind::kFail;
  c.key = req->jobkey();
  c.retries = req->retries();
  c.errorMessage = req->errormessage();
  c.retryBackOff = req->retrybackoff();
  c.variables = req->variables();
  syncx::MutexLock lock(mu);
  Job* found = nullptr;
  if (auto st = TakeLocked(ctx, c, "FAIL", "fail", &found); !st.ok()) return st;
  Job& job = *found;
  // Takes the worker's number as it is, with no counting down here, and before the push, so a job
  // pushed again shows it.
  job.spec.retries = req->retries();
  job.worker.clear();
  if (req->retries() > 0) {
    job.state = JobState::kActivatable;
    // A negative back-off counts as 0; polls skip the job until this time.
    job.not_before = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, req->retrybackoff()));
    PushLocked(job);
  } else {
    job.state = JobState::kIncident;
  }
  commands.push_back(std::move(c));
  cv.NotifyAll();
  return grpc::Status::OK;
}

grpc::Status Gateway::Impl::UpdateJobTimeout(grpc::ServerContext* ctx, const gp::UpdateJobTimeoutRequest* req,
                                             gp::UpdateJobTimeoutResponse*) {
  if (auto st = Admit(ctx, Call::kUpdateJobTimeout); !st.ok()) return st;
  // Checked before the lookup, so a timeout of 0 is an invalid argument even for an unknown key.
  if (req->timeout() < 1) {
    return {grpc::StatusCode::INVALID_ARGUMENT,
            fmt::format("Expected to update the timeout of job with key '{}' to a timeout greater than zero, but it "
                        "was {}",
                        req->jobkey(), req->timeout())};
  }
  syncx::MutexLock lock(mu);
  Job* job = nullptr;
  if (auto st = FindActivatedLocked(req->jobkey(), "UPDATE_TIMEOUT", "update the timeout of", &job); !st.ok()) {
    return st;
  }
  job->deadline = Clock::now() + std::chrono::milliseconds(req->timeout());
  extensions.push_back({.key = req->jobkey(), .timeout = req->timeout()});
  // A shortened reservation may end before a waiting poll meant to look again, so wake it to work
  // out its next look anew.
  cv.NotifyAll();
  return grpc::Status::OK;
}

}  // namespace gatewaydouble
