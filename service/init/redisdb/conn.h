// Connections to one Redis server and the pool that shares them.
//
// `Bound` is the time one command may take as a whole: the nearer of the
// client's limit (10 s) and the caller's deadline, fixed when the command
// starts. Every wait of the command draws on it: a free connection,
// connecting, AUTH, writing and every read until the whole reply is in (and
// on a cluster the slot map and every redirection), so a server that
// trickles its reply a byte at a time cannot hold the caller past it.
//
// `Conn` is one connection: it sends a batch of commands and reads one reply
// per command with a `ReplyReader` (which refuses replies over 64 MiB or one
// million elements). A connection that failed on the wire, ran out of time
// or met a refused reply is broken and never reused.
//
// `Pool` keeps at most `size` connections to one address, opened on demand
// and reused; it is safe for use from any number of threads. A caller takes
// a connection for one round trip and gives it back.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/error.h"
#include "service/init/redisdb/reader.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/ctx/context.h"
#include "service/util/sync/mutex.h"

struct redisContext;

namespace redisdb {

struct Options {
  std::string password;  // empty: no AUTH
  int pool_size = 0;     // connections per server; 0 or less: 10 per core
  // The longest one command may take as a whole (see Bound).
  std::chrono::milliseconds timeout{10000};
};

class Bound {
 public:
  using Clock = ctx::Context::Clock;
  Bound(const ctx::Context& ctx, std::chrono::milliseconds limit)
      : ctx_(ctx), until_(std::min(ctx.deadline(), Clock::now() + limit)) {}

  Clock::time_point until() const { return until_; }
  bool Expired() const { return Clock::now() >= until_; }
  // Over, or the caller's context cancelled.
  bool Done() const { return Expired() || ctx_.Done(); }
  // Time left, rounded up to whole milliseconds; zero once over.
  std::chrono::milliseconds Remaining() const;

 private:
  ctx::Context ctx_;  // a copy shares the caller's cancellation
  Clock::time_point until_;
};

// The pool size `o` asks for, with the default filled in.
int EffectivePoolSize(const Options& o);

class Conn {
 public:
  // Connects to "host:port" and authenticates. Error texts never carry the
  // password.
  static errors::Result<std::unique_ptr<Conn>> Dial(const std::string& addr, const Options& o, const Bound& bound);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends all commands, then reads one reply per command, within `bound`.
  // On a failure of the wire, when the bound runs out, or for a refused
  // reply the connection is broken and the error says what happened.
  errors::Result<std::vector<Reply>> RoundTrip(const Bound& bound, const std::vector<std::vector<std::string>>& cmds);

  bool broken() const { return broken_; }
  // False when the server has closed the connection while it sat idle, or
  // sent something nobody asked for.
  bool Alive() const;

 private:
  Conn(redisContext* c, std::string addr) : c_(c), addr_(std::move(addr)) {}
  // Waits until the socket is ready for `events` (POLLIN, POLLOUT).
  errors::Status Wait(const Bound& bound, short events, std::string_view op);
  errors::Status Write(const Bound& bound, std::string_view bytes);
  errors::Result<Reply> Read(const Bound& bound);
  // Marks the connection broken; the error "<op> tcp <addr>: <what>".
  errors::Error Broken(std::string_view op, std::string_view what);

  redisContext* c_;  // the connected socket (hiredis connects it)
  std::string addr_;
  ReplyReader reader_;
  bool broken_ = false;
};

// The outcome of one round trip through a pool. `sent` is false when the
// commands never reached the server (no connection could be had), so they
// may be sent elsewhere without running twice.
struct RoundTripResult {
  errors::Result<std::vector<Reply>> replies;
  bool sent = false;
};

class Pool {
 public:
  Pool(std::string addr, Options o) : addr_(std::move(addr)), opts_(std::move(o)), size_(EffectivePoolSize(opts_)) {}
  ~Pool();

  RoundTripResult Run(const Bound& bound, const std::vector<std::vector<std::string>>& cmds) EMAIL_EXCLUDES(mu_);

  // Frees the idle connections; connections in use are freed when given
  // back. Later calls of Run fail with "redis: client is closed".
  void Close() EMAIL_EXCLUDES(mu_);

  const std::string& addr() const { return addr_; }
  // Connections open now (idle and in use).
  int open() const EMAIL_EXCLUDES(mu_);

 private:
  errors::Result<std::unique_ptr<Conn>> Take(const Bound& bound) EMAIL_EXCLUDES(mu_);
  void Give(std::unique_ptr<Conn> c) EMAIL_EXCLUDES(mu_);

  const std::string addr_;
  const Options opts_;
  const int size_;
  mutable syncx::Mutex mu_;
  syncx::CondVar cv_;  // a connection came back, or a place to open one
  std::vector<std::unique_ptr<Conn>> idle_ EMAIL_GUARDED_BY(mu_);
  int open_ EMAIL_GUARDED_BY(mu_) = 0;
  bool closed_ EMAIL_GUARDED_BY(mu_) = false;
};

// The error of a reply of type kError, or of a nil reply ("redis: nil").
errors::Error ReplyError(const Reply& r);

}  // namespace redisdb
