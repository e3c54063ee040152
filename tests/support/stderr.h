// Captures what this process writes to standard error (file descriptor 2,
// so also what other threads and libraries write) into a file, for as long
// as the capture lives.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written so far.
  std::string Text() const { return ReadFile(file_); }

 private:
  TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

// How often `needle` occurs in `text`.
size_t Count(const std::string& text, const std::string& needle);

}  // namespace testsupport
