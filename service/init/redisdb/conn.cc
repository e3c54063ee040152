/*
 * Carries batches of commands to one Redis server over pooled connections, within the caller's
 * time limit. Pool::Run takes an idle connection or dials a new one, Conn::RoundTrip writes the
 * whole batch and reads one reply per command, and Give returns the connection or drops it.
 * Sockets are non-blocking after connecting, and every wait for them goes through Conn::Wait,
 * which watches deadline and cancellation. A connection that fails midway is marked broken and not
 * reused. Pool::mu_ guards the idle list, the closed flag and open_, which counts idle, lent and
 * still dialling connections.
 */
#include "service/init/redisdb/conn.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "service/util/secrets/secrets.h"
#include "service/util/sock/sock.h"

namespace redisdb {
namespace {

using std::chrono::milliseconds;

// A wait on the socket looks at the caller's cancellation this often.
constexpr milliseconds kCancelCheck{100};
// One read from the socket takes at most this much.
constexpr size_t kReadChunk = 32 * 1024;

// Splits into whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000 us.
timeval ToTimeval(milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The command in the protocol's form: an array of bulk strings.
void AppendCommand(std::string& out, const std::vector<std::string>& cmd) {
  // GET a is written as *2, $3, GET, $1, a, each ended by CR LF. Lengths count bytes, so an
  // argument may itself contain line ends or zero bytes.
  fmt::format_to(std::back_inserter(out), "*{}\r\n", cmd.size());
  for (const auto& arg : cmd) {
    fmt::format_to(std::back_inserter(out), "${}\r\n", arg.size());
    out.append(arg);
    out.append("\r\n");
  }
}

struct HostPort {
  std::string host;
  int port = 0;
};

errors::Result<HostPort> SplitAddr(const std::string& addr) {
  // The last colon separates the port, so "[::1]:6379" splits into "::1" and 6379 once the
  // brackets are removed. ":6379" stands for the local host.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    return errors::Failf("redis: address {:?} is not host:port", addr);
  }
  HostPort hp;
  hp.host = addr.substr(0, colon);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  if (hp.host.empty()) hp.host = "127.0.0.1";
  const char* b = addr.data() + colon + 1;
  const char* e = addr.data() + addr.size();
  auto [p, ec] = std::from_chars(b, e, hp.port);
  // p != e refuses trailing text such as "6379x", which from_chars alone would accept as 6379.
  if (ec != std::errc() || p != e || hp.port <= 0 || hp.port > 65535) {
    return errors::Failf("redis: address {:?} has no valid port", addr);
  }
  return hp;
}

}  // namespace

int EffectivePoolSize(const Options& o) {
  if (o.pool_size > 0) return o.pool_size;
  unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, which is treated as one core: 10
  // connections, against 80 on 8 cores.
  return 10 * static_cast<int>(cores == 0 ? 1 : cores);
}

errors::Error ReplyError(const Reply& r) {
  if (r.type == Reply::Type::kNil) return errors::Nil();
  if (r.type == Reply::Type::kError) return errors::Error(r.str);
  return errors::Error(fmt::format("redis: unexpected reply type {}", static_cast<int>(r.type)));
}

milliseconds Bound::Remaining() const {
  auto left = until_ - Clock::now();
  if (left <= Clock::duration::zero()) return milliseconds(0);
  // Rounded up, so 0.4 ms left gives 1 ms. Rounding down would make Wait poll with a timeout of 0
  // and spin until the deadline.
  return std::chrono::ceil<milliseconds>(left);
}

errors::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& addr, const Options& o, const Bound& bound) {
  if (bound.Done()) return errors::Fail(errors::DeadlineExceeded());
  auto hp = SplitAddr(addr);
  if (!hp) return std::unexpected(hp.error());
  redisContext* c = redisConnectWithTimeout(hp->host.c_str(), hp->port, ToTimeval(bound.Remaining()));
  if (c == nullptr) return errors::Failf("dial tcp {}: out of memory", addr);
  if (c->err) {
    // The text lies inside the context, so it is copied before redisFree.
    std::string why = c->errstr;
    redisFree(c);
    return errors::Failf("dial tcp {}: {}", addr, why);
  }
  // From here every wait is ours, on a non-blocking socket, within the bound.
  int flags = fcntl(c->fd, F_GETFL);
  if (flags < 0 || fcntl(c->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // Read before redisFree, which may change errno.
    std::string why = std::strerror(errno);
    redisFree(c);
    return errors::Failf("dial tcp {}: {}", addr, why);
  }
  // Commands are small: none may wait for the acknowledgement of the last.
  if (!sock::NoDelay(c->fd)) {
    std::string why = std::strerror(errno);
    redisFree(c);
    return errors::Failf("dial tcp {}: {}", addr, why);
  }
  // From here the Conn owns the context, and the early returns below free it through the
  // destructor.
  std::unique_ptr<Conn> conn(new Conn(c, addr));
  // Authenticates before the connection reaches the pool, so that no caller of Take has to.
  if (!o.password.empty()) {
    auto r = conn->RoundTrip(bound, {{"AUTH", o.password}});
    if (!r) return std::unexpected(r.error());
    const Reply& reply = r->front();
    if (reply.type == Reply::Type::kError) {
      // The server's texts do not quote the password; make sure of it.
      return errors::Fail(secrets::Scrub(reply.str, o.password));
    }
  }
  return conn;
}

Conn::~Conn() {
  if (c_ != nullptr) redisFree(c_);
}

// Tells whether an idle connection may serve another command. Leftover input would be taken for
// the next command's reply, and readable bytes or an end of stream also rule it out; only "nothing
// to read yet" passes. Peeking leaves the stream untouched.
bool Conn::Alive() const {
  if (broken_ || !reader_.Idle()) return false;
  char b;
  ssize_t n = recv(c_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Marks the connection as it builds the error. After a failure midway, replies may still be on
// their way and would be matched to the wrong commands, so Give must not put it back.
errors::Error Conn::Broken(std::string_view op, std::string_view what) {
  broken_ = true;
  return errors::Error(fmt::format("{} tcp {}: {}", op, addr_, what));
}

errors::Status Conn::Wait(const Bound& bound, short events, std::string_view op) {
  for (;;) {
    // Tested before Done so that a passed deadline is reported as a timeout and not as a
    // cancellation.
    if (bound.Expired()) return std::unexpected(Broken(op, "i/o timeout"));
    if (bound.Done()) return std::unexpected(Broken(op, "context canceled"));
    pollfd p{c_->fd, events, 0};
    // With 250 ms left the polls last about 100, 100 and 50 ms. An elapsed slice or an interrupted
    // poll goes round again and checks the bound.
    int slice = static_cast<int>(std::min(bound.Remaining(), kCancelCheck).count());
    int r = poll(&p, 1, slice);
    // Ready, or failed: the send or recv that follows says which.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return std::unexpected(Broken(op, std::strerror(errno)));
  }
}

errors::Status Conn::Write(const Bound& bound, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the process. send may also take only part of the bytes, hence the running offset.
    ssize_t n = send(c_->fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto s = Wait(bound, POLLOUT, "write"); !s) return s;
    } else {
      return std::unexpected(Broken("write", std::strerror(errno)));
    }
  }
  return {};
}

errors::Result<Reply> Conn::Read(const Bound& bound) {
  char chunk[kReadChunk];
  for (;;) {
    // The reader is asked before the socket, because one recv may have brought several replies of
    // a batch. Waiting first could block for data that has already arrived.
    auto r = reader_.Next();
    if (!r) return std::unexpected(Broken("read", r.error().message()));
    if (*r) return std::move(**r);
    if (auto s = Wait(bound, POLLIN, "read"); !s) return std::unexpected(s.error());
    ssize_t n = recv(c_->fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      reader_.Feed(std::string_view(chunk, static_cast<size_t>(n)));
    } else if (n == 0) {
      return std::unexpected(Broken("read", "Server closed the connection"));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(Broken("read", std::strerror(errno)));
    }
  }
}

// Returns replies in the order of `cmds`; an error reply is a reply like any other. If any read
// fails, the whole call fails and the replies read so far are dropped.
errors::Result<std::vector<Reply>> Conn::RoundTrip(const Bound& bound,
                                                   const std::vector<std::vector<std::string>>& cmds) {
  if (broken_) return errors::Failf("redis: connection to {} is broken", addr_);
  // Checked before anything is written, so the connection stays usable after this error.
  if (bound.Done()) return errors::Fail(errors::DeadlineExceeded());
  std::string out;
  for (const auto& cmd : cmds) AppendCommand(out, cmd);
  if (auto s = Write(bound, out); !s) return std::unexpected(s.error());
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    // A server (or a proxy in front of it) that writes each reply of a
    // batch on its own with Nagle's algorithm on holds the next one until
    // we acknowledge the last: acknowledge at once.
    if (cmds.size() > 1) sock::QuickAck(c_->fd);
    auto r = Read(bound);
    if (!r) return std::unexpected(r.error());
    replies.push_back(std::move(*r));
  }
  return replies;
}

