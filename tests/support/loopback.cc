/*
 * Runs one acceptor thread that hands each accepted connection to the callback on a thread of its
 * own. The acceptor polls in 50 ms slices, so it notices the stop flag soon after it is set. The
 * open descriptors and serving threads are shared under one mutex with the destructor.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace testsupport {

LoopbackServer::LoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("loopback server: socket failed");
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 64) != 0) {
    close(listener_);
    throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

LoopbackServer::~LoopbackServer() {
  stop_.store(true);
  // Joined first, so nothing is added to fds_ or threads_ once they are swept below.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    syncx::MutexLock lock(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    // Joined outside the lock, since each thread takes mu_ before it ends.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  close(listener_);
}

void LoopbackServer::Accept() {
  while (!stop_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    ++accepted_;
    syncx::MutexLock lock(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      syncx::MutexLock lock(mu_);
      // Erasing and closing under one lock keeps the destructor from shutting down a reused
      // descriptor number.
      std::erase(fds_, fd);
      close(fd);
    });
  }
}

}  // namespace testsupport
