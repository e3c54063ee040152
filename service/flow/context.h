// The context of one job: its deadline, and whether it has been cancelled.
//
// Made by the business object for every job (10 s from the moment the worker
// starts it) and handed down through the frame, rendering and the handler.
// Commands to the engine derive their own deadlines; rendering does not
// consult it. Owned by the job's thread; `Cancel` may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace flow {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context WithTimeout(std::chrono::milliseconds timeout) {
    return Context(Clock::now() + timeout);
  }
  static Context Background() { return Context(Clock::time_point::max()); }

  Clock::time_point deadline() const { return deadline_; }
  bool Done() const { return cancelled_->load() || Clock::now() >= deadline_; }
  void Cancel() const { cancelled_->store(true); }

 private:
  explicit Context(Clock::time_point deadline)
      : deadline_(deadline), cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

  Clock::time_point deadline_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace flow
