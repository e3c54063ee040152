#include "service/init/zeebe/zeebe.h"

#include "service/util/json/json.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/formatx/cut.h"
#include "service/util/secrets/file.h"

namespace zeebe {
namespace {

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Trust anchors for TLS without a CA file of our own: SSL_CERT_FILE and the
// certificates in SSL_CERT_DIR when set (so operators can add a private CA),
// else empty, which leaves gRPC with the system roots.
std::string SystemRoots() {
  std::string roots;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    if (auto pem = ReadFile(file)) roots += *pem;
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      if (auto pem = ReadFile(entry.path().string());
          pem && pem->find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
        roots += *pem;
        roots += '\n';
      }
    }
  }
  return roots;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ActivationDeadline(const Job& job) {
  if (job.deadline() <= 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(job.deadline()));
}

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message());
}

Client::Client(std::shared_ptr<grpc::Channel> channel, int max_receive_bytes, std::shared_ptr<const CallAuth> auth,
               std::shared_ptr<grpc::Channel> stream_channel)
    : max_receive_bytes_(max_receive_bytes),
      auth_(std::move(auth)),
      channel_(channel),
      stub_(gateway_protocol::Gateway::NewStub(channel)),
      stream_channel_(stream_channel ? stream_channel : channel),
      stream_stub_(stream_channel ? gateway_protocol::Gateway::NewStub(stream_channel) : stub_) {}

errors::Result<std::string> Client::Authorize(grpc::ClientContext& ctx) const {
  if (!auth_) return std::string();
  return auth_->Attach(ctx);
}

bool Client::Unauthenticated(const grpc::Status& status, const std::string& token) const {
  if (!auth_ || status.error_code() != grpc::StatusCode::UNAUTHENTICATED) return false;
  auth_->Refused(token);
  return true;
}

bool Client::Connected() const {
  syncx::MutexLock lock(mu_);
  return channel_ && channel_->GetState(false) == GRPC_CHANNEL_READY;
}

bool Client::ConnectedOrConnect() const {
  syncx::MutexLock lock(mu_);
  return channel_ && channel_->GetState(true) == GRPC_CHANNEL_READY;
}

Client::~Client() = default;

std::shared_ptr<gateway_protocol::Gateway::StubInterface> Client::Stub() const {
  syncx::MutexLock lock(mu_);
  return stub_;
}

std::shared_ptr<gateway_protocol::Gateway::StubInterface> Client::StreamStub() const {
  syncx::MutexLock lock(mu_);
  return stream_stub_;
}

namespace {

// One unary command with its own deadline (see kCommandTimeout); a refused
// token is replaced and the command sent once more.
template <class Request, class Response>
errors::Status Send(const Client& client, const Request& req,
                    grpc::Status (gateway_protocol::Gateway::StubInterface::*call)(grpc::ClientContext*, const Request&,
                                                                                   Response*)) {
  auto stub = client.Stub();
  if (!stub) return errors::Fail("rpc error: code = Canceled desc = grpc: the client connection is closing");
  grpc::Status status;
  for (int attempt = 0; attempt < 2; ++attempt) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kCommandTimeout);
    auto token = client.Authorize(ctx);
    if (!token) return errors::Fail(token.error());
    Response resp;
    status = ((*stub).*call)(&ctx, req, &resp);
    if (!client.Unauthenticated(status, *token)) break;
  }
  if (status.ok()) return {};
  switch (status.error_code()) {
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::INVALID_ARGUMENT: return errors::Fail(errors::Rejected(StatusText(status)));
    default: return errors::Fail(StatusText(status));
  }
}

}  // namespace

errors::Status Client::CompleteJob(int64_t key, const std::string& variables) {
  gateway_protocol::CompleteJobRequest req;
  req.set_jobkey(key);
  req.set_variables(variables);
  return Send(*this, req, &gateway_protocol::Gateway::StubInterface::CompleteJob);
}

