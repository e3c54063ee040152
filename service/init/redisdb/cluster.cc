/*
 * Routes commands, pipelines and transactions to the cluster node that serves each key's slot, and
 * follows slots that move. Execute, RunTxGroup and ExecBatch get an address from NodeFor and that
 * node's connections from PoolFor, then look for a redirection in the replies. mu_ guards the slot
 * map, the pools and the closed flag, and is not held while a command is on the network. A
 * published map is not changed: Reload and Moved put a new one in its place, so a caller may go on
 * reading the snapshot it took. Reload takes reload_mu_ and then mu_, so it must not be called
 * with mu_ held.
 */
#include "service/init/redisdb/cluster.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "service/util/formatx/ascii.h"

namespace redisdb {
namespace {

using Clock = std::chrono::steady_clock;

// Redirections one command follows before its last refusal is returned.
constexpr int kMaxRedirects = 3;
// A MOVED within this time of the last read of the map does not read it again.
constexpr auto kReloadQuietTime = std::chrono::milliseconds(100);

// Bitwise CRC, highest bit first, starting from 0 with polynomial 0x1021. Cluster servers compute
// the same function, so a change here would send keys to nodes that do not serve them.
uint16_t Crc16(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char b : s) {
    crc ^= static_cast<uint16_t>(b) << 8;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// Cuts at the last colon, so an IPv6 host keeps its own: "[::1]:6379" gives "[::1]". Text without
// a colon comes back whole.
std::string HostOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

bool IsRedirect(const Reply& r) {
  return r.type == Reply::Type::kError && (r.str.starts_with("MOVED ") || r.str.starts_with("ASK "));
}

}  // namespace

// Only the first "{" and the first "}" after it count. "{user1}.cart" and "{user1}.name" both hash
// "user1" and share a slot; "a{}{b}" has an empty first tag, so the whole key is hashed.
int KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return Crc16(key) % kSlots;
}

int CommandSlot(const Command& cmd) {
  // A lone name such as "DBSIZE" has no argument that could be a key.
  if (cmd.size() < 2) return -1;
  static const std::set<std::string> kKeyless = {
      "PING",      "ECHO",      "INFO",    "CLUSTER", "DBSIZE",  "FLUSHALL", "FLUSHDB", "TIME",
      "CONFIG",    "CLIENT",    "COMMAND", "SCRIPT",  "SLOWLOG", "LASTSAVE", "SAVE",    "BGSAVE",
      "RANDOMKEY", "KEYS",      "SCAN",    "AUTH",    "MULTI",   "EXEC",     "DISCARD", "ASKING",
      "READONLY",  "READWRITE", "MEMORY",  "LATENCY", "ACL",     "FUNCTION", "PUBLISH"};
  std::string name = formatx::AsciiUpper(cmd[0]);
  // Scripts carry their key count in the third word and their first key in the fourth. EVAL s 1 k
  // gives the slot of k; EVAL s 0 x gives -1, because x is an argument and not a key. A count that
  // does not parse leaves numkeys at 0, which also gives -1.
  if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO" || name == "FCALL") {
    int numkeys = 0;
    if (cmd.size() > 2) std::from_chars(cmd[2].data(), cmd[2].data() + cmd[2].size(), numkeys);
    return numkeys > 0 && cmd.size() > 3 ? KeySlot(cmd[3]) : -1;
  }
  if (kKeyless.contains(name)) return -1;
  // For the remaining commands the word after the name is taken as the key, and it alone decides
  // the slot.
  return KeySlot(cmd[1]);
}

bool ParseRedirect(const std::string& text, const std::string& from, int* slot, std::string* addr) {
  auto sp1 = text.find(' ');
  auto sp2 = text.find(' ', sp1 + 1);
  // With no space at all sp1 + 1 wraps to 0 and the second search fails too, so testing both after
  // the searches is enough.
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  std::string_view num(text.data() + sp1 + 1, sp2 - sp1 - 1);
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *slot);
  // Callers index SlotMap::owner with this slot, so a number outside 0..16383 must be refused
  // here. *slot may already have been written when false is returned.
  if (ec != std::errc() || *slot < 0 || *slot >= kSlots) return false;
  *addr = text.substr(sp2 + 1);
  if (addr->empty()) return false;
  if (addr->front() == ':') *addr = HostOf(from) + *addr;
  return true;
}

