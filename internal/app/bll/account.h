// A project's SMTP account: the "email" section of its settings, read
// through the settings cache, as the SMTP client's mail::Server. The one
// mapping between the two, for the job, `email --check` and email-preview.
//
// Thread-safe over the shared (thread-safe) clients.
#pragma once

#include <memory>
#include <string>

#include "internal/app/bll/services.h"
#include "service/init/cache/entity/setting.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"

namespace bll {

// The settings' account as a server: host and port; the sender address is
// the login, and the password goes with it, and the OAuth client the
// record names, as written (oauth.h checks it).
mail::Server AccountServer(const entity::Email& email);

// Reads the account of a project through the settings cache over `redis`
// and `mongo`; the cache's error unchanged.
AccountSource SettingsAccounts(std::shared_ptr<redisdb::Client> redis, std::shared_ptr<mongodb::Client> mongo);

// The account of `project_id` from `source` (`mirror` as there); the error
// reads "获取系统配置缓存失败:<the source's error>".
errors::Result<mail::Server> ReadAccount(const AccountSource& source, const ctx::Context& ctx,
                                         const std::string& project_id, const redisdb::Reply* mirror = nullptr);

}  // namespace bll
