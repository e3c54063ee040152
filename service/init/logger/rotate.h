// A log file writer that rotates by time and size.
//
// The current file is named `<base>.<YYYYmmddHHMM>` after the start of the
// current rotation period (periods of `rotation_time`, counted on the local
// wall clock). When a file reaches `rotation_size` bytes the next write goes
// to the same name followed by ".1", then ".2", and so on. A symbolic link
// at `<base>` always points to the current file. The writer replaces only a
// link it made (one naming a file of its pattern beside it): a regular file,
// a directory, a device or another link at `<base>` is refused by New and
// never touched. Files of the pattern are
// removed once older than `max_age`, or beyond the newest `rotation_count`.
//
// Thread-safe: Write may be called from any thread (the logger serialises
// calls anyway; the writer has its own lock so it can be used alone).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "service/errors/error.h"
#include "service/logger/logger.h"
#include "service/util/sync/mutex.h"

namespace logger {

struct RotateOptions {
  std::string base;                       // the configured file path; also the link
  std::chrono::minutes rotation_time{0};  // <= 0: one day
  int64_t rotation_size = 0;              // bytes; <= 0: no rotation by size
  uint64_t rotation_count = 0;            // files kept; 0: no count limit
  std::chrono::minutes max_age{0};        // <= 0 with no count: 7 days
  // The clock, for tests.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class RotateWriter final : public Writer {
 public:
  // Checks the options, that nothing but a link of ours stands at the
  // configured path, and that the file's directory can be created and the
  // current file opened, so that a bad path fails at start-up.
  static errors::Result<std::shared_ptr<RotateWriter>> New(RotateOptions options);

  void Write(std::string_view line) override EMAIL_EXCLUDES(mu_);

  // The file that the next write goes to (for tests and the link).
  std::string CurrentFile() EMAIL_EXCLUDES(mu_);

 private:
  explicit RotateWriter(RotateOptions options) : opt_(std::move(options)) {}
  errors::Status Rotate(const std::string& period_name) EMAIL_REQUIRES(mu_);
  void Cleanup() EMAIL_REQUIRES(mu_);
  void Relink() EMAIL_REQUIRES(mu_);
  std::string PeriodName(std::chrono::system_clock::time_point t) const;

  RotateOptions opt_;
  syncx::Mutex mu_;
  std::string period_name_ EMAIL_GUARDED_BY(mu_);  // pattern filled for the current period
  int generation_ EMAIL_GUARDED_BY(mu_) = 0;       // 0: no suffix, else ".N"
  std::string path_ EMAIL_GUARDED_BY(mu_);         // current file
  int fd_ EMAIL_GUARDED_BY(mu_) = -1;
  int64_t size_ EMAIL_GUARDED_BY(mu_) = 0;
  bool relink_refused_ EMAIL_GUARDED_BY(mu_) = false;  // the refusal to relink was reported
};

}  // namespace logger
