// The Redis client against real servers: one node with a password, and a
// three-master cluster; and against peers of the test's own that answer
// slowly or with more than a client should take.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/cluster.h"
#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "tests/support/redis.h"
#include "tests/support/redis_peer.h"

namespace {

using namespace std::chrono_literals;
using redisdb::Reply;
using testsupport::RedisCluster;
using testsupport::RedisPeer;
using testsupport::RedisServer;

// The ten seconds run from this call. A test that keeps one context shares them among all its
// commands; one that calls Ctx() for each command gives each a new allowance.
ctx::Context Ctx() { return ctx::Context::WithTimeout(10s); }

// The last value is the pool size, kept small here.
config::Redis ClusterConfig(const RedisCluster& c) { return {"cluster", c.addrs(), c.password(), 4}; }

// The same behaviour through both kinds of client; each test uses its own keys.
class BothKinds : public testsupport::RedisKindTest {
 protected:
  // The base SetUp has to run first, because it provides rdb. The prefix joins the kind of client
  // and the test's name, so tests that share a server do not meet each other's keys.
  void SetUp() override {
    RedisKindTest::SetUp();
    client = rdb;
    prefix = GetParam() + ":" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
  }
  std::string K(const std::string& name) { return prefix + name; }

  std::shared_ptr<redisdb::Client> client;
  std::string prefix;
};

// The shared server, for tests of start-up.
class Peers : public ::testing::Test {
 protected:
  // Only a pointer to the shared server is kept; the fixture neither starts nor stops it.
  void SetUp() override { server = &testsupport::SharedRedis(); }
  RedisServer* server = nullptr;
};

// The steps build on each other: the counts expected from Exists, Del and the hash commands follow
// from what earlier lines wrote, so a step moved or added changes the numbers after it.
TEST_P(BothKinds, EveryOperationSendsItsCommand) {
  auto ctx = Ctx();
  // Keys chosen to land in different slots (and on a cluster, nodes).
  std::string a = K("a"), b = K("b"), h = K("h");
  EXPECT_EQ(*client->Set(ctx, a, "1", 0ms), "OK");
  EXPECT_EQ(*client->Get(ctx, a), "1");
  // A zero duration means no expiry. The key already holds a value, so SetNX reports false without
  // an error.
  EXPECT_EQ(*client->SetNX(ctx, a, "2", 0ms), false);
  EXPECT_EQ(*client->SetNX(ctx, b, "2", 0ms), true);
  EXPECT_EQ(*client->SetNX(ctx, b, "3", 60s), false);  // SET NX PX: the nil reply is "not set"
  EXPECT_EQ(*client->SetNX(ctx, K("c"), "3", 60s), true);
  EXPECT_EQ(*client->Set(ctx, K("exp"), "x", 50ms), "OK");
  // Waits more than twice the 50 ms expiry, so that the key is certainly gone when it is read.
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(client->Get(ctx, K("exp")).error().IsNil());
  // One call with keys of several slots gives one total: a, b and c exist and the fourth does not,
  // which makes 3.
  EXPECT_EQ(*client->Exists(ctx, {a, b, K("c"), K("none")}), 3);
  EXPECT_EQ(*client->Del(ctx, {a, b, K("none")}), 2);
  EXPECT_EQ(*client->Exists(ctx, {a, b}), 0);

  EXPECT_EQ(*client->HSet(ctx, h, {{"f1", "v1"}, {"f2", "v2"}}), 2);
  EXPECT_EQ(*client->HSet(ctx, h, {{"f1", "w1"}, {"f3", "v3"}}), 1);  // only added fields count
  EXPECT_EQ(*client->HMSet(ctx, h, {{"f4", "v4"}}), true);
  EXPECT_EQ(*client->HSetNX(ctx, h, "f4", "x"), false);
  EXPECT_EQ(*client->HSetNX(ctx, h, "f5", "v5"), true);
  EXPECT_EQ(*client->HGet(ctx, h, "f1"), "w1");
  // The result is an ordered map, so the comparison does not depend on the order in which the
  // server lists the fields.
  auto all = client->HGetAll(ctx, h);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all,
            (std::map<std::string, std::string>{{"f1", "w1"}, {"f2", "v2"}, {"f3", "v3"}, {"f4", "v4"}, {"f5", "v5"}}));
  auto some = client->HMGet(ctx, h, {"f2", "nope", "f5"});
  ASSERT_TRUE(some);
  // Values stand in the order of the fields asked for, and a missing field keeps its place as
  // nullopt instead of shortening the list.
  EXPECT_EQ(*some, (std::vector<std::optional<std::string>>{"v2", std::nullopt, "v5"}));
  EXPECT_EQ(*client->HDel(ctx, h, {"f1", "f2", "nope"}), 2);
  auto pong = client->Do(ctx, {"PING"});
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->str, "PONG");
  // Binary-safe values.
  std::string bin("a\0b\r\n", 5);
  // The explicit length of 5 keeps the bytes after the NUL, so the round trip covers a NUL and a
  // CRLF inside a value.
  ASSERT_TRUE(client->Set(ctx, K("bin"), bin, 0ms));
  EXPECT_EQ(*client->Get(ctx, K("bin")), bin);
}

