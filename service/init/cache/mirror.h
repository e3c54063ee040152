// The Redis side of the read-through cache of per-project tables.
//
// Table T of project P is mirrored in the hash "P/T" (field = record id,
// value = the record's JSON text); the hash "P/T/lock" holds field id = 0
// for every record some service has written there. The lock field is the
// only guard against two writers: whoever creates it writes the record,
// everyone later writes nothing.
//
// On a cluster the two hashes live in different key slots, so every step is
// a single-key command (HSETNX the lock field, then HMSET the mirror field,
// then, if that write failed, HDEL the lock field again); a single node is
// treated the same way.
//
// Stateless and safe for any number of jobs at once, in this process or in
// other services sharing the mirrors.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/errors/error.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/ctx/context.h"
#include "service/util/json/json.h"

namespace cache {

// Stores one record under `id` unless it has been stored before.
// Errors: "序列化数据错误, %v" (encoding), "增加缓存锁错误, %v" (the lock),
// "更新缓存数据错误, %v" / "保存数据未成功" (the write).
errors::Status Set(const ctx::Context& ctx, redisdb::Client& rdb, const std::string& project, const std::string& table,
                   const std::string& id, const json::Value& record);

// Where ReadThrough found its record.
enum class Source {
  kMirror,  // the Redis mirror held the table
  kStore,   // read from MongoDB (and stored in the mirror)
};

// Reads every record of the table (an array of documents, "id" members
// holding their ids), in the table's order.
using Loader = std::function<errors::Result<json::Value>()>;

// The JSON text of one record of the table: the first record of the mirror
// hash when it has any field; otherwise the first document `load` returns
// ("{}" when none), after storing every document with a text "id" through
// `Set` ("更新缓存数据错误, %v" when that fails). A mirror value that is not a
// JSON object fails with the decoder's error. On success `*source`, when
// given, tells where the record came from.
//
// `mirror`, when given, is the reply to MirrorRead(project, table) that the
// caller has already had, sent together with commands of its own to save a
// round trip; it is read as the hash would be. An error reply is not used:
// the hash is read again, and its error is the one reported.
errors::Result<std::string> ReadThrough(const ctx::Context& ctx, redisdb::Client& rdb, const std::string& project,
                                        const std::string& table, const Loader& load, Source* source = nullptr,
                                        const redisdb::Reply* mirror = nullptr);

// The command that reads the mirror hash of a table, for a caller that
// sends it in a pipeline of its own (ReadThrough's `mirror`).
std::vector<std::string> MirrorRead(const std::string& project, const std::string& table);

}  // namespace cache
