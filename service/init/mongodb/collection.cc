// The operations on a collection: reads (aggregations and finds, repeated
// while no server can be selected), writes, and the key renamers.
#include "service/init/mongodb/mongodb.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace mongodb {
namespace {

// Options common to every operation: maxTimeMS from the context.
void AppendMaxTime(bson_t* opts, const ctx::Context& ctx) {
  // Without a deadline the option is left out and the server sets no time limit for the operation.
  if (!ctx.has_deadline()) return;
  auto left = ctx.Remaining(std::chrono::milliseconds(std::numeric_limits<int32_t>::max()));
  // At least 1, because the server takes a maxTimeMS of 0 as no limit: a deadline with under a
  // millisecond left would otherwise lift the bound altogether.
  bson_append_int64(opts, "maxTimeMS", -1, std::max<int64_t>(1, left.count()));
}

// Lets unique_ptr release driver handles on every return path, including the early error returns
// below.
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
  // Members are destroyed in reverse order, so the collection handle goes before the lease on the
  // client it was made from. Keep the lease declared first.
  std::unique_ptr<Lease> lease;
  CollectionPtr coll;
};

// Shared by reads and writes. Read passes its start time as `since` and keeps the default
// selection; the writes pass no start time and ask for the primary.
errors::Result<Opened_> Open(const ctx::Context& ctx, const Collection& coll,
                             std::optional<std::chrono::steady_clock::time_point> since = std::nullopt,
                             Client::Select select = Client::Select::kRead) {
  if (!coll.client) return errors::Fail("client is disconnected");
  auto lease = coll.client->Acquire(ctx, since, select);
  if (!lease) return std::unexpected(lease.error());
  // The handle belongs to the leased client, so both are returned together and must be kept
  // together for the whole operation.
  CollectionPtr c(mongoc_client_get_collection((*lease)->get(), coll.database.c_str(), coll.name.c_str()));
  return Opened_{std::move(*lease), std::move(c)};
}

// Reads every document of the cursor; the cursor's error, if any.
// `unselected` tells whether the error is that no server could be selected.
errors::Result<json::Value> Drain(const Client& client, mongoc_cursor_t* cursor, bool* unselected = nullptr) {
  // The cursor owns each document it hands out and may reuse it on the next step, so every one is
  // converted to a Value before moving on.
  json::Value docs = json::Value::array();
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) docs.push_back(FromBson(doc));
  bson_error_t err;
  // mongoc_cursor_next returns false both at the end and on failure, so only this check tells a
  // complete result from a broken one. On failure the documents read so far are dropped.
  if (mongoc_cursor_error(cursor, &err)) {
    // Written only on an error; the caller sets its own starting value.
    if (unselected != nullptr) *unselected = err.domain == MONGOC_ERROR_SERVER_SELECTION;
    return std::unexpected(client.DriverError(err));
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
  // Taken once, outside the loop, so that all attempts draw on the same time allowance.
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto o = Open(ctx, coll, started);
    // A failure to get a client ends the read; only a failed server selection reported by the
    // cursor leads to another attempt.
    if (!o) return std::unexpected(o.error());
    // Declared after `o`, so the cursor is destroyed before the collection and the client it runs
    // on, also when the loop goes round. Each round thus gives its client back before acquiring
    // the next.
    CursorPtr cursor(make_cursor(o->coll.get()));
    bool unselected = false;
    auto docs = Drain(*coll.client, cursor.get(), &unselected);
    // Returns on success, on an error other than server selection, or when MaySelectAgain says the
    // time is used up. In the last case the caller gets the selection error of the final attempt.
    if (docs || !unselected || !coll.client->MaySelectAgain(ctx, started)) return docs;
  }
}

// A member that is missing or not a number counts as 0. A floating-point count is cut toward zero,
// so 2.0 gives 2.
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
  // The reply names an id only when an upsert inserted a document; otherwise UpsertedID keeps its
  // default.
  if (auto it = r.find("upsertedId"); it != r.end()) out.UpsertedID = *it;
  return out;
}

// An array is taken as an update pipeline, an object as operators or, for a replace, as the new
// document.
errors::Result<Bson> UpdateDocument(const json::Value& update) {
  return update.is_array() ? ToBsonArray(update) : ToBson(update);
}

