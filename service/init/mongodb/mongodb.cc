#include "service/init/mongodb/mongodb.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "service/logger/logger.h"

namespace mongodb {
namespace {

constexpr std::string_view kDeadline = "context deadline exceeded";
constexpr std::string_view kMask = "******";
// The longest single server selection of the pool, and the driver's
// default selection time, in milliseconds.
constexpr int32_t kSelectionSlice = 500;
constexpr int32_t kDriverSelectionDefault = 30000;

// Texts that must never reach a log line or an error text: the user names
// and passwords of every URI this process connected with. The driver's own
// log lines go through the same scrubbing.
syncx::Mutex g_secrets_mu;
std::vector<std::string> g_secrets EMAIL_GUARDED_BY(g_secrets_mu);

std::string ScrubWith(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), kMask);
      pos += kMask.size();
    }
  }
  return text;
}

std::string ScrubGlobal(std::string text) {
  syncx::MutexLock lock(g_secrets_mu);
  return ScrubWith(std::move(text), g_secrets);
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

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The user name and password written in `uri` (raw and percent-decoded),
// found by text so that a URI the driver refuses is covered too; longest
// first, so that a secret containing another is masked whole.
std::vector<std::string> SecretsOf(std::string_view uri) {
  std::vector<std::string> out;
  size_t start = uri.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t at = uri.rfind('@');
  if (at == std::string_view::npos || at < start) return out;
  std::string_view userinfo = uri.substr(start, at - start);
  out.emplace_back(userinfo);
  size_t colon = userinfo.find(':');
  std::string_view user = userinfo.substr(0, colon);
  out.emplace_back(user);
  out.push_back(PercentDecode(user));
  if (colon != std::string_view::npos) {
    std::string_view pass = userinfo.substr(colon + 1);
    out.emplace_back(pass);
    out.push_back(PercentDecode(pass));
  }
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

errors::Error DriverError(const Client& client, const bson_error_t& err) {
  return errors::Error(client.Scrub(err.message));
}

// Options common to every operation: maxTimeMS from the context.
void AppendMaxTime(bson_t* opts, const ctx::Context& ctx) {
  if (!ctx.has_deadline()) return;
  auto left = ctx.Remaining(std::chrono::milliseconds(std::numeric_limits<int32_t>::max()));
  bson_append_int64(opts, "maxTimeMS", -1, std::max<int64_t>(1, left.count()));
}

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// A pooled driver client and the collection handle on it.
struct Opened_ {
  std::unique_ptr<Lease> lease;
  CollectionPtr coll;
};

errors::Result<Opened_> Open(const ctx::Context& ctx, const Collection& coll,
                             std::optional<std::chrono::steady_clock::time_point> since = std::nullopt,
                             Client::Select select = Client::Select::kRead) {
  if (!coll.client) return errors::Fail("client is disconnected");
  auto lease = coll.client->Acquire(ctx, since, select);
  if (!lease) return std::unexpected(lease.error());
  CollectionPtr c(mongoc_client_get_collection((*lease)->get(), coll.database.c_str(), coll.name.c_str()));
  return Opened_{std::move(*lease), std::move(c)};
}

// Reads every document of the cursor; the cursor's error, if any.
// `unselected` tells whether the error is that no server could be selected.
errors::Result<json::Value> Drain(const Client& client, mongoc_cursor_t* cursor, bool* unselected = nullptr) {
  json::Value docs = json::Value::array();
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) docs.push_back(FromBson(doc));
  bson_error_t err;
  if (mongoc_cursor_error(cursor, &err)) {
    if (unselected != nullptr) *unselected = err.domain == MONGOC_ERROR_SERVER_SELECTION;
    return std::unexpected(DriverError(client, err));
  }
  return docs;
}

// Runs the read that `make_cursor` starts on the collection and reads its
// documents. The pool selects servers in short slices, so a read that found
// no server is started again while the caller's deadline and the configured
// selection time allow: a server that is briefly away (a restart, a new
// primary) is waited for as the driver would, and a read is safe to repeat.
template <typename MakeCursor>
errors::Result<json::Value> Read(const ctx::Context& ctx, const Collection& coll, MakeCursor make_cursor) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto o = Open(ctx, coll, started);
    if (!o) return std::unexpected(o.error());
    CursorPtr cursor(make_cursor(o->coll.get()));
    bool unselected = false;
    auto docs = Drain(*coll.client, cursor.get(), &unselected);
    if (docs || !unselected || !coll.client->MaySelectAgain(ctx, started)) return docs;
  }
}