std::optional<int16_t> SlotMap::Add(const std::string& addr) {
  if (auto it = index.find(addr); it != index.end()) return it->second;
  // Keeps the cast below in range: with at most 32768 masters the last position is 32767, the
  // largest int16_t.
  if (masters.size() >= kMaxMasters) return std::nullopt;
  auto pos = static_cast<int16_t>(masters.size());
  masters.push_back(addr);
  index.emplace(addr, pos);
  return pos;
}

errors::Result<std::shared_ptr<SlotMap>> ParseClusterSlots(const Reply& r, const std::string& from) {
  struct Range {
    int lo, hi;
    int16_t node;
  };
  auto m = std::make_shared<SlotMap>();
  // Position 0 is a real master, so unserved slots need the explicit -1.
  m->owner.fill(-1);
  std::vector<Range> ranges;
  ranges.reserve(r.elements.size());
  // 1. The nodes, in the order named, each looked up once by address.
  for (const auto& range : r.elements) {
    if (range.type != Reply::Type::kArray || range.elements.size() < 3) continue;
    const Reply& lo = range.elements[0];
    const Reply& hi = range.elements[1];
    const Reply& node = range.elements[2];
    if (lo.type != Reply::Type::kInteger || hi.type != Reply::Type::kInteger) continue;
    if (node.type != Reply::Type::kArray || node.elements.size() < 2) continue;
    std::string host = node.elements[0].str;
    // The address is the key of both the index and the pools, so a node without a usable host
    // needs a real one before it is added.
    if (host.empty() || host == "?") host = HostOf(from);
    auto pos = m->Add(fmt::format("{}:{}", host, node.elements[1].integer));
    if (!pos) return errors::Failf("redis: CLUSTER SLOTS of {} names more than {} nodes", from, SlotMap::kMaxMasters);
    int64_t first = std::max<int64_t>(0, lo.integer);
    // Together with the line above this keeps the slots inside owner: a range 16000..20000 is laid
    // as 16000..16383, and one wholly outside ends up with first > last and is dropped.
    int64_t last = std::min<int64_t>(kSlots - 1, hi.integer);
    if (first <= last) ranges.push_back({static_cast<int>(first), static_cast<int>(last), *pos});
  }
  // 2. The slots. A later range wins where ranges overlap, so they are laid
  // from the last one back and each slot is taken once: next[s] leads to the
  // first slot at or after s that no range has taken yet.
  std::vector<int> next(kSlots + 1);
  // The extra entry at kSlots points to itself and is not taken by any range, so a search that
  // finds no free slot ends there, above every hi.
  for (int s = 0; s <= kSlots; ++s) next[s] = s;
  auto free_from = [&next](int s) {
    while (next[s] != s) {
      // Halves the path while walking it, so long runs of taken slots are not stepped through
      // again for each range.
      next[s] = next[next[s]];
      s = next[s];
    }
    return s;
  };
  // For 0..100 on A followed by 50..200 on B, B is laid first and takes 50..200. A then takes
  // 0..49, and the search from 50 leads to 201, past its end.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    for (int s = free_from(it->lo); s <= it->hi; s = free_from(s + 1)) {
      m->owner[s] = it->node;
      next[s] = s + 1;
    }
  }
  return m;
}

RedisClusterClient::RedisClusterClient(std::vector<std::string> seeds, Options o)
    : CommandClient(o.timeout), seeds_(std::move(seeds)), opts_(std::move(o)) {}

// Closed by its owner already, or now; "client is closed" says only the former.
RedisClusterClient::~RedisClusterClient() { (void)Close(); }

errors::Status RedisClusterClient::Close() {
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    syncx::MutexLock lock(mu_);
    if (closed_) return errors::Fail("redis: client is closed");
    closed_ = true;
    // Taken out under the lock and closed outside it. A command that holds one of these pools
    // keeps it alive through its shared_ptr, and PoolFor hands out no new one once closed_ is set.
    pools.swap(pools_);
  }
  for (auto& [addr, pool] : pools) pool->Close();
  return {};
}

// Makes the pool on first use; nullptr means the client is closed. The shared_ptr lets a command
// finish on a pool that Reload has meanwhile removed from pools_.
std::shared_ptr<Pool> RedisClusterClient::PoolFor(const std::string& addr) {
  syncx::MutexLock lock(mu_);
  if (closed_) return nullptr;
  auto& p = pools_[addr];
  if (!p) p = std::make_shared<Pool>(addr, opts_);
  return p;
}

