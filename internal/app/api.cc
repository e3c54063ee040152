/*
 * Builds the API client over the shared Redis client and configuration.
 */
#include "internal/app/config/config.h"
#include "internal/app/steps.h"

namespace app {

std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> rdb) {
  return api::NewClient(std::move(rdb), config::C().API);
}

}  // namespace app
