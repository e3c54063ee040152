// The MongoDB client of the process and the document helpers built on it.
//
// `NewMongoDB` opens one `Client` from the configuration's Mongo section,
// proves it with a ping and returns it with its clean-up function. The
// client is a pool of driver connections (libmongoc's client pool): every
// operation takes a driver client from the pool for its own duration and
// gives it back, so one `Client` is shared by all job threads.
//
// Documents are json::Value objects in the form described in bson.h
// (object ids as {"$oid": ...}, dates as {"$date": ...}).
//
// The helpers take a `Collection` (the client plus database and collection
// names: one database per project) and the caller's context. A context that
// is already done fails the operation with errors::DeadlineExceeded()
// ("context deadline exceeded") before anything is sent; otherwise the time
// left bounds the wait for a pooled connection and is sent as maxTimeMS with
// every operation but the updates (whose statements the server would refuse
// with it). Driver errors come back with the driver's text, unchanged except
// that the user name and password of the connection URI never appear in any
// text (service/util/secrets).
//
// libmongoc is driven here only: the client and the pool in mongodb.cc, the
// operations on a collection in collection.cc, the BSON form in bson.cc.
//
// The renamers (ConvertKeyUnderlineID, ConvertKeyID) change the value they
// are given in place; the caller must not convert a value another thread is
// reading.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mongoc/mongoc.h>

#include "service/config/config.h"
#include "service/errors/error.h"
#include "service/init/cleanup.h"
#include "service/init/mongodb/bson.h"
#include "service/util/ctx/context.h"
#include "service/util/json/json.h"
#include "service/util/json/record.h"
#include "service/util/sync/mutex.h"

namespace mongodb {

class Client;

// A driver client taken from the pool for one operation; given back when
// destroyed. Not shared between threads.
class Lease {
 public:
  Lease(std::shared_ptr<Client> owner, mongoc_client_t* client) : owner_(std::move(owner)), client_(client) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  std::shared_ptr<Client> owner_;
  mongoc_client_t* client_;
};

// The pooled connection to MongoDB. Thread-safe; shared by every job.
class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The server an operation needs: one the URI's read preference allows
  // (reads), or the primary (writes, and commands such as ping that the
  // driver sends to the primary whatever the read preference says).
  enum class Select { kRead, kPrimary };

  // Takes a driver client from the pool, waiting at most until the
  // context's deadline when the pool is at its size limit, and makes sure a
  // server of the kind `select` names can be selected for it, waiting at
  // most until the deadline or for the configured selection time counted
  // from `since` (default: now). With a read preference other than primary,
  // a write thus waits for a primary (during an election, say) as long as
  // a read waits for any server, instead of failing after the driver's
  // own short selection.
  errors::Result<std::unique_ptr<Lease>> Acquire(
      const ctx::Context& ctx, std::optional<std::chrono::steady_clock::time_point> since = std::nullopt,
      Select select = Select::kRead);

  // Sends {"ping": 1} to the primary.
  errors::Status Ping(const ctx::Context& ctx);

  // Waits (up to 10 s) for the operations in progress, then closes every
  // connection. Later operations fail with "client is disconnected".
  errors::Status Disconnect();

  // True while an operation started at `started` that found no server may
  // look again: the context's deadline and the configured server-selection
  // time have not passed.
  bool MaySelectAgain(const ctx::Context& ctx, std::chrono::steady_clock::time_point started) const;

  // `text` with the URI's user name and password replaced by "******".
  std::string Scrub(std::string text) const;
  // The driver's error `err` as an error of ours: its text, scrubbed.
  errors::Error DriverError(const bson_error_t& err) const;

 private:
  friend class Lease;
  friend errors::Result<std::shared_ptr<Client>> Connect(const config::Mongo& cfg);
  Client(mongoc_client_pool_t* pool, std::vector<std::string> secrets, std::chrono::milliseconds selection)
      : pool_(pool), secrets_(std::move(secrets)), selection_(selection) {}
  void Release(mongoc_client_t* c) EMAIL_EXCLUDES(mu_);
  // Waits until the driver can select a server for `c`, at most until the
  // context's deadline or the configured server-selection time after
  // `since`, whichever ends first; the driver's error when none can be
  // selected.
  errors::Status SelectServer(mongoc_client_t* c, const ctx::Context& ctx, std::chrono::steady_clock::time_point since,
                              Select select) const;

  syncx::Mutex mu_;
  syncx::CondVar idle_;  // an operation ended
  // Null once disconnected. Set under mu_; read without it while in_use_
  // counts the reader, as Disconnect waits for in_use_ to reach 0.
  mongoc_client_pool_t* pool_;
  int in_use_ EMAIL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> secrets_;  // texts never to show: user, password
  // The URI's serverSelectionTimeoutMS (the driver's 30 s by default); the
  // pool itself selects in short slices of it.
  const std::chrono::milliseconds selection_;
};

// Creates the pooled client for `cfg` without contacting the server: the URI
// `Addr` with these overrides: maxPoolSize = PoolSize (0: no limit),
// heartbeatFrequencyMS = HeartbeatInterval seconds, maxIdleTimeMS =
// MaxConnIdleTime seconds. A heartbeat or idle time of 0 (the key left out)
// overrides nothing: the URI's value, else the driver's default (heartbeat
// 10 s, no idle limit) stays. The error is the driver's (credentials
// scrubbed).
errors::Result<std::shared_ptr<Client>> Connect(const config::Mongo& cfg);

