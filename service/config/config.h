// The configuration section types of the platform's services.
//
// Plain records, filled once at start-up by the configuration loader and
// read-only afterwards. Field names are the names keys are matched against
// (without regard to case) and the member names of the JSON print-out, in
// declaration order. Sections marked "carried" are loaded and printed but
// used by nothing in this service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace config {

// Names a store to which log entries would be copied (not used here).
using LogHook = std::string;

struct Log {
  int64_t Level = 0;           // 0 panic .. 6 trace
  std::string Format;          // "json" or anything else for text
  std::string Output;          // "stdout", "stderr" or "file"
  std::string OutputFile;      // path of the log file for "file"
  int64_t MaxAge = 0;          // minutes
  int64_t RotationTime = 0;    // minutes
  int64_t RotationSize = 0;    // bytes
  uint64_t RotationCount = 0;  // files kept
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  LogHook Hook;
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;
};

struct Mongo {
  std::string Addr;                // connection URI
  std::string DBName = "";         // carried: databases are chosen per project
  uint64_t PoolSize = 0;           // largest pool per server; 0 means no limit
  uint16_t HeartbeatInterval = 0;  // seconds
  uint16_t MaxConnIdleTime = 0;    // seconds; 0 means no idle limit
  std::string AddrFile = "";       // a file holding the URI instead
};

struct Influx {  // carried
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  std::optional<int64_t> Timeout;
};

struct Redis {
  std::string Type;                // single node or cluster
  std::vector<std::string> Addrs;  // host:port
  std::string Password;
  int64_t PoolSize = 0;
  std::string PasswordFile = "";  // a file holding the password instead
};

struct HTTP {  // carried
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
};

struct Root {  // carried
  std::string UserName;
};

struct CORS {  // carried
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
};

struct GZIP {  // carried
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};

struct RateLimiter {  // carried
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
};

struct MQ {  // carried
  std::string MQType;
  std::string TopicPrefix;
};

struct MQTT {  // carried
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;

  // "tcp://host:port"
  std::string DNS() const;
};

struct RabbitMQ {  // carried
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;

  // "amqp://user:password@host:port/vhost"
  std::string DNS() const;
};

struct JWTAuth {  // carried
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
};

struct Zeebe {
  std::string GatewayAddress;  // host:port of the workflow-engine gateway
  bool UsePlaintextConnection = false;
  // Jobs run at once (handler threads) and jobs held at most, received
  // and not finished (each activation asks for that many less those in
  // hand); 0 means the default.
  int64_t HandlerThreads = 4;
  int64_t MaxJobsActive = 32;
  // Seconds every fail command asks the engine to wait before it offers
  // the job again (0, the default: at once).
  int64_t RetryBackoff = 0;
  // Also keep a stream open on which the engine pushes jobs as they become
  // activatable; polling goes on beside it.
  bool StreamEnabled = false;
  // The tenants whose jobs to take, named in every activation; empty (the
  // default): none named, the engine's default tenant.
  std::vector<std::string> TenantIds = {};
  // Ask the engine to reserve a job for longer where its send would not
  // fit before its activation deadline, instead of dropping or failing it.
  bool ExtendJobTimeout = false;
  // OAuth for a secured gateway (all empty, the default: no token): the
  // client-credentials grant at AuthorizationServerUrl; every call carries
  // the token. ClientSecretFile names a file holding the secret instead.
  // The ZEEBE_CLIENT_ID, ZEEBE_CLIENT_SECRET, ZEEBE_AUTHORIZATION_SERVER_URL,
  // ZEEBE_TOKEN_AUDIENCE and ZEEBE_TOKEN_SCOPE variables take precedence.
  std::string ClientId = "";
  std::string ClientSecret = "";
  std::string ClientSecretFile = "";
  std::string AuthorizationServerUrl = "";
  std::string TokenAudience = "";  // empty: the gateway's host name
  std::string TokenScope = "";
};

// Script blocks of job configurations.
struct Script {
  // The directory from which scripts may `require` module files (never
  // outside it); empty (the default): no file modules, only the built-in
  // "console" and "util".
  std::string ModuleDir;
};

