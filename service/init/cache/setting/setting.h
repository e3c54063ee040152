// The project's system settings, read through the settings cache (table
// "setting"). The email job takes its SMTP account from here.
#pragma once

#include <memory>
#include <string>

#include "service/init/cache/entity/setting.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/ctx/context.h"

namespace setting {

// cache::GetAllToOne for table "setting"; its outcome unchanged.
errors::Status Get(const ctx::Context& ctx, redisdb::Client& rdb, const std::shared_ptr<mongodb::Client>& db,
                   const std::string& project, entity::Setting& out);

}  // namespace setting