// Selects which driver call DoUpdate makes; everything before and after that call is the same for
// all three.
enum class Write { kUpdateOne, kUpdateMany, kReplaceOne };

// Common path of the update and replace functions. Filter, update and options are all converted
// before Open, so bad input fails without taking a client from the pool. A filter that matches
// nothing is not an error: the result then has a MatchedCount of 0.
errors::Result<UpdateResult> DoUpdate(const ctx::Context& ctx, const Collection& coll, Write kind,
                                      const json::Value& filter, const json::Value& update,
                                      const UpdateOptions* options) {
  if (ctx.Done()) return errors::Fail(errors::DeadlineExceeded());
  auto sel = ToBson(filter);
  if (!sel) return std::unexpected(sel.error());
  auto upd = UpdateDocument(update);
  if (!upd) return std::unexpected(upd.error());
  // No maxTimeMS here: the driver would put it into the update statement,
  // where the server refuses it. The context still bounds the wait for a
  // pooled connection.
  Bson opts(bson_new());
  if (options != nullptr) {
    // An unset option is left out, which leaves the choice to the server, while an explicit false
    // is sent.
    if (options->Upsert) BSON_APPEND_BOOL(opts.get(), "upsert", *options->Upsert);
    if (options->ArrayFilters) {
      auto filters = ToBsonArray(*options->ArrayFilters);
      if (!filters) return std::unexpected(filters.error());
      // The append copies the array, so `filters` may go out of scope before the call.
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
  // The driver initialises `reply` on success and on failure, so it is released before `ok` is
  // looked at; returning first would leak it.
  Bson reply_owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return std::unexpected(coll.client->DriverError(err));
  return UpdateResultOf(reply_owned.get());
}

// Common path of the two deletes. With `many` false at most one matching document is removed; no
// match gives a count of 0, not an error.
errors::Result<DeleteResult> DoDelete(const ctx::Context& ctx, const Collection& coll, const json::Value& filter,
                                      bool many) {
  if (ctx.Done()) return errors::Fail(errors::DeadlineExceeded());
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
  // Converted before the destroy, since the count is read from it afterwards; the destroy comes
  // before the check because the driver fills the reply on failure too.
  json::Value r = FromBson(&reply);
  bson_destroy(&reply);
  if (!ok) return std::unexpected(coll.client->DriverError(err));
  return DeleteResult{IntMember(r, "deletedCount")};
}

}  // namespace

// ---- reads and writes ----

errors::Status FromJson(const json::Value& v, QueryCount& out) {
  // An object without a count is accepted and leaves `out` as it was, which is why FindCount tests
  // the optional before using it.
  if (!v.is_object())
    return errors::Failf("json: cannot unmarshal {} into value of type QueryCount", json::KindName(v));
  if (const json::Value* m = json::FindMemberFold(v, "count"))
    return json::DecodeField(*m, out.Count, "QueryCount.count");
  return {};
}

namespace detail {

// The pipeline is converted once, ahead of the first attempt, and reused by each repeat, so a
// malformed pipeline fails without any contact with the pool.
errors::Result<json::Value> Aggregate(const ctx::Context& ctx, const Collection& coll, const json::Value& pipeline,
                                      bool allow_disk_use) {
  if (ctx.Done()) return errors::Fail(errors::DeadlineExceeded());
  auto stages = ToBsonArray(pipeline);
  if (!stages) return std::unexpected(stages.error());
  return Read(ctx, coll, [&](mongoc_collection_t* c) {
    // Built anew for each attempt, so that maxTimeMS shrinks with the time that is left.
    Bson opts(bson_new());
    if (allow_disk_use) BSON_APPEND_BOOL(opts.get(), "allowDiskUse", true);
    AppendMaxTime(opts.get(), ctx);
    return mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, stages->get(), opts.get(), nullptr);
  });
}

}  // namespace detail

// Returns an array of documents in which "_id" has become "id" at every depth. Disk use is
// allowed, so large sorts and groups may spill instead of failing on the server's memory limit.
errors::Result<json::Value> FindPipeline(const ctx::Context& ctx, const Collection& coll, const json::Value& pipeline) {
  auto docs = detail::Aggregate(ctx, coll, pipeline, true);
  if (!docs) return docs;
  ConvertKeyUnderlineID(*docs);
  return docs;
}

