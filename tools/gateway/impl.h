// The gateway double's inside, shared by the files that serve its calls:
//   impl.h / impl.cc     the state, admission, Topology, the test side
//   activation.cc        ActivateJobs
//   stream.cc            StreamActivatedJobs, and pushing jobs to streams
//   commands.cc          CompleteJob, FailJob, UpdateJobTimeout
//   tokens.cc            the access-token check of a secured gateway
// Every call passes through `Admit` before it looks at its request.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "proto/gateway.grpc.pb.h"
#include "service/util/sync/mutex.h"
#include "tools/gateway/double.h"

namespace gatewaydouble {

using Clock = std::chrono::steady_clock;
namespace gp = gateway_protocol;

// How often a waiting call looks at its cancellation.
inline constexpr auto kCancelCheck = std::chrono::milliseconds(20);

struct Job {
  int64_t key = 0;
  JobSpec spec;
  JobState state = JobState::kActivatable;
  Clock::time_point not_before{};  // activatable again from (backoff)
  Clock::time_point deadline{};    // reservation ends (while activated)
  std::string worker;
  int partition = 0;
};

// A job pushed to a stream, waiting to be written to it.
struct Push {
  int64_t key = 0;
  Clock::time_point due{};  // written from then (one partition turn)
};

// The double's side of an open stream.
struct StreamQueue {
  std::deque<Push> pushes;
  bool writing = false;  // a Write is under way (it may wait for the reader)
  Clock::time_point write_began{};
};

// A stream is not ready, and jobs are left to polling or another stream,
// while its Write has waited this long (the reader's flow-control window is
// full), or while this many jobs wait to be written to it.
inline constexpr auto kStreamStalled = std::chrono::milliseconds(5);
inline constexpr size_t kStreamBacklog = 32;

// A tenant `tenant` job's is served to a request naming `tenants`.
bool ServesTenant(const std::vector<std::string>& tenants, const std::string& tenant);

// `t` as the engine writes a deadline: milliseconds of the UNIX epoch.
int64_t EpochMillis(Clock::time_point t);

struct Gateway::Impl final : gp::Gateway::Service {
  mutable syncx::Mutex mu;
  mutable syncx::CondVar cv;                         // any of the state below changed
  std::map<int64_t, Job> jobs EMAIL_GUARDED_BY(mu);  // ordered by key, i.e. by creation
  // Each double starts its keys elsewhere, as separate engines' keys do not
  // meet: the service records what it sent per job key in a Redis that
  // tests share.
  int64_t next_key EMAIL_GUARDED_BY(mu) = (int64_t{1} << 53) + 1 + 16 * int64_t(std::random_device{}() & 0xffffff);
  std::vector<Command> commands EMAIL_GUARDED_BY(mu);
  std::vector<Command> refused EMAIL_GUARDED_BY(mu);  // for jobs that were not activated
  std::vector<Activation> activations EMAIL_GUARDED_BY(mu);
  bool holding EMAIL_GUARDED_BY(mu) = false;
  int permits EMAIL_GUARDED_BY(mu) = 0;
  int held EMAIL_GUARDED_BY(mu) = 0;
  int overdelivery EMAIL_GUARDED_BY(mu) = 0;
  grpc::StatusCode command_error EMAIL_GUARDED_BY(mu) = grpc::StatusCode::OK;
  std::string command_error_message EMAIL_GUARDED_BY(mu);
  bool stopping EMAIL_GUARDED_BY(mu) = false;
  int lose_completions EMAIL_GUARDED_BY(mu) = 0;
  bool lost_take_effect EMAIL_GUARDED_BY(mu) = false;
  int lost EMAIL_GUARDED_BY(mu) = 0;
  std::map<Call, std::pair<grpc::StatusCode, std::string>> call_errors EMAIL_GUARDED_BY(mu);
  std::vector<Extension> extensions EMAIL_GUARDED_BY(mu);

  std::vector<Stream> streams EMAIL_GUARDED_BY(mu);
  std::map<size_t, StreamQueue> stream_queues EMAIL_GUARDED_BY(mu);  // by index in `streams`, while open
  int breaks EMAIL_GUARDED_BY(mu) = 0;                               // BreakStreams calls so far
  size_t next_stream EMAIL_GUARDED_BY(mu) = 0;                       // where pushing looks first