TEST_P(BothKinds, NilAndRefusedCommands) {
  auto ctx = Ctx();
  struct Case {
    const char* what;
    errors::Result<std::string> got;
    std::string text;
  };
  // The string and the hash must exist before the table below is built, because its initialisers
  // already run the commands.
  ASSERT_TRUE(client->Set(ctx, K("str"), "x", 0ms));
  ASSERT_TRUE(client->HSet(ctx, K("hash"), {{"f", "v"}}));
  Case cases[] = {
      {"missing key", client->Get(ctx, K("missing")), "redis: nil"},
      {"missing field", client->HGet(ctx, K("hash"), "nope"), "redis: nil"},
      {"missing hash", client->HGet(ctx, K("nohash"), "f"), "redis: nil"},
      {"wrong type", client->HGet(ctx, K("str"), "f"),
       "WRONGTYPE Operation against a key holding the wrong kind of value"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().message(), c.text) << c.what;
    // Checked in both directions: the three missing values must count as nil, and the WRONGTYPE
    // error must not.
    EXPECT_EQ(c.got.error().IsNil(), c.text == "redis: nil") << c.what;
  }
  // The nil reply is told by its kind: a server's error that reads the same
  // is an error like any other.
  auto lookalike = client->Do(ctx, {"EVAL", "return redis.error_reply('redis: nil')", "0"});
  ASSERT_FALSE(lookalike);
  EXPECT_EQ(lookalike.error().message(), "redis: nil");
  EXPECT_FALSE(lookalike.error().IsNil());
  // HGetAll differs from HGet here: a hash that does not exist is a success with an empty map, not
  // the nil error.
  auto empty = client->HGetAll(ctx, K("nohash"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto refused = client->Do(ctx, {"NOSUCHCOMMAND", "x"});
  ASSERT_FALSE(refused);
  // Only the start is compared, since the server's text goes on after it.
  EXPECT_TRUE(refused.error().message().starts_with("ERR unknown command")) << refused.error().message();
}

// Replies are matched to commands by position alone. Indexes 0 to 11 are the SETs, 12 is the
// refused HSET, 13 to 24 are the GETs and 25 is the missing key, 26 in all.
TEST_P(BothKinds, PipelinesAndTransactionsAnswerInOrder) {
  auto ctx = Ctx();
  ASSERT_TRUE(client->Set(ctx, K("s"), "text", 0ms));
  for (bool tx : {false, true}) {
    SCOPED_TRACE(tx);
    auto p = tx ? client->NewTxPipeline() : client->NewPipeline();
    // Each round writes keys of its own, so the transaction's GETs cannot be satisfied by values
    // the plain pipeline left behind.
    std::string sfx = tx ? "t" : "p";
    // Twelve keys: on a cluster they span slots and nodes.
    for (int i = 0; i < 12; ++i) p->Do({"SET", K(sfx + std::to_string(i)), std::to_string(i)});
    p->Do({"HSET", K("s"), "f", "v"});  // refused by the server: only this reply is an error
    for (int i = 0; i < 12; ++i) p->Do({"GET", K(sfx + std::to_string(i))});
    p->Do({"GET", K(sfx + "missing")});
    auto replies = p->Exec(ctx);
    // Exec itself succeeds although one command is refused; that refusal appears as an error reply
    // in its own place, and the commands after it still run.
    ASSERT_TRUE(replies) << replies.error().message();
    ASSERT_EQ(replies->size(), 26u);
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ((*replies)[i].str, "OK");
      EXPECT_EQ((*replies)[13 + i].type, Reply::Type::kString);
      EXPECT_EQ((*replies)[13 + i].str, std::to_string(i));
    }
    EXPECT_EQ((*replies)[12].type, Reply::Type::kError);
    EXPECT_TRUE((*replies)[12].str.starts_with("WRONGTYPE")) << (*replies)[12].str;
    EXPECT_EQ((*replies)[25].type, Reply::Type::kNil);
    // Exec empties the pipeline.
    auto again = p->Exec(ctx);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
  }
}

TEST_P(BothKinds, TransactionRefusedAtQueueingRunsNothing) {
  auto ctx = Ctx();
  // The tag {tx} is the only part of both keys that is hashed, so on a cluster they share a slot
  // and belong to one transaction on one node.
  auto p = client->NewTxPipeline();
  p->Do({"SET", K("{tx}a"), "1"});
  p->Do({"SET", K("{tx}b")});  // wrong number of arguments: the server discards the transaction
  auto replies = p->Exec(ctx);
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 2u);
  // The valid command gets the error of the discarded transaction, while the malformed one keeps
  // the error it got when it was queued. The Exists below proves that the valid SET did not run
  // either.
  EXPECT_EQ((*replies)[0].type, Reply::Type::kError);
  EXPECT_TRUE((*replies)[0].str.starts_with("EXECABORT")) << (*replies)[0].str;
  EXPECT_TRUE((*replies)[1].str.starts_with("ERR wrong number of arguments")) << (*replies)[1].str;
  EXPECT_EQ(*client->Exists(ctx, {K("{tx}a")}), 0);
}

