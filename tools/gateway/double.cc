/*
 * Runs an in-process gRPC server that plays a job engine for tests: it hands jobs to ActivateJobs
 * callers, takes their CompleteJob and FailJob commands, and records both. The shared state sits
 * in Impl under one mutex, with one condition variable that wakes waiting calls and waiting tests.
 * A job goes from activatable to activated, then to completed or incident, or back to activatable
 * after a failure, an ended reservation or an undelivered answer. Test switches hold commands at a
 * gate, answer them with an error, lose completions or deliver more jobs than asked. Jobs and
 * records outlast Stop, so Start carries on with them.
 */
#include "tools/gateway/double.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proto/gateway.grpc.pb.h"
#include "service/util/sync/mutex.h"

namespace gatewaydouble {
namespace {

using Clock = std::chrono::steady_clock;
namespace gp = gateway_protocol;

// Used for a request timeout of exactly 0; a negative one means no waiting.
constexpr auto kDefaultRequestTimeout = std::chrono::seconds(10);
// The version the double reports for its gateway and broker.
constexpr const char* kVersion = "double";
// How often a waiting activation looks at its call's cancellation.
constexpr auto kCancelCheck = std::chrono::milliseconds(20);

// One job and where it stands. `deadline` counts only while the job is activated, `not_before`
// only while it is activatable.
struct Job {
  int64_t key = 0;
  JobSpec spec;
  JobState state = JobState::kActivatable;
  Clock::time_point not_before{};  // activatable again from (backoff)
  Clock::time_point deadline{};    // reservation ends (while activated)
  std::string worker;
};

// Carries a steady-clock time over to wall time by its distance from now: a deadline 60 s ahead
// becomes the current epoch milliseconds plus about 60,000.
int64_t EpochMillis(Clock::time_point t) {
  auto wall = std::chrono::system_clock::now() + (t - Clock::now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

// Parsing is told not to throw, so malformed text comes back as a discarded value. That and "[1]"
// both give false, "{}" gives true.
bool IsJSONObject(const std::string& text) {
  if (text.empty()) return true;  // the engine reads an empty document as no variables
  auto v = nlohmann::json::parse(text, nullptr, false);
  return !v.is_discarded() && v.is_object();
}

}  // namespace

struct Gateway::Impl final : gp::Gateway::Service {
  mutable syncx::Mutex mu;
  mutable syncx::CondVar cv;                         // any of the state below changed
  std::map<int64_t, Job> jobs EMAIL_GUARDED_BY(mu);  // ordered by key, i.e. by creation
  // Each double starts its keys elsewhere, as separate engines' keys do not
  // meet: the service records what it sent per job key in a Redis that
  // tests share.
  int64_t next_key EMAIL_GUARDED_BY(mu) = (int64_t{1} << 53) + 1 + 16 * int64_t(std::random_device{}() & 0xffffff);
  // Completions and failures that were accepted, in order. A completion lost through
  // `lose_completions` is left out, even if it completed its job.
  std::vector<Command> commands EMAIL_GUARDED_BY(mu);
  std::vector<Command> refused EMAIL_GUARDED_BY(mu);  // for jobs that were not activated
  std::vector<Activation> activations EMAIL_GUARDED_BY(mu);
  bool holding EMAIL_GUARDED_BY(mu) = false;
  // How many commands may still pass the gate while `holding` is set; `held` is the number waiting
  // at it now.
  int permits EMAIL_GUARDED_BY(mu) = 0;
  int held EMAIL_GUARDED_BY(mu) = 0;
  int overdelivery EMAIL_GUARDED_BY(mu) = 0;
  // While this is not OK, a command that passes the gate gets it as the answer before its job is
  // looked up, and is recorded nowhere.
  grpc::StatusCode command_error EMAIL_GUARDED_BY(mu) = grpc::StatusCode::OK;
  std::string command_error_message EMAIL_GUARDED_BY(mu);
  bool stopping EMAIL_GUARDED_BY(mu) = false;
  // Completions still to be answered with UNAVAILABLE; `lost` counts those already answered so.
  int lose_completions EMAIL_GUARDED_BY(mu) = 0;
  bool lost_take_effect EMAIL_GUARDED_BY(mu) = false;
  int lost EMAIL_GUARDED_BY(mu) = 0;

  // The server and its port are set without the mutex, so Start and Stop must not run at the same
  // time as each other.
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // Activated jobs whose reservation has ended become activatable.
  void ReclaimLocked(Clock::time_point now) EMAIL_REQUIRES(mu) {
    // No timer ends a reservation; it ends when an activation makes its next pass. Until then a
    // late command from the worker is still accepted, because commands check the state and not the
    // deadline.
    for (auto& [key, job] : jobs) {
      if (job.state == JobState::kActivated && job.deadline <= now) {
        job.state = JobState::kActivatable;
        job.worker.clear();
      }
    }
  }

  // The next moment at which a job may become activatable by time alone.
  Clock::time_point NextChangeLocked() const EMAIL_REQUIRES(mu) {
    auto next = Clock::time_point::max();
    for (const auto& [key, job] : jobs) {
      if (job.state == JobState::kActivated) next = std::min(next, job.deadline);
      // A backoff that is already over must not count. A ready job of another type would otherwise
      // put the wake-up time in the past, and a poll that does not want it would spin.
      if (job.state == JobState::kActivatable && job.not_before > Clock::now()) next = std::min(next, job.not_before);
    }
    return next;
  }

  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gp::ActivateJobsRequest* req,
                            grpc::ServerWriter<gp::ActivateJobsResponse>* writer) override {
    if (req->type().empty()) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "Expected to activate jobs of a non-empty type"};
    }
    if (req->maxjobstoactivate() < 1) {
      return {
          grpc::StatusCode::INVALID_ARGUMENT,
          fmt::format("Expected to activate jobs with maxJobsToActivate > 0, but got {}", req->maxjobstoactivate())};
    }
    // 0 waits for the default 10 s, -1 makes a single pass without waiting, and 5000 waits up to 5
    // s.
    auto wait = req->requesttimeout() == 0  ? Clock::duration(kDefaultRequestTimeout)
                : req->requesttimeout() < 0 ? Clock::duration::zero()
                                            : Clock::duration(std::chrono::milliseconds(req->requesttimeout()));
    auto until = Clock::now() + wait;

