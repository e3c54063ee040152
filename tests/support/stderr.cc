/*
 * Points descriptor 2 at a file and later back at the saved descriptor, and counts matches in
 * text.
 */
#include "tests/support/stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

StderrCapture::StderrCapture() : file_(dir_.path() / "stderr") {
  fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  int fd = open(file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Resumes one character after each match, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace testsupport
