// Connections to one Redis server and the pool that shares them.
//
// `Conn` is one hiredis connection: it sends a batch of commands and reads
// one reply per command. Every wait (connect, read, write) is bounded by the
// configured limit or the caller's deadline, whichever comes first. A
// connection that failed on the wire is broken and never reused.
//
// `Pool` keeps at most `size` connections to one address, opened on demand
// and reused; it is safe for use from any number of threads. A caller takes
// a connection for one round trip and gives it back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/errors/error.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/ctx/context.h"

struct redisContext;

namespace redisdb {

struct Options {
  std::string password;  // empty: no AUTH
  int pool_size = 0;     // connections per server; 0 or less: 10 per core
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds io_timeout{10000};  // read and write
};

// The pool size `o` asks for, with the default filled in.
int EffectivePoolSize(const Options& o);

class Conn {
 public:
  // Connects to "host:port" and authenticates. Error texts never carry the
  // password.
  static errors::Result<std::unique_ptr<Conn>> Dial(const std::string& addr, const Options& o,
                                                    const ctx::Context& ctx);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends all commands, then reads one reply per command. On a failure of
  // the wire the connection is broken and the error says what happened.
  errors::Result<std::vector<Reply>> RoundTrip(const ctx::Context& ctx,
                                               const std::vector<std::vector<std::string>>& cmds);

  bool broken() const { return broken_; }
  // False when the server has closed the connection while it sat idle.
  bool Alive() const;

 private:
  Conn(redisContext* c, std::string addr, const Options& o) : c_(c), addr_(std::move(addr)), opts_(o) {}
  errors::Status SetTimeout(const ctx::Context& ctx);
  errors::Error WireError(std::string_view op);

  redisContext* c_;
  std::string addr_;
  const Options& opts_;
  std::chrono::milliseconds timeout_set_{-1};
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

  RoundTripResult Run(const ctx::Context& ctx, const std::vector<std::vector<std::string>>& cmds);

  // Frees the idle connections; connections in use are freed when given
  // back. Later calls of Run fail with "redis: client is closed".
  void Close();

  const std::string& addr() const { return addr_; }
  // Connections open now (idle and in use).
  int open() const;

 private:
  errors::Result<std::unique_ptr<Conn>> Take(const ctx::Context& ctx);
  void Give(std::unique_ptr<Conn> c);

  const std::string addr_;
  const Options opts_;
  const int size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// The error of a reply of type kError, or of a nil reply ("redis: nil").
errors::Error ReplyError(const Reply& r);

}  // namespace redisdb
