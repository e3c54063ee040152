// A Redis-speaking peer of the test's own, on 127.0.0.1, that answers each
// command as the test tells it: slowly, with more than any client should
// accept, or not at all. For the Redis client's bounds against a hostile or
// broken server, where a real redis-server cannot be made to misbehave.
//
// Every accepted connection is served by a thread of its own: it reads the
// client's commands (arrays of bulk strings) one at a time and sends what
// the handler answers for each. The handler runs on those threads, so it
// must be safe to call from several at once. Destruction stops the
// listener and every connection (a trickle or a long answer in progress is
// cut off) and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/init/redisdb/redisdb.h"
#include "tests/support/loopback.h"
#include "tests/support/resp.h"

namespace testsupport {

// Replies built in memory, for code that reads them without a server.
redisdb::Reply IntegerReply(int64_t v);
redisdb::Reply TextReply(std::string s);
redisdb::Reply ArrayReply(std::vector<redisdb::Reply> elements);

class RedisPeer {
 public:
  // What to send for one command: `head`, then `unit` `repeat` times, then
  // `tail`. With `trickle` above zero every byte goes on its own, that far
  // apart; otherwise everything is sent as fast as the client reads it.
  // `close` closes the connection afterwards.
  struct Answer {
    std::string head;
    std::string unit;
    uint64_t repeat = 0;
    std::string tail;
    std::chrono::milliseconds trickle{0};
    bool close = false;
  };
  using Handler = std::function<Answer(const std::vector<std::string>& command)>;

  explicit RedisPeer(Handler handler) : handler_(std::move(handler)), server_([this](int fd) { Serve(fd); }) {}

  int port() const { return server_.port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }
  // Connections accepted so far, and those the client has closed.
  int accepted() const { return server_.accepted(); }
  int closed_by_client() const { return closed_by_client_.load(); }
  // Waits (at most `limit`) until the client has closed `n` connections.
  bool WaitClosedByClient(int n, std::chrono::milliseconds limit) const;

  // Answers of common shapes.
  static Answer Reply(std::string bytes) {
    Answer a;
    a.head = std::move(bytes);
    return a;
  }
  static Answer Trickle(std::string bytes, std::chrono::milliseconds gap) {
    Answer a;
    a.head = std::move(bytes);
    a.trickle = gap;
    return a;
  }

 private:
  void Serve(int fd);
  // False when the connection or the peer is gone.
  bool Send(int fd, const Answer& a);
  bool SendBytes(int fd, const std::string& bytes, std::chrono::milliseconds trickle);

  Handler handler_;
  std::atomic<int> closed_by_client_{0};
  LoopbackServer server_;  // last: stopped before the members above go
};

}  // namespace testsupport
