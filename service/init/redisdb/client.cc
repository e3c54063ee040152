/*
 * Turns each named operation into a list of words, sends it through the virtual `Execute` and
 * converts the reply to a typed result. Most operations pass through `Call`, which makes errors of
 * error and nil replies, and then through a type check; `SetNX` with an expiry and `Do` use
 * `Execute` directly because nil is an answer there. Pipelines queue commands and hand them to
 * `ExecBatch` in one go. `RunTx` wraps such a batch as a transaction and maps the outcome back to
 * one reply per command. `RedisClient` runs both paths on a single pool.
 */
#include "service/init/redisdb/client.h"

#include <fmt/format.h>

namespace redisdb {
namespace {

Command Words(std::string cmd, const std::string& key, const std::vector<std::string>& rest) {
  Command c;
  c.reserve(rest.size() + 2);
  c.push_back(std::move(cmd));
  c.push_back(key);
  c.insert(c.end(), rest.begin(), rest.end());
  return c;
}

// Flattens the pairs in their given order: key "h" with (a,1) and (b,2) under HSET becomes HSET h
// a 1 b 2, which is 2 * 2 + 2 words.
Command Words(std::string cmd, const std::string& key, const FieldValues& values) {
  Command c;
  c.reserve(values.size() * 2 + 2);
  c.push_back(std::move(cmd));
  c.push_back(key);
  for (const auto& [f, v] : values) {
    c.push_back(f);
    c.push_back(v);
  }
  return c;
}

errors::Error Unexpected(const Reply& r, std::string_view want) {
  return errors::Error(
      fmt::format("redis: unexpected reply to a command expecting {} (type {})", want, static_cast<int>(r.type)));
}

// Takes the whole result so that it can wrap `Call` directly: a failure passes through unchanged,
// and only the reply's type is checked here.
errors::Result<int64_t> AsInteger(errors::Result<Reply> r) {
  if (!r) return std::unexpected(r.error());
  if (r->type != Reply::Type::kInteger) return std::unexpected(Unexpected(*r, "an integer"));
  return r->integer;
}

// Accepts both text forms, since GET answers with a string while SET and HMSET answer with the
// status OK.
errors::Result<std::string> AsText(errors::Result<Reply> r) {
  if (!r) return std::unexpected(r.error());
  if (r->type != Reply::Type::kString && r->type != Reply::Type::kStatus)
    return std::unexpected(Unexpected(*r, "a text"));
  return std::move(r->str);
}

std::string Millis(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// Queues commands without sending them. It keeps a plain pointer to the client, which must outlive
// the pipeline, and the queue has no lock.
class BatchPipeline : public Pipeline {
 public:
  BatchPipeline(CommandClient* client, bool tx) : client_(client), tx_(tx) {}
  void Do(std::vector<std::string> args) override { cmds_.push_back(std::move(args)); }
  errors::Result<std::vector<Reply>> Exec(const ctx::Context& ctx) override {
    std::vector<Command> cmds;
    // Emptying the queue before sending lets the pipeline be used again, and a failed Exec leaves
    // nothing behind to be sent twice.
    cmds.swap(cmds_);
    // An empty queue succeeds without contacting the server, so a transaction is never sent with
    // no commands in it.
    if (cmds.empty()) return std::vector<Reply>{};
    // The time limit starts here, not when the commands were queued.
    return client_->ExecBatch(client_->Within(ctx), cmds, tx_);
  }

 private:
  CommandClient* client_;
  bool tx_;
  std::vector<Command> cmds_;
};

}  // namespace

errors::Result<Reply> CommandClient::Call(const Bound& bound, const Command& cmd) {
  auto r = Execute(bound, cmd);
  if (!r) return r;
  // Nil counts as an error here, so `Get` on a missing key or `HGet` on a missing field fails
  // instead of returning an empty text.
  if (r->type == Reply::Type::kError || r->type == Reply::Type::kNil) return std::unexpected(ReplyError(*r));
  return r;
}

errors::Result<int64_t> CommandClient::Del(const ctx::Context& ctx, const std::vector<std::string>& keys) {
  Command c{"DEL"};
  c.insert(c.end(), keys.begin(), keys.end());
  return AsInteger(Call(Within(ctx), c));
}

errors::Result<int64_t> CommandClient::Exists(const ctx::Context& ctx, const std::vector<std::string>& keys) {
  Command c{"EXISTS"};
  c.insert(c.end(), keys.begin(), keys.end());
  return AsInteger(Call(Within(ctx), c));
}

errors::Result<std::string> CommandClient::Get(const ctx::Context& ctx, const std::string& key) {
  return AsText(Call(Within(ctx), {"GET", key}));
}

errors::Result<int64_t> CommandClient::HDel(const ctx::Context& ctx, const std::string& key,
                                            const std::vector<std::string>& fields) {
  return AsInteger(Call(Within(ctx), Words("HDEL", key, fields)));
}

errors::Result<std::string> CommandClient::HGet(const ctx::Context& ctx, const std::string& key,
                                                const std::string& field) {
  return AsText(Call(Within(ctx), {"HGET", key, field}));
}

errors::Result<std::map<std::string, std::string>> CommandClient::HGetAll(const ctx::Context& ctx,
                                                                          const std::string& key) {
  auto r = Call(Within(ctx), {"HGETALL", key});
  if (!r) return std::unexpected(r.error());
  // The reply alternates fields and values, so an odd length cannot be paired. A missing key gives
  // an empty list and thus an empty map.
  if (r->type != Reply::Type::kArray || r->elements.size() % 2 != 0)
    return std::unexpected(Unexpected(*r, "field/value pairs"));
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) out[r->elements[i].str] = std::move(r->elements[i + 1].str);
  return out;
}

errors::Result<std::vector<std::optional<std::string>>> CommandClient::HMGet(const ctx::Context& ctx,
                                                                             const std::string& key,
                                                                             const std::vector<std::string>& fields) {
  auto r = Call(Within(ctx), Words("HMGET", key, fields));
  if (!r) return std::unexpected(r.error());
  if (r->type != Reply::Type::kArray) return std::unexpected(Unexpected(*r, "a list"));
  std::vector<std::optional<std::string>> out;
  out.reserve(r->elements.size());
  for (auto& e : r->elements) {
    // `Call` looks only at the outer reply, so nils inside the list arrive here. Each becomes an
    // empty optional, which keeps the results aligned with `fields`.
    if (e.type == Reply::Type::kNil) {
      out.emplace_back();
    } else {
      out.emplace_back(std::move(e.str));
    }
  }
  return out;
}

errors::Result<bool> CommandClient::HMSet(const ctx::Context& ctx, const std::string& key, const FieldValues& values) {
  auto r = AsText(Call(Within(ctx), Words("HMSET", key, values)));
  if (!r) return std::unexpected(r.error());
  return *r == "OK";
}

// The server counts only newly created fields, so overwriting existing ones yields 0 and is still
// a success.
errors::Result<int64_t> CommandClient::HSet(const ctx::Context& ctx, const std::string& key,
                                            const FieldValues& values) {
  return AsInteger(Call(Within(ctx), Words("HSET", key, values)));
}

errors::Result<bool> CommandClient::HSetNX(const ctx::Context& ctx, const std::string& key, const std::string& field,
                                           const std::string& value) {
  auto r = AsInteger(Call(Within(ctx), {"HSETNX", key, field, value}));
  if (!r) return std::unexpected(r.error());
  return *r == 1;
}

errors::Result<std::string> CommandClient::Set(const ctx::Context& ctx, const std::string& key,
                                               const std::string& value, std::chrono::milliseconds expiry) {
  Command c{"SET", key, value};
  // Zero or a negative expiry stores the key without one; 1500 ms adds the words PX 1500.
  if (expiry.count() > 0) {
    c.push_back("PX");
    c.push_back(Millis(expiry));
  }
  return AsText(Call(Within(ctx), c));
}

errors::Result<bool> CommandClient::SetNX(const ctx::Context& ctx, const std::string& key, const std::string& value,
                                          std::chrono::milliseconds expiry) {
  // SETNX cannot carry an expiry and answers 1 or 0. With an expiry, the single SET below stores
  // value and expiry together, so the key never exists without its time limit.
  if (expiry.count() <= 0) {
    auto r = AsInteger(Call(Within(ctx), {"SETNX", key, value}));
    if (!r) return std::unexpected(r.error());
    return *r == 1;
  }
  // SET ... NX answers nil when the key exists: that is "not set", not an error.
  auto r = Execute(Within(ctx), {"SET", key, value, "PX", Millis(expiry), "NX"});
  if (!r) return std::unexpected(r.error());
  if (r->type == Reply::Type::kNil) return false;
  if (r->type == Reply::Type::kError) return std::unexpected(ReplyError(*r));
  return r->str == "OK";
}

std::unique_ptr<Pipeline> CommandClient::NewPipeline() { return std::make_unique<BatchPipeline>(this, false); }
std::unique_ptr<Pipeline> CommandClient::NewTxPipeline() { return std::make_unique<BatchPipeline>(this, true); }

errors::Result<Reply> CommandClient::Do(const ctx::Context& ctx, std::vector<std::string> args) {
  if (args.empty()) return errors::Fail("redis: empty command");
  auto r = Execute(Within(ctx), args);
  // Only error replies are converted; a failed exchange and a nil reply both leave through the
  // last return as they are.
  if (r && r->type == Reply::Type::kError) return std::unexpected(ReplyError(*r));
  return r;
}

RoundTripResult RunTx(Pool& pool, const Bound& bound, const std::vector<Command>& cmds, bool asking,
                      std::string* redirect) {
  std::vector<Command> batch;
  // Three extra places for ASKING, MULTI and EXEC.
  batch.reserve(cmds.size() + 3);
  // ASKING before MULTI holds for the whole transaction.
  if (asking) batch.push_back({"ASKING"});
  batch.push_back({"MULTI"});
  batch.insert(batch.end(), cmds.begin(), cmds.end());
  batch.push_back({"EXEC"});
  auto rt = pool.Run(bound, batch);
  if (!rt.replies) return rt;
  auto& got = *rt.replies;
  // With `asking` and two commands the replies are ASKING, MULTI, two queued answers and EXEC: the
  // commands sit at 2 and 3, EXEC at 4.
  size_t first = asking ? 2 : 1;  // replies of the queued commands start here
  const Reply& exec = got.back();
  // Cleared only once replies have arrived; a failed exchange returns earlier and leaves the
  // caller's string as it was.
  if (redirect != nullptr) redirect->clear();
  std::vector<Reply> out;
  out.reserve(cmds.size());
  // EXEC's list holds one result per command. A command that failed while running appears in it as
  // an error reply, and the others still took effect.
  if (exec.type == Reply::Type::kArray && exec.elements.size() == cmds.size()) {
    out = exec.elements;
  } else {
    for (size_t i = 0; i < cmds.size(); ++i) {
      const Reply& queued = got[first + i];
      // A command's own refusal takes precedence over EXEC's error, which goes to the commands
      // that were queued properly. If the first of two is refused, it keeps its own text and the
      // second gets EXEC's.
      if (queued.type == Reply::Type::kError) {
        if (redirect != nullptr && redirect->empty() &&
            (queued.str.starts_with("MOVED ") || queued.str.starts_with("ASK "))) {
          *redirect = queued.str;
        }
        out.push_back(queued);
      } else if (exec.type == Reply::Type::kError) {
        out.push_back(exec);
      } else {
        // Reached when EXEC gave neither an error nor a list of the right length, for example the
        // nil of a transaction that was not carried out.
        Reply r;
        r.type = Reply::Type::kError;
        r.str = "redis: transaction aborted";
        out.push_back(std::move(r));
      }
    }
  }
  // `got` and `exec` refer into `rt.replies`, so it may be replaced only after `out` is complete.
  rt.replies = std::move(out);
  return rt;
}

// Runs whether or not `Close` was called, so the pool's Close can be invoked a second time.
RedisClient::~RedisClient() { pool_->Close(); }

errors::Status RedisClient::Close() {
  // The atomic exchange lets exactly one of several concurrent callers close the pool; the others
  // get the error.
  if (closed_.exchange(true)) return errors::Fail("redis: client is closed");
  pool_->Close();
  return {};
}

errors::Result<Reply> RedisClient::Execute(const Bound& bound, const Command& cmd) {
  auto rt = pool_->Run(bound, {cmd});
  if (!rt.replies) return std::unexpected(rt.replies.error());
  // A batch of one command has its single reply at the front.
  return std::move(rt.replies->front());
}

errors::Result<std::vector<Reply>> RedisClient::ExecBatch(const Bound& bound, const std::vector<Command>& cmds,
                                                          bool tx) {
  // No ASKING and no redirect target: a lone server has no other node to go to, so a refusal
  // simply stays in the replies.
  if (tx) return RunTx(*pool_, bound, cmds, false, nullptr).replies;
  return pool_->Run(bound, cmds).replies;
}

}  // namespace redisdb
