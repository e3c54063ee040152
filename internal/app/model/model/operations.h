// Generic record operations over one collection.
//
// The data-access objects of the service are built on these: each one
// delegates to a document helper of the MongoDB client or to the query
// translation, and passes an error on with the caller's stack recorded
// (errors::WithStack); the error's text is the helper's, unchanged.
//
// Documents are JSON objects; query results are lists of objects whose
// "_id" is named "id". Every function may be called from any thread; the
// values passed in belong to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/errors/error.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mongodb/query.h"
#include "service/util/ctx/context.h"
#include "service/util/json/json.h"

namespace model {

using mongodb::Collection;

// Runs `pipeline` into `result` (a list of objects, replaced); the number of
// documents read.
errors::Result<int64_t> FindPipeline(const ctx::Context& ctx, const Collection& col, json::Value& result,
                                     const json::Value& pipeline);

// Runs `pipeline` into records of type T, each decoded as stored; always 0.
template <class T>
errors::Result<int64_t> FindPipelineStruct(const ctx::Context& ctx, const Collection& col, std::vector<T>& result,
                                           const json::Value& pipeline) {
  if (auto s = mongodb::FindPipeline(ctx, col, result, pipeline); !s) {
    return std::unexpected(errors::WithStack(s.error()));
  }
  return 0;
}

// The number of documents `pipeline` yields.
errors::Result<int64_t> FindCount(const ctx::Context& ctx, const Collection& col, const json::Value& pipeline);

// A query document translated by mongodb::FindFilterOld / FindFilterLimitOld
// (which change `query`); the count that the translation reports.
errors::Result<int64_t> Query(const ctx::Context& ctx, const Collection& col, json::Value& result, json::Value& query);
errors::Result<int64_t> QueryLimit(const ctx::Context& ctx, const Collection& col, json::Value& result,
                                   json::Value& query);

// The document with the id, "_id" named "id".
errors::Status Get(const ctx::Context& ctx, const Collection& col, const std::string& id, json::Value& result);

// Inserts `document`. One without "_id" first gets the 24-digit hex text of
// a new object id; then a top-level "id" is renamed to "_id" (so a
// document's own "id" wins over the generated one).
errors::Status Create(const ctx::Context& ctx, const Collection& col, json::Value document);

errors::Status Update(const ctx::Context& ctx, const Collection& col, const std::string& id,
                      const json::Value& changes);  // {"$set": changes}
errors::Status UpdateAll(const ctx::Context& ctx, const Collection& col, const json::Value& changes);  // every document
errors::Status Replace(const ctx::Context& ctx, const Collection& col, const std::string& id,
                       const json::Value& document);
errors::Status Delete(const ctx::Context& ctx, const Collection& col, const std::string& id);
errors::Status DeleteMany(const ctx::Context& ctx, const Collection& col, const json::Value& filter);
errors::Status UpdateMany(const ctx::Context& ctx, const Collection& col, const json::Value& filter,
                          const json::Value& update);
errors::Status UpdateManyWithOption(const ctx::Context& ctx, const Collection& col, const json::Value& filter,
                                    const json::Value& update, const mongodb::UpdateOptions& options);

}  // namespace model