// Counts on the server by adding a $count stage: [{"$match": {...}}] with three matches yields the
// single document {"count": 3}, and the result is 3. A null pipeline counts the whole collection.
errors::Result<int> FindCount(const ctx::Context& ctx, const Collection& coll, const json::Value& pipeline) {
  // Checked before the push_back below, which throws on anything but an array or null.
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
  // $count yields no document at all when nothing reaches it, so an empty result means zero.
  return 0;
}

// The id is compared as text: a document whose "_id" is stored as an object id does not match its
// hex digits. No match gives NotFound, unlike the updates and deletes by id, which report a count
// of 0.
errors::Result<json::Value> FindByID(const ctx::Context& ctx, const Collection& coll, const std::string& id) {
  if (ctx.Done()) return errors::Fail(errors::DeadlineExceeded());
  auto filter = ToBson(json::Value{{"_id", id}});
  auto docs = Read(ctx, coll, [&](mongoc_collection_t* c) {
    Bson opts(BCON_NEW("limit", BCON_INT64(1)));
    AppendMaxTime(opts.get(), ctx);
    return mongoc_collection_find_with_opts(c, filter->get(), opts.get(), nullptr);
  });
  if (!docs) return docs;
  if (docs->empty()) return errors::Fail(errors::NotFound());
  json::Value doc = std::move((*docs)[0]);
  ConvertKeyUnderlineID(doc);
  return doc;
}

// Takes the document by value, so the renaming and the added id do not show in the caller's copy.
errors::Result<InsertOneResult> SaveOne(const ctx::Context& ctx, const Collection& coll, json::Value document) {
  if (ctx.Done()) return errors::Fail(errors::DeadlineExceeded());
  ConvertKeyID(document);
  // Runs after the renaming, so an "id" given by the caller already stands as "_id" and is kept.
  // The id is made here rather than left to the driver so that it can be returned.
  if (document.is_object() && !document.contains("_id")) document["_id"] = NewObjectID();
  auto doc = ToBson(document);
  if (!doc) return std::unexpected(doc.error());
  Bson opts(bson_new());
  AppendMaxTime(opts.get(), ctx);
  auto o = Open(ctx, coll, std::nullopt, Client::Select::kPrimary);
  if (!o) return std::unexpected(o.error());
  bson_error_t err;
  bool ok = mongoc_collection_insert_one(o->coll.get(), doc->get(), opts.get(), nullptr, &err);
  if (!ok) return std::unexpected(coll.client->DriverError(err));
  // Reached only with an object, because ToBson has refused everything else; indexing by name
  // would throw on an array.
  return InsertOneResult{document["_id"]};
}

// Unlike SaveOne this does not rename "id": a document without "_id" gets a new one and keeps its
// "id" as an ordinary member. All documents are converted before anything is sent, so one bad
// document means none is inserted.
errors::Result<InsertManyResult> InsertMany(const ctx::Context& ctx, const Collection& coll,
                                            const std::vector<json::Value>& documents) {
  InsertManyResult out;
  std::vector<Bson> docs;
  docs.reserve(documents.size());
  for (const auto& doc : documents) {
    const bool has_id = doc.is_object() && doc.contains("_id");
    json::Value id = has_id ? doc["_id"] : NewObjectID();
    errors::Result<Bson> b = Bson();
    // Copies the document only when an id has to be added. A value that is not an object goes to
    // ToBson unchanged and is refused there.
    if (doc.is_object() && !has_id) {
      json::Value with_id = doc;
      with_id["_id"] = id;
      b = ToBson(with_id);
    } else {
      b = ToBson(doc);
    }
    if (!b) return std::unexpected(b.error());
    // Pushed in step with `docs`, so InsertedIDs[i] belongs to documents[i].
    out.InsertedIDs.push_back(std::move(id));
    docs.push_back(std::move(*b));
  }
  if (ctx.Done()) return errors::Fail(errors::DeadlineExceeded());
  Bson opts(bson_new());
  AppendMaxTime(opts.get(), ctx);
  auto o = Open(ctx, coll, std::nullopt, Client::Select::kPrimary);
  if (!o) return std::unexpected(o.error());
  // The driver takes an array of document pointers; a one-member struct
  // keeps the vector free of bson_t's alignment attribute.
  struct DocPtr {
    const bson_t* doc;
  };
  std::vector<DocPtr> ptrs;
  ptrs.reserve(docs.size() + 1);  // never a null array, even for no documents
  // The pointers are borrowed from `docs`, which must stay alive and unchanged until the insert
  // returns.
  for (const auto& d : docs) ptrs.push_back(DocPtr{d.get()});
  bson_t reply;
  bson_error_t err;
  // The cast relies on DocPtr holding one pointer and nothing else; another member would break the
  // array the driver walks.
  bool ok = mongoc_collection_insert_many(o->coll.get(), reinterpret_cast<const bson_t**>(ptrs.data()), ptrs.size(),
                                          opts.get(), &reply, &err);
  bson_destroy(&reply);
  // The ids are not returned on failure, although an insert that stops partway leaves the
  // documents before the failing one stored.
  if (!ok) return std::unexpected(coll.client->DriverError(err));
  return out;
}