// Threads share 40 hashes but write only the field named after their own number, so each must read
// back exactly what it just wrote. A reply handed to the wrong thread would show up as a failure.
// The shared counter must end at 16 * 150 = 2400, which also catches an INCR that was lost or sent
// twice.
TEST_P(BothKinds, ManyThreadsShareThePool) {
  constexpr int kThreads = 16, kOps = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      auto ctx = Ctx();
      for (int i = 0; i < kOps; ++i) {
        std::string key = K("k" + std::to_string(i % 40));
        if (!client->Do(ctx, {"INCR", K("counter")})) failures++;
        if (!client->HSet(ctx, key, {{"t" + std::to_string(t), std::to_string(i)}})) failures++;
        auto got = client->HGet(ctx, key, "t" + std::to_string(t));
        if (!got || *got != std::to_string(i)) failures++;
      }
    });
  }
  // Everything is joined before the totals are read, so no command is still under way.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*client->Get(Ctx(), K("counter")), std::to_string(kThreads * kOps));
  // Only the single-node client is asked for its pool here; for the cluster client the cast gives
  // null and the bounds are skipped.
  if (auto* single = dynamic_cast<redisdb::RedisClient*>(client.get())) {
    EXPECT_LE(single->pool().open(), 4);  // PoolSize
    EXPECT_GE(single->pool().open(), 1);
  }
}

