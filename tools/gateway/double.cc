/*
 * Runs a gRPC server on the loopback address and gives tests methods to read and steer the jobs
 * behind it. Handler threads and test threads share one Impl: they work on its state under one
 * mutex, and the waits sleep on one condition variable and check again after each signal.
 * Functions whose names end in Locked expect the caller to hold that mutex. The constructor starts
 * the server; Stop and Start may then alternate, and the jobs and records outlive each server
 * because they belong to Impl.
 */
#include "tools/gateway/double.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "tools/gateway/impl.h"

namespace gatewaydouble {
namespace {

// The version the double reports for its gateway and broker.
constexpr const char* kVersion = "double";

}  // namespace

int64_t EpochMillis(Clock::time_point t) {
  // A steady clock has no calendar, so the distance from now to `t` is laid onto the system clock:
  // a `t` 30 s ahead becomes the wall time 30 s ahead, and a past `t` a past time.
  auto wall = std::chrono::system_clock::now() + (t - Clock::now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

// Every call is let in: the double asks for no credentials.
grpc::Status Gateway::Impl::Admit(grpc::ServerContext*, Call) { return grpc::Status::OK; }

// A deadline equal to `now` counts as ended. Nothing is signalled, so the caller has to look at
// the jobs itself afterwards.
void Gateway::Impl::ReclaimLocked(Clock::time_point now) {
  for (auto& [key, job] : jobs) {
    if (job.state == JobState::kActivated && job.deadline <= now) {
      job.state = JobState::kActivatable;
      job.worker.clear();
    }
  }
}

Clock::time_point Gateway::Impl::NextChangeLocked() const {
  // The maximum stands for "no job changes by time alone". With a reservation ending in 5 s and a
  // back-off in 2 s, the back-off's moment is returned.
  auto next = Clock::time_point::max();
  for (const auto& [key, job] : jobs) {
    if (job.state == JobState::kActivated) next = std::min(next, job.deadline);
    // A back-off already over is skipped; the unset value would otherwise win the minimum and a
    // wait until it would not sleep.
    if (job.state == JobState::kActivatable && job.not_before > Clock::now()) next = std::min(next, job.not_before);
  }
  return next;
}

// `*out` is set only with OK. It points into the map, whose nodes stay put when other jobs are
// added, but the job may be changed only while `mu` is held.
grpc::Status Gateway::Impl::FindActivatedLocked(int64_t key, std::string_view command, std::string_view verb,
                                                Job** out) {
  auto it = jobs.find(key);
  if (it == jobs.end()) {
    return {grpc::StatusCode::NOT_FOUND,
            fmt::format("Command '{}' rejected with code 'NOT_FOUND': Expected to {} job with key '{}', but no "
                        "such job was found",
                        command, verb, key)};
  }
  if (it->second.state != JobState::kActivated) {
    return {grpc::StatusCode::FAILED_PRECONDITION,
            fmt::format("Command '{}' rejected with code 'INVALID_STATE': Expected to {} job with key '{}', but "
                        "it is not activated",
                        command, verb, key)};
  }
  *out = &it->second;
  return grpc::Status::OK;
}

bool Gateway::Impl::PassGate(grpc::ServerContext* ctx) {
  if (!holding) return true;
  ++held;
  cv.NotifyAll();
  // A client's cancellation does not signal `cv`, so the sleep is cut into slices of kCancelCheck.
  // Sleeping releases `mu`, which lets other calls and the test side go on.
  while (holding && permits == 0 && !stopping && !ctx->IsCancelled()) {
    cv.WaitFor(mu, kCancelCheck);
  }
  --held;
  bool cancelled = ctx->IsCancelled();
  // A cancelled call leaves its permit to another. With three commands held and two permits, two
  // go on and the third sleeps again.
  if (!cancelled && holding && permits > 0) --permits;
  return !cancelled;
}

// A cluster of one broker that leads the one partition.
grpc::Status Gateway::Impl::Topology(grpc::ServerContext* ctx, const gp::TopologyRequest*, gp::TopologyResponse* resp) {
  if (auto st = Admit(ctx, Call::kTopology); !st.ok()) return st;
  syncx::MutexLock lock(mu);
  gp::BrokerInfo* broker = resp->add_brokers();
  broker->set_nodeid(0);
  broker->set_host("127.0.0.1");
  broker->set_port(port);
  broker->set_version(kVersion);
  gp::Partition* partition = broker->add_partitions();
  partition->set_partitionid(1);
  partition->set_role(gp::Partition::LEADER);
  partition->set_health(gp::Partition::HEALTHY);
  resp->set_clustersize(1);
  resp->set_partitionscount(1);
  resp->set_replicationfactor(1);
  resp->set_gatewayversion(kVersion);
  return grpc::Status::OK;
}

Gateway::Gateway(int port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  Start();
}

// `stopping` goes up first so that held commands leave the gate within the two seconds that open
// calls get to finish. The lock is dropped before Wait, since handlers need it to end.
Gateway::~Gateway() {
  {
    syncx::MutexLock lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.NotifyAll();
  }
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
  }
}

void Gateway::Start() {
  if (impl_->server) return;
  grpc::ServerBuilder builder;
  // Like an engine whose message size is raised: commands carrying the
  // variables of a large job are taken.
  builder.SetMaxReceiveMessageSize(128 << 20);
  int bound = 0;
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", impl_->port), grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(impl_.get());
  auto server = builder.BuildAndStart();
  if (!server || bound == 0) {
    throw std::runtime_error(fmt::format("gateway double: cannot listen on 127.0.0.1:{}", impl_->port));
  }
  // Keeping the bound port is what lets a double made with port 0 come back on the same port after
  // Stop.
  impl_->port = bound;
  impl_->server = std::move(server);
}

void Gateway::Stop() {
  if (!impl_->server) return;
  // A deadline of now cancels every open call at once: long polls end and
  // held commands give up, as the worker sees a gateway that went away.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  // Start returns early while a server is set, so the pointer is cleared once Wait has seen the
  // handlers out.
  impl_->server.reset();
}

int Gateway::port() const { return impl_->port; }
std::string Gateway::address() const { return fmt::format("127.0.0.1:{}", impl_->port); }

int64_t Gateway::CreateJob(const JobSpec& spec) {
  syncx::MutexLock lock(impl_->mu);
  Job job;
  job.key = impl_->next_key;
  // The step of 16 leaves room below each key for ids derived from it.
  impl_->next_key += 16;
  job.spec = spec;
  int64_t key = job.key;
  impl_->jobs.emplace(key, std::move(job));
  impl_->cv.NotifyAll();
  return key;
}

// Gives the stored state: a job past its deadline still reads as activated until ReclaimLocked has
// run.
JobState Gateway::State(int64_t key) const {
  syncx::MutexLock lock(impl_->mu);
  auto it = impl_->jobs.find(key);
  return it == impl_->jobs.end() ? JobState::kUnknown : it->second.state;
}

int32_t Gateway::Retries(int64_t key) const {
  syncx::MutexLock lock(impl_->mu);
  auto it = impl_->jobs.find(key);
  return it == impl_->jobs.end() ? 0 : it->second.spec.retries;
}

std::vector<Command> Gateway::Commands() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->commands;
}

bool Gateway::WaitForCommands(size_t n, std::chrono::milliseconds timeout) const {
  syncx::MutexLock lock(impl_->mu);
  // A fixed end time keeps signals for other changes from stretching the timeout.
  const auto until = Clock::now() + timeout;
  while (!(impl_->commands.size() >= n)) {
    if (!impl_->cv.WaitUntil(impl_->mu, until)) return impl_->commands.size() >= n;
  }
  return true;
}

std::vector<Command> Gateway::Refused() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->refused;
}