// Sets only the members named in `changes` and leaves the rest of the document alone. The id is
// matched as text, as in FindByID.
errors::Result<UpdateResult> UpdateByID(const ctx::Context& ctx, const Collection& coll, const std::string& id,
                                        const json::Value& changes) {
  return DoUpdate(ctx, coll, Write::kUpdateOne, json::Value{{"_id", id}}, json::Value{{"$set", changes}}, nullptr);
}

// The empty filter matches every document of the collection.
errors::Result<UpdateResult> UpdateAll(const ctx::Context& ctx, const Collection& coll, const json::Value& changes) {
  return DoUpdate(ctx, coll, Write::kUpdateMany, json::Value::object(), json::Value{{"$set", changes}}, nullptr);
}

// The document is sent as given, without key renaming, and members it lacks are gone from the
// stored one afterwards.
errors::Result<UpdateResult> ReplaceByID(const ctx::Context& ctx, const Collection& coll, const std::string& id,
                                         const json::Value& document) {
  return DoUpdate(ctx, coll, Write::kReplaceOne, json::Value{{"_id", id}}, document, nullptr);
}

// The update is not wrapped in $set here, so the caller supplies the operators, or an array for a
// pipeline.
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

// An empty object as filter matches everything and so empties the collection.
errors::Result<DeleteResult> DeleteMany(const ctx::Context& ctx, const Collection& coll, const json::Value& filter) {
  return DoDelete(ctx, coll, filter, true);
}

// ---- renamers ----

json::Value& ConvertKeyUnderlineID(json::Value& v) {
  if (v.is_object()) {
    // Goes through the members before the rename below, since erasing during the walk would
    // invalidate its iterators. {"_id": 1, "x": {"_id": 2}} becomes {"id": 1, "x": {"id": 2}}.
    for (auto& member : v) ConvertKeyUnderlineID(member);
    if (auto it = v.find("_id"); it != v.end()) {
      // Moved out first, because the erase destroys the member. An "id" already present is
      // overwritten.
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
// Renames in opposite directions by level: "id" becomes "_id" on the object itself, while "_id"
// becomes "id" below it. {"id": "a", "sub": {"_id": "b"}} becomes {"_id": "a", "sub": {"id":
// "b"}}.
void ConvertObjectKeyID(json::Value& obj) {
  for (auto& member : obj) ConvertKeyUnderlineID(member);
  if (auto it = obj.find("id"); it != obj.end()) {
    json::Value id = std::move(*it);
    obj.erase(it);
    obj["_id"] = std::move(id);
  }
}
}  // namespace

// Changes the value in place and returns the same reference. In an array each object is treated as
// a document of its own; scalars are left as they are.
json::Value& ConvertKeyID(json::Value& v) {
  if (v.is_object()) {
    ConvertObjectKeyID(v);
  } else if (v.is_array()) {
    for (auto& e : v) {
      if (e.is_object()) {
        ConvertObjectKeyID(e);
      } else {
        // An array inside the array counts as nested, so objects in it get "id", not "_id".
        ConvertKeyUnderlineID(e);
      }
    }
  }
  return v;
}

}  // namespace mongodb
