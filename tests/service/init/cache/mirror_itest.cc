// The settings cache's Redis side against a real server and a real cluster:
// the mirror hash, its lock hash and the read-through that fills them.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "service/init/cache/entity/setting.h"
#include "service/init/cache/mirror.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/support/redis.h"

namespace {

using namespace std::chrono_literals;

// Runs cache::ReadThrough and cache::Set against Redis. Under a project's prefix, the hash
// "/setting" maps record ids to JSON text and "/setting/lock" has a field for each id that was
// claimed for writing. When the mirror hash is absent, ReadThrough asks the loader, stores the
// records it can lock and returns the first one. The tests seed or break one of the two keys, make
// the call, then compare the returned text, the keys left behind, the loader calls and the writes
// counted by CountingClient.
ctx::Context Ctx() { return ctx::Context::WithTimeout(10s); }

// For valid JSON only: the result is dereferenced without a check.
json::Value Parse(const std::string& text) { return *json::Unmarshal(text); }

// A client that counts the mirror writes of the real one it forwards to.
class CountingClient : public redisdb::Client {
 public:
  explicit CountingClient(std::shared_ptr<redisdb::Client> c) : c_(std::move(c)) {}
  // Counts calls, not fields, and is atomic because the concurrent test shares one client between
  // eight threads.
  std::atomic<int> writes{0};

  errors::Result<int64_t> Del(const ctx::Context& x, const std::vector<std::string>& k) override {
    return c_->Del(x, k);
  }
  errors::Result<int64_t> Exists(const ctx::Context& x, const std::vector<std::string>& k) override {
    return c_->Exists(x, k);
  }
  errors::Result<std::string> Get(const ctx::Context& x, const std::string& k) override { return c_->Get(x, k); }
  errors::Result<int64_t> HDel(const ctx::Context& x, const std::string& k,
                               const std::vector<std::string>& f) override {
    return c_->HDel(x, k, f);
  }
  errors::Result<std::string> HGet(const ctx::Context& x, const std::string& k, const std::string& f) override {
    return c_->HGet(x, k, f);
  }
  errors::Result<std::map<std::string, std::string>> HGetAll(const ctx::Context& x, const std::string& k) override {
    return c_->HGetAll(x, k);
  }
  errors::Result<std::vector<std::optional<std::string>>> HMGet(const ctx::Context& x, const std::string& k,
                                                                const std::vector<std::string>& f) override {
    return c_->HMGet(x, k, f);
  }
  // Counted before forwarding, so a write the server rejects counts too.
  errors::Result<bool> HMSet(const ctx::Context& x, const std::string& k, const redisdb::FieldValues& v) override {
    writes++;
    return c_->HMSet(x, k, v);
  }
  errors::Result<int64_t> HSet(const ctx::Context& x, const std::string& k, const redisdb::FieldValues& v) override {
    writes++;
    return c_->HSet(x, k, v);
  }
  // Forwarded uncounted: only HMSet and HSet move the counter.
  errors::Result<bool> HSetNX(const ctx::Context& x, const std::string& k, const std::string& f,
                              const std::string& v) override {
    return c_->HSetNX(x, k, f, v);
  }
  // The pipeline belongs to the wrapped client, so commands queued on it bypass the counter.
  std::unique_ptr<redisdb::Pipeline> NewPipeline() override { return c_->NewPipeline(); }
  errors::Result<std::string> Set(const ctx::Context& x, const std::string& k, const std::string& v,
                                  std::chrono::milliseconds e) override {
    return c_->Set(x, k, v, e);
  }
  errors::Result<bool> SetNX(const ctx::Context& x, const std::string& k, const std::string& v,
                             std::chrono::milliseconds e) override {
    return c_->SetNX(x, k, v, e);
  }
  std::unique_ptr<redisdb::Pipeline> NewTxPipeline() override { return c_->NewTxPipeline(); }
  errors::Result<redisdb::Reply> Do(const ctx::Context& x, std::vector<std::string> a) override { return c_->Do(x, a); }

 private:
  std::shared_ptr<redisdb::Client> c_;
};

class Mirror : public testsupport::RedisKindTest {
 protected:
  void SetUp() override {
    RedisKindTest::SetUp();
    // Gives each test and server kind its own key prefix. gtest appends "/0" or "/1" to a
    // parameterized test's name, and the loop turns that slash into "_", leaving slashes only
    // where Key() puts them: "single-<test>_0/setting/lock".
    project = GetParam() + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : project) {
      if (c == '/') c = '_';
    }
  }
  std::string Key(const std::string& suffix = "") { return project + "/setting" + suffix; }
  std::map<std::string, std::string> Hash(const std::string& key) { return *rdb->HGetAll(Ctx(), key); }

