// The wiring result: the business objects that start-up builds, shared by
// the job threads for the life of the process.
#pragma once

#include <memory>

#include "internal/app/bll/email.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"

namespace app {

struct Injector {
  // The business objects are added here as their parts are built.
  std::shared_ptr<bll::Email> EmailBll;
  // The process's MongoDB and Redis clients, for the objects built over them.
  std::shared_ptr<mongodb::Client> MongoDB;
  std::shared_ptr<redisdb::Client> RedisDB;
};

}  // namespace app