std::vector<Activation> Gateway::Activations() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->activations;
}

// Older records count too, so waiting for one more means passing the present size plus one.
bool Gateway::WaitForActivations(size_t n, std::chrono::milliseconds timeout) const {
  syncx::MutexLock lock(impl_->mu);
  const auto until = Clock::now() + timeout;
  while (!(impl_->activations.size() >= n)) {
    if (!impl_->cv.WaitUntil(impl_->mu, until)) return impl_->activations.size() >= n;
  }
  return true;
}

void Gateway::HoldCommands() {
  syncx::MutexLock lock(impl_->mu);
  impl_->holding = true;
  // Permits left from an earlier hold would let the first commands through.
  impl_->permits = 0;
}

// Permits add up and may come before the commands: releasing two with one held lets that one go
// and the next one after it.
void Gateway::ReleaseCommands(int n) {
  syncx::MutexLock lock(impl_->mu);
  impl_->permits += n;
  impl_->cv.NotifyAll();
}

void Gateway::StopHolding() {
  syncx::MutexLock lock(impl_->mu);
  impl_->holding = false;
  impl_->permits = 0;
  impl_->cv.NotifyAll();
}

int Gateway::HeldCommands() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->held;
}

// `held` is the number waiting now, not a total, so it falls again as commands are released.
bool Gateway::WaitForHeld(int n, std::chrono::milliseconds timeout) const {
  syncx::MutexLock lock(impl_->mu);
  const auto until = Clock::now() + timeout;
  while (!(impl_->held >= n)) {
    if (!impl_->cv.WaitUntil(impl_->mu, until)) return impl_->held >= n;
  }
  return true;
}

void Gateway::SetOverdelivery(int extra) {
  syncx::MutexLock lock(impl_->mu);
  impl_->overdelivery = extra;
}

void Gateway::SetCommandError(int grpc_code, std::string message) {
  syncx::MutexLock lock(impl_->mu);
  impl_->command_error = static_cast<grpc::StatusCode>(grpc_code);
  impl_->command_error_message = std::move(message);
}

void Gateway::LoseCompletions(int n, bool take_effect) {
  syncx::MutexLock lock(impl_->mu);
  // Replaces what is left of an earlier count: 2 and then 3 leaves 3.
  impl_->lose_completions = n;
  impl_->lost_take_effect = take_effect;
}

int Gateway::LostCompletions() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->lost;
}

// A job that is not activated is left alone. After this, FindActivatedLocked rejects the former
// worker's command until the job is activated again.
void Gateway::Reoffer(int64_t key) {
  syncx::MutexLock lock(impl_->mu);
  auto it = impl_->jobs.find(key);
  if (it == impl_->jobs.end() || it->second.state != JobState::kActivated) return;
  it->second.state = JobState::kActivatable;
  it->second.worker.clear();
  impl_->cv.NotifyAll();
}

}  // namespace gatewaydouble
