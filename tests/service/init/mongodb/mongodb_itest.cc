// The client and the document helpers against a real MongoDB wire-protocol
// server (FerretDB).
#include "service/init/mongodb/mongodb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/ferretdb.h"
#include "tests/support/mongo_peer.h"

namespace mongodb {
namespace {

using json::Value;

class MongoDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    config::Mongo cfg;
    cfg.Addr = testsupport::SharedFerretDB().uri();
    cfg.PoolSize = 4;
    cfg.HeartbeatInterval = 5;
    auto opened = NewMongoDB(cfg);
    ASSERT_TRUE(opened) << opened.error().message();
    opened_ = new Opened(std::move(*opened));
  }
  static void TearDownTestSuite() {
    if (opened_ != nullptr) cleanup::Run(opened_->cleanup);
    delete opened_;
  }
  void SetUp() override {
    ASSERT_NE(opened_, nullptr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    coll_ = Collection{opened_->client, "project1", info->name()};
  }
  // The stored documents as they are, without renaming.
  Value Raw(const Value& pipeline = Value::array()) {
    auto docs = detail::Aggregate(ctx::Context::Background(), coll_, pipeline, false);
    EXPECT_TRUE(docs) << docs.error().message();
    return docs ? *docs : Value();
  }
  void Seed(const Value& docs) {
    for (const auto& d : docs) ASSERT_TRUE(SaveOne(bg_, coll_, d));
  }

  static Opened* opened_;
  Collection coll_;
  ctx::Context bg_ = ctx::Context::WithTimeout(std::chrono::seconds(10));
};
Opened* MongoDBTest::opened_ = nullptr;

TEST_F(MongoDBTest, SaveOneStoresUnderscoreIdOnlyAtTheTopAndFindByIDRenamesBack) {
  auto r = SaveOne(bg_, coll_, Value::parse(R"({"id":"a1","name":"n","detail":{"id":"d1","_id":"x"}})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->InsertedID, "a1");
  EXPECT_EQ(Raw(), Value::parse(R"([{"_id":"a1","name":"n","detail":{"id":"x"}}])"));

  auto found = FindByID(bg_, coll_, "a1");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, Value::parse(R"({"id":"a1","name":"n","detail":{"id":"x"}})"));

  auto missing = FindByID(bg_, coll_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();

  // Without an id the document gets a fresh object id.
  auto fresh = SaveOne(bg_, coll_, Value{{"name", "m"}});
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(ObjectIDHex(fresh->InsertedID).size(), 24u);

  // Inserting the same id twice is the server's error, unchanged.
  auto dup = SaveOne(bg_, coll_, Value{{"id", "a1"}});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("E11000"), std::string::npos) << dup.error().message();
}

TEST_F(MongoDBTest, TypesComeBackExactly) {
  const Value doc = Value::parse(R"({
    "_id": "t1", "oid": {"$oid": "65f0a1b2c3d4e5f601234567"}, "date": {"$date": 1714521600123},
    "i32": 7, "i64": 1099511627776, "double": 2.0, "fraction": 0.25, "null": null, "yes": false,
    "text": "泵", "nested": {"list": [1, 2.5, {"deep": {"$date": 0}}], "empty": []}
  })");
  ASSERT_TRUE(SaveOne(bg_, coll_, doc));
  Value back = Raw();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], doc);
  EXPECT_TRUE(back[0]["double"].is_number_float());
  EXPECT_TRUE(back[0]["i32"].is_number_integer());
}

TEST_F(MongoDBTest, FindPipelineRenamesAtEveryDepthAndFindCountCounts) {
  Seed(Value::parse(R"([{"id":"1","k":1,"sub":{"_id":"s"}},{"id":"2","k":2},{"id":"3","k":2}])"));
  auto docs = FindPipeline(bg_, coll_, Value::parse(R"([{"$match":{"k":1}}])"));
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_EQ(*docs, Value::parse(R"([{"id":"1","k":1,"sub":{"id":"s"}}])"));

  struct Case {
    const char* pipeline;
    int count;
  };
  for (const Case& c : {Case{R"([])", 3}, Case{R"([{"$match":{"k":2}}])", 2}, Case{R"([{"$match":{"k":9}}])", 0}}) {
    auto n = FindCount(bg_, coll_, Value::parse(c.pipeline));
    ASSERT_TRUE(n) << c.pipeline << ": " << n.error().message();
    EXPECT_EQ(*n, c.count) << c.pipeline;
  }
  // An empty collection, or one that does not exist, counts 0.
  auto none = FindCount(bg_, Collection{coll_.client, "project1", "absent"}, Value::array());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);
}