int64_t IntMember(const json::Value& reply, const char* name) {
  auto it = reply.find(name);
  if (it == reply.end()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

UpdateResult UpdateResultOf(const bson_t* reply) {
  json::Value r = FromBson(reply);
  UpdateResult out;
  out.MatchedCount = IntMember(r, "matchedCount");
  out.ModifiedCount = IntMember(r, "modifiedCount");
  out.UpsertedCount = IntMember(r, "upsertedCount");
  if (auto it = r.find("upsertedId"); it != r.end()) out.UpsertedID = *it;
  return out;
}

errors::Result<Bson> UpdateDocument(const json::Value& update) {
  return update.is_array() ? ToBsonArray(update) : ToBson(update);
}

enum class Write { kUpdateOne, kUpdateMany, kReplaceOne };

errors::Result<UpdateResult> DoUpdate(const ctx::Context& ctx, const Collection& coll, Write kind,
                                      const json::Value& filter, const json::Value& update, const UpdateOptions* options) {
  if (ctx.Done()) return errors::Fail(std::string(kDeadline));
  auto sel = ToBson(filter);
  if (!sel) return std::unexpected(sel.error());
  auto upd = UpdateDocument(update);
  if (!upd) return std::unexpected(upd.error());
  // No maxTimeMS here: the driver would put it into the update statement,
  // where the server refuses it. The context still bounds the wait for a
  // pooled connection.
  Bson opts(bson_new());
  if (options != nullptr) {
    if (options->Upsert) BSON_APPEND_BOOL(opts.get(), "upsert", *options->Upsert);
    if (options->ArrayFilters) {
      auto filters = ToBsonArray(*options->ArrayFilters);
      if (!filters) return std::unexpected(filters.error());
      BSON_APPEND_ARRAY(opts.get(), "arrayFilters", filters->get());
    }
  }
  auto o = Open(ctx, coll, std::nullopt, Client::Select::kPrimary);
  if (!o) return std::unexpected(o.error());
  bson_t reply;
  bson_error_t err;
  bool ok = false;
  switch (kind) {
    case Write::kUpdateOne:
      ok = mongoc_collection_update_one(o->coll.get(), sel->get(), upd->get(), opts.get(), &reply, &err);
      break;
    case Write::kUpdateMany:
      ok = mongoc_collection_update_many(o->coll.get(), sel->get(), upd->get(), opts.get(), &reply, &err);
      break;
    case Write::kReplaceOne:
      ok = mongoc_collection_replace_one(o->coll.get(), sel->get(), upd->get(), opts.get(), &reply, &err);
      break;
  }
  Bson reply_owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return std::unexpected(DriverError(*coll.client, err));
  return UpdateResultOf(reply_owned.get());
}

errors::Result<DeleteResult> DoDelete(const ctx::Context& ctx, const Collection& coll, const json::Value& filter,
                                      bool many) {
  if (ctx.Done()) return errors::Fail(std::string(kDeadline));
  auto sel = ToBson(filter);
  if (!sel) return std::unexpected(sel.error());
  Bson opts(bson_new());
  AppendMaxTime(opts.get(), ctx);
  auto o = Open(ctx, coll, std::nullopt, Client::Select::kPrimary);
  if (!o) return std::unexpected(o.error());
  bson_t reply;
  bson_error_t err;
  bool ok = many ? mongoc_collection_delete_many(o->coll.get(), sel->get(), opts.get(), &reply, &err)
                 : mongoc_collection_delete_one(o->coll.get(), sel->get(), opts.get(), &reply, &err);
  json::Value r = FromBson(&reply);
  bson_destroy(&reply);
  if (!ok) return std::unexpected(DriverError(*coll.client, err));
  return DeleteResult{IntMember(r, "deletedCount")};
}

}  // namespace

// ---- Client ----

Lease::~Lease() { owner_->Release(client_); }

Client::~Client() {
  if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
}

std::string Client::Scrub(std::string text) const { return ScrubWith(std::move(text), secrets_); }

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
      return errors::Fail(std::string(kDeadline));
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
      return std::unexpected(DriverError(*this, err));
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
  if (!ok) return std::unexpected(DriverError(*this, err));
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
  std::vector<std::string> secrets = SecretsOf(cfg.Addr);
  {
    syncx::MutexLock lock(g_secrets_mu);
    g_secrets.insert(g_secrets.end(), secrets.begin(), secrets.end());
    std::sort(g_secrets.begin(), g_secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  }
  auto fail = [&](const bson_error_t& err) {
    return std::unexpected(errors::Error(ScrubWith(err.message, secrets)));
  };
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(cfg.Addr.c_str(), &err);
  if (uri == nullptr) return fail(err);
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> uri_owner(uri, mongoc_uri_destroy);

  // The decoded credentials as the driver reads them, in case the text
  // search above missed a form.
  for (const char* s : {mongoc_uri_get_username(uri), mongoc_uri_get_password(uri)}) {
    if (s != nullptr && *s != '\0') secrets.emplace_back(s);
  }
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });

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
      new Client(pool, std::move(secrets), std::chrono::milliseconds(std::max(selection, 1))));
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