Pool::~Pool() { Close(); }

int Pool::open() const {
  syncx::MutexLock lock(mu_);
  return open_;
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    syncx::MutexLock lock(mu_);
    closed_ = true;
    // Lent connections stay counted until Give drops them.
    open_ -= static_cast<int>(idle_.size());
    // The connections are freed when `idle` goes out of scope, after the lock is released.
    idle.swap(idle_);
  }
  // Wakes every waiter in Take so that each sees closed_ and fails at once, not at its deadline.
  cv_.NotifyAll();
}

errors::Result<std::unique_ptr<Conn>> Pool::Take(const Bound& bound) {
  syncx::MutexLock lock(mu_);
  for (;;) {
    if (closed_) return errors::Fail("redis: client is closed");
    if (!idle_.empty()) {
      // The most recently returned connection goes out first.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      // The check is a system call: made outside the lock, which every
      // command of every thread takes twice.
      lock.Unlock();
      if (c->Alive()) return c;
      c.reset();  // closed by the server while idle: drop it and look again
      lock.Lock();
      // The dropped connection counted until now; giving up its place lets the next round dial a
      // replacement.
      --open_;
      continue;
    }
    if (open_ < size_) {
      // The place is reserved before the lock is released for dialling, so threads dialling at the
      // same time cannot exceed size_ together.
      ++open_;
      lock.Unlock();
      auto c = Conn::Dial(addr_, opts_, bound);
      if (c) return c;
      lock.Lock();
      --open_;
      // The failed dial freed a place that a waiting thread may use.
      cv_.NotifyOne();
      return c;
    }
    // A timeout counts only if there is still nothing to take; a connection or place freed at the
    // last moment is used.
    if (!cv_.WaitUntil(mu_, bound.until()) && idle_.empty() && open_ >= size_) {
      return errors::Fail("redis: connection pool timeout");
    }
  }
}

void Pool::Give(std::unique_ptr<Conn> c) {
  {
    syncx::MutexLock lock(mu_);
    if (closed_ || c->broken()) {
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
  }
  // One connection or one free place has become available, so one waiter is enough.
  cv_.NotifyOne();
  // A dropped connection is freed here, outside the lock.
}

RoundTripResult Pool::Run(const Bound& bound, const std::vector<std::vector<std::string>>& cmds) {
  if (bound.Done()) return {errors::Fail(errors::DeadlineExceeded()), false};
  auto c = Take(bound);
  if (!c) return {std::unexpected(c.error()), false};
  auto replies = (*c)->RoundTrip(bound, cmds);
  Give(std::move(*c));
  // Counts as sent even when RoundTrip failed before writing anything. False is thus a firm
  // promise that no server saw the commands, which callers need before sending them again.
  return {std::move(replies), true};
}

}  // namespace redisdb