    syncx::MutexLock lock(mu);
    // An index and not a reference: other calls may append while this one waits unlocked, which
    // can move the elements. Entries are never removed, so the index stays right.
    size_t index = activations.size();
    Activation a;
    a.type = req->type();
    a.worker = req->worker();
    a.timeout = req->timeout();
    a.maxJobsToActivate = req->maxjobstoactivate();
    a.requestTimeout = req->requesttimeout();
    a.fetchVariable.assign(req->fetchvariable().begin(), req->fetchvariable().end());
    a.peer = ctx->peer();
    // Recorded before any waiting, so that WaitForActivations sees a poll that is still open.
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
        // With 32 jobs asked for and an overdelivery of 2, up to 34 go out.
        if (response.jobs_size() >= req->maxjobstoactivate() + overdelivery) break;
        if (job.state != JobState::kActivatable || job.spec.type != req->type() || job.not_before > now) continue;
        job.state = JobState::kActivated;
        // A reservation set on the job itself takes the place of the request's timeout.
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
      // Tested after the jobs were looked through, so even a poll with no waiting time gets what
      // is ready. Any job taken ends the loop, so a call writes at most one response.
      if (response.jobs_size() > 0 || now >= until || stopping || ctx->IsCancelled()) break;
      // Sleeps until the request's end, the next reservation or backoff to run out, or 20 ms from
      // now, whichever is first. The 20 ms limit is needed because a cancelled call does not
      // signal the condition variable.
      cv.WaitUntil(mu, std::min({until, NextChangeLocked(), now + kCancelCheck}));
    }
    activations[index].delivered = response.jobs_size();
    for (const auto& out : response.jobs()) activations[index].keys.push_back(out.key());
    cv.NotifyAll();
    // Writing can block on the client, and every other call needs the mutex, so it is released
    // first.
    lock.Unlock();
    if (response.jobs_size() > 0 && !writer->Write(response)) {
      // The worker went away between the reservation and the answer, as an
      // engine sees it: the jobs are offered again at once.
      lock.Lock();
      for (const auto& out : response.jobs()) {
        // Looked up again because the lock was released: a job completed in the meantime must stay
        // completed.
        if (auto it = jobs.find(out.key()); it != jobs.end() && it->second.state == JobState::kActivated) {
          it->second.state = JobState::kActivatable;
        }
      }
      cv.NotifyAll();
    }
    return grpc::Status::OK;
  }

  // The activated job `key`, or the engine's rejection of `command` for it.
  grpc::Status FindActivatedLocked(int64_t key, std::string_view command, std::string_view verb, Job** out)
      EMAIL_REQUIRES(mu) {
    // An unknown key gives NOT_FOUND; a job that is completed, in an incident or already offered
    // again gives FAILED_PRECONDITION. The pointer handed out on success stays valid because map
    // nodes do not move and jobs are never erased, but using it still needs the lock.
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

  // Waits at the hold gate; false when the call was given up meanwhile.
  bool PassGate(grpc::ServerContext* ctx) EMAIL_REQUIRES(mu) {
    if (!holding) return true;
    ++held;
    // Wakes WaitForHeld, which watches this count.
    cv.NotifyAll();
    while (holding && permits == 0 && !stopping && !ctx->IsCancelled()) {
      cv.WaitFor(mu, kCancelCheck);
    }
    --held;
    bool cancelled = ctx->IsCancelled();
    // One permit lets one command through: with three held and one permit, the first to wake takes
    // it and the other two see 0 and wait on. A cancelled command leaves the permit for another.
    if (!cancelled && holding && permits > 0) --permits;
    return !cancelled;
  }

  grpc::Status CompleteJob(grpc::ServerContext* ctx, const gp::CompleteJobRequest* req,
                           gp::CompleteJobResponse*) override {
    syncx::MutexLock lock(mu);
    // The gate comes before the checks, so a held command is judged by the state at its release.
    // If the job's reservation was reclaimed meanwhile, the command is refused.
    if (!PassGate(ctx)) return {grpc::StatusCode::CANCELLED, "call given up"};
    if (command_error != grpc::StatusCode::OK) return {command_error, command_error_message};
    Job* job = nullptr;
    if (auto st = FindActivatedLocked(req->jobkey(), "COMPLETE", "complete", &job); !st.ok()) {
      refused.push_back({.kind = Command::Kind::kComplete,
                         .key = req->jobkey(),
                         .variables = req->variables(),
                         .retries = 0,
                         .errorMessage = {},
                         .retryBackOff = 0});
      cv.NotifyAll();
      return st;
    }
    // The job stays activated, so the worker can still complete or fail it; this rejection goes
    // into neither list.
    if (!IsJSONObject(req->variables())) {
      return {grpc::StatusCode::INVALID_ARGUMENT,
              "Expected to complete job with variables that form a JSON object, but they do not"};
    }
    if (lose_completions > 0) {
      --lose_completions;
      ++lost;
      // The worker sees the same error either way. If the completion took effect, a repeat is
      // refused because the job is completed; if not, the job is still activated and a repeat can
      // succeed.
      if (lost_take_effect) job->state = JobState::kCompleted;
      cv.NotifyAll();
      return {grpc::StatusCode::UNAVAILABLE, "connection lost before the answer"};
    }
    job->state = JobState::kCompleted;
    Command c;
    c.kind = Command::Kind::kComplete;
    c.key = req->jobkey();
    c.variables = req->variables();
    commands.push_back(std::move(c));
    cv.NotifyAll();
    return grpc::Status::OK;
  }

  grpc::Status FailJob(grpc::ServerContext* ctx, const gp::FailJobRequest* req, gp::FailJobResponse*) override {
    syncx::MutexLock lock(mu);
    if (!PassGate(ctx)) return {grpc::StatusCode::CANCELLED, "call given up"};
    if (command_error != grpc::StatusCode::OK) return {command_error, command_error_message};
    Job* found = nullptr;
    if (auto st = FindActivatedLocked(req->jobkey(), "FAIL", "fail", &found); !st.ok()) {
      refused.push_back({.kind = Command::Kind::kFail,
                         .key = req->jobkey(),
                         .variables = req->variables(),
                         .retries = req->retries(),
                         .errorMessage = req->errormessage(),
                         .retryBackOff = req->retrybackoff()});
      cv.NotifyAll();
      return st;
    }
    Job& job = *found;
    // The worker's number replaces the job's and nothing is subtracted here: a job failed with 1
    // retry is delivered again with 1.
    job.spec.retries = req->retries();
    job.worker.clear();
    if (req->retries() > 0) {
      job.state = JobState::kActivatable;
      // A negative backoff counts as none. With 500 the job is passed over for 500 ms, and
      // NextChangeLocked lets waiting polls wake for it.
      job.not_before = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, req->retrybackoff()));
    } else {
      // An incident is final here: neither time nor Reoffer makes the job activatable again.
      job.state = JobState::kIncident;
    }
    Command c;
    c.kind = Command::Kind::kFail;
    c.key = req->jobkey();
    c.retries = req->retries();
    c.errorMessage = req->errormessage();
    c.retryBackOff = req->retrybackoff();
    c.variables = req->variables();
    commands.push_back(std::move(c));
    cv.NotifyAll();
    return grpc::Status::OK;
  }

  // A cluster of one broker that leads the one partition.
  grpc::Status Topology(grpc::ServerContext*, const gp::TopologyRequest*, gp::TopologyResponse* resp) override {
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
};

