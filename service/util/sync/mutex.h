// A mutex, its scoped lock and a condition variable that Clang's
// thread-safety analysis can follow, and the annotations that say which
// mutex guards which state.
//
// libstdc++'s std::mutex carries no capability attributes, so the analysis
// cannot see what it protects. A class that holds shared state uses these
// types instead and names, at each member, the mutex it needs:
//
//   class Pool {
//    public:
//     void Give(Conn c) EMAIL_EXCLUDES(mu_);
//    private:
//     void DropIdle() EMAIL_REQUIRES(mu_);
//     syncx::Mutex mu_;
//     syncx::CondVar cv_;                       // a connection came back
//     std::vector<Conn> idle_ EMAIL_GUARDED_BY(mu_);
//   };
//
//   void Pool::Give(Conn c) {
//     syncx::MutexLock lock(mu_);
//     idle_.push_back(std::move(c));
//     cv_.NotifyOne();
//   }
//
// scripts/check-threads compiles every source of the service with Clang's
// -Wthread-safety: a guarded member touched without its mutex, a REQUIRES
// function called without it, or a mutex still held (or never taken) at the
// end of a scope fails the check. Other compilers see no annotations.
//
// A condition is waited for in a loop that the analysis can read, with the
// mutex held:
//
//   while (!closing_ && queue_.empty()) cv_.Wait(mu_);
//
// The annotations carry the EMAIL_ prefix: Abseil (which gRPC's headers
// bring in) defines GUARDED_BY and its kin without one.
//
// Costs nothing over std::mutex and std::condition_variable: the same
// objects underneath, every call inline. Mutex and CondVar are safe from
// any thread; a MutexLock belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define EMAIL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define EMAIL_THREAD_ANNOTATION(x)
#endif

// On a type: its objects are capabilities ("mutex") that functions acquire
// and release.
#define EMAIL_CAPABILITY(name) EMAIL_THREAD_ANNOTATION(capability(name))
// On a type: an object that holds a capability from its construction to
// its destruction.
#define EMAIL_SCOPED_CAPABILITY EMAIL_THREAD_ANNOTATION(scoped_lockable)
// On a member or global: read and written only with `mu` held.
#define EMAIL_GUARDED_BY(mu) EMAIL_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer: what it points to is read and written only with `mu` held.
#define EMAIL_PT_GUARDED_BY(mu) EMAIL_THREAD_ANNOTATION(pt_guarded_by(mu))
// On a function: callers hold these mutexes.
#define EMAIL_REQUIRES(...) EMAIL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: callers do not hold these mutexes (the function takes
// them).
#define EMAIL_EXCLUDES(...) EMAIL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes, gives back, or tries to take (returning the
// first argument on success) these mutexes; none named: `this`.
#define EMAIL_ACQUIRE(...) EMAIL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define EMAIL_RELEASE(...) EMAIL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EMAIL_TRY_ACQUIRE(...) EMAIL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: when it returns, the caller holds this mutex (it checks
// or otherwise knows so).
#define EMAIL_ASSERT_CAPABILITY(mu) EMAIL_THREAD_ANNOTATION(assert_capability(mu))
// On a function the analysis cannot follow; say why beside it.
#define EMAIL_NO_THREAD_SAFETY_ANALYSIS EMAIL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace syncx {

class EMAIL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() EMAIL_ACQUIRE() { mu_.lock(); }
  void Unlock() EMAIL_RELEASE() { mu_.unlock(); }
  bool TryLock() EMAIL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds this mutex where it cannot
  // see so; checks nothing at run time.
  void AssertHeld() const EMAIL_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` for its scope. `Unlock` lets go of it for a stretch that must
// not hold it (a call to a peer, a caller's function) and `Lock` takes it
// again; the destructor gives it back if held.
class EMAIL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) EMAIL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() EMAIL_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() EMAIL_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() EMAIL_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable over a Mutex. Each wait gives the mutex up while
// it waits and holds it again when it returns, also after a spurious
// wake-up: wait in a loop that tests the condition.
class CondVar {
 public:
  void Wait(Mutex& mu) EMAIL_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held; the caller's lock gives it back
  }

  // False when `deadline` passed before a notification.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) EMAIL_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

  // False when `timeout` passed before a notification.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) EMAIL_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace syncx
