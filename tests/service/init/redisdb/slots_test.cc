// Reading CLUSTER SLOTS replies into the slot map, without a server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/init/redisdb/cluster.h"
#include "tests/support/redis_peer.h"

namespace redisdb {
namespace {

using testsupport::ArrayReply;
using testsupport::IntegerReply;
using testsupport::TextReply;

// One range as the server writes it: first, last, then the master.
Reply Range(int64_t lo, int64_t hi, const std::string& host, int64_t port) {
  return ArrayReply(
      {IntegerReply(lo), IntegerReply(hi), ArrayReply({TextReply(host), IntegerReply(port), TextReply("node-id")})});
}

// The address serving each of `slots`, "-" when none does.
std::vector<std::string> Owners(const SlotMap& m, const std::vector<int>& slots) {
  std::vector<std::string> out;
  for (int s : slots) out.push_back(m.owner[s] < 0 ? "-" : m.masters[m.owner[s]]);
  return out;
}

TEST(ClusterSlots, ReadsTheMapOfAReply) {
  const std::vector<int> probe = {0, 49, 50, 60, 61, 100, 101, 8000, 16383};
  struct Case {
    const char* what;
    std::vector<Reply> ranges;
    std::vector<std::string> masters;
    std::vector<std::string> owners;  // of `probe`
  } cases[] = {
      {"one range per node, a node named twice keeps one place",
       {Range(0, 100, "10.0.0.1", 7000), Range(101, 8000, "10.0.0.2", 7001), Range(8001, 16383, "10.0.0.1", 7000)},
       {"10.0.0.1:7000", "10.0.0.2:7001"},
       {"10.0.0.1:7000", "10.0.0.1:7000", "10.0.0.1:7000", "10.0.0.1:7000", "10.0.0.1:7000", "10.0.0.1:7000",
        "10.0.0.2:7001", "10.0.0.2:7001", "10.0.0.1:7000"}},
      {"a node without host is reached at the host asked",
       {Range(0, 16383, "", 7002), Range(50, 60, "?", 7003)},
       {"127.0.0.1:7002", "127.0.0.1:7003"},
       {"127.0.0.1:7002", "127.0.0.1:7002", "127.0.0.1:7003", "127.0.0.1:7003", "127.0.0.1:7002", "127.0.0.1:7002",
        "127.0.0.1:7002", "127.0.0.1:7002", "127.0.0.1:7002"}},
      {"overlapping ranges: the later one wins",
       {Range(0, 100, "a", 1), Range(50, 60, "b", 2), Range(55, 8000, "c", 3), Range(58, 60, "b", 2)},
       {"a:1", "b:2", "c:3"},
       {"a:1", "a:1", "b:2", "b:2", "c:3", "c:3", "c:3", "c:3", "-"}},
      {"slot numbers clipped, an empty range serves nothing",
       {Range(-5, 49, "a", 1), Range(16000, 99999, "b", 2), Range(70, 60, "c", 3)},
       {"a:1", "b:2", "c:3"},
       {"a:1", "a:1", "-", "-", "-", "-", "-", "-", "b:2"}},
      {"ranges of another shape are skipped",
       {TextReply("x"), ArrayReply({IntegerReply(0), IntegerReply(10)}),
        ArrayReply({IntegerReply(0), IntegerReply(10), TextReply("a")}),
        ArrayReply({TextReply("0"), IntegerReply(10), ArrayReply({TextReply("a"), IntegerReply(1)})}),
        Range(8000, 8000, "d", 4)},
       {"d:4"},
       {"-", "-", "-", "-", "-", "-", "-", "d:4", "-"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = ParseClusterSlots(ArrayReply(std::move(c.ranges)), "127.0.0.1:6379");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ((*m)->masters, c.masters);
    EXPECT_EQ(Owners(**m, probe), c.owners);
  }
}

// As many nodes as the index holds are read and routed to the right node;
// one more is refused instead of wrapping around to another node's place.
TEST(ClusterSlots, NodesBeyondTheIndexAreRefused) {
  auto nodes = [](size_t n) {
    std::vector<Reply> ranges;
    for (size_t i = 0; i < n; ++i) {
      int64_t slot = static_cast<int64_t>(i % kSlots);
      ranges.push_back(Range(slot, slot, fmt::format("10.{}.{}.1", i >> 8, i & 255), 6379));
    }
    return ArrayReply(std::move(ranges));
  };
  auto full = ParseClusterSlots(nodes(SlotMap::kMaxMasters), "127.0.0.1:6379");
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ((*full)->masters.size(), SlotMap::kMaxMasters);
  // The nodes named last hold every slot, the very last one slot 16383.
  EXPECT_EQ(Owners(**full, {0, 16383}), (std::vector<std::string>{"10.64.0.1:6379", "10.127.255.1:6379"}));

  auto over = ParseClusterSlots(nodes(SlotMap::kMaxMasters + 1), "127.0.0.1:6379");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "redis: CLUSTER SLOTS of 127.0.0.1:6379 names more than 32768 nodes");
}

}  // namespace
}  // namespace redisdb
