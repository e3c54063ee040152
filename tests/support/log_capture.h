// A logger output for tests: keeps every line written, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "service/logger/logger.h"
#include "service/util/sync/mutex.h"

namespace testsupport {

class LogCapture : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    syncx::MutexLock lock(mu_);
    text_ += line;
  }
  // Everything written so far, as written.
  std::string Raw() {
    syncx::MutexLock lock(mu_);
    return text_;
  }

 private:
  syncx::Mutex mu_;
  std::string text_ EMAIL_GUARDED_BY(mu_);
};

}  // namespace testsupport