TEST_P(BothKinds, ExpiredContextSendsNothing) {
  auto ctx = ctx::Context::WithTimeout(0ms);
  auto r = client->Set(ctx, K("late"), "x", 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(r.error().IsDeadlineExceeded());
  // Needs a new context, since the first one has expired, and asks the server itself whether the
  // SET got through.
  EXPECT_EQ(*client->Exists(Ctx(), {K("late")}), 0);
}

// Runs each test of the suite once per name; the name reaches the fixture through GetParam.
INSTANTIATE_TEST_SUITE_P(Redis, BothKinds, ::testing::Values("single", "cluster"));

// Collects log lines written while it lives.
struct LogCapture : logger::Writer {
  std::mutex mu;
  std::string text;
  void Write(std::string_view line) override {
    // Lines may be written from several threads, and each append must be whole.
    std::lock_guard lock(mu);
    text += line;
  }
};

// Each row either opens a client, whose class is then checked, or fails with a message that starts
// as given. The rows also fix how the type is read: the word cluster counts in any case, and the
// other values tried here give a single-node client.
TEST_F(Peers, NewRedisDBStartUpOutcomes) {
  RedisCluster* cluster = &testsupport::SharedCluster();
  int closed_port = testsupport::FreePort();
  // An address where nothing is expected to listen, so that connecting to it fails at once with a
  // refusal instead of waiting.
  std::string dead = "127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    const char* what;
    config::Redis cfg;
    std::string error_prefix;  // empty: opens
    bool cluster_client = false;
  } cases[] = {
      {"single", {"single", {server->addr()}, server->password(), 0}, ""},
      {"empty type, only the first address counts", {"", {server->addr(), dead}, server->password(), 0}, ""},
      {"unknown type is single", {"sentinel", {server->addr()}, server->password(), 0}, ""},
      {"lower-case cluster", {"cluster", cluster->addrs(), cluster->password(), 0}, "", true},
      {"mixed-case cluster, dead seed first",
       {"ClUsTeR", {dead, cluster->addrs()[1]}, cluster->password(), 2},
       "",
       true},
      {"wrong password",
       {"single", {server->addr()}, "not-the-password", 0},
       "Redis客户端Ping错误: WRONGPASS invalid username-password pair or user is disabled."},
      {"no password", {"single", {server->addr()}, "", 0}, "Redis客户端Ping错误: NOAUTH Authentication required."},
      {"wrong cluster password",
       {"cluster", cluster->addrs(), "not-the-password", 0},
       "Redis客户端Ping错误: WRONGPASS"},
      {"nothing listening",
       {"single", {dead}, "pw", 0},
       "Redis客户端Ping错误: dial tcp " + dead + ": Connection refused"},
      {"no address",
       {"single", {}, "pw", 0},
       "Redis客户端Ping错误: redis: no address configured (redis.addrs is empty)"},
      {"no cluster address",
       {"cluster", {}, "pw", 0},
       "Redis客户端Ping错误: redis: no address configured (redis.addrs is empty)"},
      {"bad address",
       {"single", {"localhost"}, "pw", 0},
       "Redis客户端Ping错误: redis: address \"localhost\" is not host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = redisdb::NewRedisDB(c.cfg);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(opened) << opened.error().message();
      // The cast is non-null only for the cluster client, so one comparison covers both kinds.
      EXPECT_EQ(dynamic_cast<redisdb::RedisClusterClient*>(opened->client.get()) != nullptr, c.cluster_client);
      EXPECT_TRUE(opened->client->Set(Ctx(), "{start}up", "1", 0ms));
      cleanup::Run(opened->cleanup);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().message().starts_with(c.error_prefix)) << opened.error().message();
      // The password must not leak into the message. Rows without one are left out because
      // searching for an empty string finds it at position 0 in any text.
      if (!c.cfg.Password.empty()) {
        EXPECT_EQ(opened.error().message().find(c.cfg.Password), std::string::npos);
      }
    }
  }
}

TEST_F(Peers, CleanUpClosesAndReportsASecondClose) {
  auto capture = std::make_shared<LogCapture>();
  // The capture has to be in place before the second cleanup, whose only visible effect is a log
  // line.
  logger::SetOutput(capture);
  auto opened = redisdb::NewRedisDB(testsupport::RedisKindTest::Config("single"));
  ASSERT_TRUE(opened);
  cleanup::Run(opened->cleanup);
  // The client object outlives its cleanup, since opened still holds it. A command on it then gets
  // an error and does not open a new connection.
  auto r = opened->client->Get(Ctx(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "redis: client is closed");
  cleanup::Run(opened->cleanup);
  // Logging goes back to stderr before the text is read, so later lines no longer reach the
  // capture.
  logger::SetOutput(logger::Stderr());
  EXPECT_NE(capture->text.find("redis close error: redis: client is closed"), std::string::npos) << capture->text;
}

TEST_F(Peers, IdleConnectionClosedByTheServerIsReplaced) {
  auto opened = redisdb::NewRedisDB(testsupport::RedisKindTest::Config("single"));
  ASSERT_TRUE(opened);
  auto& client = *opened->client;
  // This command leaves an open connection in the pool, which is the one the server is about to
  // close.
  ASSERT_TRUE(client.Set(Ctx(), "idle", "1", 0ms));
  // SKIPME spares the connection that sends the KILL; the other normal clients of this server are
  // cut off.
  server->Cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  // Gives the close time to reach the client's side before the next command picks up the
  // connection.
  std::this_thread::sleep_for(50ms);
  auto r = client.Get(Ctx(), "idle");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "1");
}

TEST(Limits, ASilentServerIsBoundByTheCallersDeadline) {
  // A listener that accepts connections (in its backlog) and never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind, and getsockname below tells
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections for a listening socket without accept being called.
  // Connecting therefore succeeds, and it is the wait for the reply that must time out, as the
  // read error expected below shows.
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string where = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  redisdb::RedisClient client(where, {});
  auto started = std::chrono::steady_clock::now();
  auto r = client.Get(ctx::Context::WithTimeout(300ms), "k");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read tcp " + where + ": i/o timeout");
  EXPECT_LT(took, 5s);  // far below the 10 s limit: the deadline held
  close(fd);
}

