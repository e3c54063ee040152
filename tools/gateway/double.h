// A stand-in for the workflow engine's gateway, for tests and the local
// stack.
//
// It serves the engine's gRPC protocol (the Gateway service of
// proto/gateway.proto) on 127.0.0.1 and keeps its jobs in memory:
//   - ActivateJobs long-polls: it answers as soon as jobs of the requested
//     type and tenants can be activated (at most maxJobsToActivate of them,
//     in order of creation), or ends the stream empty after requestTimeout
//     (0: 10 s; negative: at once). An activated job is reserved for its
//     activation timeout and offered again when that passes without a
//     command. With `SetPartitions` a poll looks at one partition per turn.
//   - StreamActivatedJobs keeps a stream open and pushes to it each job of
//     its type and tenants that becomes activatable while it is open (made,
//     failed with retries and no back-off, offered again, or its
//     reservation found ended by a poll), reserved for
//     the stream's timeout; jobs that were activatable before are left to
//     polling. A stream whose writing waits on its reader (the flow-control
//     window is full), or that has many jobs waiting to be written, is
//     passed over and the job is left to polling or another stream, as the
//     engine does with a stream that is not ready.
//   - UpdateJobTimeout sets an activated job's reservation to end its
//     timeout from now.
//   Tenants: a request naming none is served the jobs of "<default>".
//   - CompleteJob finishes an activated job and records its variables.
//   - FailJob records retries and message; a job with retries left is
//     offered again (after retryBackOff), one without raises an incident.
//   - Topology describes a cluster of one broker (version "double") that
//     leads the one partition.
// The test side creates jobs, reads every accepted command, every command
// refused for a job that was not activated and every activation request,
// can hold commands (so handler threads stay busy until released) and can
// make commands answer with an error.
//
// All methods are thread-safe. Destroying the double stops the server; held
// commands are released first. `Stop` and `Start` make an outage instead:
// the server goes away as a crashed gateway would (open calls are cancelled,
// held commands are given up) and comes back on the same port with its jobs,
// commands and records kept; call them from one thread.
//
// Its calls are served in files of their own (impl.h has the map); every
// call passes one admission gate first, `Gateway::Impl::Admit`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gatewaydouble {

// The calls of the Gateway service.
enum class Call { kActivateJobs, kStreamActivatedJobs, kCompleteJob, kFailJob, kUpdateJobTimeout, kTopology };

struct JobSpec {
  std::string type = "email";
  std::string bpmnProcessId = "process";
  std::string elementId = "Task_1";
  std::string customHeaders = "{}";
  std::string variables = "{}";
  int32_t retries = 3;
  std::string tenantId = "<default>";
  // When set, each activation reserves the job for this long instead of the
  // activation request's timeout, and its deadline says so: a job handed
  // out with a deadline of the test's choosing.
  std::optional<std::chrono::milliseconds> reservation = std::nullopt;
};

// A command the double accepted.
struct Command {
  enum class Kind { kComplete, kFail };
  Kind kind = Kind::kComplete;
  int64_t key = 0;
  std::string variables;     // complete: the job's variables as sent
  int32_t retries = 0;       // fail: retries left
  std::string errorMessage;  // fail: the message
  int64_t retryBackOff = 0;  // fail: the back-off asked for (ms)
};

// One ActivateJobs request as received.
struct Activation {
  std::string type;
  std::string worker;
  int64_t timeout = 0;
  int32_t maxJobsToActivate = 0;
  int64_t requestTimeout = 0;
  std::vector<std::string> fetchVariable;
  std::vector<std::string> tenantIds;
  int delivered = -1;         // jobs handed out by it; -1 while it is still open
  std::vector<int64_t> keys;  // the jobs handed out
  std::string peer;           // the caller's address, e.g. "ipv4:127.0.0.1:41234"
};

// One StreamActivatedJobs call as received.
struct Stream {
  std::string type;
  std::string worker;
  int64_t timeout = 0;
  std::vector<std::string> fetchVariable;
  std::vector<std::string> tenantIds;
  std::string peer;
  bool open = true;           // until the call ends
  std::vector<int64_t> keys;  // the jobs written to it
};

// One UpdateJobTimeout the double took (for an activated job).
struct Extension {
  int64_t key = 0;
  int64_t timeout = 0;  // ms from the call
};

