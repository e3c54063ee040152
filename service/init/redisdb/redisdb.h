// The one Redis interface of the process, over a single server or a cluster.
//
// `Client` is what the API client (access tokens) and the settings cache
// (table mirrors and their locks) depend on. `NewRedisDB` builds it from the
// configuration's Redis section, proves it with a PING and returns it with
// its clean-up function.
//
// Every operation sends exactly the Redis command it is named after and
// returns its reply value, or the error (on a cluster, DEL and EXISTS over
// keys of several slots are sent once per slot and their counts added).
// A missing key or field is the nil reply: an error of kind kNil
// (`err.IsNil()`), whose text is "redis: nil".
//
// Bounds: each operation (each pipeline's Exec) as a whole, from waiting for
// a connection to the last byte of its reply, ends within 10 s or the
// caller's deadline, whichever is nearer; a reply of more than 64 MiB or
// one million elements is refused as its header arrives (reader.h).
//
// Thread safety: a `Client` is shared by all job threads; each command takes
// a connection of its own from the client's pool. A `Pipeline` belongs to the
// caller that made it and is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/config/config.h"
#include "service/errors/error.h"
#include "service/init/cleanup.h"
#include "service/util/ctx/context.h"

namespace redisdb {

// One reply of the server, as the protocol carries it.
struct Reply {
  enum class Type { kNil, kInteger, kString, kStatus, kArray, kError };
  Type type = Type::kNil;
  int64_t integer = 0;
  std::string str;              // kString, kStatus, kError
  std::vector<Reply> elements;  // kArray
};

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// Commands queued and sent together by `Exec`. From `Client::Pipeline` the
// commands run one after the other; from `Client::TxPipeline` they run as one
// MULTI ... EXEC transaction (on a cluster, one transaction per key slot).
// `Exec` returns one reply per queued command, in the order queued; a
// command the server refused is a reply of type kError, not a failed Exec.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Queues one command given as its words, e.g. {"HSET", "k", "f", "v"}.
  virtual void Do(std::vector<std::string> args) = 0;
  virtual errors::Result<std::vector<Reply>> Exec(const ctx::Context& ctx) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual errors::Result<int64_t> Del(const ctx::Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual errors::Result<int64_t> Exists(const ctx::Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual errors::Result<std::string> Get(const ctx::Context& ctx, const std::string& key) = 0;
  virtual errors::Result<int64_t> HDel(const ctx::Context& ctx, const std::string& key,
                                       const std::vector<std::string>& fields) = 0;
  virtual errors::Result<std::string> HGet(const ctx::Context& ctx, const std::string& key,
                                           const std::string& field) = 0;
  // Empty map, no error, when the key does not exist.
  virtual errors::Result<std::map<std::string, std::string>> HGetAll(const ctx::Context& ctx,
                                                                     const std::string& key) = 0;
  // Absent fields are nullopt.
  virtual errors::Result<std::vector<std::optional<std::string>>> HMGet(const ctx::Context& ctx, const std::string& key,
                                                                        const std::vector<std::string>& fields) = 0;
  virtual errors::Result<bool> HMSet(const ctx::Context& ctx, const std::string& key, const FieldValues& values) = 0;
  // Number of fields added (not those overwritten).
  virtual errors::Result<int64_t> HSet(const ctx::Context& ctx, const std::string& key, const FieldValues& values) = 0;
  // True when the field was created.
  virtual errors::Result<bool> HSetNX(const ctx::Context& ctx, const std::string& key, const std::string& field,
                                      const std::string& value) = 0;
  virtual std::unique_ptr<Pipeline> NewPipeline() = 0;
  // expiry 0 = none. Returns the status text ("OK").
  virtual errors::Result<std::string> Set(const ctx::Context& ctx, const std::string& key, const std::string& value,
                                          std::chrono::milliseconds expiry) = 0;
  // True when the key was set.
  virtual errors::Result<bool> SetNX(const ctx::Context& ctx, const std::string& key, const std::string& value,
                                     std::chrono::milliseconds expiry) = 0;
  virtual std::unique_ptr<Pipeline> NewTxPipeline() = 0;

  // Sends any one command given as its words; for what the named
  // operations do not cover (PING, cluster administration in tests). An
  // error reply is returned as the error; a nil reply as a Reply of type
  // kNil, without error.
  virtual errors::Result<Reply> Do(const ctx::Context& ctx, std::vector<std::string> args) = 0;
};

// Builds the client for `cfg` ("cluster" in any letter case: a cluster
// client seeded with every address; anything else: the first address),
// sends PING, and returns the client with its clean-up function, which
// closes every connection and logs "redis close error: %s" when closing
// fails (a second call: "redis: client is closed"). On a failed PING the
// error is "Redis客户端Ping错误: %+v" and the client is released at once; an
// empty address list fails the same way, with the text "redis: no address
// configured (redis.addrs is empty)". Error texts never carry the password.
struct Opened {
  std::shared_ptr<Client> client;
  cleanup::Func cleanup;
};
errors::Result<Opened> NewRedisDB(const config::Redis& cfg);

}  // namespace redisdb