// CLUSTER SLOTS answered with one range per (first slot, last slot, port),
// every node on 127.0.0.1.
std::string SlotsAnswer(const std::vector<std::array<int, 3>>& ranges) {
  using namespace testsupport;
  std::vector<Reply> out;
  for (const auto& [lo, hi, port] : ranges) {
    out.push_back(ArrayReply({IntegerReply(lo), IntegerReply(hi),
                              ArrayReply({TextReply("127.0.0.1"), IntegerReply(port), TextReply("id")})}));
  }
  return ReplyBytes(ArrayReply(std::move(out)));
}

// A server that trickles its reply a byte a second cannot hold a command
// past its bound: the caller's deadline or the client's own limit, for
// everything the command takes (connecting with AUTH, the cluster's slot
// map, a redirection).
TEST(Limits, ATrickledReplyEndsAtTheCommandsBound) {
  // Shorter than the 1.5 s limits used below. A timeout that started again with each byte would
  // never fire, so only a bound on the whole command can end the wait.
  constexpr auto kGap = 1s;
  const std::string trickled = "$20\r\n01234567890123456789\r\n";
  // The header takes 5 bytes, the payload 20 and the CRLF 2, so the full reply needs about 27 s.
  const auto trickle_ends = kGap * trickled.size();
  auto trickler = [&](const char* cmd) {
    // The command name is captured by value because the returned handler outlives this call.
    // Commands other than the chosen one get +OK at once, so the delay falls on the intended step
    // only.
    return [&, cmd](const std::vector<std::string>& c) {
      if (c[0] == cmd) return RedisPeer::Trickle(trickled, kGap);
      return RedisPeer::Reply("+OK\r\n");
    };
  };
  RedisPeer get_trickler(trickler("GET"));
  RedisPeer auth_trickler(trickler("AUTH"));
  RedisPeer slots_trickler(trickler("CLUSTER"));
  RedisPeer redirected_to(trickler("GET"));
  // The handler must name its own peer's port, which is known only once the peer exists. It reads
  // the number when a command arrives, and the first client connects after it has been stored.
  std::atomic<int> redirecting_port{0};
  RedisPeer redirecting([&](const std::vector<std::string>& c) {
    // The peer claims all slots for itself and then answers other commands with MOVED, so the
    // client has to spend part of its one allowance on a second node.
    if (c[0] == "CLUSTER") return RedisPeer::Reply(SlotsAnswer({{0, 16383, redirecting_port.load()}}));
    return RedisPeer::Reply(fmt::format("-MOVED {} {}\r\n", redisdb::KeySlot("k"), redirected_to.addr()));
  });
  redirecting_port = redirecting.port();

  redisdb::Options limited;
  limited.timeout = 1500ms;
  redisdb::Options with_password;
  with_password.password = "pw";
  struct Case {
    const char* what;
    std::shared_ptr<redisdb::Client> client;
    std::chrono::milliseconds deadline;  // zero: none
    std::string error;
  } cases[] = {
      {"the caller's deadline", std::make_shared<redisdb::RedisClient>(get_trickler.addr(), redisdb::Options{}), 1500ms,
       "read tcp " + get_trickler.addr() + ": i/o timeout"},
      {"the client's limit", std::make_shared<redisdb::RedisClient>(get_trickler.addr(), limited), 0ms,
       "read tcp " + get_trickler.addr() + ": i/o timeout"},
      {"AUTH while connecting", std::make_shared<redisdb::RedisClient>(auth_trickler.addr(), with_password), 1500ms,
       "read tcp " + auth_trickler.addr() + ": i/o timeout"},
      {"the cluster's slot map",
       std::make_shared<redisdb::RedisClusterClient>(std::vector<std::string>{slots_trickler.addr()}, limited), 0ms,
       "read tcp " + slots_trickler.addr() + ": i/o timeout"},
      {"a redirection",
       std::make_shared<redisdb::RedisClusterClient>(std::vector<std::string>{redirecting.addr()}, limited), 0ms,
       "read tcp " + redirected_to.addr() + ": i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a deadline from the caller, only the client's own timeout can end the command.
    auto ctx = c.deadline.count() > 0 ? ctx::Context::WithTimeout(c.deadline) : ctx::Context::Background();
    auto started = std::chrono::steady_clock::now();
    auto r = c.client->Get(ctx, "k");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r) << *r;
    // The address in the message shows which connection was being read; for the redirection it
    // must be the second node's.
    EXPECT_EQ(r.error().message(), c.error);
    // Half of 27 s is 13.5 s, far above the 1.5 s bounds, so a slow machine does not fail the
    // test, yet a full trickle would.
    EXPECT_LT(took, trickle_ends / 2);  // not carried along by the trickle
  }
}

