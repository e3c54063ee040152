// A Redis Cluster client.
//
// Every command goes to the master that serves its key's slot (CRC16 of the
// key, or of its hash tag "{...}", modulo 16384). The slot map is read with
// CLUSTER SLOTS from the seed addresses or any node known since; a MOVED
// refusal updates it and the command follows it, an ASK refusal is followed
// once with ASKING. A node that cannot be reached is skipped when the map is
// read, and a command whose node refuses connections is sent again once the
// map has been read anew (it never reached a server, so it cannot run
// twice).
//
// Pipelines are split: a plain pipeline into one batch per node, a
// transaction into one MULTI ... EXEC per key slot. DEL and EXISTS over keys
// of several slots are sent per slot and their counts added.
//
// A command with everything it takes (reading the map, redirections, a
// node that refuses connections) runs within one `Bound`.
//
// Thread-safe; every node has its own connection pool of `pool_size`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/init/redisdb/client.h"
#include "service/util/sync/mutex.h"

namespace redisdb {

inline constexpr int kSlots = 16384;

// The slot of `key`, honouring a non-empty hash tag.
int KeySlot(std::string_view key);

// The slot a command addresses, or -1 when it names no key.
int CommandSlot(const Command& cmd);

// Which master serves each slot.
struct SlotMap {
  // The most masters one map may name: their positions must fit `owner`.
  static constexpr size_t kMaxMasters = size_t{std::numeric_limits<int16_t>::max()} + 1;

  std::vector<std::string> masters;                // in the order the reply names them
  std::unordered_map<std::string, int16_t> index;  // address -> position in masters
  std::array<int16_t, kSlots> owner;               // position in masters, -1 when unserved

  // The position of `addr`, added at the end when new; nullopt when the map
  // already names kMaxMasters others.
  std::optional<int16_t> Add(const std::string& addr);
};

// The slot map of a CLUSTER SLOTS reply read from the node at `from` (whose
// host stands in for a node that names none). Ranges of another shape are
// skipped; slot numbers are clipped to 0..16383; where ranges overlap, the
// later one wins. Linear in the reply. A reply naming more than
// SlotMap::kMaxMasters nodes is refused: "redis: CLUSTER SLOTS of <from>
// names more than 32768 nodes".
errors::Result<std::shared_ptr<SlotMap>> ParseClusterSlots(const Reply& reply, const std::string& from);

class RedisClusterClient : public CommandClient {
 public:
  RedisClusterClient(std::vector<std::string> seeds, Options o);
  ~RedisClusterClient() override;

  errors::Result<int64_t> Del(const ctx::Context& ctx, const std::vector<std::string>& keys) override;
  errors::Result<int64_t> Exists(const ctx::Context& ctx, const std::vector<std::string>& keys) override;

  errors::Status Close() override;
  errors::Result<Reply> Execute(const Bound& bound, const Command& cmd) override;
  errors::Result<std::vector<Reply>> ExecBatch(const Bound& bound, const std::vector<Command>& cmds, bool tx) override;

  // Reads the slot map again now, within the bound of the command that
  // needs it (waiting for another reader of the map counts too).
  errors::Status Reload(const Bound& bound) EMAIL_EXCLUDES(mu_);

 private:
  // The address that serves `slot` (any node for -1), or an error.
  errors::Result<std::string> NodeFor(const Bound& bound, int slot) EMAIL_EXCLUDES(mu_);
  std::shared_ptr<Pool> PoolFor(const std::string& addr) EMAIL_EXCLUDES(mu_);
  // A master not yet in `tried`, after adding `failed` to it.
  std::optional<std::string> OtherMaster(const std::string& failed, std::vector<std::string>* tried)
      EMAIL_EXCLUDES(mu_);
  // After a MOVED: the slot now lives at `addr`; reread the whole map unless
  // it was read a moment ago.
  void Moved(const Bound& bound, int slot, const std::string& addr) EMAIL_EXCLUDES(mu_);
  errors::Result<int64_t> SumPerSlot(const Bound& bound, const char* cmd, const std::vector<std::string>& keys);
  errors::Result<std::vector<Reply>> RunTxGroup(const Bound& bound, int slot, const std::vector<Command>& cmds);

  const std::vector<std::string> seeds_;
  const Options opts_;
  syncx::Mutex mu_;
  std::shared_ptr<const SlotMap> map_ EMAIL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point loaded_at_ EMAIL_GUARDED_BY(mu_) = {};
  std::map<std::string, std::shared_ptr<Pool>> pools_ EMAIL_GUARDED_BY(mu_);
  bool closed_ EMAIL_GUARDED_BY(mu_) = false;
  // One reader of the map at a time; guards no state of its own. Taken
  // before mu_, never while holding it.
  std::timed_mutex reload_mu_;
};

// Parses "MOVED 3999 127.0.0.1:6381" / "ASK ..." into slot and address;
// an address without host takes the host of `from`.
bool ParseRedirect(const std::string& text, const std::string& from, int* slot, std::string* addr);

}  // namespace redisdb