errors::Status RedisClusterClient::Reload(const Bound& bound) {
  std::unique_lock reload(reload_mu_, std::defer_lock);
  // Waiting for another reader uses up the caller's own time limit, so a slow node cannot hold a
  // queue of commands beyond their deadlines.
  if (!reload.try_lock_until(bound.until()))
    return errors::Fail("redis: waiting for the cluster slot map: i/o timeout");
  std::vector<std::string> candidates;
  {
    syncx::MutexLock lock(mu_);
    if (closed_) return errors::Fail("redis: client is closed");
    if (map_) candidates = map_->masters;
  }
  // Known masters are asked first and the seeds after them, without repeats. The seeds remain a
  // way back in when every master of the old map is gone.
  for (const auto& s : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) candidates.push_back(s);
  }
  if (candidates.empty()) return errors::Fail("redis: no address configured (redis.addrs is empty)");
  errors::Error last;
  for (const auto& from : candidates) {
    auto pool = PoolFor(from);
    if (!pool) return errors::Fail("redis: client is closed");
    auto rt = pool->Run(bound, {{"CLUSTER", "SLOTS"}});
    // A node that fails, answers with an error or sends a map that cannot be parsed only costs its
    // turn; the error of the last one is returned if none succeeds.
    if (!rt.replies) {
      last = rt.replies.error();
      continue;
    }
    const Reply& r = rt.replies->front();
    if (r.type != Reply::Type::kArray) {
      last = ReplyError(r);
      continue;
    }
    auto parsed = ParseClusterSlots(r, from);
    if (!parsed) {
      last = parsed.error();
      continue;
    }
    std::shared_ptr<const SlotMap> m = std::move(*parsed);
    syncx::MutexLock lock(mu_);
    // Nodes that left the cluster: their pools go once no command uses them.
    for (auto it = pools_.begin(); it != pools_.end();) {
      // Seeds keep their pools even when they are not masters, since later reads of the map may
      // ask them again.
      bool known = m->index.contains(it->first) || std::find(seeds_.begin(), seeds_.end(), it->first) != seeds_.end();
      it = known ? std::next(it) : pools_.erase(it);
    }
    map_ = std::move(m);
    loaded_at_ = Clock::now();
    return {};
  }
  return std::unexpected(last);
}

errors::Result<std::string> RedisClusterClient::NodeFor(const Bound& bound, int slot) {
  std::shared_ptr<const SlotMap> m;
  {
    syncx::MutexLock lock(mu_);
    m = map_;
  }
  // Reads the map when there is none yet or when it shows no owner for the slot. A failed reading
  // is fatal only without a map; with an older one the checks below decide.
  if (!m || (slot >= 0 && m->owner[slot] < 0)) {
    if (auto s = Reload(bound); !s && !m) return std::unexpected(s.error());
    syncx::MutexLock lock(mu_);
    m = map_;
  }
  if (slot < 0) {
    if (!m->masters.empty()) return m->masters.front();
    return seeds_.front();
  }
  if (m->owner[slot] < 0) return errors::Failf("CLUSTERDOWN Hash slot not served (slot {})", slot);
  // The owner's position refers to the masters of the same snapshot, so both must be read from m
  // and not from map_ again.
  return m->masters[m->owner[slot]];
}

// Because `tried` grows with each failure, the retries in Execute end when the map has no untried
// master left.
std::optional<std::string> RedisClusterClient::OtherMaster(const std::string& failed, std::vector<std::string>* tried) {
  tried->push_back(failed);
  syncx::MutexLock lock(mu_);
  if (!map_) return std::nullopt;
  for (const auto& m : map_->masters) {
    if (std::find(tried->begin(), tried->end(), m) == tried->end()) return m;
  }
  return std::nullopt;
}

void RedisClusterClient::Moved(const Bound& bound, int slot, const std::string& addr) {
  bool reload = false;
  {
    syncx::MutexLock lock(mu_);
    auto m = std::make_shared<SlotMap>();
    if (map_) {
      *m = *map_;
    } else {
      m->owner.fill(-1);
    }
    // A map already full keeps its old owner for the slot; the reload
    // below reads the map anew.
    if (auto pos = m->Add(addr)) m->owner[slot] = *pos;
    map_ = std::move(m);
    // A MOVED 40 ms after the last reading only patches the one slot; one after 150 ms also reads
    // the whole map. This keeps a burst of redirections from causing a reading each.
    reload = Clock::now() - loaded_at_ > kReloadQuietTime;
  }
  // The map changed: read it whole, as more slots have usually moved. A
  // failed reading leaves the map with this redirection in it, which is
  // enough to follow it.
  if (reload) (void)Reload(bound);
}

