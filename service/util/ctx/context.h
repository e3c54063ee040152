// The context of one unit of work (a job, a start-up step): its deadline,
// and whether it has been cancelled.
//
// The business object makes one for every job (10 s from the moment the
// worker starts it) and hands it down through the frame, rendering, the
// handler and the storage and API clients, which bound their waits by it.
// Copies share the cancellation flag. Owned by the job's thread; `Cancel`
// may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace ctx {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context WithTimeout(std::chrono::milliseconds timeout) { return Context(Clock::now() + timeout); }
  static Context Background() { return Context(Clock::time_point::max()); }

  Clock::time_point deadline() const { return deadline_; }
  bool has_deadline() const { return deadline_ != Clock::time_point::max(); }
  bool Done() const { return cancelled_->load() || Clock::now() >= deadline_; }
  void Cancel() const { cancelled_->store(true); }

  // Time left before the deadline (zero when passed); `cap` when there is
  // no deadline or it is further away than `cap`.
  std::chrono::milliseconds Remaining(std::chrono::milliseconds cap) const {
    if (!has_deadline()) return cap;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left < std::chrono::milliseconds(0)) return std::chrono::milliseconds(0);
    return left < cap ? left : cap;
  }

 private:
  explicit Context(Clock::time_point deadline)
      : deadline_(deadline), cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

  Clock::time_point deadline_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace ctx