errors::Status Client::FailJob(int64_t key, int32_t retries, const std::string& message,
                               std::chrono::milliseconds backoff) {
  gateway_protocol::FailJobRequest req;
  req.set_jobkey(key);
  req.set_retries(retries);
  req.set_retrybackoff(std::max<int64_t>(0, backoff.count()));
  // The protocol's texts are UTF-8; a cause that quotes broken input (a
  // decoder's "last read: ..." of a bad byte) would make the gateway refuse
  // the whole command and the job would return only after its timeout. So
  // would a message larger than the gateway takes.
  std::string cut;
  const std::string valid = json::ValidUtf8(message);
  req.set_errormessage(std::string(formatx::BoundText(valid, kMaxFailMessageBytes, cut)));
  return Send(*this, req, &gateway_protocol::Gateway::StubInterface::FailJob);
}

errors::Status JobClient::UpdateJobTimeout(int64_t, std::chrono::milliseconds, std::chrono::milliseconds) {
  return errors::Fail("rpc error: code = Unimplemented desc = this client cannot extend a job's timeout");
}

errors::Status Client::UpdateJobTimeout(int64_t key, std::chrono::milliseconds timeout,
                                        std::chrono::milliseconds within) {
  {
    syncx::MutexLock lock(mu_);
    if (std::chrono::steady_clock::now() < no_extension_until_) {
      return errors::Fail("the gateway does not offer UpdateJobTimeout");
    }
  }
  auto stub = Stub();
  if (!stub) return errors::Fail("rpc error: code = Canceled desc = grpc: the client connection is closing");
  gateway_protocol::UpdateJobTimeoutRequest req;
  req.set_jobkey(key);
  req.set_timeout(std::max<int64_t>(1, timeout.count()));
  const auto deadline = std::chrono::system_clock::now() +
                        std::clamp(within, std::chrono::milliseconds(1), std::chrono::milliseconds(kCommandTimeout));
  grpc::Status status;
  for (int attempt = 0; attempt < 2; ++attempt) {
    gateway_protocol::UpdateJobTimeoutResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    auto token = Authorize(ctx);
    if (!token) return errors::Fail(token.error());
    status = stub->UpdateJobTimeout(&ctx, req, &resp);
    if (!Unauthenticated(status, *token)) break;
  }
  if (status.ok()) return {};
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    bool tell = false;
    {
      syncx::MutexLock lock(mu_);
      no_extension_until_ = std::chrono::steady_clock::now() + kAskAgainAfter;
      tell = !std::exchange(told_no_extension_, true);
    }
    if (tell) {
      logger::Write(logger::kWarning, {},
                    "zeebe: the gateway does not offer UpdateJobTimeout (an engine before 8.4): a job whose send "
                    "would not fit before its activation deadline is handled as without zeebe.extendJobTimeout");
    }
  }
  return errors::Fail(StatusText(status));
}

errors::Status Client::Close() {
  syncx::MutexLock lock(mu_);
  if (!channel_) return errors::Fail("grpc: the client connection is closing");
  stub_.reset();
  channel_.reset();
  stream_stub_.reset();
  stream_channel_.reset();
  return {};
}

