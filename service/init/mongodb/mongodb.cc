#include "service/init/mongodb/mongodb.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "service/logger/logger.h"
#include "service/util/secrets/secrets.h"

namespace mongodb {
namespace {

// The longest single server selection of the pool, and the driver's
// default selection time, in milliseconds.
constexpr int32_t kSelectionSlice = 500;
constexpr int32_t kDriverSelectionDefault = 30000;

// Texts that must never reach a log line or an error text: the user names
// and passwords of every URI this process connected with. The driver's own
// log lines go through the same scrubbing.
syncx::Mutex g_secrets_mu;
std::vector<std::string> g_secrets EMAIL_GUARDED_BY(g_secrets_mu);

std::string ScrubGlobal(std::string text) {
  syncx::MutexLock lock(g_secrets_mu);
  return secrets::Scrub(std::move(text), g_secrets);
}

void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // The driver's errors go to the process log; its warnings (which repeat
  // what the returned errors say, e.g. about a refused URI) only at debug
  // level, so that a failed start-up still ends with one error line.
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  std::string text = ScrubGlobal(message != nullptr ? message : "");
  if (level == MONGOC_LOG_LEVEL_WARNING) {
    logger::Debugf("mongoc {}: {}", domain != nullptr ? domain : "", text);
  } else {
    logger::Errorf("mongoc {}: {}", domain != nullptr ? domain : "", text);
  }
}

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(DriverLog, nullptr);
  });
}

}  // namespace

// ---- Client ----

Lease::~Lease() { owner_->Release(client_); }

Client::~Client() {
  if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
}

std::string Client::Scrub(std::string text) const { return secrets::Scrub(std::move(text), secrets_); }

errors::Error Client::DriverError(const bson_error_t& err) const { return errors::Error(Scrub(err.message)); }

