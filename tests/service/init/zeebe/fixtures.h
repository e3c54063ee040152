// What the worker's tests share: a gateway double with a client connected
// to it, and a job handler that holds every job until the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "service/init/zeebe/zeebe.h"
#include "tools/gateway/double.h"

namespace zeebetest {

// A gateway double and a client connected to it.
class WithGateway : public testing::Test {
 protected:
  void SetUp() override {
    auto r = zeebe::NewZeebe({gateway_.address(), true});
    ASSERT_TRUE(r) << r.error().message();
    client_ = r->first;
  }
  gatewaydouble::Gateway gateway_;
  std::shared_ptr<zeebe::Client> client_;
};

// A handler that holds every job until the test lets it go.
class Gate {
 public:
  void Handle(zeebe::JobClient& c, const zeebe::Job& job) {
    std::unique_lock lock(mu_);
    ++running_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0 || open_; });
    if (!open_) --permits_;
    --running_;
    lock.unlock();
    EXPECT_TRUE(c.CompleteJob(job.key(), job.variables()));
    lock.lock();
    ++finished_;
    cv_.notify_all();
  }
  void Release(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return running_ == n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0, finished_ = 0, permits_ = 0;
  bool open_ = false;
};

}  // namespace zeebetest