namespace {

// The host name of a gateway address: "host:port", "[v6]:port" or "host".
std::string GatewayHost(std::string_view address) {
  if (size_t scheme = address.find("://"); scheme != std::string_view::npos) address = address.substr(scheme + 3);
  if (address.starts_with('[')) return std::string(address.substr(1, address.find(']') - 1));
  if (size_t colon = address.rfind(':'); colon != std::string_view::npos) address = address.substr(0, colon);
  return std::string(address);
}

errors::Result<std::optional<oauth::Credentials>> ResolveOAuth(const config::Zeebe& c, const std::string& address,
                                                               const std::function<std::string(const char*)>& getenv) {
  auto pick = [&](const char* variable, const std::string& key) {
    std::string v = getenv(variable);
    return v.empty() ? key : v;
  };
  oauth::Credentials creds;
  creds.client_id = pick("ZEEBE_CLIENT_ID", c.ClientId);
  creds.client_secret = pick("ZEEBE_CLIENT_SECRET", c.ClientSecret);
  creds.token_url = pick("ZEEBE_AUTHORIZATION_SERVER_URL", c.AuthorizationServerUrl);
  creds.audience = pick("ZEEBE_TOKEN_AUDIENCE", c.TokenAudience);
  creds.scope = pick("ZEEBE_TOKEN_SCOPE", c.TokenScope);
  if (creds.client_secret.empty() && !c.ClientSecretFile.empty()) {
    auto secret = secrets::ReadFile(c.ClientSecretFile);
    if (!secret) return errors::Failf("zeebe.clientSecretFile: {}", secret.error().message());
    creds.client_secret = std::move(*secret);
  }
  if (creds.client_id.empty() && creds.client_secret.empty() && creds.token_url.empty()) {
    return std::optional<oauth::Credentials>();
  }
  auto need = [](const std::string& v, std::string_view what) -> errors::Status {
    if (v.empty()) return std::unexpected(errors::New(fmt::format("OAuth for the gateway needs {}", what)));
    return {};
  };
  for (auto st :
       {need(creds.client_id, "a client id (ZEEBE_CLIENT_ID or zeebe.clientId)"),
        need(creds.client_secret,
             "a client secret (ZEEBE_CLIENT_SECRET, zeebe.clientSecret or zeebe.clientSecretFile)"),
        need(creds.token_url, "the token endpoint (ZEEBE_AUTHORIZATION_SERVER_URL or zeebe.authorizationServerUrl)")}) {
    if (!st) return std::unexpected(st.error());
  }
  if (auto check = oauth::CheckEndpoint(creds.token_url); !check) {
    return errors::Failf("ZEEBE_AUTHORIZATION_SERVER_URL / zeebe.authorizationServerUrl: {}", check.error().message());
  }
  if (creds.audience.empty()) creds.audience = GatewayHost(address);
  return std::optional<oauth::Credentials>(std::move(creds));
}

}  // namespace

errors::Result<Settings> ResolveSettings(const config::Zeebe& c,
                                         const std::function<std::string(const char*)>& getenv) {
  Settings s;
  s.address = c.GatewayAddress;
  s.plaintext = c.UsePlaintextConnection;
  if (std::string v = getenv("ZEEBE_INSECURE_CONNECTION"); !v.empty()) s.plaintext = v == "true";
  if (std::string v = getenv("ZEEBE_CA_CERTIFICATE_PATH"); !v.empty()) s.ca_certificate_path = v;
  if (std::string v = getenv("ZEEBE_ADDRESS"); !v.empty()) {
    s.address = v;
  } else {
    std::string host = getenv("ZEEBE_HOST"), port = getenv("ZEEBE_PORT");
    if (!host.empty() || !port.empty()) {
      s.address = fmt::format("{}:{}", host.empty() ? "127.0.0.1" : host, port.empty() ? "26500" : port);
    }
  }
  if (std::string v = getenv("ZEEBE_KEEP_ALIVE"); !v.empty()) {
    uint64_t ms = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    if (ec != std::errc() || end != v.data() + v.size() || ms > (uint64_t{1} << 40)) {
      return std::unexpected(errors::New(fmt::format("invalid ZEEBE_KEEP_ALIVE value {:?}: expected milliseconds", v)));
    }
    s.keep_alive = std::chrono::milliseconds(ms);
  }
  auto oauth = ResolveOAuth(c, s.address, getenv);
  if (!oauth) return std::unexpected(oauth.error());
  s.oauth = std::move(*oauth);
  return s;
}

namespace {

// The channel's reconnection pauses and the least time of one connection
// attempt, in milliseconds (see NewZeebeClient).
constexpr int kReconnectFirst = 100;
constexpr int kReconnectMost = 2000;
constexpr int kConnectAttemptLeast = 5000;
constexpr int kLookupAgainLeast = 1000;

std::unexpected<errors::Error> CreateFailed(const errors::Error& e) {
  return std::unexpected(errors::Error(fmt::format("创建流程引擎客户端错误: {}", e.Detailed())));
}

}  // namespace