// ---- helpers ----

errors::Status FromJson(const json::Value& v, QueryCount& out) {
  if (!v.is_object()) return errors::Failf("json: cannot unmarshal {} into value of type QueryCount", json::KindName(v));
  if (const json::Value* m = json::FindMemberFold(v, "count")) return json::DecodeField(*m, out.Count, "QueryCount.count");
  return {};
}

namespace detail {

errors::Result<json::Value> Aggregate(const ctx::Context& ctx, const Collection& coll, const json::Value& pipeline,
                                      bool allow_disk_use) {
  if (ctx.Done()) return errors::Fail(std::string(kDeadline));
  auto stages = ToBsonArray(pipeline);
  if (!stages) return std::unexpected(stages.error());
  return Read(ctx, coll, [&](mongoc_collection_t* c) {
    Bson opts(bson_new());
    if (allow_disk_use) BSON_APPEND_BOOL(opts.get(), "allowDiskUse", true);
    AppendMaxTime(opts.get(), ctx);
    return mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, stages->get(), opts.get(), nullptr);
  });
}

}  // namespace detail

errors::Result<json::Value> FindPipeline(const ctx::Context& ctx, const Collection& coll, const json::Value& pipeline) {
  auto docs = detail::Aggregate(ctx, coll, pipeline, true);
  if (!docs) return docs;
  ConvertKeyUnderlineID(*docs);
  return docs;
}

errors::Result<int> FindCount(const ctx::Context& ctx, const Collection& coll, const json::Value& pipeline) {
  if (!pipeline.is_array() && !pipeline.is_null()) {
    return errors::Failf("mongodb: cannot write {} as an array", json::KindName(pipeline));
  }
  json::Value stages = pipeline.is_null() ? json::Value::array() : pipeline;
  stages.push_back(json::Value{{"$count", "count"}});
  auto docs = detail::Aggregate(ctx, coll, stages, false);
  if (!docs) return std::unexpected(docs.error());
  for (const auto& d : *docs) {
    QueryCount qc;
    if (auto s = FromJson(d, qc); !s) return std::unexpected(s.error());
    if (qc.Count) return *qc.Count;
  }
  return 0;
}

errors::Result<json::Value> FindByID(const ctx::Context& ctx, const Collection& coll, const std::string& id) {
  if (ctx.Done()) return errors::Fail(std::string(kDeadline));
  auto filter = ToBson(json::Value{{"_id", id}});
  auto docs = Read(ctx, coll, [&](mongoc_collection_t* c) {
    Bson opts(BCON_NEW("limit", BCON_INT64(1)));
    AppendMaxTime(opts.get(), ctx);
    return mongoc_collection_find_with_opts(c, filter->get(), opts.get(), nullptr);
  });
  if (!docs) return docs;
  if (docs->empty()) return errors::Fail(std::string(kNoDocuments));
  json::Value doc = std::move((*docs)[0]);
  ConvertKeyUnderlineID(doc);
  return doc;
}

