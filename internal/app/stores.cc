#include "internal/app/steps.h"

namespace app {

errors::Result<Stores> OpenStores(cleanup::Stack& stack) {
  auto mongo = InitMongoDB();
  if (!mongo) return std::unexpected(mongo.error());
  stack.Push(mongo->cleanup);
  auto rdb = InitRedisDB();
  if (!rdb) return std::unexpected(rdb.error());
  stack.Push(rdb->cleanup);
  // Opens nothing: it reads its tokens through the Redis client.
  auto api_client = InitAPIClient(rdb->client);
  return Stores{.MongoDB = mongo->client, .RedisDB = rdb->client, .API = std::move(api_client)};
}

}  // namespace app