// Sends the command and follows up to kMaxRedirects redirections, so at most four rounds count.
// Other error replies are returned as replies, and only failures to get a reply become errors.
errors::Result<Reply> RedisClusterClient::Execute(const Bound& bound, const Command& cmd) {
  int slot = CommandSlot(cmd);
  auto addr = NodeFor(bound, slot);
  if (!addr) return std::unexpected(addr.error());
  bool asking = false;
  bool reloaded = false;
  std::vector<std::string> tried;
  std::optional<Reply> last;
  for (int i = 0; i <= kMaxRedirects; ++i) {
    auto pool = PoolFor(*addr);
    if (!pool) return errors::Fail("redis: client is closed");
    std::vector<Command> batch;
    // ASKING holds for just the next command on the same connection, so both go in one batch. The
    // command's own reply is then the last one, which is why back() is read below.
    if (asking) batch.push_back({"ASKING"});
    batch.push_back(cmd);
    auto rt = pool->Run(bound, batch);
    if (!rt.replies) {
      // Everything that sends the command again after a failure requires !rt.sent. Once it may
      // have reached a server, a second sending could run it twice, so the error is returned
      // instead.
      if (!rt.sent && slot < 0 && !bound.Done()) {
        // A command without a key may go to any other master.
        auto next = OtherMaster(*addr, &tried);
        if (next) {
          addr = *next;
          // Trying another master does not use up a redirection.
          --i;
          continue;
        }
      }
      // Not sent (the node refuses connections): the map may be out of date.
      if (!rt.sent && !reloaded && !bound.Done()) {
        reloaded = true;
        if (Reload(bound)) {
          auto next = NodeFor(bound, slot);
          // Another round makes sense only if the new map names a different node; otherwise the
          // first error stands.
          if (next && *next != *addr) {
            addr = next;
            asking = false;
            continue;
          }
        }
      }
      return std::unexpected(rt.replies.error());
    }
    Reply r = std::move(rt.replies->back());
    int to_slot = 0;
    std::string to;
    if (IsRedirect(r) && ParseRedirect(r.str, *addr, &to_slot, &to)) {
      asking = r.str.starts_with("ASK ");
      if (!asking) Moved(bound, to_slot, to);
      addr = to;
      last = std::move(r);
      continue;
    }
    return r;
  }
  // Reached after four counted rounds. At most one of them went to rereading the map, so the
  // others were redirections and `last` is set.
  return *last;
}

// A command over several keys must stay within one slot in a cluster, so keys are grouped by slot
// in order of first appearance. DEL of "{a}1", "{a}2" and "b" becomes two commands, and replies of
// 2 and 1 add up to 3. Groups run one after another, and the first error ends the call with the
// earlier groups already carried out.
errors::Result<int64_t> RedisClusterClient::SumPerSlot(const Bound& bound, const char* cmd,
                                                       const std::vector<std::string>& keys) {
  std::vector<std::pair<int, Command>> groups;
  for (const auto& k : keys) {
    int slot = KeySlot(k);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == slot; });
    if (it == groups.end()) {
      groups.push_back({slot, {cmd}});
      it = groups.end() - 1;
    }
    // Repeated keys are kept, since EXISTS counts each mention.
    it->second.push_back(k);
  }
  if (groups.empty()) groups.push_back({-1, {cmd}});  // let the server refuse it
  int64_t sum = 0;
  for (const auto& [slot, c] : groups) {
    auto r = Call(bound, c);
    if (!r) return std::unexpected(r.error());
    if (r->type != Reply::Type::kInteger)
      return errors::Fail("redis: unexpected reply to a command expecting an integer");
    sum += r->integer;
  }
  return sum;
}

errors::Result<int64_t> RedisClusterClient::Del(const ctx::Context& ctx, const std::vector<std::string>& keys) {
  return SumPerSlot(Within(ctx), "DEL", keys);
}

errors::Result<int64_t> RedisClusterClient::Exists(const ctx::Context& ctx, const std::vector<std::string>& keys) {
  return SumPerSlot(Within(ctx), "EXISTS", keys);
}

