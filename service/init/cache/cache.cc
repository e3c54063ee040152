#include "service/init/cache/cache.h"

namespace cache {

errors::Result<std::string> GetByDBAllToOne(const ctx::Context& ctx, redisdb::Client& rdb,
                                            const std::shared_ptr<mongodb::Client>& db, const std::string& project,
                                            const std::string& table, Source* source, const redisdb::Reply* mirror) {
  return ReadThrough(
      ctx, rdb, project, table,
      [&] {
        return mongodb::FindPipeline(ctx, mongodb::Collection{db, project, table}, json::Value::array());
      },
      source, mirror);
}

}  // namespace cache
