// The mutex, its lock and the condition variable behave as the standard
// ones underneath: a wait gives the mutex up and holds it again when it
// returns, a timed wait says whether it was woken, and a lock let go of
// early is not given back twice.
#include "service/util/sync/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Whether another thread can take `mu` right now.
bool FreeForOthers(syncx::Mutex& mu) {
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.TryLock()) return false;
                      mu.Unlock();
                      return true;
                    })
      .get();
}

TEST(MutexLock, HoldsForItsScopeAndLetsGoOnceWhenUnlockedEarly) {
  syncx::Mutex mu;
  {
    syncx::MutexLock lock(mu);
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Unlock();
  }
  // Not unlocked a second time by the destructor: the mutex still works.
  EXPECT_TRUE(FreeForOthers(mu));
  syncx::MutexLock again(mu);
  EXPECT_FALSE(FreeForOthers(mu));
}

struct Shared {
  syncx::Mutex mu;
  syncx::CondVar cv;
  bool ready EMAIL_GUARDED_BY(mu) = false;
};

TEST(CondVar, AWaitGivesTheMutexUpAndHoldsItAgainOnReturn) {
  Shared s;
  {
    syncx::MutexLock lock(s.mu);
    EXPECT_FALSE(s.cv.WaitFor(s.mu, 20ms));
    EXPECT_FALSE(FreeForOthers(s.mu));  // held again after the time-out
    EXPECT_FALSE(s.cv.WaitUntil(s.mu, std::chrono::steady_clock::now() + 20ms));
    EXPECT_FALSE(s.cv.WaitUntil(s.mu, std::chrono::system_clock::now() - 1s));
    EXPECT_FALSE(FreeForOthers(s.mu));
  }
  EXPECT_TRUE(FreeForOthers(s.mu));  // given back once, by the lock

  // The notifier can take the mutex only while the wait has given it up.
  syncx::MutexLock lock(s.mu);
  std::thread notifier([&s] {
    syncx::MutexLock lock(s.mu);
    s.ready = true;
    s.cv.NotifyOne();
  });
  bool woken = true;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!s.ready && woken) woken = s.cv.WaitUntil(s.mu, until);
  EXPECT_TRUE(woken);
  EXPECT_TRUE(s.ready);
  lock.Unlock();
  notifier.join();
}

}  // namespace
