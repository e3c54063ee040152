// Pins the process's local time zone (TZ) for the life of the object and
// restores the previous setting afterwards. Tests only: TZ is process-wide.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testsupport {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  void Set(const std::string& tz) {
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace testsupport