// The transaction's counterpart of Execute: `cmds` share one slot or name no key, and travel as
// one MULTI ... EXEC. The replies match `cmds` one to one, which ExecBatch relies on to put them
// back in place.
errors::Result<std::vector<Reply>> RedisClusterClient::RunTxGroup(const Bound& bound, int slot,
                                                                  const std::vector<Command>& cmds) {
  auto addr = NodeFor(bound, slot);
  if (!addr) return std::unexpected(addr.error());
  bool asking = false;
  bool reloaded = false;
  std::vector<Reply> last;
  for (int i = 0; i <= kMaxRedirects; ++i) {
    auto pool = PoolFor(*addr);
    if (!pool) return errors::Fail("redis: client is closed");
    std::string redirect;
    auto rt = RunTx(*pool, bound, cmds, asking, &redirect);
    if (!rt.replies) {
      if (!rt.sent && !reloaded && !bound.Done() && Reload(bound)) {
        reloaded = true;
        auto next = NodeFor(bound, slot);
        if (next && *next != *addr) {
          addr = next;
          continue;
        }
      }
      return std::unexpected(rt.replies.error());
    }
    int to_slot = 0;
    std::string to;
    // Without a redirection to follow, the replies are final, refusals included.
    if (redirect.empty() || !ParseRedirect(redirect, *addr, &to_slot, &to)) return std::move(*rt.replies);
    // A refused command aborted the whole transaction: send it all again there.
    asking = redirect.starts_with("ASK ");
    if (!asking) Moved(bound, to_slot, to);
    addr = to;
    last = std::move(*rt.replies);
  }
  return last;
}

errors::Result<std::vector<Reply>> RedisClusterClient::ExecBatch(const Bound& bound, const std::vector<Command>& cmds,
                                                                 bool tx) {
  std::vector<Reply> out(cmds.size());
  if (tx) {
    // One transaction per slot; commands without a key join the first slot.
    int first_slot = -1;
    std::vector<int> slots(cmds.size());
    for (size_t i = 0; i < cmds.size(); ++i) {
      slots[i] = CommandSlot(cmds[i]);
      // Finds the first slot named by any command, or leaves -1 when none names a key; then all of
      // them form one group that may go to any master.
      if (first_slot < 0) first_slot = slots[i];
    }
    std::vector<std::pair<int, std::vector<size_t>>> groups;
    // SET a, PING, SET b gives one group with commands 0 and 1 and another with 2, as a and b lie
    // in different slots. Each group is atomic on its own, but the batch as a whole is not.
    for (size_t i = 0; i < cmds.size(); ++i) {
      int slot = slots[i] < 0 ? first_slot : slots[i];
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == slot; });
      if (it == groups.end()) {
        groups.push_back({slot, {}});
        it = groups.end() - 1;
      }
      it->second.push_back(i);
    }
    for (const auto& [slot, idx] : groups) {
      std::vector<Command> part;
      for (size_t i : idx) part.push_back(cmds[i]);
      auto r = RunTxGroup(bound, slot, part);
      if (!r) return std::unexpected(r.error());
      // idx holds the original positions, so the replies come back in the caller's order whatever
      // the grouping.
      for (size_t j = 0; j < idx.size(); ++j) out[idx[j]] = std::move((*r)[j]);
    }
    return out;
  }

  // A plain pipeline: one batch per node.
  std::vector<std::pair<std::string, std::vector<size_t>>> groups;
  // Grouped by address rather than slot, since a plain pipeline may mix slots as long as one node
  // serves them.
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto addr = NodeFor(bound, CommandSlot(cmds[i]));
    if (!addr) return std::unexpected(addr.error());
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *addr; });
    if (it == groups.end()) {
      groups.push_back({*addr, {}});
      it = groups.end() - 1;
    }
    it->second.push_back(i);
  }
  for (const auto& [addr, idx] : groups) {
    std::vector<Command> part;
    for (size_t i : idx) part.push_back(cmds[i]);
    auto pool = PoolFor(addr);
    if (!pool) return errors::Fail("redis: client is closed");
    auto rt = pool->Run(bound, part);
    // The batch was sent and its replies were lost, so some commands may have run; sending them
    // again could repeat them.
    if (!rt.replies && rt.sent) return std::unexpected(rt.replies.error());
    for (size_t j = 0; j < idx.size(); ++j) {
      // Unsent batches and redirected commands go one by one, following the
      // cluster.
      if (!rt.replies || IsRedirect((*rt.replies)[j])) {
        // Execute updates the map and follows redirections for this command alone. It therefore
        // runs after the rest of its batch was answered.
        auto r = Execute(bound, cmds[idx[j]]);
        if (!r) return std::unexpected(r.error());
        out[idx[j]] = std::move(*r);
      } else {
        out[idx[j]] = std::move((*rt.replies)[j]);
      }
    }
  }
  return out;
}

}  // namespace redisdb