// The operators' listener: Prometheus metrics and health endpoints.
struct Metrics {
  // host:port to listen on (for example 127.0.0.1:9464); empty (the
  // default): no listener, no metrics collected.
  std::string Addr;
};

// Traces of the jobs, sent to an OpenTelemetry collector (service/trace).
struct Trace {
  // The collector's OTLP/HTTP base URL (for example http://127.0.0.1:4318);
  // spans are POSTed to it at /v1/traces. Empty (the default): the standard
  // OTEL_EXPORTER_OTLP_TRACES_ENDPOINT or OTEL_EXPORTER_OTLP_ENDPOINT
  // variables decide; with neither, no traces are sent.
  std::string Endpoint;
};

// One mailbox's OAuth 2.0 client, configured by the operator (smtp.oauth2):
// used for the accounts whose SMTP host is `Host` and whose sender's domain
// is `FromDomain` (empty: any), when the account's record names no client of
// its own. A refresh token selects the refresh-token grant, a private key
// (PrivateKeyFile: PEM, or a service account's JSON key) the JWT-bearer
// grant acting for `Subject` (empty: the sender), else client credentials.
// The ...File keys name files holding the secret instead.
struct SmtpOAuth2 {
  std::string Host = "";
  std::string FromDomain = "";
  std::string TokenUrl = "";
  std::string ClientId = "";
  std::string ClientSecret = "";
  std::string ClientSecretFile = "";
  std::string Scope = "";
  std::string RefreshToken = "";
  std::string RefreshTokenFile = "";
  std::string PrivateKeyFile = "";
  std::string Subject = "";
};

// The SMTP client of the email job: how it speaks to the projects' mail
// servers. The defaults are implicit TLS on every port, AUTH PLAIN,
// "EHLO localhost" and quoted-printable bodies; an empty text means the
// default too.
struct Smtp {
  // Ports spoken with STARTTLS instead of implicit TLS (587, ...).
  std::vector<int64_t> StartTLSPorts;
  // "plain", "login", "auto" (PLAIN or LOGIN, as the server announces) or
  // "none" (no AUTH).
  std::string AuthMechanism = "plain";
  // The name sent with EHLO: a host name or an address literal.
  std::string HeloName = "localhost";
  // "quoted-printable" or "auto" (base64 when that is shorter).
  std::string TransferEncoding = "quoted-printable";
  // Keep connections per server and login between messages
  // (service/util/mail/pool.h); off: one connection per message.
  bool ReuseConnections = false;
  // With ReuseConnections: connections open through the pool at once, idle
  // and in use; a message past them has a connection of its own.
  int64_t MaxConnections = 64;
  // Pipeline MAIL, RCPT and DATA on every connection whose server announces
  // PIPELINING, also on connections of their own; kept ones always do.
  bool Pipelining = false;
  // Recipients in the envelope only; "To: undisclosed-recipients:;".
  bool HideRecipients = false;
  // Recipients per SMTP transaction at most (0: all in one); more make
  // several messages over one connection.
  int64_t MaxRecipientsPerMessage = 0;
  // Staging: every message goes to this one address (empty: none).
  std::string RedirectTo;
  // Messages begun per second per SMTP account, over every instance that
  // shares the Redis (0: no limit).
  int64_t MaxPerSecond = 0;
  // A text/plain part derived from the HTML when a job gives no "text".
  bool TextFromHtml = false;
  // "Auto-Submitted: auto-generated" on every message, so that vacation
  // replies do not answer it.
  bool AutoSubmitted = false;
  // The handler's result is {"messageIds": [...]}: the job completes with
  // the Message-IDs of its transactions under its element id.
  bool ReturnMessageIds = false;
  // OAuth 2.0 clients of mailboxes, the first matching entry used.
  std::vector<SmtpOAuth2> OAuth2;
  // The token endpoint hosts that a settings record's "oauth2" may name
  // (empty: any).
  std::vector<std::string> OAuth2TokenHosts;
};

}  // namespace config