TEST_F(MongoDBTest, FindCountReportsAFailedAggregationInsteadOfZero) {
  Seed(Value::parse(R"([{"id":"1"}])"));
  auto n = FindCount(bg_, coll_, Value::parse(R"([{"$nosuchstage":{}}])"));
  ASSERT_FALSE(n);
  EXPECT_FALSE(n.error().message().empty());
  auto docs = FindPipeline(bg_, coll_, Value::parse(R"([{"$nosuchstage":{}}])"));
  EXPECT_FALSE(docs);
}

TEST_F(MongoDBTest, UpdatesReplacesAndDeletesReportTheServersCounts) {
  Seed(Value::parse(R"([{"id":"1","n":1,"tag":"a"},{"id":"2","n":2,"tag":"a"},{"id":"3","n":3,"tag":"b"}])"));

  auto miss = UpdateByID(bg_, coll_, "zzz", Value{{"n", 9}});
  ASSERT_TRUE(miss) << miss.error().message();
  EXPECT_EQ(miss->MatchedCount, 0);

  auto one = UpdateByID(bg_, coll_, "1", Value{{"n", 10}, {"extra", true}});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->MatchedCount, 1);
  EXPECT_EQ(one->ModifiedCount, 1);

  auto all = UpdateAll(bg_, coll_, Value{{"seen", true}});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->MatchedCount, 3);
  EXPECT_EQ(*FindCount(bg_, coll_, Value::parse(R"([{"$match":{"seen":true}}])")), 3);

  auto rep = ReplaceByID(bg_, coll_, "2", Value{{"only", "this"}});
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->MatchedCount, 1);
  EXPECT_EQ(*FindByID(bg_, coll_, "2"), Value::parse(R"({"id":"2","only":"this"})"));

  // The caller's update document goes as it is: no "$set" around it.
  auto many = UpdateMany(bg_, coll_, Value{{"tag", "a"}}, Value::parse(R"({"$inc":{"n":100}})"));
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(many->MatchedCount, 1);  // "2" lost its tag in the replacement
  EXPECT_EQ((*FindByID(bg_, coll_, "1"))["n"], 110);

  UpdateOptions upsert;
  upsert.Upsert = true;
  auto up = UpdateManyWithOption(bg_, coll_, Value{{"_id", "4"}}, Value::parse(R"({"$set":{"n":4}})"), upsert);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->MatchedCount, 0);
  EXPECT_EQ(up->UpsertedCount, 1);
  EXPECT_EQ(up->UpsertedID, "4");

  auto del = DeleteByID(bg_, coll_, "3");
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_EQ(del->DeletedCount, 1);
  auto del_many = DeleteMany(bg_, coll_, Value::parse(R"({"_id":{"$in":["1","2","3"]}})"));
  ASSERT_TRUE(del_many) << del_many.error().message();
  EXPECT_EQ(del_many->DeletedCount, 2);
  EXPECT_EQ(Raw(), Value::parse(R"([{"_id":"4","n":4}])"));

  // A refused update is the server's error.
  auto bad = UpdateMany(bg_, coll_, Value::object(), Value::parse(R"({"$nosuchop":{"n":1}})"));
  EXPECT_FALSE(bad);
}

TEST_F(MongoDBTest, RecordsDecodeFromStoredDocuments) {
  Seed(Value::parse(R"([{"id":{"$oid":"65f0a1b2c3d4e5f601234567"},"at":{"$date":0},"n":3}])"));
  std::vector<Value> rows;
  auto s = FindPipeline(bg_, coll_, rows, Value::array());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(rows.size(), 1u);
  std::string id, at;
  ASSERT_TRUE(json::DecodeField(rows[0]["_id"], id, "Row._id"));
  ASSERT_TRUE(json::DecodeField(rows[0]["at"], at, "Row.at"));
  EXPECT_EQ(id, "65f0a1b2c3d4e5f601234567");
  EXPECT_TRUE(at.starts_with("1970-01-01T")) << at;
}

