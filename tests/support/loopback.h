// A TCP listener on 127.0.0.1 (a port the kernel picks) for the peers that
// tests write themselves (redis_peer.h, mongo_peer.h).
//
// Every accepted connection is served by `serve(fd)` on a thread of its own;
// when `serve` returns, the connection is closed. `serve` should look at
// `stopping()` while it waits (poll in short slices): destruction stops
// accepting, shuts every open connection down, and joins the threads. A
// peer holds its LoopbackServer as its last member, so that the server and
// its threads are gone before anything `serve` uses.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "service/util/sync/mutex.h"

namespace testsupport {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  bool stopping() const { return stop_.load(); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void Accept() EMAIL_EXCLUDES(mu_);

  std::function<void(int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  syncx::Mutex mu_;
  std::vector<int> fds_ EMAIL_GUARDED_BY(mu_);  // connections still open
  std::vector<std::thread> threads_ EMAIL_GUARDED_BY(mu_);
  std::thread acceptor_;
};

}  // namespace testsupport
