// The workflow-engine client: the gRPC connection to the engine's gateway,
// the complete and fail commands, and the job worker.
//
// `NewZeebe` builds one `Client` for the process; it is shared by the job
// worker and by every job's frame and is thread-safe. The connection is made
// lazily by the first call, so an absent gateway does not fail start-up.
// Commands (complete, fail) each carry a deadline of their own, 10 s from the
// moment they are sent, whatever is left of the job's own time: a slow job
// that succeeded is still completed, and a failure still reaches the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proto/gateway.grpc.pb.h"
#include "service/config/config.h"
#include "service/errors/error.h"
#include "service/init/cleanup.h"
#include "service/init/zeebe/auth.h"
#include "service/init/zeebe/limits.h"
#include "service/util/sync/mutex.h"

namespace zeebe {

using Job = gateway_protocol::ActivatedJob;

constexpr std::chrono::seconds kCommandTimeout{10};

// Beyond what a send needs, what a request for a longer reservation adds:
// the request's own round trip and the clocks of engine and worker.
constexpr std::chrono::seconds kExtensionMargin{1};

// The longest fail message sent. The engine keeps the message with the job
// and its incident, and a gateway whose message size is smaller than the
// command refuses it: the job would come back after every activation
// timeout with its retries unchanged. A longer message (a peer's error page
// quoted in full, say) is cut to this size with formatx::BoundText's marker.
constexpr size_t kMaxFailMessageBytes = size_t{16} << 10;

// The commands a job handler can send for its job. Implemented by Client;
// tests may put another implementation in its place.
class JobClient {
 public:
  virtual ~JobClient() = default;
  // Completes the job; `variables` is a JSON object text.
  virtual errors::Status CompleteJob(int64_t key, const std::string& variables) = 0;
  // Fails the job, leaving it `retries` retries, to be offered again no
  // sooner than `backoff` from now (0: at once); Client sends at most
  // kMaxFailMessageBytes of the message.
  virtual errors::Status FailJob(int64_t key, int32_t retries, const std::string& message,
                                 std::chrono::milliseconds backoff) = 0;
  // Has the engine reserve the job for `timeout` from now (instead of what
  // is left of its activation timeout), waiting at most `within` for the
  // answer; the job's send may then take that long. An error leaves the
  // reservation as it was, as far as this worker can tell. A client that
  // cannot extend (this default) answers with an error.
  virtual errors::Status UpdateJobTimeout(int64_t key, std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds within);
};

// Runs one job on a handler thread. It owns the job's outcome: it sends the
// complete or fail command itself.
using JobHandler = std::function<void(JobClient& client, const Job& job)>;

// How a job worker activates and runs jobs.
struct WorkerOptions {
  std::string type;
  std::string name = "default";
  std::chrono::milliseconds timeout{300000};         // reservation of an activated job
  std::chrono::milliseconds request_timeout{10000};  // long polling, sent in the request
  int max_jobs_active = 32;                          // jobs in hand at most; also the queue size
  int concurrency = 4;                               // handler threads
  std::chrono::milliseconds poll_interval{100};
  // After an activation fails, the next one waits poll_interval, doubling
  // with each further failure up to this, less up to a tenth at random; the
  // first success brings back the normal poll.
  std::chrono::milliseconds max_retry_delay{10000};
  double poll_threshold = 0.3;  // activate again at round(max_jobs_active * threshold) in hand or fewer
  // A job is started only while the engine still reserves it for at least
  // this long (its `deadline`, Unix milliseconds, less the clock now); a job
  // whose reservation has ended or is nearer is dropped without a command,
  // logged and counted (email_jobs_expired_total). The engine offers it
  // again, maybe to another worker, so a job that could outlive its
  // reservation is never run. A job without a deadline (0) is started.
  std::chrono::milliseconds min_time_left{0};
  // With extend_timeout, a job whose reservation ends sooner than that (but
  // has not ended) is reserved again for min_time_left plus a second (at
  // most `timeout`) through UpdateJobTimeout, once, and started when the
  // engine agrees; otherwise it is dropped as above. The job handed to the
  // handler then carries the new deadline.
  bool extend_timeout = false;
  // Also keep a StreamActivatedJobs stream open: the engine pushes each job
  // that becomes activatable while it is open, at once; polling goes on
  // beside it for the jobs it does not push (those activatable before it
  // opened, or while it was broken). See worker.h.
  bool stream = false;
  // Tenants whose jobs to activate, sent in both requests; empty: none
  // named (the engine's default tenant).
  std::vector<std::string> tenant_ids = {};
  // Stack of each handler thread (see kJobStackBytes).
  size_t stack_bytes = kJobStackBytes;
};

class JobWorker;

// The engine client. Thread-safe.
class Client : public JobClient, public std::enable_shared_from_this<Client> {
 public:
  // `max_receive_bytes` is the channel's receive limit, for error lines;
  // `auth`, when set, puts an access token on every call. The job stream
  // goes over `stream_channel` (none: `channel`).
  explicit Client(std::shared_ptr<grpc::Channel> channel, int max_receive_bytes = kMaxReceiveMessageBytes,
                  std::shared_ptr<const CallAuth> auth = nullptr,
                  std::shared_ptr<grpc::Channel> stream_channel = nullptr);
  ~Client() override;

  int max_receive_bytes() const { return max_receive_bytes_; }

