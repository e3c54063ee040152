// A logger output for tests: keeps every line written, thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "service/logger/logger.h"

namespace testsupport {

class LogCapture : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  // Everything written so far, as written.
  std::string Raw() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace testsupport