// A reply over 64 MiB or one million elements is refused as its header
// arrives, with a clear error; the connection it came on is closed and the
// next command gets a fresh one.
TEST(Limits, RepliesOverTheBoundsAreRefusedAndTheirConnectionClosed) {
  // In the nested row the first inner array still fits: 2 + 600000 = 600002. The second header
  // brings the count to 1200002 and is refused before its elements are sent. The integers sent
  // come to 600000 * 4 bytes, about 2.4 MB, so the byte bound is not what stops it.
  struct Case {
    const char* what;
    RedisPeer::Answer answer;
    std::string error;  // after "read tcp <addr>: "
  } cases[] = {
      {"a bulk string of 1 GiB", RedisPeer::Reply("$1073741824\r\n"),
       "redis: reply larger than 64 MiB refused (a bulk string of 1073741824 bytes)"},
      {"an array of ten million", RedisPeer::Reply("*10000000\r\n"),
       "redis: reply of more than 1000000 elements refused (an array of 10000000)"},
      {"nested arrays counted together",
       RedisPeer::Answer{.head = "*2\r\n*600000\r\n", .unit = ":1\r\n", .repeat = 600000, .tail = "*600000\r\n"},
       "redis: reply of more than 1000000 elements refused (an array of 600000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> commands{0};
    // The first command gets the oversized reply and later ones a plain PONG, so the second
    // command shows whether the client recovered.
    RedisPeer peer(
        [&](const std::vector<std::string>&) { return commands++ == 0 ? c.answer : RedisPeer::Reply("+PONG\r\n"); });
    redisdb::RedisClient client(peer.addr(), {});
    auto r = client.Do(ctx::Context::WithTimeout(5s), {"HGETALL", "k"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read tcp " + peer.addr() + ": " + c.error);
    EXPECT_TRUE(peer.WaitClosedByClient(1, 5s)) << "the connection was kept";
    auto next = client.Do(ctx::Context::WithTimeout(5s), {"PING"});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->str, "PONG");
    // One connection for the refused reply and one for the PING. A count of 1 would mean that the
    // old connection was used again with its stream in an unknown state.
    EXPECT_EQ(peer.accepted(), 2);
  }
}

// When the text between the first { and the next } is not empty, only that text is hashed. Both
// {user1000} keys therefore share a slot, and {{bar}} hashes as {bar, because the tag ends at the
// first closing brace.
TEST(Slots, KeySlotsFollowHashTags) {
  struct Case {
    std::string key;
    int slot;
  } cases[] = {
      {"123456789", 12739},  // the CRC16 check value
      {"foo", 12182},
      {"{user1000}.following", redisdb::KeySlot("user1000")},
      {"{user1000}.followers", redisdb::KeySlot("user1000")},
      {"foo{}{bar}", redisdb::KeySlot("foo{}{bar}")},  // empty tag: the whole key
      {"foo{{bar}}zap", redisdb::KeySlot("{bar")},
      {"P1/setting/lock", redisdb::KeySlot("P1/setting/lock")},
  };
  for (const auto& c : cases) EXPECT_EQ(redisdb::KeySlot(c.key), c.slot) << c.key;
  EXPECT_NE(redisdb::KeySlot("P1/setting"), redisdb::KeySlot("P1/setting/lock"));
  // The value -1 stands for a command without a key to route by, such as PING or an EVAL that
  // names no key count.
  EXPECT_EQ(redisdb::CommandSlot({"PING"}), -1);
  EXPECT_EQ(redisdb::CommandSlot({"CLUSTER", "SLOTS"}), -1);
  // EVAL's key is not its first argument: the count 1 says that one key follows, so foo decides
  // the slot and not the script.
  EXPECT_EQ(redisdb::CommandSlot({"EVAL", "return 1", "1", "foo"}), 12182);
  EXPECT_EQ(redisdb::CommandSlot({"EVAL", "return 1"}), -1);
  // Command names are matched in any case.
  EXPECT_EQ(redisdb::CommandSlot({"hget", "foo", "f"}), 12182);
}

// Moves `slot` with its keys from node `from` to node `to`, stopping before
// the final assignment when `finish` is false (the slot is then migrating).
void MigrateSlot(const RedisCluster& c, int slot, int from, int to, const std::vector<std::string>& keys, bool finish) {
  std::string s = std::to_string(slot);
  // The receiving node is prepared first. Once the old owner is marked as migrating it answers ASK
  // for keys it no longer has, and the node it points to must be ready by then.
  c.Cli(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", c.NodeID(from)});
  c.Cli(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", c.NodeID(to)});
  // The nodes require a password, so the old owner needs it to hand keys to the new one. The keys
  // to move follow the word KEYS.
  std::vector<std::string> migrate = {"MIGRATE",    "127.0.0.1", std::to_string(c.port(to)), "", "0", "5000", "AUTH",
                                      c.password(), "KEYS"};
  migrate.insert(migrate.end(), keys.begin(), keys.end());
  std::string out = c.Cli(from, migrate);
  ASSERT_NE(out.find("OK"), std::string::npos) << out;
  if (!finish) return;
  // All three nodes are told directly, so the test need not wait for the cluster to spread the new
  // owner by itself.
  for (int n = 0; n < 3; ++n) c.Cli(n, {"CLUSTER", "SETSLOT", s, "NODE", c.NodeID(to)});
}

// The slot map as a peer of the test's own hands it out: a small map routes
// each key to its node; a map naming more nodes than the client can index
// is refused with a clear error.
TEST(Cluster, SlotMapsOfPeers) {
  std::atomic<int> first_port{0}, second_port{0};
  // Both peers hand out the same map and answer any other command with their own name, so a reply
  // shows which node a key was sent to. The ports are read at answer time because they are stored
  // only after both peers exist.
  auto node = [&](const char* name) {
    return [&, name](const std::vector<std::string>& c) {
      if (c[0] == "CLUSTER") {
        return RedisPeer::Reply(SlotsAnswer({{0, 8191, first_port.load()}, {8192, 16383, second_port.load()}}));
      }
      return RedisPeer::Reply(fmt::format("${}\r\n{}\r\n", strlen(name), name));
    };
  };
  RedisPeer first(node("first"));
  RedisPeer second(node("second"));
  first_port = first.port();
  second_port = second.port();
  std::vector<std::array<int, 3>> ranges;
  // Makes 32769 ranges, one more than the limit. Each has a different port, 1 to 32769, and so
  // counts as a node of its own, while the slot numbers wrap around to stay valid.
  for (int i = 0; i <= 32768; ++i) ranges.push_back({i % redisdb::kSlots, i % redisdb::kSlots, 1 + i});
  RedisPeer crowded([&](const std::vector<std::string>&) { return RedisPeer::Reply(SlotsAnswer(ranges)); });

  // Only the first peer is given as a seed; the client can learn of the second from the map alone.
  redisdb::RedisClusterClient small({first.addr()}, {});
  // Guards the choice of keys: {b}x must fall in the first node's half and {a}x in the second's,
  // or the replies below would prove nothing.
  ASSERT_LT(redisdb::KeySlot("{b}x"), 8192);
  ASSERT_GE(redisdb::KeySlot("{a}x"), 8192);
  EXPECT_EQ(*small.Get(Ctx(), "{b}x"), "first");
  EXPECT_EQ(*small.Get(Ctx(), "{a}x"), "second");

  redisdb::RedisClusterClient refused({crowded.addr()}, {});
  auto r = refused.Get(Ctx(), "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "redis: CLUSTER SLOTS of " + crowded.addr() + " names more than 32768 nodes");
}

TEST(Cluster, FollowsAskDuringAMigrationAndMovedAfterIt) {
  // A cluster of its own, because moving a slot would disturb tests that use the shared one.
  RedisCluster cluster;
  auto opened = redisdb::NewRedisDB(ClusterConfig(cluster));
  ASSERT_TRUE(opened);
  auto& client = *opened->client;
  auto ctx = Ctx();
  // The common tag puts both keys into the slot that is moved, so one can be moved while the other
  // stays behind.
  std::vector<std::string> keys = {"{mig}a", "{mig}b"};
  for (const auto& k : keys) ASSERT_TRUE(client.HSet(ctx, k, {{"f", k}}));
  int slot = redisdb::KeySlot("mig");
  int from = cluster.NodeOfSlot(slot);
  int to = (from + 1) % 3;

  // Keys moved, slot still migrating: the old owner answers ASK.
  MigrateSlot(cluster, slot, from, to, {keys[0]}, false);
  auto asked = client.HGet(ctx, keys[0], "f");
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(*asked, keys[0]);
  // The same key again inside a transaction, which has to be redirected as a whole.
  auto tx = client.NewTxPipeline();
  tx->Do({"HGET", keys[0], "f"});
  auto tx_replies = tx->Exec(ctx);
  ASSERT_TRUE(tx_replies);
  EXPECT_EQ(tx_replies->front().str, keys[0]);

  // Two more clients that have read the slot map before the move ends: their
  // first commands for the slot are a pipeline and a transaction.
  auto piped = redisdb::NewRedisDB(ClusterConfig(cluster));
  auto txed = redisdb::NewRedisDB(ClusterConfig(cluster));
  ASSERT_TRUE(piped && txed);

  // Finished: the old owner answers MOVED and the client's map follows.
  MigrateSlot(cluster, slot, from, to, {keys[1]}, true);
  for (auto* c : {&piped, &txed}) {
    // Comparing addresses tells the two clients apart: the first sends a plain pipeline, the
    // second a transaction.
    auto batch = c == &piped ? (*c)->client->NewPipeline() : (*c)->client->NewTxPipeline();
    batch->Do({"HGET", keys[0], "f"});
    batch->Do({"HGET", keys[1], "f"});
    // A key outside the moved tag. Its reply must still come third, even though the commands
    // before it were redirected.
    batch->Do({"SET", "elsewhere", "1"});
    auto got = batch->Exec(ctx);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)[0].str, keys[0]);
    EXPECT_EQ((*got)[1].str, keys[1]);
    EXPECT_EQ((*got)[2].str, "OK");
  }
  EXPECT_EQ(cluster.NodeOfSlot(slot), to);
  // The first client met only ASK so far; these reads are its first for the slot since the owner
  // changed.
  for (const auto& k : keys) {
    auto got = client.HGet(ctx, k, "f");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, k);
  }
  auto p = client.NewPipeline();
  p->Do({"HSET", keys[0], "g", "1"});
  p->Do({"HGET", keys[1], "f"});
  auto replies = p->Exec(ctx);
  ASSERT_TRUE(replies);
  // The field g is new, so HSET counts 1, which also shows that the write ran once.
  EXPECT_EQ((*replies)[0].integer, 1);
  EXPECT_EQ((*replies)[1].str, keys[1]);
  // The written field is on the new owner.
  EXPECT_NE(cluster.Cli(to, {"HGET", keys[0], "g"}).find("1"), std::string::npos);
  cleanup::Run(opened->cleanup);
}

TEST(Cluster, ANodeThatGoesAwayLeavesTheOthersServing) {
  // Without full coverage the remaining nodes go on serving their own slots when some slots have
  // no live owner; otherwise the whole cluster would refuse commands.
  RedisCluster cluster("pw-coverage", /*full_coverage=*/false);
  auto opened = redisdb::NewRedisDB(ClusterConfig(cluster));
  ASSERT_TRUE(opened);
  auto& client = *opened->client;
  // One key per node.
  std::map<int, std::string> key_of_node;
  for (int i = 0; key_of_node.size() < 3 && i < 1000; ++i) {
    std::string k = "gone" + std::to_string(i);
    // emplace keeps the first key found for a node and ignores later ones. The limit of 1000 tries
    // ends the search if a node never turns up.
    key_of_node.emplace(cluster.NodeOfSlot(redisdb::KeySlot(k)), k);
  }
  ASSERT_EQ(key_of_node.size(), 3u);
  for (const auto& [n, k] : key_of_node) ASSERT_TRUE(client.Set(Ctx(), k, "v", 0ms));
  cluster.Kill(2);
  for (const auto& [n, k] : key_of_node) {
    auto got = client.Get(Ctx(), k);
    if (n == 2) {
      ASSERT_FALSE(got);
      // The dead node's key fails with the connection error itself; the keys of the other two
      // nodes must still be read normally.
      EXPECT_NE(got.error().message().find("Connection refused"), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "v");
    }
  }
  // Keyless commands and new clients seeded with the dead node still work.
  EXPECT_TRUE(client.Do(Ctx(), {"PING"}));
  auto cfg = ClusterConfig(cluster);
  // Puts the killed node's address first, so the new client has to get past a refused connection
  // before it finds a live seed.
  std::swap(cfg.Addrs[0], cfg.Addrs[2]);
  auto again = redisdb::NewRedisDB(cfg);
  ASSERT_TRUE(again) << again.error().message();
  // The key belongs to node 0, which is still alive, so the read also shows that the new client
  // has a usable slot map.
  EXPECT_TRUE(again->client->Get(Ctx(), key_of_node[0]));
}

}  // namespace