Gateway::Gateway(int port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  Start();
}

Gateway::~Gateway() {
  {
    syncx::MutexLock lock(impl_->mu);
    // Set before the shutdown, so that waiting polls and held commands leave their loops by
    // themselves; calls still open after 2 s are cancelled. The lock has to be released before
    // that, as the handlers need it to finish.
    impl_->stopping = true;
    impl_->cv.NotifyAll();
  }
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
  }
}

void Gateway::Start() {
  // Does nothing while a server is running.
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
  // Keeps the port actually bound. If port 0 was asked for and the system chose 40123, a Start
  // after Stop listens on 40123 again and clients can reconnect to the same address.
  impl_->port = bound;
  impl_->server = std::move(server);
}

// Only the server goes away. Jobs, records and switches stay, and reservations keep running out
// while it is down.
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
  // The step leaves room for the ids ActivateJobs derives from a key (key - 1 to key - 3), so none
  // equals another job's key. The keys are odd and above 2^53, so a 64-bit floating-point number
  // cannot hold them exactly.
  impl_->next_key += 16;
  job.spec = spec;
  int64_t key = job.key;
  impl_->jobs.emplace(key, std::move(job));
  impl_->cv.NotifyAll();
  return key;
}

JobState Gateway::State(int64_t key) const {
  syncx::MutexLock lock(impl_->mu);
  auto it = impl_->jobs.find(key);
  // The stored state: a job whose reservation has ended still reads as activated until an
  // activation reclaims it.
  return it == impl_->jobs.end() ? JobState::kUnknown : it->second.state;
}