  std::string project;
};

// The returned loader owns a copy of the text but only borrows the counter, which must outlive it.
cache::Loader Docs(const std::string& text, std::atomic<int>* calls = nullptr) {
  return [text, calls]() -> errors::Result<json::Value> {
    if (calls) (*calls)++;
    return Parse(text);
  };
}

TEST_P(Mirror, CachedHashIsReadWithoutTheDatabase) {
  ASSERT_TRUE(rdb->HSet(
      Ctx(), Key(),
      {{"s1", R"({"email":{"host":"smtp.example.com","port":465,"from":"a@example.com","password":"pw"}})"}}));
  std::atomic<int> calls{0};
  auto text = cache::ReadThrough(Ctx(), *rdb, project, "setting", Docs("[]", &calls));
  ASSERT_TRUE(text) << text.error().message();
  // The loader would have supplied an empty table, so a zero count and the filled record below
  // both show that the hash answered.
  EXPECT_EQ(calls.load(), 0);
  entity::Setting s;
  ASSERT_TRUE(json::UnmarshalInto(*text, s));
  entity::Setting want;
  // Positional: host, port, from, to, password. The {} stands for "to", which the cached text
  // lacks.
  want.Email = {"smtp.example.com", 465, "a@example.com", {}, "pw"};
  EXPECT_EQ(s, want);
}

TEST_P(Mirror, AbsentHashAndEmptyTableGiveAnEmptyRecordAndWriteNothing) {
  auto text = cache::ReadThrough(Ctx(), *rdb, project, "setting", Docs("[]"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}");
  // Exists returns how many of the keys are present; 0 means neither the mirror nor a lock was
  // created.
  EXPECT_EQ(*rdb->Exists(Ctx(), {Key(), Key("/lock")}), 0);
  entity::Setting s;
  ASSERT_TRUE(json::UnmarshalInto(*text, s));
  EXPECT_EQ(s, entity::Setting{});
}

TEST_P(Mirror, ReadThroughFillsTheHashOnceAndLocksEachRecord) {
  // Four documents, two of them storable: a record needs a string id to become a hash field, so
  // the one without an id and the one with id 7 are passed over.
  const std::string docs =
      R"([{"id":"s1","name":"first","email":{"host":"h","port":25}},{"id":"s2","name":"second"},{"name":"no id"},{"id":7,"name":"number id"}])";
  auto counting = std::make_shared<CountingClient>(rdb);
  auto text = cache::ReadThrough(Ctx(), *counting, project, "setting", Docs(docs));
  ASSERT_TRUE(text) << text.error().message();
  // The first document, encoded again with its members sorted: email now precedes id.
  EXPECT_EQ(*text, R"({"email":{"host":"h","port":25},"id":"s1","name":"first"})");
  EXPECT_EQ(Hash(Key("/lock")), (std::map<std::string, std::string>{{"s1", "0"}, {"s2", "0"}}));
  auto mirror = Hash(Key());
  ASSERT_EQ(mirror.size(), 2u);
  // Compared as parsed values, so member order in the stored text does not matter.
  EXPECT_EQ(Parse(mirror["s1"]), Parse(docs)[0]);
  EXPECT_EQ(Parse(mirror["s2"]), Parse(docs)[1]);
  EXPECT_EQ(counting->writes.load(), 2);

  // The mirror is dropped, the locks stay: a second read-through writes nothing.
  ASSERT_TRUE(rdb->Del(Ctx(), {Key()}));
  // With the hash gone the loader is asked again, and its first record is returned although the
  // remaining locks keep it from being stored.
  text = cache::ReadThrough(Ctx(), *counting, project, "setting", Docs(docs));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"email":{"host":"h","port":25},"id":"s1","name":"first"})");
  EXPECT_EQ(counting->writes.load(), 2);
  EXPECT_EQ(*rdb->Exists(Ctx(), {Key()}), 0);
}

TEST_P(Mirror, CachedValueThatIsNoObjectFailsTheRead) {
  struct Case {
    std::string value;
    // Empty means the wording is not pinned, only that there is some.
    std::string error;
  } cases[] = {
      {R"("text")", "json: cannot unmarshal string into value of type map[string]interface {}"},
      {"5", "json: cannot unmarshal number into value of type map[string]interface {}"},
      {"[1]", "json: cannot unmarshal array into value of type map[string]interface {}"},
      {"{not json", ""},  // the parser's own text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(rdb->Del(Ctx(), {Key()}));
    ASSERT_TRUE(rdb->HSet(Ctx(), Key(), {{"s1", c.value}}));
    std::atomic<int> calls{0};
    auto text = cache::ReadThrough(Ctx(), *rdb, project, "setting", Docs("[]", &calls));
    ASSERT_FALSE(text);
    if (!c.error.empty()) {
      EXPECT_EQ(text.error().message(), c.error);
    }
    EXPECT_FALSE(text.error().message().empty());
    // A bad cached value is reported as an error, not papered over by going to the loader.
    EXPECT_EQ(calls.load(), 0);
  }
}

