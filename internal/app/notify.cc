/*
 * Feeds the systemd watchdog from LoopAlive; the callback captures its own copy of EmailBll, so it
 * never refers to the injector.
 */
#include <chrono>

#include "internal/app/injector.h"
#include "internal/app/steps.h"

namespace app {

std::unique_ptr<systemd::Watchdog> StartWatchdog(const Injector& injector) {
  const auto interval = systemd::WatchdogInterval();
  if (interval.count() == 0) return nullptr;
  return std::make_unique<systemd::Watchdog>(interval, [email = injector.EmailBll] { return email->LoopAlive(); });
}

}  // namespace app
