/*
 * Hands the configuration's Redis section unchanged to the Redis client's factory.
 */
#include "internal/app/config/config.h"
#include "internal/app/steps.h"

namespace app {

errors::Result<redisdb::Opened> InitRedisDB() { return redisdb::NewRedisDB(config::C().Redis); }

}  // namespace app
