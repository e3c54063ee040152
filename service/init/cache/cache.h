// Read-through cache of the platform's per-project tables: a table's record
// comes from its Redis mirror when the mirror exists, otherwise from the
// project's MongoDB database, which then fills the mirror (mirror.h has the
// Redis layout and the lock protocol).
//
// Every Redis and MongoDB call uses the caller's context. Stateless; any
// number of jobs may call these at once.
#pragma once

#include <memory>
#include <string>

#include "service/errors/error.h"
#include "service/init/cache/mirror.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/ctx/context.h"
#include "service/util/json/record.h"

namespace cache {

// The JSON text of one record of table `table` of project `project`
// (database `project`, collection `table`, all documents in natural order
// when the mirror is absent). Errors of Redis and MongoDB come back
// unchanged; see ReadThrough for the rest (and for `source` and `mirror`).
errors::Result<std::string> GetByDBAllToOne(const ctx::Context& ctx, redisdb::Client& rdb,
                                            const std::shared_ptr<mongodb::Client>& db, const std::string& project,
                                            const std::string& table, Source* source = nullptr,
                                            const redisdb::Reply* mirror = nullptr);

// GetByDBAllToOne decoded into the caller's record (keys matched without
// regard to case); the decoder's error unchanged.
template <class T>
errors::Status GetAllToOne(const ctx::Context& ctx, redisdb::Client& rdb, const std::shared_ptr<mongodb::Client>& db,
                           const std::string& project, const std::string& table, T& out, Source* source = nullptr,
                           const redisdb::Reply* mirror = nullptr) {
  auto text = GetByDBAllToOne(ctx, rdb, db, project, table, source, mirror);
  if (!text) return std::unexpected(text.error());
  return json::UnmarshalInto(*text, out);
}

}  // namespace cache