  int partitions EMAIL_GUARDED_BY(mu) = 1;
  Clock::duration turn EMAIL_GUARDED_BY(mu){};
  int next_partition EMAIL_GUARDED_BY(mu) = 0;  // of the next job made
  int poll_start EMAIL_GUARDED_BY(mu) = 0;      // where the next poll begins

  // Tokens (tokens.cc): the introspection endpoint and the audience a
  // call's token must have; empty: no token asked for.
  std::string introspection_url EMAIL_GUARDED_BY(mu);
  std::string token_audience EMAIL_GUARDED_BY(mu);
  int refuse_valid EMAIL_GUARDED_BY(mu) = 0;
  int token_calls EMAIL_GUARDED_BY(mu) = 0;
  int refused_tokens EMAIL_GUARDED_BY(mu) = 0;
  std::vector<std::string> tokens_seen EMAIL_GUARDED_BY(mu);  // distinct, in order

  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // The gate every call passes first, with its metadata: a status other
  // than OK is the call's answer and its request is not looked at. Takes
  // `mu` itself when it needs the state (call it without holding `mu`).
  grpc::Status Admit(grpc::ServerContext* ctx, Call call) EMAIL_EXCLUDES(mu);
  // The token check of Admit (tokens.cc): OK, or UNAUTHENTICATED.
  grpc::Status CheckToken(grpc::ServerContext* ctx) EMAIL_EXCLUDES(mu);

  // Waits until `done` holds (true) or `timeout` passes (false); `done`
  // is asked under `mu`.
  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool(const Impl&)>& done) const
      EMAIL_EXCLUDES(mu);
  // Activated jobs whose reservation has ended become activatable (and are
  // pushed to a stream that takes them). Done by the polls as they look.
  void ReclaimLocked(Clock::time_point now) EMAIL_REQUIRES(mu);
  // The next moment at which a job may become activatable by time alone.
  Clock::time_point NextChangeLocked() const EMAIL_REQUIRES(mu);
  // The activated job `key`, or the engine's rejection of `command` for it.
  grpc::Status FindActivatedLocked(int64_t key, std::string_view command, std::string_view verb, Job** out)
      EMAIL_REQUIRES(mu);
  // Fills `out` with activated `job` as the engine hands it out.
  void DescribeLocked(const Job& job, gp::ActivatedJob* out) const EMAIL_REQUIRES(mu);
  // `job` has become activatable: hands it to an open stream that takes it,
  // if any.
  void PushLocked(Job& job) EMAIL_REQUIRES(mu);
  // Waits at the hold gate; false when the call was given up meanwhile.
  bool PassGate(grpc::ServerContext* ctx) EMAIL_REQUIRES(mu);
  // A command's way in, after `Admit`: the hold gate, the error set for
  // commands, then its job, which must be activated (otherwise the command
  // is recorded as refused and the engine's rejection is the answer).
  grpc::Status TakeLocked(grpc::ServerContext* ctx, const Command& sent, std::string_view command,
                          std::string_view verb, Job** out) EMAIL_REQUIRES(mu);

  // activation.cc
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gp::ActivateJobsRequest* req,
                            grpc::ServerWriter<gp::ActivateJobsResponse>* writer) override;
  // stream.cc
  grpc::Status StreamActivatedJobs(grpc::ServerContext* ctx, const gp::StreamActivatedJobsRequest* req,
                                   grpc::ServerWriter<gp::ActivatedJob>* writer) override;
  // commands.cc
  grpc::Status CompleteJob(grpc::ServerContext* ctx, const gp::CompleteJobRequest* req,
                           gp::CompleteJobResponse*) override;
  grpc::Status FailJob(grpc::ServerContext* ctx, const gp::FailJobRequest* req, gp::FailJobResponse*) override;
  grpc::Status UpdateJobTimeout(grpc::ServerContext* ctx, const gp::UpdateJobTimeoutRequest* req,
                                gp::UpdateJobTimeoutResponse*) override;
  // impl.cc
  grpc::Status Topology(grpc::ServerContext* ctx, const gp::TopologyRequest*, gp::TopologyResponse* resp) override;
};

}  // namespace gatewaydouble
