#include "service/init/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <string>

namespace systemd {

void Notify(std::string_view state) {
  // 0: NOTIFY_SOCKET stays in the environment for the later notifications.
  (void)sd_notify(0, std::string(state).c_str());
}

std::chrono::microseconds WatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

Watchdog::Watchdog(std::chrono::microseconds interval, std::function<bool()> alive, Send send)
    : period_(std::max(interval / 2, std::chrono::microseconds(1))),
      alive_(std::move(alive)),
      send_(std::move(send)),
      thread_([this] { Loop(); }) {}

Watchdog::~Watchdog() {
  {
    syncx::MutexLock lock(mu_);
    done_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

void Watchdog::Stopping() {
  {
    syncx::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
}

void Watchdog::Loop() {
  syncx::MutexLock lock(mu_);
  while (!done_) {
    // Asked outside the lock: `alive` belongs to the caller.
    const bool stopping = stopping_;
    lock.Unlock();
    if (stopping || alive_()) send_("WATCHDOG=1");
    lock.Lock();
    // Woken early only to end, or to send at once when the stop begins.
    const auto until = std::chrono::steady_clock::now() + period_;
    while (!done_ && stopping_ == stopping) {
      if (!cv_.WaitUntil(mu_, until)) break;
    }
  }
}

}  // namespace systemd
