#include <chrono>

#include "internal/app/injector.h"
#include "internal/app/steps.h"
#include "service/init/zeebe/worker.h"

namespace app {

std::unique_ptr<systemd::Watchdog> StartWatchdog(const Injector& injector) {
  const auto interval = systemd::WatchdogInterval();
  if (interval.count() == 0) return nullptr;
  return std::make_unique<systemd::Watchdog>(interval, [email = injector.EmailBll] {
    std::shared_ptr<const zeebe::JobWorker> worker = email->Worker();
    return worker == nullptr || std::chrono::steady_clock::now() <= worker->loop_due_by();
  });
}

}  // namespace app