enum class JobState { kActivatable, kActivated, kCompleted, kIncident, kUnknown };

class Gateway {
 public:
  // Serves on 127.0.0.1:port; 0 picks a free port.
  explicit Gateway(int port = 0);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  int port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // Stops serving at once; nothing listens on the port until `Start`.
  void Stop();
  // Serves again on the same port (throws std::runtime_error when the port
  // cannot be had). Jobs activated before the outage stay reserved until
  // their activation timeout, as the engine keeps them.
  void Start();

  // Adds a job; returns its key. Keys start above 2^53, as the engine's do,
  // at a place of each double's own.
  int64_t CreateJob(const JobSpec& spec);
  JobState State(int64_t key) const;
  int32_t Retries(int64_t key) const;

  std::vector<Command> Commands() const;
  // Commands refused because their job was not activated: unknown,
  // finished already (a second command for it), or offered again.
  std::vector<Command> Refused() const;
  // Waits until at least n commands have been accepted.
  bool WaitForCommands(size_t n, std::chrono::milliseconds timeout) const;
  std::vector<Activation> Activations() const;
  bool WaitForActivations(size_t n, std::chrono::milliseconds timeout) const;

  // While holding, CompleteJob and FailJob wait before they take effect
  // until a permit is released for them (or holding ends).
  void HoldCommands();
  void ReleaseCommands(int n);
  void StopHolding();
  int HeldCommands() const;  // commands waiting right now
  bool WaitForHeld(int n, std::chrono::milliseconds timeout) const;

  // Each activation hands out up to `extra` jobs more than it was asked
  // for, as a misbehaving gateway might (0, the default, keeps to the ask).
  void SetOverdelivery(int extra);

  // Commands answer with this gRPC status code and message instead of taking
  // effect (0 clears it).
  void SetCommandError(int grpc_code, std::string message);

  // The next `n` CompleteJob calls are lost: each answers UNAVAILABLE, as a
  // gateway that went away mid-call does. With `take_effect` the job is
  // completed all the same (the answer is what was lost), otherwise the
  // command is not taken. A lost completion is not among `Commands`.
  void LoseCompletions(int n, bool take_effect = false);
  // Completions lost so far.
  int LostCompletions() const;

  // Ends the reservation of activated job `key` now, as its activation
  // timeout would: the job is offered again.
  void Reoffer(int64_t key);

  // Every StreamActivatedJobs call so far, open or ended.
  std::vector<Stream> Streams() const;
  // Waits until at least n streams are open at once.
  bool WaitForOpenStreams(size_t n, std::chrono::milliseconds timeout) const;
  // Ends every open stream with UNAVAILABLE, as a gateway restarting would;
  // jobs pushed to a stream and not yet written are offered again.
  void BreakStreams();

  // Calls of `call` answer with this gRPC status code and message before
  // they look at their request (0 clears it). UNIMPLEMENTED (12) is what a
  // gateway without the call answers, as one before the call was added.
  void SetCallError(Call call, int grpc_code, std::string message = "");

  // UpdateJobTimeout calls taken, in order.
  std::vector<Extension> Extensions() const;
  // When the reservation of activated job `key` ends; none when it is not
  // activated.
  std::optional<std::chrono::steady_clock::time_point> ReservedUntil(int64_t key) const;

  // Models an engine of `count` partitions (default 1): jobs are spread
  // over them in turn as they are made, and a waiting poll looks at one
  // partition per `turn` (a request from the gateway to a broker and back),
  // round the partitions, instead of answering the instant a job exists; a
  // push reaches its stream one `turn` after the job is made.
  void SetPartitions(int count, std::chrono::milliseconds turn);

  // A secured gateway: from now on every call must carry "authorization:
  // Bearer <token>" with a token that the authorization server's
  // introspection endpoint (an RFC 7662 URL, http:) calls active and whose
  // audience holds `audience`; any other call is answered UNAUTHENTICATED
  // without being looked at. An empty URL asks for no token again.
  void RequireTokens(std::string introspection_url, std::string audience);
  // The next `n` calls with a valid token are refused all the same, as a
  // gateway that revoked it.
  void RefuseValidTokens(int n);
  // Calls that carried an authorization entry, and those of them refused.
  int TokenCalls() const;
  int RefusedTokenCalls() const;
  // The distinct tokens seen, in the order they first came.
  std::vector<std::string> TokensSeen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gatewaydouble
