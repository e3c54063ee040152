/*
 * Plays a Redis server whose replies the test dictates. For each connection Serve loops:
 * CommandReader parses one command, the handler turns it into an Answer, and Send writes that out
 * through SendBytes. Waits for the socket are polls of 50 ms with a look at the server's stopping
 * flag between them, so an idle client does not hold up shutdown. The reply builders touch no
 * socket.
 */
#include "tests/support/redis_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Reads the client's commands from one socket.
class CommandReader {
 public:
  // Borrows both: the descriptor is not closed here, and the server must outlive the reader.
  CommandReader(int fd, const LoopbackServer& server) : fd_(fd), server_(server) {}

  // The next command; false when the client closed the connection, the
  // peer is stopping, or the client sent something that is not a command.
  bool Next(std::vector<std::string>* cmd, bool* closed) {
    // "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n" yields {"GET", "k"}. On false, cmd may hold the arguments
    // read so far. "*0" yields an empty command, so a handler must not assume a first word.
    cmd->clear();
    std::string line;
    if (!Line(&line, closed) || line.empty() || line[0] != '*') return false;
    int n = 0;
    std::from_chars(line.data() + 1, line.data() + line.size(), n);
    for (int i = 0; i < n; ++i) {
      if (!Line(&line, closed) || line.empty() || line[0] != '$') return false;
      size_t len = 0;
      std::from_chars(line.data() + 1, line.data() + line.size(), len);
      std::string arg;
      // Reads by length, so an argument may itself contain line breaks. The two extra bytes are
      // the closing CRLF, which resize cuts off.
      if (!Bytes(len + 2, &arg, closed)) return false;
      arg.resize(len);
      cmd->push_back(std::move(arg));
    }
    return true;
  }

 private:
  bool Fill(bool* closed) {
    char chunk[4096];
    for (;;) {
      if (server_.stopping()) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, 50);
      if (r == 0) continue;
      if (r < 0) return false;
      ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      // Only an orderly close by the client sets this; errors and a stopping server return false
      // with it untouched.
      if (got == 0) *closed = true;
      if (got <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(got));
      return true;
    }
  }
  bool Line(std::string* out, bool* closed) {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill(closed)) return false;
    }
    *out = buf_.substr(0, end);
    // Bytes after the line stay in buf_, so commands sent together are read one by one by later
    // calls.
    buf_.erase(0, end + 2);
    return true;
  }
  bool Bytes(size_t n, std::string* out, bool* closed) {
    while (buf_.size() < n) {
      if (!Fill(closed)) return false;
    }
    *out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  int fd_;
  const LoopbackServer& server_;
  std::string buf_;
};

}  // namespace

redisdb::Reply IntegerReply(int64_t v) {
  redisdb::Reply r;
  r.type = redisdb::Reply::Type::kInteger;
  r.integer = v;
  return r;
}

redisdb::Reply TextReply(std::string s) {
  redisdb::Reply r;
  r.type = redisdb::Reply::Type::kString;
  r.str = std::move(s);
  return r;
}

redisdb::Reply ArrayReply(std::vector<redisdb::Reply> elements) {
  redisdb::Reply r;
  r.type = redisdb::Reply::Type::kArray;
  r.elements = std::move(elements);
  return r;
}

bool RedisPeer::WaitClosedByClient(int n, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (closed_by_client_.load() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void RedisPeer::Serve(int fd) {
  bool closed = false;
  CommandReader reader(fd, server_);
  std::vector<std::string> cmd;
  while (reader.Next(&cmd, &closed)) {
    Answer a = handler_(cmd);
    if (!Send(fd, a) || a.close) break;
  }
  // Counts only a close seen while reading. When the answer asks for the close or sending fails,
  // the loop ends without counting.
  if (closed) ++closed_by_client_;
}

bool RedisPeer::SendBytes(int fd, const std::string& bytes, std::chrono::milliseconds trickle) {
  size_t step = trickle.count() > 0 ? 1 : bytes.size();
  for (size_t off = 0; off < bytes.size(); off += step) {
    if (trickle.count() > 0 && off > 0) {
      // Sleeps in slices of 10 ms to notice a stop, so the gap is rounded up: 25 ms becomes three
      // slices, 30 ms.
      for (auto slept = 0ms; slept < trickle; slept += 10ms) {
        if (server_.stopping()) return false;
        std::this_thread::sleep_for(10ms);
      }
    }
    size_t sent = 0;
    size_t n = std::min(step, bytes.size() - off);
    while (sent < n) {
      if (server_.stopping()) return false;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      // send may take fewer bytes than offered; the loop goes on from where it stopped.
      ssize_t w = send(fd, bytes.data() + off + sent, n - sent, MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += static_cast<size_t>(w);
    }
  }
  return true;
}

bool RedisPeer::Send(int fd, const Answer& a) {
  if (!SendBytes(fd, a.head, a.trickle)) return false;
  if (a.repeat > 0) {
    // Units in batches, so that a large answer costs little memory here.
    std::string batch;
    // Aims at 64 KiB a batch: a 100-byte unit gives 655 per batch, so 1000 repeats go out as 655
    // and then 345. The inner max avoids dividing by zero for an empty unit; the outer one keeps a
    // unit larger than 64 KiB at one per batch.
    uint64_t per_batch = std::max<uint64_t>(1, (1u << 16) / std::max<size_t>(1, a.unit.size()));
    for (uint64_t i = 0; i < per_batch; ++i) batch += a.unit;
    for (uint64_t left = a.repeat; left > 0;) {
      uint64_t n = std::min(left, per_batch);
      if (!SendBytes(fd, n == per_batch ? batch : batch.substr(0, n * a.unit.size()), a.trickle)) return false;
      left -= n;
    }
  }
  return SendBytes(fd, a.tail, a.trickle);
}

}  // namespace testsupport
