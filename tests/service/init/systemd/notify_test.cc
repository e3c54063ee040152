// The watchdog's keep-alives follow the progress it is told about: they
// stop while the work loop makes none, come back with it, and go on
// regardless once the shut-down has begun.
#include "service/init/systemd/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Counts what the watchdog sends.
struct Sent {
  std::mutex mu;
  std::vector<std::string> messages;
  size_t Count() {
    std::lock_guard lock(mu);
    return messages.size();
  }
  // Waits until more than `n` messages were sent.
  bool WaitBeyond(size_t n, std::chrono::milliseconds wait) {
    for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
      if (Count() > n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST(Watchdog, KeepAlivesFollowProgressUntilTheStopBegins) {
  Sent sent;
  std::atomic<bool> alive{true};
  systemd::Watchdog watchdog(
      20ms, [&] { return alive.load(); },
      [&](std::string_view m) {
        std::lock_guard lock(sent.mu);
        sent.messages.emplace_back(m);
      });

  ASSERT_TRUE(sent.WaitBeyond(3, 5s)) << "keep-alives every 10 ms while alive";

  // A stuck loop: at most one keep-alive that was under way, then none.
  alive = false;
  std::this_thread::sleep_for(30ms);
  const size_t stuck = sent.Count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sent.Count(), stuck) << "no keep-alive while the loop makes no progress";

  alive = true;
  EXPECT_TRUE(sent.WaitBeyond(stuck, 5s)) << "keep-alives come back with progress";

  // The shut-down stops the loop on purpose; the manager's stop timeout
  // bounds it, not the watchdog.
  alive = false;
  std::this_thread::sleep_for(30ms);
  const size_t before_stop = sent.Count();
  watchdog.Stopping();
  EXPECT_TRUE(sent.WaitBeyond(before_stop + 2, 5s)) << "keep-alives go on during the stop";

  std::lock_guard lock(sent.mu);
  for (const auto& m : sent.messages) EXPECT_EQ(m, "WATCHDOG=1");
}

}  // namespace