errors::Result<InsertOneResult> SaveOne(const ctx::Context& ctx, const Collection& coll, json::Value document) {
  if (ctx.Done()) return errors::Fail(std::string(kDeadline));
  ConvertKeyID(document);
  if (document.is_object() && !document.contains("_id")) document["_id"] = NewObjectID();
  auto doc = ToBson(document);
  if (!doc) return std::unexpected(doc.error());
  Bson opts(bson_new());
  AppendMaxTime(opts.get(), ctx);
  auto o = Open(ctx, coll, std::nullopt, Client::Select::kPrimary);
  if (!o) return std::unexpected(o.error());
  bson_error_t err;
  bool ok = mongoc_collection_insert_one(o->coll.get(), doc->get(), opts.get(), nullptr, &err);
  if (!ok) return std::unexpected(DriverError(*coll.client, err));
  return InsertOneResult{document["_id"]};
}

errors::Result<UpdateResult> UpdateByID(const ctx::Context& ctx, const Collection& coll, const std::string& id,
                                        const json::Value& changes) {
  return DoUpdate(ctx, coll, Write::kUpdateOne, json::Value{{"_id", id}}, json::Value{{"$set", changes}}, nullptr);
}

errors::Result<UpdateResult> UpdateAll(const ctx::Context& ctx, const Collection& coll, const json::Value& changes) {
  return DoUpdate(ctx, coll, Write::kUpdateMany, json::Value::object(), json::Value{{"$set", changes}}, nullptr);
}

errors::Result<UpdateResult> ReplaceByID(const ctx::Context& ctx, const Collection& coll, const std::string& id,
                                         const json::Value& document) {
  return DoUpdate(ctx, coll, Write::kReplaceOne, json::Value{{"_id", id}}, document, nullptr);
}

errors::Result<UpdateResult> UpdateMany(const ctx::Context& ctx, const Collection& coll, const json::Value& filter,
                                        const json::Value& update) {
  return DoUpdate(ctx, coll, Write::kUpdateMany, filter, update, nullptr);
}

errors::Result<UpdateResult> UpdateManyWithOption(const ctx::Context& ctx, const Collection& coll,
                                                  const json::Value& filter, const json::Value& update,
                                                  const UpdateOptions& options) {
  return DoUpdate(ctx, coll, Write::kUpdateMany, filter, update, &options);
}

errors::Result<DeleteResult> DeleteByID(const ctx::Context& ctx, const Collection& coll, const std::string& id) {
  return DoDelete(ctx, coll, json::Value{{"_id", id}}, false);
}

errors::Result<DeleteResult> DeleteMany(const ctx::Context& ctx, const Collection& coll, const json::Value& filter) {
  return DoDelete(ctx, coll, filter, true);
}

// ---- renamers ----

json::Value& ConvertKeyUnderlineID(json::Value& v) {
  if (v.is_object()) {
    for (auto& member : v) ConvertKeyUnderlineID(member);
    if (auto it = v.find("_id"); it != v.end()) {
      json::Value id = std::move(*it);
      v.erase(it);
      v["id"] = std::move(id);
    }
  } else if (v.is_array()) {
    for (auto& e : v) ConvertKeyUnderlineID(e);
  }
  return v;
}

namespace {
void ConvertObjectKeyID(json::Value& obj) {
  for (auto& member : obj) ConvertKeyUnderlineID(member);
  if (auto it = obj.find("id"); it != obj.end()) {
    json::Value id = std::move(*it);
    obj.erase(it);
    obj["_id"] = std::move(id);
  }
}
}  // namespace

json::Value& ConvertKeyID(json::Value& v) {
  if (v.is_object()) {
    ConvertObjectKeyID(v);
  } else if (v.is_array()) {
    for (auto& e : v) {
      if (e.is_object()) {
        ConvertObjectKeyID(e);
      } else {
        ConvertKeyUnderlineID(e);
      }
    }
  }
  return v;
}

}  // namespace mongodb
