// The service manager's notification protocol (systemd's sd_notify): the
// state changes that a Type=notify unit waits for, and the watchdog's
// keep-alives.
//
// Without a service manager (no NOTIFY_SOCKET in the environment) every
// call does nothing, so the same binary runs under systemd, in a container
// or in a terminal. Sending never blocks for long (one datagram on a local
// socket) and never fails the service: a manager that has gone away cannot
// be helped by stopping the work.
//
// `Watchdog` owns one thread of its own; its methods are safe from any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "service/util/sync/mutex.h"

namespace systemd {

// Sends `state` ("READY=1", "STOPPING=1", "WATCHDOG=1", ...) to the service
// manager; nothing without one.
void Notify(std::string_view state);

// The keep-alive interval the manager asks of this process (WatchdogSec=,
// passed as WATCHDOG_USEC for WATCHDOG_PID); zero when it asks none.
std::chrono::microseconds WatchdogInterval();

// Sends "WATCHDOG=1" every half `interval` while `alive()` says the
// process makes progress; when it does not, the keep-alives stop and the
// manager ends the process once `interval` has passed without one (and
// restarts it, as the unit says). After `Stopping` they go on regardless:
// a shut-down is bounded by the unit's stop timeout, not by the work loop
// that it has just stopped.
class Watchdog {
 public:
  using Send = std::function<void(std::string_view)>;
  Watchdog(std::chrono::microseconds interval, std::function<bool()> alive, Send send = Notify);
  ~Watchdog();  // ends the thread; no keep-alive follows
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Stopping() EMAIL_EXCLUDES(mu_);

 private:
  void Loop() EMAIL_EXCLUDES(mu_);

  const std::chrono::microseconds period_;
  const std::function<bool()> alive_;
  const Send send_;
  syncx::Mutex mu_;
  syncx::CondVar cv_;  // stopping_ or done_ changed
  bool stopping_ EMAIL_GUARDED_BY(mu_) = false;
  bool done_ EMAIL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace systemd