int32_t Gateway::Retries(int64_t key) const {
  syncx::MutexLock lock(impl_->mu);
  auto it = impl_->jobs.find(key);
  // 0 stands for an unknown key as well as for a job without retries.
  return it == impl_->jobs.end() ? 0 : it->second.spec.retries;
}

std::vector<Command> Gateway::Commands() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->commands;
}

bool Gateway::WaitForCommands(size_t n, std::chrono::milliseconds timeout) const {
  syncx::MutexLock lock(impl_->mu);
  const auto until = Clock::now() + timeout;
  while (!(impl_->commands.size() >= n)) {
    // Once the time is up the count is checked a last time, as a command may have arrived at that
    // very moment.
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

// Counts polls as they arrive, so the last ones may still be waiting, with their delivered count
// and keys not yet filled in.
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
  // Permits left from earlier releases are dropped, so commands wait until the next
  // ReleaseCommands.
  impl_->permits = 0;
}

void Gateway::ReleaseCommands(int n) {
  syncx::MutexLock lock(impl_->mu);
  // Permits add up and are kept: releasing 2 while one command is held also lets the next one
  // through.
  impl_->permits += n;
  impl_->cv.NotifyAll();
}

void Gateway::StopHolding() {
  syncx::MutexLock lock(impl_->mu);
  // Held commands all go on, and later ones skip the gate.
  impl_->holding = false;
  impl_->permits = 0;
  impl_->cv.NotifyAll();
}

int Gateway::HeldCommands() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->held;
}

bool Gateway::WaitForHeld(int n, std::chrono::milliseconds timeout) const {
  syncx::MutexLock lock(impl_->mu);
  const auto until = Clock::now() + timeout;
  // `held` falls again as commands leave the gate, so this waits for `n` commands held at once,
  // not `n` in total.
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
  // Code 0 (OK) turns the error off again.
  impl_->command_error = static_cast<grpc::StatusCode>(grpc_code);
  impl_->command_error_message = std::move(message);
}

void Gateway::LoseCompletions(int n, bool take_effect) {
  syncx::MutexLock lock(impl_->mu);
  // Replaces what was left of an earlier number; the total in `lost` runs on.
  impl_->lose_completions = n;
  impl_->lost_take_effect = take_effect;
}

int Gateway::LostCompletions() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->lost;
}

// Ends a reservation early without telling the worker, whose next command is refused unless the
// job has been activated again by then. Jobs in other states are left alone.
void Gateway::Reoffer(int64_t key) {
  syncx::MutexLock lock(impl_->mu);
  auto it = impl_->jobs.find(key);
  if (it == impl_->jobs.end() || it->second.state != JobState::kActivated) return;
  it->second.state = JobState::kActivatable;
  it->second.worker.clear();
  impl_->cv.NotifyAll();
}

}  // namespace gatewaydouble
