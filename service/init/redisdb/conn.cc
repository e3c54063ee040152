#include "service/init/redisdb/conn.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>

namespace redisdb {
namespace {

using std::chrono::milliseconds;

// Longest wait for a free connection when the pool is full (beyond the I/O
// limit, as the connection in use may need all of it).
constexpr milliseconds kPoolWaitSlack{1000};

timeval ToTimeval(milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

struct HostPort {
  std::string host;
  int port = 0;
};

errors::Result<HostPort> SplitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    return errors::Failf("redis: address {:?} is not host:port", addr);
  }
  HostPort hp;
  hp.host = addr.substr(0, colon);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') hp.host = hp.host.substr(1, hp.host.size() - 2);
  if (hp.host.empty()) hp.host = "127.0.0.1";
  const char* b = addr.data() + colon + 1;
  const char* e = addr.data() + addr.size();
  auto [p, ec] = std::from_chars(b, e, hp.port);
  if (ec != std::errc() || p != e || hp.port <= 0 || hp.port > 65535) {
    return errors::Failf("redis: address {:?} has no valid port", addr);
  }
  return hp;
}

}  // namespace

int EffectivePoolSize(const Options& o) {
  if (o.pool_size > 0) return o.pool_size;
  unsigned cores = std::thread::hardware_concurrency();
  return 10 * static_cast<int>(cores == 0 ? 1 : cores);
}

errors::Error ReplyError(const Reply& r) {
  if (r.type == Reply::Type::kNil) return errors::Error(std::string(kNil));
  if (r.type == Reply::Type::kError) return errors::Error(r.str);
  return errors::Error(fmt::format("redis: unexpected reply type {}", static_cast<int>(r.type)));
}

errors::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& addr, const Options& o, const ctx::Context& ctx) {
  if (ctx.Done()) return errors::Fail("context deadline exceeded");
  auto hp = SplitAddr(addr);
  if (!hp) return std::unexpected(hp.error());
  milliseconds limit = ctx.Remaining(o.dial_timeout);
  if (limit <= milliseconds(0)) return errors::Fail("context deadline exceeded");
  redisContext* c = redisConnectWithTimeout(hp->host.c_str(), hp->port, ToTimeval(limit));
  if (c == nullptr) return errors::Failf("dial tcp {}: out of memory", addr);
  if (c->err) {
    std::string why = c->errstr;
    redisFree(c);
    return errors::Failf("dial tcp {}: {}", addr, why);
  }
  std::unique_ptr<Conn> conn(new Conn(c, addr, o));
  if (!o.password.empty()) {
    auto r = conn->RoundTrip(ctx, {{"AUTH", o.password}});
    if (!r) return std::unexpected(r.error());
    const Reply& reply = r->front();
    if (reply.type == Reply::Type::kError) {
      // The server's texts do not quote the password; make sure of it.
      std::string text = reply.str;
      for (auto pos = text.find(o.password); pos != std::string::npos; pos = text.find(o.password)) {
        text.replace(pos, o.password.size(), "******");
      }
      return errors::Fail(text);
    }
  }
  return conn;
}

Conn::~Conn() {
  if (c_ != nullptr) redisFree(c_);
}

bool Conn::Alive() const {
  if (broken_) return false;
  char b;
  ssize_t n = recv(c_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

errors::Status Conn::SetTimeout(const ctx::Context& ctx) {
  milliseconds t = ctx.Remaining(opts_.io_timeout);
  if (t <= milliseconds(0) || ctx.Done()) return errors::Fail("context deadline exceeded");
  // Only whole changes matter; skip the system call when nothing changed.
  if (t != timeout_set_) {
    if (redisSetTimeout(c_, ToTimeval(t)) != REDIS_OK) {
      broken_ = true;
      return std::unexpected(WireError("set timeout"));
    }
    timeout_set_ = t;
  }
  return {};
}

errors::Error Conn::WireError(std::string_view op) {
  broken_ = true;
  if (c_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return errors::Error(fmt::format("{} tcp {}: i/o timeout", op, addr_));
  }
  return errors::Error(fmt::format("{} tcp {}: {}", op, addr_, c_->errstr[0] ? c_->errstr : "connection failed"));
}

errors::Result<std::vector<Reply>> Conn::RoundTrip(const ctx::Context& ctx,
                                                   const std::vector<std::vector<std::string>>& cmds) {
  if (broken_) return errors::Failf("redis: connection to {} is broken", addr_);
  if (auto s = SetTimeout(ctx); !s) return std::unexpected(s.error());
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  for (const auto& cmd : cmds) {
    argv.clear();
    argvlen.clear();
    for (const auto& a : cmd) {
      argv.push_back(a.data());
      argvlen.push_back(a.size());
    }
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), argvlen.data()) != REDIS_OK) {
      return std::unexpected(WireError("write"));
    }
  }
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr) {
      return std::unexpected(WireError("read"));
    }
    auto* r = static_cast<redisReply*>(raw);
    replies.push_back(Convert(r));
    freeReplyObject(r);
  }
  return replies;
}

Pool::~Pool() { Close(); }

int Pool::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  cv_.notify_all();
}

errors::Result<std::unique_ptr<Conn>> Pool::Take(const ctx::Context& ctx) {
  auto wait_until = std::min(ctx.deadline(), ctx::Context::Clock::now() + opts_.io_timeout + kPoolWaitSlack);
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return errors::Fail("redis: client is closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (c->Alive()) return c;
      --open_;  // closed by the server while idle: drop it and look again
      lock.unlock();
      c.reset();
      lock.lock();
      continue;
    }
    if (open_ < size_) {
      ++open_;
      lock.unlock();
      auto c = Conn::Dial(addr_, opts_, ctx);
      if (!c) {
        lock.lock();
        --open_;
        cv_.notify_one();
      }
      return c;
    }
    if (cv_.wait_until(lock, wait_until) == std::cv_status::timeout && idle_.empty() && open_ >= size_) {
      return errors::Fail(ctx.Done() ? "context deadline exceeded" : "redis: connection pool timeout");
    }
  }
}

void Pool::Give(std::unique_ptr<Conn> c) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || c->broken()) {
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
  }
  cv_.notify_one();
  // A dropped connection is freed here, outside the lock.
}

RoundTripResult Pool::Run(const ctx::Context& ctx, const std::vector<std::vector<std::string>>& cmds) {
  auto c = Take(ctx);
  if (!c) return {std::unexpected(c.error()), false};
  auto replies = (*c)->RoundTrip(ctx, cmds);
  Give(std::move(*c));
  return {std::move(replies), true};
}

}  // namespace redisdb
