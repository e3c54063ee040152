/*
 * Forwards each collection operation to its mongodb helper and turns the outcome into an
 * errors::Result or errors::Status. Reads either move the fetched documents into the caller's
 * `result` or let the helper fill it, while writes go through Done, which keeps only success or
 * failure. FindPipeline and Get assign `result` after the error check, so a failed read leaves it
 * as it was. No state is kept here between calls.
 */
#include "internal/app/model/model/operations.h"

#include <utility>

namespace model {

namespace {

// A template, so that one function serves helpers whatever their payload type. The payload is
// dropped: a caller of a write learns that it succeeded, not what the helper reported about it.
template <class T>
errors::Status Done(const errors::Result<T>& r) {
  if (!r) return std::unexpected(errors::WithStack(r.error()));
  return {};
}

}  // namespace

errors::Result<int64_t> FindPipeline(const ctx::Context& ctx, const Collection& col, json::Value& result,
                                     const json::Value& pipeline) {
  auto docs = mongodb::FindPipeline(ctx, col, pipeline);
  if (!docs) return std::unexpected(errors::WithStack(docs.error()));
  result = std::move(*docs);
  // Counted from `result`, since `docs` has been moved from. No match gives an empty list and 0,
  // which is a success.
  return static_cast<int64_t>(result.size());
}

errors::Result<int64_t> FindCount(const ctx::Context& ctx, const Collection& col, const json::Value& pipeline) {
  auto n = mongodb::FindCount(ctx, col, pipeline);
  if (!n) return std::unexpected(errors::WithStack(n.error()));
  return *n;
}

errors::Result<int64_t> Query(const ctx::Context& ctx, const Collection& col, json::Value& result, json::Value& query) {
  auto n = mongodb::FindFilterOld(ctx, col, result, query);
  if (!n) return std::unexpected(errors::WithStack(n.error()));
  return *n;
}

errors::Result<int64_t> QueryLimit(const ctx::Context& ctx, const Collection& col, json::Value& result,
                                   json::Value& query) {
  auto n = mongodb::FindFilterLimitOld(ctx, col, result, query);
  if (!n) return std::unexpected(errors::WithStack(n.error()));
  return *n;
}

errors::Status Get(const ctx::Context& ctx, const Collection& col, const std::string& id, json::Value& result) {
  auto doc = mongodb::FindByID(ctx, col, id);
  if (!doc) return std::unexpected(errors::WithStack(doc.error()));
  result = std::move(*doc);
  return {};
}

errors::Status Create(const ctx::Context& ctx, const Collection& col, json::Value document) {
  // Only the presence of the key counts, so an "_id" already there is kept whatever its value. A
  // document that is not an object is handed on unchanged. The parameter is a copy, so the caller
  // does not see the generated id.
  if (document.is_object() && !document.contains("_id")) {
    document["_id"] = mongodb::ObjectIDHex(mongodb::NewObjectID());
  }
  return Done(mongodb::SaveOne(ctx, col, std::move(document)));
}

errors::Status Update(const ctx::Context& ctx, const Collection& col, const std::string& id,
                      const json::Value& changes) {
  return Done(mongodb::UpdateByID(ctx, col, id, changes));
}

errors::Status UpdateAll(const ctx::Context& ctx, const Collection& col, const json::Value& changes) {
  return Done(mongodb::UpdateAll(ctx, col, changes));
}

errors::Status Replace(const ctx::Context& ctx, const Collection& col, const std::string& id,
                       const json::Value& document) {
  return Done(mongodb::ReplaceByID(ctx, col, id, document));
}

errors::Status Delete(const ctx::Context& ctx, const Collection& col, const std::string& id) {
  return Done(mongodb::DeleteByID(ctx, col, id));
}

errors::Status DeleteMany(const ctx::Context& ctx, const Collection& col, const json::Value& filter) {
  return Done(mongodb::DeleteMany(ctx, col, filter));
}

errors::Status UpdateMany(const ctx::Context& ctx, const Collection& col, const json::Value& filter,
                          const json::Value& update) {
  // Unlike the `changes` of Update, `update` is handed on as the caller wrote it, together with
  // the filter.
  return Done(mongodb::UpdateMany(ctx, col, filter, update));
}

errors::Status UpdateManyWithOption(const ctx::Context& ctx, const Collection& col, const json::Value& filter,
                                    const json::Value& update, const mongodb::UpdateOptions& options) {
  return Done(mongodb::UpdateManyWithOption(ctx, col, filter, update, options));
}

}  // namespace model
