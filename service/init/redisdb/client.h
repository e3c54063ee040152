// The two implementations of `Client`: one server (`RedisClient`) and a
// cluster (`RedisClusterClient`, in cluster.h).
//
// `CommandClient` holds what both share: every named operation is one
// command sent through `Execute`, and pipelines are batches sent through
// `ExecBatch`. An implementation decides where each command goes. Each
// operation, and each pipeline's Exec, runs within one `Bound` made when it
// starts from the caller's context and the client's time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/redisdb.h"

namespace redisdb {

using Command = std::vector<std::string>;

class CommandClient : public Client {
 public:
  explicit CommandClient(std::chrono::milliseconds limit) : limit_(limit) {}

  errors::Result<int64_t> Del(const ctx::Context& ctx, const std::vector<std::string>& keys) override;
  errors::Result<int64_t> Exists(const ctx::Context& ctx, const std::vector<std::string>& keys) override;
  errors::Result<std::string> Get(const ctx::Context& ctx, const std::string& key) override;
  errors::Result<int64_t> HDel(const ctx::Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields) override;
  errors::Result<std::string> HGet(const ctx::Context& ctx, const std::string& key, const std::string& field) override;
  errors::Result<std::map<std::string, std::string>> HGetAll(const ctx::Context& ctx, const std::string& key) override;
  errors::Result<std::vector<std::optional<std::string>>> HMGet(const ctx::Context& ctx, const std::string& key,
                                                                const std::vector<std::string>& fields) override;
  errors::Result<bool> HMSet(const ctx::Context& ctx, const std::string& key, const FieldValues& values) override;
  errors::Result<int64_t> HSet(const ctx::Context& ctx, const std::string& key, const FieldValues& values) override;
  errors::Result<bool> HSetNX(const ctx::Context& ctx, const std::string& key, const std::string& field,
                              const std::string& value) override;
  std::unique_ptr<Pipeline> NewPipeline() override;
  errors::Result<std::string> Set(const ctx::Context& ctx, const std::string& key, const std::string& value,
                                  std::chrono::milliseconds expiry) override;
  errors::Result<bool> SetNX(const ctx::Context& ctx, const std::string& key, const std::string& value,
                             std::chrono::milliseconds expiry) override;
  std::unique_ptr<Pipeline> NewTxPipeline() override;
  // An error reply is returned as the error; a nil reply as a Reply of type
  // kNil (no error), as callers of arbitrary commands inspect it themselves.
  errors::Result<Reply> Do(const ctx::Context& ctx, std::vector<std::string> args) override;

  // Closes every connection; later commands fail with "redis: client is
  // closed". A second call fails with that text too.
  virtual errors::Status Close() = 0;

  // One command; an error reply comes back as a Reply of type kError.
  virtual errors::Result<Reply> Execute(const Bound& bound, const Command& cmd) = 0;
  // A batch; with `tx` as MULTI ... EXEC. One reply per command.
  virtual errors::Result<std::vector<Reply>> ExecBatch(const Bound& bound, const std::vector<Command>& cmds,
                                                       bool tx) = 0;

  // The bound of a command that starts now for a caller with `ctx`.
  Bound Within(const ctx::Context& ctx) const { return Bound(ctx, limit_); }

 protected:
  // The reply of `cmd`, with error and nil replies turned into errors.
  errors::Result<Reply> Call(const Bound& bound, const Command& cmd);

 private:
  const std::chrono::milliseconds limit_;
};

// A single server, database 0.
class RedisClient : public CommandClient {
 public:
  RedisClient(std::string addr, Options o)
      : CommandClient(o.timeout), pool_(std::make_shared<Pool>(std::move(addr), std::move(o))) {}
  ~RedisClient() override;

  errors::Status Close() override;
  errors::Result<Reply> Execute(const Bound& bound, const Command& cmd) override;
  errors::Result<std::vector<Reply>> ExecBatch(const Bound& bound, const std::vector<Command>& cmds, bool tx) override;

  const Pool& pool() const { return *pool_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::atomic<bool> closed_{false};
};

// Sends `cmds` as one MULTI ... EXEC on one connection of `pool` (preceded
// by ASKING when `asking`), and spreads the outcome over one reply per
// command: EXEC's results, or, when the transaction was refused, each
// command's own refusal or EXEC's error. Sets `*redirect` to the first
// MOVED or ASK refusal among the queued commands, if any.
RoundTripResult RunTx(Pool& pool, const Bound& bound, const std::vector<Command>& cmds, bool asking,
                      std::string* redirect);

}  // namespace redisdb
