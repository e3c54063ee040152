/*
 * Builds the Zeebe client and the retry backoff from the configuration.
 */
#include "internal/app/config/config.h"
#include "internal/app/config/keys.h"
#include "internal/app/steps.h"

namespace app {

errors::Result<std::pair<std::shared_ptr<zeebe::Client>, cleanup::Func>> InitZBCClient() {
  return zeebe::NewZeebe(config::C().Zeebe);
}

errors::Result<std::chrono::milliseconds> InitRetryBackoff() {
  const int64_t seconds = config::C().Zeebe.RetryBackoff;
  // Both bounds are allowed, so 0 passes. The seconds widen to milliseconds on return: 30 becomes
  // 30000 ms.
  if (seconds < 0 || seconds > config::kMostRetryBackoff) {
    return errors::Failf("zeebe.retryBackoff: {} is not a number of seconds between 0 and {}", seconds,
                         config::kMostRetryBackoff);
  }
  return std::chrono::seconds(seconds);
}

}  // namespace app
