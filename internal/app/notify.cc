/*
 * Builds a watchdog, unless the interval is zero, whose check compares the steady clock with the
 * activation loop's due time afresh on each call.
 */
#include <chrono>

#include "internal/app/steps.h"
#include "service/metrics/metrics.h"

namespace app {

std::unique_ptr<systemd::Watchdog> StartWatchdog() {
  const auto interval = systemd::WatchdogInterval();
  if (interval.count() == 0) return nullptr;
  return std::make_unique<systemd::Watchdog>(
      interval, [] { return std::chrono::steady_clock::now() <= metrics::ActivationLoopDueBy(); });
}

}  // namespace app