// Connect, then ping: "创建Mongo客户端错误: %+v" when the URI or options are
// refused, "Mongo客户端Ping错误: %+v" when no server answers within the
// URI's serverSelectionTimeoutMS (driver default 30 s). The clean-up
// function disconnects and logs "mongo close error: %s" if that fails.
struct Opened {
  std::shared_ptr<Client> client;
  cleanup::Func cleanup;
};
errors::Result<Opened> NewMongoDB(const config::Mongo& cfg);

// A collection of one database, reached through `client`.
struct Collection {
  std::shared_ptr<Client> client;
  std::string database;
  std::string name;
};

// Results of the write helpers, as the server reports them.
struct InsertOneResult {
  json::Value InsertedID;
};
struct InsertManyResult {
  json::Value InsertedIDs = json::Value::array();  // in the order of the documents
};
struct UpdateResult {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;
  json::Value UpsertedID;  // null unless a document was inserted
};
struct DeleteResult {
  int64_t DeletedCount = 0;
};
struct UpdateOptions {
  std::optional<bool> Upsert;
  std::optional<json::Value> ArrayFilters;  // a list of filter documents
};

// The record of a counting stage's document.
struct QueryCount {
  std::optional<int> Count;
};
errors::Status FromJson(const json::Value& v, QueryCount& out);

// Runs `pipeline` (an array of stages) as an aggregation with disk use
// allowed and returns every document, with "_id" renamed to "id" throughout
// (ConvertKeyUnderlineID).
errors::Result<json::Value> FindPipeline(const ctx::Context& ctx, const Collection& coll, const json::Value& pipeline);

// The same into records: each document is decoded as it is stored (its
// "_id" member is not renamed).
template <class T>
errors::Status FindPipeline(const ctx::Context& ctx, const Collection& coll, std::vector<T>& out,
                            const json::Value& pipeline);

// The aggregation of `pipeline` plus {"$count": "count"}: the count of the
// first document that carries one, 0 when none does (nothing matched). An
// error while reading the cursor, or a count that does not decode, is
// returned as the error.
errors::Result<int> FindCount(const ctx::Context& ctx, const Collection& coll, const json::Value& pipeline);

// The document whose "_id" equals `id` (compared as text), with "_id"
// renamed to "id"; errors::NotFound() ("mongo: no documents in result")
// when there is none.
errors::Result<json::Value> FindByID(const ctx::Context& ctx, const Collection& coll, const std::string& id);

// Inserts ConvertKeyID(document). A document without "_id" (after the
// renaming) gets a fresh object id, which InsertedID reports.
errors::Result<InsertOneResult> SaveOne(const ctx::Context& ctx, const Collection& coll, json::Value document);

// Inserts `documents` as they are, in order, with one insert-many command:
// no renaming ("id" stays "id"). A document without "_id" is given a fresh
// object id; InsertedIDs lists every document's id. The insertion stops at
// the first document the server refuses (those before it stay inserted);
// the error is the driver's text, "Cannot do an empty insert" for no
// documents.
errors::Result<InsertManyResult> InsertMany(const ctx::Context& ctx, const Collection& coll,
                                            const std::vector<json::Value>& documents);

// update one {"_id": id} with {"$set": changes}.
errors::Result<UpdateResult> UpdateByID(const ctx::Context& ctx, const Collection& coll, const std::string& id,
                                        const json::Value& changes);
// update many {} with {"$set": changes}: every document of the collection.
errors::Result<UpdateResult> UpdateAll(const ctx::Context& ctx, const Collection& coll, const json::Value& changes);
// replace one {"_id": id} with `document` as given.
errors::Result<UpdateResult> ReplaceByID(const ctx::Context& ctx, const Collection& coll, const std::string& id,
                                         const json::Value& document);
// update many with the caller's filter and update document, unchanged.
errors::Result<UpdateResult> UpdateMany(const ctx::Context& ctx, const Collection& coll, const json::Value& filter,
                                        const json::Value& update);
errors::Result<UpdateResult> UpdateManyWithOption(const ctx::Context& ctx, const Collection& coll,
                                                  const json::Value& filter, const json::Value& update,
                                                  const UpdateOptions& options);
// delete one {"_id": id}.
errors::Result<DeleteResult> DeleteByID(const ctx::Context& ctx, const Collection& coll, const std::string& id);
// delete every document matching `filter`.
errors::Result<DeleteResult> DeleteMany(const ctx::Context& ctx, const Collection& coll, const json::Value& filter);

// Renames "_id" to "id" in every object of `v`, at every depth. An existing
// "id" is overwritten ("_id" wins). Texts, numbers and object ids are left
// as they are. Changes `v` in place and returns it.
json::Value& ConvertKeyUnderlineID(json::Value& v);

// Renames "id" to "_id" in `v` when it is an object, or in each object
// element when it is an array, overwriting an existing "_id"; the values
// below that level are converted with ConvertKeyUnderlineID (so nested
// objects get "id"). Changes `v` in place and returns it.
json::Value& ConvertKeyID(json::Value& v);

// ---- implementation of the template above ----

namespace detail {
errors::Result<json::Value> Aggregate(const ctx::Context& ctx, const Collection& coll, const json::Value& pipeline,
                                      bool allow_disk_use);
}  // namespace detail

template <class T>
errors::Status FindPipeline(const ctx::Context& ctx, const Collection& coll, std::vector<T>& out,
                            const json::Value& pipeline) {
  auto docs = detail::Aggregate(ctx, coll, pipeline, true);
  if (!docs) return std::unexpected(docs.error());
  std::vector<T> items;
  items.reserve(docs->size());
  for (const auto& d : *docs) {
    T item{};
    if (auto s = json::DecodeField(d, item, ""); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

}  // namespace mongodb