TEST_P(Mirror, FailuresKeepTheirOwnTexts) {
  auto ctx = Ctx();
  // The loader's error comes back unchanged.
  auto failed = cache::ReadThrough(ctx, *rdb, project, "setting", [] {
    return errors::Result<json::Value>(std::unexpected(errors::Error("mongo down")));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mongo down");

  // The lock hash is no hash: the lock fails, and the read-through says so.
  ASSERT_TRUE(rdb->Set(ctx, Key("/lock"), "not a hash", 0ms));
  auto locked = cache::ReadThrough(ctx, *rdb, project, "setting", Docs(R"([{"id":"s1"}])"));
  ASSERT_FALSE(locked);
  // Each layer puts its own text in front: the update, then the lock, then the server's reply.
  EXPECT_EQ(locked.error().message(),
            "更新缓存数据错误, 增加缓存锁错误, WRONGTYPE Operation against a key holding the wrong kind of value");
  ASSERT_TRUE(rdb->Del(ctx, {Key("/lock")}));

  // The mirror is no hash: the write fails and its lock is released again.
  ASSERT_TRUE(rdb->Set(ctx, Key(), "not a hash", 0ms));
  auto written = cache::Set(ctx, *rdb, project, "setting", "s1", Parse(R"({"id":"s1"})"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "更新缓存数据错误, WRONGTYPE Operation against a key holding the wrong kind of value");
  // Redis removes a hash with its last field, so an absent lock key means the lock on s1 was given
  // back. Were it still held, the retry below could not store the record.
  EXPECT_EQ(*rdb->Exists(ctx, {Key("/lock")}), 0);
  ASSERT_TRUE(rdb->Del(ctx, {Key()}));
  ASSERT_TRUE(cache::Set(ctx, *rdb, project, "setting", "s1", Parse(R"({"id":"s1"})")));
  EXPECT_EQ(Hash(Key()), (std::map<std::string, std::string>{{"s1", R"({"id":"s1"})"}}));

  // A record that cannot be encoded.
  json::Value bad = json::Value::object();
  // NaN has no JSON form, so encoding has to fail.
  bad["x"] = std::nan("");
  auto enc = cache::Set(ctx, *rdb, project, "setting", "s2", bad);
  ASSERT_FALSE(enc);
  EXPECT_TRUE(enc.error().message().starts_with("序列化数据错误, ")) << enc.error().message();
}

TEST_P(Mirror, ConcurrentReadThroughsWriteEachRecordOnce) {
  constexpr int kReaders = 8;
  std::string docs = R"([{"id":"a","n":1},{"id":"b","n":2},{"id":"c","n":3}])";
  auto counting = std::make_shared<CountingClient>(rdb);
  std::atomic<int> ready{0};
  // Sized before the threads start; each thread then writes only its own element, so no mutex is
  // needed.
  std::vector<std::string> texts(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    // The index is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, i] {
      // Every reader finds the hash absent before any of them writes.
      auto load = [&]() -> errors::Result<json::Value> {
        // Acts as a barrier: nobody leaves the loader until all eight have entered it. Each reader
        // must therefore get here; one that returned earlier would keep the others waiting.
        ready++;
        while (ready.load() < kReaders) std::this_thread::sleep_for(1ms);
        return Parse(docs);
      };
      auto t = cache::ReadThrough(Ctx(), *counting, project, "setting", load);
      // Errors are kept as text, so the main thread's comparison shows them after the join.
      texts[i] = t ? *t : "error: " + t.error().message();
    });
  }
  for (auto& t : threads) t.join();
  // Readers that lose the race for a lock still succeed, with the same first record as the
  // winners.
  for (const auto& t : texts) EXPECT_EQ(t, R"({"id":"a","n":1})");
  EXPECT_EQ(counting->writes.load(), 3);  // one writer per record, nothing doubled
  auto mirror = Hash(Key());
  EXPECT_EQ(mirror, (std::map<std::string, std::string>{
                        {"a", R"({"id":"a","n":1})"}, {"b", R"({"id":"b","n":2})"}, {"c", R"({"id":"c","n":3})"}}));
  EXPECT_EQ(Hash(Key("/lock")).size(), 3u);
}

// Each test above runs twice; the value reaches it through GetParam() and becomes part of the key
// prefix.
INSTANTIATE_TEST_SUITE_P(Redis, Mirror, ::testing::Values("single", "cluster"));

}  // namespace
