// The email data-access object: the records of the collection "report" (or
// of any collection named by the caller) in a project's database.
//
// `Email` holds the process's MongoDB client (`DB`) and Redis client
// (`RedisDB`, carried for the service's other objects; no operation here
// uses it). Every method takes the project's database name; the plain forms
// use the collection "report", the "Any" forms the collection `tableName`.
// The email job itself calls none of these; they are the object's complete
// record interface.
//
// Errors: Create, CreateAny, Update, UpdateAny, UpdateAllAny, Replace,
// ReplaceAny, Delete, DeleteAny, DeleteMany and FindCount record the
// caller's stack once more on the generic operation's error; the others
// return it as it is. The texts are never changed. Nothing is logged.
//
// Thread safety: one Email is shared by all job threads; it holds only the
// two client handles, which are safe for concurrent use. The uniqueness
// checks and the writes that follow them are separate calls, so two callers
// creating the same name at once can both pass the check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/model/entity/event_handler.h"
#include "internal/app/model/model/operations.h"
#include "service/init/redisdb/redisdb.h"

namespace model {

// The collection of the plain methods.
inline constexpr std::string_view kReportTable = "report";

// A count and a list of objects (an empty list, never null, on success).
struct QueryResult {
  int64_t count = 0;
  json::Value items = json::Value::array();
};

struct HandlerResult {
  int64_t count = 0;
  std::vector<entity::EventHandlerMongo> items;
};

// The ids of the inserted documents, in order, as stored.
using InsertManyResult = mongodb::InsertManyResult;

// Error texts of the uniqueness checks.
inline constexpr std::string_view kErrNameTaken = "名称{}已被占用";
inline constexpr std::string_view kErrEmailNameTaken = "邮件名称{}已被占用";
inline constexpr std::string_view kErrNumberTaken = "编号{}已被占用";
inline constexpr std::string_view kErrFoundIDType = "查询到相关邮件.id格式类型不正确";

class Email {
 public:
  Email(std::shared_ptr<mongodb::Client> db, std::shared_ptr<redisdb::Client> redis)
      : DB(std::move(db)), RedisDB(std::move(redis)) {}

  std::shared_ptr<mongodb::Client> DB;
  std::shared_ptr<redisdb::Client> RedisDB;

  // `query` is a query document (e.g. {"filter": {...}}); see
  // mongodb::FindFilterOld and FindFilterLimitOld.
  errors::Result<QueryResult> Query(const ctx::Context& ctx, const std::string& dbName, json::Value query) const;
  errors::Result<QueryResult> QueryAny(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                                       json::Value query) const;
  errors::Result<QueryResult> QueryLimit(const ctx::Context& ctx, const std::string& dbName, json::Value query) const;
  errors::Result<QueryResult> QueryLimitAny(const ctx::Context& ctx, const std::string& dbName,
                                            const std::string& tableName, json::Value query) const;

  errors::Result<json::Value> Get(const ctx::Context& ctx, const std::string& dbName, const std::string& id) const;
  errors::Result<json::Value> GetAny(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                                     const std::string& id) const;

  errors::Status Create(const ctx::Context& ctx, const std::string& dbName, json::Value document) const;
  errors::Status CreateAny(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                           json::Value document) const;

  errors::Status Update(const ctx::Context& ctx, const std::string& dbName, const std::string& id,
                        const json::Value& changes) const;
  errors::Status UpdateAny(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                           const std::string& id, const json::Value& changes) const;
  errors::Status UpdateAllAny(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                              const json::Value& changes) const;

  errors::Status Replace(const ctx::Context& ctx, const std::string& dbName, const std::string& id,
                         const json::Value& document) const;
  errors::Status ReplaceAny(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                            const std::string& id, const json::Value& document) const;

  errors::Status Delete(const ctx::Context& ctx, const std::string& dbName, const std::string& id) const;
  errors::Status DeleteAny(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                           const std::string& id) const;
  errors::Status DeleteMany(const ctx::Context& ctx, const std::string& dbName, const json::Value& filter) const;

  errors::Result<QueryResult> FindPipeline(const ctx::Context& ctx, const std::string& dbName,
                                           const json::Value& pipeline) const;
  errors::Result<QueryResult> FindPipelineAny(const ctx::Context& ctx, const std::string& dbName,
                                              const std::string& tableName, const json::Value& pipeline) const;
  errors::Result<HandlerResult> FindPipelineHandler(const ctx::Context& ctx, const std::string& dbName,
                                                    const std::string& tableName, const json::Value& pipeline) const;
  errors::Result<int64_t> FindCount(const ctx::Context& ctx, const Collection& col, const json::Value& pipeline) const;

  errors::Status UpdateMany(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                            const json::Value& filter, const json::Value& update) const;
  errors::Status UpdateManyWithOption(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                                      const json::Value& filter, const json::Value& update,
                                      const mongodb::UpdateOptions& options) const;

  // Inserts `documents` as they are, in order, in one insert-many call: no
  // id step, no renaming ("id" stays "id"). A document without "_id" gets a
  // new object id, as the driver gives it. The error is the driver's text
  // (see mongodb::InsertMany).
  errors::Result<InsertManyResult> SaveManyWithoutConvert(const ctx::Context& ctx, const std::string& dbName,
                                                          const std::string& tableName,
                                                          const std::vector<json::Value>& documents) const;

  // Uniqueness of the document's "id" and "name" in "report". `id` is the
  // id of the record being edited, empty when one is being created. A
  // document without the member passes without a query.
  errors::Status CheckID(const ctx::Context& ctx, const std::string& dbName, const json::Value& document,
                         const std::string& id) const;
  errors::Status CheckName(const ctx::Context& ctx, const std::string& dbName, const json::Value& document,
                           const std::string& id) const;

 private:
  Collection Table(const std::string& dbName, std::string_view tableName) const {
    return Collection{DB, dbName, std::string(tableName)};
  }
};

}  // namespace model