errors::Result<std::unique_ptr<Lease>> Client::Acquire(const ctx::Context& ctx,
                                                       std::optional<std::chrono::steady_clock::time_point> since,
                                                       Select select) {
  if (!since) since = std::chrono::steady_clock::now();
  {
    syncx::MutexLock lock(mu_);
    if (pool_ == nullptr) return errors::Fail("client is disconnected");
    ++in_use_;
  }
  // The pool grows on demand up to its size limit; at the limit, wait for a
  // client to come back, but not beyond the caller's deadline.
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (mongoc_client_t* c = mongoc_client_pool_try_pop(pool_)) {
      auto lease = std::make_unique<Lease>(shared_from_this(), c);
      if (auto s = SelectServer(c, ctx, *since, select); !s) return std::unexpected(s.error());
      return lease;
    }
    if (ctx.Done()) {
      syncx::MutexLock lock(mu_);
      --in_use_;
      idle_.NotifyAll();
      return errors::Fail(errors::DeadlineExceeded());
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

errors::Status Client::SelectServer(mongoc_client_t* c, const ctx::Context& ctx,
                                    std::chrono::steady_clock::time_point since, Select select) const {
  using Clock = std::chrono::steady_clock;
  const auto until = since + selection_;
  for (;;) {
    const auto attempt = Clock::now();
    bson_error_t err;
    mongoc_server_description_t* sd =
        select == Select::kPrimary ? mongoc_client_select_server(c, true, nullptr, &err)
                                   : mongoc_client_select_server(c, false, mongoc_client_get_read_prefs(c), &err);
    if (sd != nullptr) {
      mongoc_server_description_destroy(sd);
      return {};
    }
    // Only "no server yet" is worth waiting for; anything else (a server
    // speaking an unsupported protocol version, say) comes back at once and
    // would come back again.
    if (err.domain != MONGOC_ERROR_SERVER_SELECTION || ctx.Done() || Clock::now() >= until) {
      return std::unexpected(DriverError(err));
    }
    // A selection that gave up early is not repeated in a busy loop.
    if (Clock::now() - attempt < std::chrono::milliseconds(50)) {
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
    }
  }
}

bool Client::MaySelectAgain(const ctx::Context& ctx, std::chrono::steady_clock::time_point started) const {
  return !ctx.Done() && std::chrono::steady_clock::now() < started + selection_;
}

void Client::Release(mongoc_client_t* c) {
  mongoc_client_pool_push(pool_, c);
  syncx::MutexLock lock(mu_);
  --in_use_;
  idle_.NotifyAll();
}

errors::Status Client::Ping(const ctx::Context& ctx) {
  // The ping goes to the primary (no read preference given), so the
  // primary is what is waited for.
  auto lease = Acquire(ctx, std::nullopt, Select::kPrimary);
  if (!lease) return std::unexpected(lease.error());
  Bson cmd(BCON_NEW("ping", BCON_INT32(1)));
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_client_command_simple((*lease)->get(), "admin", cmd.get(), nullptr, &reply, &err);
  bson_destroy(&reply);
  if (!ok) return std::unexpected(DriverError(err));
  return {};
}

errors::Status Client::Disconnect() {
  syncx::MutexLock lock(mu_);
  if (pool_ == nullptr) return errors::Fail("client is disconnected");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (in_use_ != 0) {
    if (!idle_.WaitUntil(mu_, until) && in_use_ != 0) return errors::Failf("{} operations still in progress", in_use_);
  }
  mongoc_client_pool_destroy(pool_);
  pool_ = nullptr;
  return {};
}

errors::Result<std::shared_ptr<Client>> Connect(const config::Mongo& cfg) {
  InitDriver();
  std::vector<std::string> hidden = secrets::URISecrets(cfg.Addr);
  {
    syncx::MutexLock lock(g_secrets_mu);
    g_secrets.insert(g_secrets.end(), hidden.begin(), hidden.end());
    secrets::LongestFirst(g_secrets);
  }
  auto fail = [&](const bson_error_t& err) {
    return std::unexpected(errors::Error(secrets::Scrub(err.message, hidden)));
  };
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(cfg.Addr.c_str(), &err);
  if (uri == nullptr) return fail(err);
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> uri_owner(uri, mongoc_uri_destroy);

  // The decoded credentials as the driver reads them, in case the text
  // search above missed a form.
  for (const char* s : {mongoc_uri_get_username(uri), mongoc_uri_get_password(uri)}) {
    if (s != nullptr) hidden.emplace_back(s);
  }
  secrets::LongestFirst(hidden);

  const int32_t max_pool =
      cfg.PoolSize == 0 ? std::numeric_limits<int32_t>::max()
                        : static_cast<int32_t>(std::min<uint64_t>(cfg.PoolSize, std::numeric_limits<int32_t>::max()));
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, max_pool);
  // 0 means the section's key was left out: the URI's value, or the
  // driver's default heartbeat (10 s), stays; the monitor needs an interval.
  if (cfg.HeartbeatInterval > 0) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, int32_t{cfg.HeartbeatInterval} * 1000);
  }
  if (cfg.MaxConnIdleTime > 0) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, int32_t{cfg.MaxConnIdleTime} * 1000);
  }

  // The driver's server selection waits for the URI's whole selection time
  // (30 s by default) and knows nothing of a caller's deadline: while the
  // server is away, a job's 10-second read would hold its thread for that
  // long. The pool selects in slices of at most half a second instead, and
  // Acquire repeats them until the caller's deadline or the configured time
  // has passed; an operation that follows finds its server already known.
  const int32_t selection =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kDriverSelectionDefault);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, std::clamp(selection, 1, kSelectionSlice));

  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  if (pool == nullptr) return fail(err);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::shared_ptr<Client>(
      new Client(pool, std::move(hidden), std::chrono::milliseconds(std::max(selection, 1))));
}

errors::Result<Opened> NewMongoDB(const config::Mongo& cfg) {
  auto client = Connect(cfg);
  if (!client) {
    return std::unexpected(errors::Error(fmt::format("创建Mongo客户端错误: {}", client.error().Detailed())));
  }
  if (auto s = (*client)->Ping(ctx::Context::Background()); !s) {
    return std::unexpected(errors::Error(fmt::format("Mongo客户端Ping错误: {}", s.error().Detailed())));
  }
  std::shared_ptr<Client> c = *client;
  cleanup::Func clean = [c] {
    if (auto s = c->Disconnect(); !s) logger::Errorf("mongo close error: {}", s.error().message());
  };
  return Opened{std::move(*client), std::move(clean)};
}

}  // namespace mongodb
