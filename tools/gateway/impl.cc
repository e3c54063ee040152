/*
 * Keeps the gateway double's server and shared state, admits its calls and gives tests their view
 * of the jobs. A call goes through Admit, which takes the mutex itself, and works on the state
 * under that mutex afterwards. A job that becomes activatable here, by creation, by Reoffer or by
 * an ended reservation, is offered to open streams through PushLocked in the same locked step.
 * CreateJob and Reoffer then signal the condition variable for whoever is waiting. The test side's
 * waits go through Impl::WaitFor, which asks its predicate again after each signal.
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
  // Both clocks are read anew on each call, so two results for the same `t` can differ slightly;
  // compare deadlines as time points rather than as these numbers.
  auto wall = std::chrono::system_clock::now() + (t - Clock::now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

// Names must match exactly, and a list that leaves out "<default>" is not served its jobs: {"a"}
// gets those of "a" alone.
bool ServesTenant(const std::vector<std::string>& tenants, const std::string& tenant) {
  if (tenants.empty()) return tenant == "<default>";
  return std::find(tenants.begin(), tenants.end(), tenant) != tenants.end();
}

grpc::Status Gateway::Impl::Admit(grpc::ServerContext* ctx, Call call) {
  {
    // The lock ends with this block because CheckToken must be called without `mu`. An error set
    // for the call wins: the token check does not run then.
    syncx::MutexLock lock(mu);
    if (auto it = call_errors.find(call); it != call_errors.end()) return {it->second.first, it->second.second};
  }
  // Credentials: none asked for unless tokens are required (tokens.cc).
  return CheckToken(ctx);
}

// The job's worker and deadline must be set before this, as both are copied into the answer.
void Gateway::Impl::DescribeLocked(const Job& job, gp::ActivatedJob* out) const {
  out->set_key(job.key);
  out->set_type(job.spec.type);
  // The three instance and definition keys are derived from the job's own: key 1000 gives 999, 998
  // and 997. Keys are 16 apart, so those of two jobs do not meet.
  out->set_processinstancekey(job.key - 1);
  out->set_bpmnprocessid(job.spec.bpmnProcessId);
  out->set_processdefinitionversion(1);
  out->set_processdefinitionkey(job.key - 2);
  out->set_elementid(job.spec.elementId);
  out->set_elementinstancekey(job.key - 3);
  out->set_customheaders(job.spec.customHeaders);
  out->set_worker(job.worker);
  out->set_retries(job.spec.retries);
  out->set_deadline(EpochMillis(job.deadline));
  out->set_variables(job.spec.variables);
  out->set_tenantid(job.spec.tenantId);
}

// `done` runs with `mu` held, so it must not call a Gateway method that locks it again. It is
// asked before the first sleep: a condition that holds already returns true even with a timeout of
// zero.
bool Gateway::Impl::WaitFor(std::chrono::milliseconds timeout, const std::function<bool(const Impl&)>& done) const {
  syncx::MutexLock lock(mu);
  const auto until = Clock::now() + timeout;
  while (!done(*this)) {
    // The state may have changed between the timeout and getting `mu` back, so the predicate has
    // the last word.
    if (!cv.WaitUntil(mu, until)) return done(*this);
  }
  return true;
}

void Gateway::Impl::ReclaimLocked(Clock::time_point now) {
  for (auto& [key, job] : jobs) {
    if (job.state == JobState::kActivated && job.deadline <= now) {
      job.state = JobState::kActivatable;
      job.worker.clear();
      // State and worker are reset before the push, which expects a job that is activatable
      // already.
      PushLocked(job);
    }
  }
}

// A deadline already past is returned as it is, so ReclaimLocked should run first; otherwise a
// wait until this moment ends at once.
Clock::time_point Gateway::Impl::NextChangeLocked() const {
  auto next = Clock::time_point::max();
  for (const auto& [key, job] : jobs) {
    if (job.state == JobState::kActivated) next = std::min(next, job.deadline);
    if (job.state == JobState::kActivatable && job.not_before > Clock::now()) next = std::min(next, job.not_before);
  }
  return next;
}

grpc::Status Gateway::Impl::FindActivatedLocked(int64_t key, std::string_view command, std::string_view verb,
                                                Job** out) {
  auto it = jobs.find(key);
  if (it == jobs.end()) {
    return {grpc::StatusCode::NOT_FOUND,
            fmt::format("Command '{}' rejected with code 'NOT_FOUND': Expected to {} job with key '{}', but no "
                        "such job was found",
                        command, verb, key)};
  }
  // Covers a job that is completed, in an incident or waiting to be activated; just an unknown key
  // gives NOT_FOUND.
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
  // Wakes WaitForHeld, which watches the count raised here.
  cv.NotifyAll();
  while (holding && permits == 0 && !stopping && !ctx->IsCancelled()) {
    cv.WaitFor(mu, kCancelCheck);
  }
  --held;
  bool cancelled = ctx->IsCancelled();
  // After StopHolding or during destruction a call goes on without needing a permit; one is spent
  // only while holding is still on.
  if (!cancelled && holding && permits > 0) --permits;
  return !cancelled;
}

// A cluster of one broker that leads every partition.
grpc::Status Gateway::Impl::Topology(grpc::ServerContext* ctx, const gp::TopologyRequest*, gp::TopologyResponse* resp) {
  if (auto st = Admit(ctx, Call::kTopology); !st.ok()) return st;
  syncx::MutexLock lock(mu);
  gp::BrokerInfo* broker = resp->add_brokers();
  broker->set_nodeid(0);
  broker->set_host("127.0.0.1");
  broker->set_port(port);
  broker->set_version(kVersion);
  // Partition ids start at 1 here, while Job::partition counts from 0: three partitions are
  // reported as 1, 2, 3 and jobs carry 0, 1, 2.
  for (int id = 1; id <= partitions; ++id) {
    gp::Partition* partition = broker->add_partitions();
    partition->set_partitionid(id);
    partition->set_role(gp::Partition::LEADER);
    partition->set_health(gp::Partition::HEALTHY);
  }
  resp->set_clustersize(1);
  resp->set_partitionscount(partitions);
  resp->set_replicationfactor(1);
  resp->set_gatewayversion(kVersion);
  return grpc::Status::OK;
}

// When Start throws, the constructor fails and the destructor does not run, so no half-started
// double is left to the caller.
Gateway::Gateway(int port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  Start();
}

Gateway::~Gateway() {
  {
    syncx::MutexLock lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.NotifyAll();
  }
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    // Handlers use Impl, so they must have ended before `impl_` is destroyed.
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
  // A failed bind shows as a null server or as a port of 0; `impl_->server` stays empty then, and
  // Start can be tried again.
  if (!server || bound == 0) {
    throw std::runtime_error(fmt::format("gateway double: cannot listen on 127.0.0.1:{}", impl_->port));
  }
  impl_->port = bound;
  impl_->server = std::move(server);
}

// `mu` is not taken, because the handlers that Wait waits for need it to finish.
void Gateway::Stop() {
  if (!impl_->server) return;
  // A deadline of now cancels every open call at once: long polls end and
  // held commands give up, as the worker sees a gateway that went away.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  impl_->server.reset();
}

int Gateway::port() const { return impl_->port; }
std::string Gateway::address() const { return fmt::format("127.0.0.1:{}", impl_->port); }

int64_t Gateway::CreateJob(const JobSpec& spec) {
  syncx::MutexLock lock(impl_->mu);
  Job job;
  job.key = impl_->next_key;
  impl_->next_key += 16;
  job.spec = spec;
  job.partition = impl_->next_partition;
  // With three partitions, jobs go to 0, 1, 2, 0 and so on. SetPartitions keeps the divisor at 1
  // or more.
  impl_->next_partition = (impl_->next_partition + 1) % impl_->partitions;
  int64_t key = job.key;
  // The push gets the job stored in the map, not the local one that was moved from, so what it
  // changes is kept.
  impl_->PushLocked(impl_->jobs.emplace(key, std::move(job)).first->second);
  impl_->cv.NotifyAll();
  return key;
}

JobState Gateway::State(int64_t key) const {
  syncx::MutexLock lock(impl_->mu);
  auto it = impl_->jobs.find(key);
  return it == impl_->jobs.end() ? JobState::kUnknown : it->second.state;
}

// An unknown key gives 0 as well, the same as a job without retries left; State tells them apart.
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
  // The annotation states that the predicate runs with `mu` held, which WaitFor sees to.
  return impl_->WaitFor(timeout, [&n](const Impl& impl) EMAIL_REQUIRES(impl.mu) { return impl.commands.size() >= n; });
}

std::vector<Command> Gateway::Refused() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->refused;
}

std::vector<Activation> Gateway::Activations() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->activations;
}

bool Gateway::WaitForActivations(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout,
                        [&n](const Impl& impl) EMAIL_REQUIRES(impl.mu) { return impl.activations.size() >= n; });
}

void Gateway::HoldCommands() {
  syncx::MutexLock lock(impl_->mu);
  impl_->holding = true;
  // Commands already held stay held, since they too now find no permit.
  impl_->permits = 0;
}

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

// The count falls when a released call's thread runs again, so right after ReleaseCommands it may
// still include that call.
int Gateway::HeldCommands() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->held;
}

bool Gateway::WaitForHeld(int n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&n](const Impl& impl) EMAIL_REQUIRES(impl.mu) { return impl.held >= n; });
}

void Gateway::SetOverdelivery(int extra) {
  syncx::MutexLock lock(impl_->mu);
  impl_->overdelivery = extra;
}

void Gateway::SetCommandError(int grpc_code, std::string message) {
  syncx::MutexLock lock(impl_->mu);
  // Code 0 becomes OK, the value that stands for no error set.
  impl_->command_error = static_cast<grpc::StatusCode>(grpc_code);
  impl_->command_error_message = std::move(message);
}

void Gateway::LoseCompletions(int n, bool take_effect) {
  syncx::MutexLock lock(impl_->mu);
  impl_->lose_completions = n;
  impl_->lost_take_effect = take_effect;
}

int Gateway::LostCompletions() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->lost;
}

// The old deadline stays in the job but has no effect, as it is looked at only while the job is
// activated.
void Gateway::Reoffer(int64_t key) {
  syncx::MutexLock lock(impl_->mu);
  auto it = impl_->jobs.find(key);
  if (it == impl_->jobs.end() || it->second.state != JobState::kActivated) return;
  it->second.state = JobState::kActivatable;
  it->second.worker.clear();
  impl_->PushLocked(it->second);
  impl_->cv.NotifyAll();
}

std::vector<Stream> Gateway::Streams() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->streams;
}

bool Gateway::WaitForOpenStreams(size_t n, std::chrono::milliseconds timeout) const {
  // Counts the queues, which exist only while a stream is open; `streams` keeps the ended ones
  // too.
  return impl_->WaitFor(timeout,
                        [&n](const Impl& impl) EMAIL_REQUIRES(impl.mu) { return impl.stream_queues.size() >= n; });
}

void Gateway::BreakStreams() {
  syncx::MutexLock lock(impl_->mu);
  // Open calls are not ended here but woken to find the count changed. A count, unlike a flag,
  // needs no reset before the next break.
  ++impl_->breaks;
  impl_->cv.NotifyAll();
}

void Gateway::SetCallError(Call call, int grpc_code, std::string message) {
  syncx::MutexLock lock(impl_->mu);
  if (grpc_code == 0) {
    // Admit takes an entry of whatever code as the call's answer, so an entry with OK would let
    // the call skip the token check; clearing has to remove it.
    impl_->call_errors.erase(call);
  } else {
    impl_->call_errors[call] = {static_cast<grpc::StatusCode>(grpc_code), std::move(message)};
  }
}

std::vector<Extension> Gateway::Extensions() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->extensions;
}

// The time may lie in the past: a reservation that has run out is still reported until the job is
// reclaimed.
std::optional<std::chrono::steady_clock::time_point> Gateway::ReservedUntil(int64_t key) const {
  syncx::MutexLock lock(impl_->mu);
  auto it = impl_->jobs.find(key);
  if (it == impl_->jobs.end() || it->second.state != JobState::kActivated) return std::nullopt;
  return it->second.deadline;
}

void Gateway::SetPartitions(int count, std::chrono::milliseconds turn) {
  syncx::MutexLock lock(impl_->mu);
  // A count of 0 or less becomes 1, or CreateJob would divide by zero. Jobs made earlier keep
  // their partition number, so set this before creating jobs.
  impl_->partitions = std::max(1, count);
  impl_->turn = turn;
  impl_->next_partition = 0;
  impl_->poll_start = 0;
}

}  // namespace gatewaydouble