TEST_F(MongoDBTest, AnExpiredContextSendsNothing) {
  auto done = ctx::Context::WithTimeout(std::chrono::milliseconds(0));
  auto r = SaveOne(done, coll_, Value{{"id", "late"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(r.error().IsDeadlineExceeded());
  EXPECT_FALSE(FindCount(done, coll_, Value::array()));
  EXPECT_EQ(Raw(), Value::array());
}

TEST_F(MongoDBTest, ManyThreadsShareASmallPool) {
  constexpr int kThreads = 8, kEach = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto c = ctx::Context::WithTimeout(std::chrono::seconds(30));
      for (int i = 0; i < kEach; ++i) {
        if (!SaveOne(c, coll_, Value{{"id", std::to_string(t) + "-" + std::to_string(i)}, {"t", t}})) ++failures;
        if (!FindCount(c, coll_, Value::array())) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*FindCount(bg_, coll_, Value::array()), kThreads * kEach);
}

TEST(MongoDBConnect, SectionOverridesTheUriAndZeroKeepsTheRest) {
  struct Case {
    const char* name;
    std::string uri;
    uint64_t pool;
    uint16_t heartbeat, idle;
    int32_t want_pool, want_heartbeat, want_idle;  // -1: not set
  };
  // A lease needs a server it can select, so the pool runs against the test
  // program's FerretDB.
  const std::string base = "mongodb://127.0.0.1:" + std::to_string(testsupport::SharedFerretDB().port()) + "/";
  const Case cases[] = {
      {"section wins", base + "?maxPoolSize=50&heartbeatFrequencyMS=60000&maxIdleTimeMS=1000", 3, 7, 9, 3, 7000, 9000},
      {"zeros: no pool limit, the URI's heartbeat and idle time",
       base + "?heartbeatFrequencyMS=60000&maxIdleTimeMS=1000", 0, 0, 0, 2147483647, 60000, 1000},
      {"zeros without URI values: driver defaults", base, 0, 0, 0, 2147483647, -1, -1},
      {"pool beyond int32", base, 1ull << 40, 1, 1, 2147483647, 1000, 1000},
  };
  for (const auto& c : cases) {
    config::Mongo cfg;
    cfg.Addr = c.uri;
    cfg.PoolSize = c.pool;
    cfg.HeartbeatInterval = c.heartbeat;
    cfg.MaxConnIdleTime = c.idle;
    auto client = Connect(cfg);
    ASSERT_TRUE(client) << c.name << ": " << client.error().message();
    auto lease = (*client)->Acquire(ctx::Context::WithTimeout(std::chrono::seconds(10)));
    ASSERT_TRUE(lease) << c.name << ": " << lease.error().message();
    const mongoc_uri_t* uri = mongoc_client_get_uri((*lease)->get());
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, -1), c.want_pool) << c.name;
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, -1), c.want_heartbeat) << c.name;
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, -1), c.want_idle) << c.name;
    // The driver selects in half-second slices; the pool repeats them.
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, -1), 500) << c.name;
  }
}

