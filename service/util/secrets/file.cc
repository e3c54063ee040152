#include "service/util/secrets/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace secrets {
namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

errors::Result<std::string> ReadFile(std::string_view path) {
  std::string p(path);
  if (p.empty()) return std::unexpected(errors::New("secret file: empty path"));
  // O_NONBLOCK: a FIFO named by mistake must not hold the start-up; the
  // descriptor's file is checked below, after the link is followed, so what
  // is checked is what is read.
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) {
    int err = errno;
    return std::unexpected(errors::New(fmt::format("secret file {}: {}", p, std::strerror(err))));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    int err = errno;
    return std::unexpected(errors::New(fmt::format("secret file {}: {}", p, std::strerror(err))));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(errors::New(fmt::format("secret file {}: not a regular file", p)));
  }
  if ((st.st_mode & S_IROTH) != 0) {
    return std::unexpected(errors::New(
        fmt::format("secret file {}: readable by others (mode {:04o}); allow the owner and group only (chmod o-rwx)", p,
                    st.st_mode & 07777)));
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxFileSize) {
    return std::unexpected(errors::New(fmt::format("secret file {}: larger than {} bytes", p, kMaxFileSize)));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      return std::unexpected(errors::New(fmt::format("secret file {}: {}", p, std::strerror(err))));
    }
    if (n == 0) break;
    // The size may have grown since fstat.
    if (out.size() + static_cast<size_t>(n) > kMaxFileSize) {
      return std::unexpected(errors::New(fmt::format("secret file {}: larger than {} bytes", p, kMaxFileSize)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::unexpected(errors::New(fmt::format("secret file {}: empty", p)));
  return out;
}

}  // namespace secrets