  // An error of kind kRejected when the gateway refused the command itself
  // (no such job, the job is not activated, a malformed request): sending
  // it again would be refused again. Any other error (no gateway, no answer
  // in time) may pass.
  errors::Status CompleteJob(int64_t key, const std::string& variables) override;
  errors::Status FailJob(int64_t key, int32_t retries, const std::string& message,
                         std::chrono::milliseconds backoff) override;
  // A gateway without the call (an engine before 8.4, UNIMPLEMENTED) is
  // said once on standard error and not asked again for kAskAgainAfter:
  // meanwhile the call fails at once.
  errors::Status UpdateJobTimeout(int64_t key, std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds within) override;
  static constexpr std::chrono::minutes kAskAgainAfter{5};

  // Opens a job worker: it starts activating at once.
  std::unique_ptr<JobWorker> NewJobWorker(WorkerOptions options, JobHandler handler);

  // Closes the connection; later calls fail. Closing twice is an error.
  errors::Status Close();

  // True when the channel holds an established connection to the gateway
  // right now (it does not try to connect).
  bool Connected() const;
  // Connected(); when not, also asks an idle channel to connect.
  bool ConnectedOrConnect() const;

  // The stub for one call; null once closed.
  std::shared_ptr<gateway_protocol::Gateway::StubInterface> Stub() const;
  // The stub for the job stream (its own connection); null once closed.
  std::shared_ptr<gateway_protocol::Gateway::StubInterface> StreamStub() const;

  // Every call's ClientContext passes here before the call: with OAuth it
  // gets the access token (the one place that attaches it), and the token
  // is returned for Unauthenticated; without, nothing is added and the
  // token is empty. Error: no token could be had (the call is not made).
  errors::Result<std::string> Authorize(grpc::ClientContext& ctx) const;
  // After a call answered with `status` carrying `token`: true when the
  // gateway refused the token (UNAUTHENTICATED, with OAuth in use); the
  // token is then forgotten and the caller makes the call once more, with a
  // new context.
  bool Unauthenticated(const grpc::Status& status, const std::string& token) const;

 private:
  const int max_receive_bytes_;
  const std::shared_ptr<const CallAuth> auth_;
  mutable syncx::Mutex mu_;
  std::shared_ptr<grpc::Channel> channel_ EMAIL_GUARDED_BY(mu_);
  std::shared_ptr<gateway_protocol::Gateway::StubInterface> stub_ EMAIL_GUARDED_BY(mu_);
  std::shared_ptr<grpc::Channel> stream_channel_ EMAIL_GUARDED_BY(mu_);
  std::shared_ptr<gateway_protocol::Gateway::StubInterface> stream_stub_ EMAIL_GUARDED_BY(mu_);
  // Until when UpdateJobTimeout is known not to be offered; whether that
  // has been said.
  std::chrono::steady_clock::time_point no_extension_until_ EMAIL_GUARDED_BY(mu_){};
  bool told_no_extension_ EMAIL_GUARDED_BY(mu_) = false;
};

// The connection settings after the engine client's environment variables
// have been applied to the configuration.
struct Settings {
  std::string address;
  bool plaintext = false;
  std::string ca_certificate_path = "";
  std::chrono::milliseconds keep_alive{45000};
  // The largest message accepted from the gateway: a larger activation
  // response is refused by the transport, with an error line naming its
  // size (limits.h).
  int max_receive_bytes = kMaxReceiveMessageBytes;
  // The client-credentials grant for a secured gateway; none: no token.
  std::optional<oauth::Credentials> oauth = std::nullopt;
};

// Reads the environment through `getenv` (empty text: unset). Variables win
// over the configuration: ZEEBE_INSECURE_CONNECTION ("true": plaintext, any
// other value: TLS), ZEEBE_CA_CERTIFICATE_PATH, ZEEBE_ADDRESS, or ZEEBE_HOST
// and ZEEBE_PORT (defaults 127.0.0.1 and 26500), ZEEBE_KEEP_ALIVE (ms).
// OAuth: ZEEBE_CLIENT_ID, ZEEBE_CLIENT_SECRET, ZEEBE_AUTHORIZATION_SERVER_URL,
// ZEEBE_TOKEN_AUDIENCE (default: the gateway's host name) and
// ZEEBE_TOKEN_SCOPE over zeebe.clientId, .clientSecret (or the file
// .clientSecretFile, read here), .authorizationServerUrl, .tokenAudience and
// .tokenScope; a client id, a secret and the server's URL are all needed
// once any of them is given.
errors::Result<Settings> ResolveSettings(const config::Zeebe& c, const std::function<std::string(const char*)>& getenv);

// Builds the client from the configuration and the process environment.
// The clean-up function closes it, logging "zb close error: %s" on failure.
// Error: "创建流程引擎客户端错误: %+v".
errors::Result<std::pair<std::shared_ptr<Client>, cleanup::Func>> NewZeebe(const config::Zeebe& c);
// The same from settings already resolved.
errors::Result<std::pair<std::shared_ptr<Client>, cleanup::Func>> NewZeebeClient(const Settings& settings);

// When the engine's reservation of `job` for this worker ends, on the
// system clock (its `deadline`, Unix milliseconds); none when the job
// carries no deadline (0 or less).
std::optional<std::chrono::system_clock::time_point> ActivationDeadline(const Job& job);

// The text of a failed gRPC call: "rpc error: code = Unavailable desc = ...".
std::string StatusText(const grpc::Status& status);

// Fails `job` with its retries minus one and the formatted message, to be
// offered again at once. Error: "fail job %d: %s".
errors::Status SendFail(JobClient& client, const Job& job, std::string message);

template <class... Args>
errors::Status FailJob(JobClient& client, const Job& job, fmt::format_string<Args...> format, Args&&... args) {
  return SendFail(client, job, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zeebe
