#include "service/init/cache/setting/setting.h"

#include "service/init/cache/cache.h"

namespace setting {

errors::Status Get(const ctx::Context& ctx, redisdb::Client& rdb, const std::shared_ptr<mongodb::Client>& db,
                   const std::string& project, entity::Setting& out) {
  return cache::GetAllToOne(ctx, rdb, db, project, "setting", out);
}

}  // namespace setting