TEST(MongoDBConnect, AFullPoolWaitsOnlyUntilTheDeadline) {
  config::Mongo cfg;
  cfg.Addr = testsupport::SharedFerretDB().uri();
  cfg.PoolSize = 1;
  auto opened = NewMongoDB(cfg);
  ASSERT_TRUE(opened) << opened.error().message();
  Collection coll{opened->client, "p", "pool"};
  {
    auto held = opened->client->Acquire(ctx::Context::Background());
    ASSERT_TRUE(held);
    auto r = FindCount(ctx::Context::WithTimeout(std::chrono::milliseconds(200)), coll, Value::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context deadline exceeded");
    EXPECT_TRUE(r.error().IsDeadlineExceeded());
  }
  auto r = FindCount(ctx::Context::WithTimeout(std::chrono::seconds(10)), coll, Value::array());
  ASSERT_TRUE(r) << r.error().message();
  cleanup::Run(opened->cleanup);
}

TEST(MongoDBConnect, UnreachableServerFailsThePingWithoutCredentials) {
  int port = testsupport::FreePort();
  config::Mongo cfg;
  cfg.Addr = "mongodb://alice:s3cr%40t@127.0.0.1:" + std::to_string(port) + "/?serverSelectionTimeoutMS=300";
  auto r = NewMongoDB(cfg);
  ASSERT_FALSE(r);
  const std::string& text = r.error().message();
  EXPECT_TRUE(text.starts_with("Mongo客户端Ping错误: ")) << text;
  for (const char* secret : {"alice", "s3cr%40t", "s3cr@t"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST(MongoDBConnect, DisconnectEndsLaterOperations) {
  config::Mongo cfg;
  cfg.Addr = testsupport::SharedFerretDB().uri();
  auto opened = NewMongoDB(cfg);
  ASSERT_TRUE(opened) << opened.error().message();
  Collection coll{opened->client, "p", "c"};
  ASSERT_TRUE(SaveOne(ctx::Context::Background(), coll, Value{{"id", "1"}}));
  cleanup::Run(opened->cleanup);
  auto r = FindByID(ctx::Context::Background(), coll, "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client is disconnected");
  // A second clean-up does not crash; it only logs.
  cleanup::Run(opened->cleanup);
}

// A URI that prefers secondaries for reads still pings and writes (which
// go to the primary) against a real server.
TEST(MongoDBConnect, AReadPreferenceForSecondariesStillPingsAndWrites) {
  config::Mongo cfg;
  cfg.Addr = testsupport::SharedFerretDB().uri() + "&readPreference=secondaryPreferred";
  auto opened = NewMongoDB(cfg);
  ASSERT_TRUE(opened) << opened.error().message();
  Collection coll{opened->client, "p", "read_preference"};
  auto ctx = ctx::Context::WithTimeout(std::chrono::seconds(10));
  ASSERT_TRUE(SaveOne(ctx, coll, Value{{"id", "r1"}, {"n", 1}}));
  ASSERT_TRUE(UpdateByID(ctx, coll, "r1", Value{{"n", 2}}));
  auto found = FindByID(ctx, coll, "r1");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (Value{{"id", "r1"}, {"n", 2}}));
  cleanup::Run(opened->cleanup);
}

// During an election a replica set has secondaries but no primary. With a
// read preference that a secondary satisfies, the start-up ping and a write
// wait for the primary (up to the URI's selection time) like any operation
// waits for its server, instead of failing after the driver's own half
// second. The member here becomes the primary 1.5 s after the step starts.
TEST(MongoDBConnect, PingAndWritesWaitForThePrimaryWhateverTheReadPreference) {
  for (const std::string step : {"start-up ping", "write"}) {
    SCOPED_TRACE(step);
    testsupport::MongoMember member;
    config::Mongo cfg;
    cfg.Addr = member.uri() + "&readPreference=secondaryPreferred&serverSelectionTimeoutMS=20000";
    std::thread election([&member] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      member.BecomePrimary();
    });
    if (step == "start-up ping") {
      auto opened = NewMongoDB(cfg);
      EXPECT_TRUE(opened) << opened.error().message();
      if (opened) cleanup::Run(opened->cleanup);
    } else {
      auto client = Connect(cfg);
      ASSERT_TRUE(client) << client.error().message();
      auto saved = SaveOne(ctx::Context::WithTimeout(std::chrono::seconds(15)), Collection{*client, "p", "c"},
                           Value{{"id", "w1"}});
      EXPECT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(member.commands(), std::vector<std::string>{"insert"});
    }
    election.join();
  }
}

// While the server is away, an operation ends at the caller's deadline (or
// the URI's selection time, when that is shorter) instead of after the
// driver's 30-second server selection, and the same client works again once
// the server is back on its port.
TEST(MongoDBConnect, AnOutageEndsOperationsAtTheirDeadlineAndTheClientRecovers) {
  testsupport::FerretDB server;
  struct Case {
    std::string uri_options;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {"", std::chrono::seconds(2)},                                  // the driver's default selection time: 30 s
      {"/?serverSelectionTimeoutMS=1000", std::chrono::seconds(20)},  // the URI's time is the shorter
  };
  for (const Case& c : cases) {
    config::Mongo cfg;
    cfg.Addr = "mongodb://127.0.0.1:" + std::to_string(server.port()) + c.uri_options;
    auto opened = NewMongoDB(cfg);
    ASSERT_TRUE(opened) << opened.error().message();
    Collection coll{opened->client, "p", "outage"};
    ASSERT_TRUE(FindPipeline(ctx::Context::WithTimeout(std::chrono::seconds(10)), coll, Value::array()));
    server.Stop();
    auto start = std::chrono::steady_clock::now();
    auto r = FindPipeline(ctx::Context::WithTimeout(c.deadline), coll, Value::array());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.uri_options;
    EXPECT_TRUE(r.error().message().starts_with("No suitable servers found")) << r.error().message();
    EXPECT_LT(took, std::chrono::seconds(10)) << c.uri_options;
    server.Start();
    auto back = FindPipeline(ctx::Context::WithTimeout(std::chrono::seconds(10)), coll, Value::array());
    EXPECT_TRUE(back) << c.uri_options << ": " << back.error().message();
    cleanup::Run(opened->cleanup);
  }
}

}  // namespace
}  // namespace mongodb
