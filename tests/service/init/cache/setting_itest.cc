// The project settings read through the cache, with MongoDB (FerretDB)
// behind a single Redis node and behind a three-master cluster.
#include "service/init/cache/setting/setting.h"

#include <thread>

#include <gtest/gtest.h>

#include "service/init/cache/cache.h"
#include "tests/support/ferretdb.h"
#include "tests/support/redis.h"

namespace {

using namespace std::chrono_literals;
using json::Value;

ctx::Context Ctx() { return ctx::Context::WithTimeout(10s); }

class Settings : public testsupport::RedisKindTest {
 protected:
  static void SetUpTestSuite() {
    if (!ferret) {
      ferret = testsupport::StartFerretDB();
      config::Mongo cfg;
      cfg.Addr = ferret->uri();
      auto opened = mongodb::NewMongoDB(cfg);
      ASSERT_TRUE(opened) << opened.error().message();
      mongo = opened->client;
    }
  }
  void SetUp() override {
    ASSERT_TRUE(mongo);
    RedisKindTest::SetUp();
    static int n = 0;
    project = "proj" + std::to_string(++n) + GetParam();
  }

  void Seed(const std::string& docs) {
    for (const auto& d : Value::parse(docs)) {
      ASSERT_TRUE(mongodb::SaveOne(Ctx(), mongodb::Collection{mongo, project, "setting"}, d));
    }
  }
  std::map<std::string, std::string> Hash(const std::string& suffix) {
    return *rdb->HGetAll(Ctx(), project + "/setting" + suffix);
  }

  static std::unique_ptr<testsupport::FerretDB> ferret;  // stopped at exit
  static std::shared_ptr<mongodb::Client> mongo;
  std::string project;
};
std::unique_ptr<testsupport::FerretDB> Settings::ferret;
std::shared_ptr<mongodb::Client> Settings::mongo;

entity::Email SmtpAccount() { return {"smtp.example.com", 465, "alarm@example.com", {}, "smtp-pw"}; }

TEST_P(Settings, CachedEmailSectionFillsOnlyThatSection) {
  Seed(R"([{"id":"db","name":"from the database"}])");
  ASSERT_TRUE(rdb->HSet(
      Ctx(), project + "/setting",
      {{"s1", R"({"email":{"host":"smtp.example.com","port":465,"from":"alarm@example.com","password":"smtp-pw"}})"}}));
  entity::Setting s;
  ASSERT_TRUE(setting::Get(Ctx(), *rdb, mongo, project, s));
  entity::Setting want;
  want.Email = SmtpAccount();
  EXPECT_EQ(s, want);
}

TEST_P(Settings, EmptyTableGivesAnEmptySetting) {
  entity::Setting s;
  s.Name = "kept?";
  auto got = setting::Get(Ctx(), *rdb, mongo, project, s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(s.Name, "kept?");  // "{}" mentions nothing, so nothing changes
  EXPECT_EQ(*rdb->Exists(Ctx(), {project + "/setting", project + "/setting/lock"}), 0);
}

TEST_P(Settings, ReadThroughFillsTheMirrorOnceThenReadsIt) {
  Seed(
      R"([{"id":"s1","name":"main","email":{"host":"smtp.example.com","port":465,"from":"alarm@example.com","password":"smtp-pw"},"loginLimit":{"count":3,"type":"lock"}},
           {"id":"s2","name":"second"}])");
  entity::Setting s;
  ASSERT_TRUE(setting::Get(Ctx(), *rdb, mongo, project, s));
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Name, "main");
  EXPECT_EQ(s.Email, SmtpAccount());
  EXPECT_EQ(s.LoginLimit.Count, 3);
  EXPECT_EQ(Hash("/lock"), (std::map<std::string, std::string>{{"s1", "0"}, {"s2", "0"}}));
  auto mirror = Hash("");
  ASSERT_EQ(mirror.size(), 2u);
  EXPECT_EQ(Value::parse(mirror["s2"]), Value::parse(R"({"id":"s2","name":"second"})"));

  // Drop the mirror, keep the locks, change the database: nothing is written.
  ASSERT_TRUE(rdb->Del(Ctx(), {project + "/setting"}));
  ASSERT_TRUE(
      mongodb::UpdateByID(Ctx(), mongodb::Collection{mongo, project, "setting"}, "s1", Value{{"name", "renamed"}}));
  entity::Setting again;
  ASSERT_TRUE(setting::Get(Ctx(), *rdb, mongo, project, again));
  EXPECT_EQ(again.Name, "renamed");  // read from the database
  EXPECT_EQ(*rdb->Exists(Ctx(), {project + "/setting"}), 0);
}

TEST_P(Settings, TwoReadThroughsAtOnceWriteEachRecordOnce) {
  Seed(R"([{"id":"s1","name":"main","email":{"host":"h","port":25}}])");
  std::vector<std::thread> threads;
  std::vector<entity::Setting> got(2);
  std::vector<std::string> errors_seen(2);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      if (auto s = setting::Get(Ctx(), *rdb, mongo, project, got[i]); !s) errors_seen[i] = s.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors_seen, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0].Email.Port, 25);
  EXPECT_EQ(Hash("/lock"), (std::map<std::string, std::string>{{"s1", "0"}}));
  auto mirror = Hash("");
  ASSERT_EQ(mirror.size(), 1u);
  EXPECT_EQ(Value::parse(mirror["s1"]), Value::parse(R"({"id":"s1","name":"main","email":{"host":"h","port":25}})"));
}

TEST_P(Settings, RecordsTheCacheCannotUse) {
  // An object id is no text id: the record is returned but not mirrored.
  Seed(R"([{"name":"generated id"}])");
  auto text = cache::GetByDBAllToOne(Ctx(), *rdb, mongo, project, "setting");
  ASSERT_TRUE(text) << text.error().message();
  auto doc = Value::parse(*text);
  ASSERT_TRUE(doc["id"].is_string()) << *text;
  EXPECT_EQ(doc["id"].get<std::string>().size(), 24u);
  EXPECT_EQ(*rdb->Exists(Ctx(), {project + "/setting", project + "/setting/lock"}), 0);

  // A field of the wrong kind fails with the decoder's text.
  ASSERT_TRUE(rdb->HSet(Ctx(), project + "/setting", {{"x", R"({"email":{"port":"465"}})"}}));
  entity::Setting s;
  auto bad = setting::Get(Ctx(), *rdb, mongo, project, s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal string into field Email.port of type int64");
}

INSTANTIATE_TEST_SUITE_P(Redis, Settings, ::testing::Values("single", "cluster"));

}  // namespace