errors::Result<std::pair<std::shared_ptr<Client>, cleanup::Func>> NewZeebe(const config::Zeebe& c) {
  auto settings = ResolveSettings(c, [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
  if (!settings) return CreateFailed(settings.error());
  return NewZeebeClient(*settings);
}

errors::Result<std::pair<std::shared_ptr<Client>, cleanup::Func>> NewZeebeClient(const Settings& settings) {
  auto fail = CreateFailed;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (settings.plaintext) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions tls;
    if (!settings.ca_certificate_path.empty()) {
      auto pem = ReadFile(settings.ca_certificate_path);
      if (!pem) return fail(errors::WithStack(pem.error()));
      tls.pem_root_certs = *pem;
    } else {
      tls.pem_root_certs = SystemRoots();
    }
    creds = grpc::SslCredentials(tls);
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(std::min<int64_t>(settings.keep_alive.count(), INT32_MAX)));
  // gRPC's default of 4 MiB would refuse a job that the engine, configured
  // for larger messages, hands out; such a job would come back every five
  // minutes forever.
  args.SetMaxReceiveMessageSize(settings.max_receive_bytes);
  // While the gateway is away the channel tries to connect again after a
  // growing pause, by default up to two minutes: a gateway back after a long
  // outage would stay unused for that long. Capped at 2 s, it is connected
  // again within about 2.5 s of its return (with gRPC's jitter of a fifth),
  // and the worker's activation, waiting out its back-off, notices the new
  // connection (worker.h). One attempt gets at least 5 s for the TCP and TLS
  // handshakes. The channel also looks the gateway's name up again after
  // connecting failed, by default not sooner than 30 s after the last
  // lookup, and until then does not try the address again: a gateway that
  // was away for a few seconds soon after start-up stayed unused for up to
  // half a minute. One lookup a second at most keeps the reconnect pause
  // the one that counts.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectFirst);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kReconnectMost);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectAttemptLeast);
  args.SetInt(GRPC_ARG_DNS_MIN_TIME_BETWEEN_RESOLUTIONS_MS, kLookupAgainLeast);
  // gRPC's locks are absl's mutexes, and the absl we link is built to look
  // for lock-order cycles on every lock and unlock (a debugging aid that
  // keeps a graph of all the locks held): a few per cent of a job's CPU
  // on the calls to the gateway. The lock order is gRPC's own business.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Creating the channel does not connect; the first call does.
  auto channel = grpc::CreateCustomChannel(settings.address, creds, args);
  if (!channel) return fail(errors::New(fmt::format("cannot create a channel to {:?}", settings.address)));
  // The job stream has a connection of its own whose flow-control window
  // stays small: while the worker does not read the stream (its jobs in
  // hand are at the most) the engine can push only that much more, where
  // gRPC's growing window would let it reserve megabytes of jobs that wait
  // here. Polls keep the large window for their batches.
  grpc::ChannelArguments stream_args = args;
  stream_args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  stream_args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  auto stream_channel = grpc::CreateCustomChannel(settings.address, creds, stream_args);
  if (!stream_channel) return fail(errors::New(fmt::format("cannot create a channel to {:?}", settings.address)));
  std::shared_ptr<const CallAuth> auth;
  if (settings.oauth) {
    const oauth::Credentials& creds = *settings.oauth;
    if (oauth::CheckEndpoint(creds.token_url)->plaintext) {
      logger::Write(logger::kWarning, {},
                    fmt::format("zeebe: the token endpoint {} is plain http: the client secret travels unencrypted",
                                creds.Endpoint()));
    }
    if (settings.plaintext) {
      logger::Write(logger::kWarning, {},
                    fmt::format("zeebe: the gateway {} is reached in plain text: its access tokens travel unencrypted",
                                settings.address));
    }
    auto source = std::make_shared<oauth::Source>(oauth::SourceOptions{
        .on_request = [](oauth::Grant,
                         oauth::Outcome outcome) { metrics::TokenRequest("engine", oauth::OutcomeName(outcome)); },
        .warn = [](const std::string& line) { logger::Write(logger::kWarning, {}, line); },
    });
    auth = std::make_shared<CallAuth>(creds, std::move(source));
  }
  auto client = std::make_shared<Client>(channel, settings.max_receive_bytes, std::move(auth), stream_channel);
  cleanup::Func close = [client] {
    if (auto s = client->Close(); !s) logger::Errorf("zb close error: {}", s.error().message());
  };
  return std::make_pair(client, std::move(close));
}

errors::Status SendFail(JobClient& client, const Job& job, std::string message) {
  if (auto s = client.FailJob(job.key(), static_cast<int32_t>(int64_t{job.retries()} - 1), message,
                              std::chrono::milliseconds(0));
      !s) {
    return errors::Failf("fail job {}: {}", job.key(), s.error().message());
  }
  return {};
}

}  // namespace zeebe
