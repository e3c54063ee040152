// The project's system settings, read through the settings cache (table
// "setting"). The email job takes its SMTP account from here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/init/cache/entity/setting.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/ctx/context.h"

namespace setting {

// cache::GetAllToOne for table "setting" (`mirror` as there); its outcome
// unchanged.
errors::Status Get(const ctx::Context& ctx, redisdb::Client& rdb, const std::shared_ptr<mongodb::Client>& db,
                   const std::string& project, entity::Setting& out, const redisdb::Reply* mirror = nullptr);

// The command that reads the project's settings mirror (Get's `mirror`).
std::vector<std::string> MirrorRead(const std::string& project);

}  // namespace setting
