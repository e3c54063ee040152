// The sending rate shared by every instance, over one real Redis: two
// clients with pools of their own (as two instances have) reserving turns
// at once, refusals that reserve nothing, keys that expire, a Redis that is
// away, and a job that cannot get a turn before its deadline.
#include "internal/app/bll/rate.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/bll/delivery.h"
#include "internal/app/bll/guard.h"
#include "tests/support/redis.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

ctx::Context Ctx() { return ctx::Context::WithTimeout(10s); }

TEST(SendingRate, TwoInstancesShareOneEvenlySpacedRate) {
  testsupport::RedisServer server;
  const std::string key = bll::RateKey("smtp.example.com", 465, "alarm@example.com");
  constexpr int64_t kRate = 20;  // 50 ms apart
  // Each "instance" reserves ten times: single turns and runs of three.
  std::vector<std::chrono::microseconds> turns[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto client = server.Connect();
      for (int n = 0; n < 10; ++n) {
        const int64_t count = n % 3 == 0 ? 3 : 1;
        auto t = bll::ReserveTurns(*client, Ctx(), key, kRate, count, 60s);
        ASSERT_TRUE(t) << t.error().message();
        ASSERT_TRUE(t->granted);
        for (int64_t k = 0; k < count; ++k) turns[i].push_back(t->first + t->spacing * k);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::chrono::microseconds> all = turns[0];
  all.insert(all.end(), turns[1].begin(), turns[1].end());
  ASSERT_EQ(all.size(), 2u * (4 * 3 + 6));
  std::ranges::sort(all);
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_GE(all[i] - all[i - 1], bll::Spacing(kRate)) << "turns " << i - 1 << " and " << i;
  }
  // Never more than the rate in any one-second span [t, t + 1 s).
  for (size_t i = 0; i + kRate < all.size(); ++i) EXPECT_GE(all[i + kRate] - all[i], 1s);
  // The key goes by itself once its turns have passed.
  const int64_t ttl = std::stoll(server.Cli({"PTTL", key}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 4000);
}

TEST(SendingRate, ARefusedJobReservesNothingAndLearnsItsWait) {
  testsupport::RedisServer server;
  auto client = server.Connect();
  const std::string key = bll::RateKey("smtp.example.com", 465, "a@example.com");
  auto five = bll::ReserveTurns(*client, Ctx(), key, 1, 5, 10s);
  ASSERT_TRUE(five && five->granted);
  EXPECT_EQ(five->wait, 0us);

  auto refused = bll::ReserveTurns(*client, Ctx(), key, 1, 1, 2s);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(refused->granted);
  EXPECT_GT(refused->wait, 4500ms);
  EXPECT_LE(refused->wait, 5s);
  // A run of turns is refused when its last one comes too late.
  auto run = bll::ReserveTurns(*client, Ctx(), key, 1, 3, 6s);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->granted);

  // The refusals took nothing: the next turn is still the sixth second.
  auto next = bll::ReserveTurns(*client, Ctx(), key, 1, 1, 10s);
  ASSERT_TRUE(next && next->granted);
  EXPECT_EQ(next->first, five->first + 5s);
}

TEST(SendingRate, RedisAwayIsAnError) {
  testsupport::RedisServer server;
  auto client = server.Connect();
  server.Kill();
  auto t = bll::ReserveTurns(*client, ctx::Context::WithTimeout(3s), "k", 10, 1, 10s);
  ASSERT_FALSE(t);
}

// Answers nothing; a job's answer needs an engine client behind it.
class NoEngine : public zeebe::JobClient {
 public:
  errors::Status CompleteJob(int64_t, const std::string&) override { return errors::Fail("unexpected"); }
  errors::Status FailJob(int64_t, int32_t, const std::string&, std::chrono::milliseconds) override {
    return errors::Fail("unexpected");
  }
};

// Job `key` of process instance 6, its activation ending `in` from now.
zeebe::Job JobDueIn(int64_t key, std::chrono::seconds in) {
  zeebe::Job job;
  job.set_key(key);
  job.set_processinstancekey(6);
  job.set_deadline(
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() + in).time_since_epoch())
          .count());
  return job;
}

TEST(SendingRate, AJobWithoutATurnBeforeItsDeadlineFailsAndAsksToWait) {
  testsupport::RedisServer server;
  auto client = server.Connect();
  // Nothing listens there: the job must not connect.
  const mail::Server smtp{.host = "127.0.0.1", .port = 1, .username = "alarm@example.com", .password = "pw"};
  // Other instances have taken the next 100 s.
  auto taken = bll::ReserveTurns(*client, Ctx(), bll::RateKey(smtp.host, smtp.port, smtp.username), 1, 100, 200s);
  ASSERT_TRUE(taken && taken->granted);

  const zeebe::Job job = JobDueIn(7, 60s);
  NoEngine engine;
  bll::JobAnswer answer(engine, job, 0ms);
  bll::JobDelivery delivery = bll::BeginDelivery(client.get(), Ctx(), job, answer);
  bll::EmailServices services;
  services.Redis = client.get();
  services.Mail.max_per_second = 1;
  mail::Message m;
  m.from = "alarm@example.com";
  m.to = {"a@example.com"};
  m.cc = {m.from};
  const auto started = std::chrono::steady_clock::now();
  auto sent = bll::Deliver(services, &delivery, smtp, m);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), HasSubstr("smtp.maxPerSecond: 1 messages a second for 127.0.0.1:1"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_GE(answer.least(), 99s);
  EXPECT_FALSE(answer.delivered());
}

// Redis's clock in µs, as the script reads it.
int64_t RedisNow(const testsupport::RedisServer& server) {
  std::istringstream time(server.Cli({"TIME"}));
  int64_t seconds = 0, micros = 0;
  time >> seconds >> micros;
  return seconds * 1'000'000 + micros;
}

// A next free moment that no instance could have written is deleted in the
// same script call and the turns begin at once; one within the bound is
// honoured. Whatever the key holds, no wait (and so no back-off) exceeds
// kMaxRateWait.
TEST(SendingRate, AKeyNoInstanceCouldHaveWrittenIsReplacedAndNoWaitExceedsTheBound) {
  testsupport::RedisServer server;
  auto client = server.Connect();
  const std::string key = bll::RateKey("smtp.example.com", 465, "a@example.com");
  const int64_t bound = std::chrono::microseconds(bll::kMaxRateWait).count();
  struct Case {
    std::string name;
    std::string stored;  // "now+N": N µs after Redis's now
    bool granted;
    std::chrono::microseconds least_wait;
  };
  const std::vector<Case> cases = {
      {"inf", "inf", true, 0us},
      {"-inf", "-inf", true, 0us},
      {"nan", "nan", true, 0us},
      {"1e300", "1e300", true, 0us},
      {"the largest 64-bit integer in hex", "0x7fffffffffffffff", true, 0us},
      {"the largest 64-bit integer", "9223372036854775807", true, 0us},
      {"not a number", "soon", true, 0us},
      {"a minute beyond the bound", "now+" + std::to_string(bound + 60'000'000), true, 0us},
      {"ten minutes ahead: honoured", "now+600000000", false, 590s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stored = c.stored;
    if (stored.starts_with("now+")) stored = std::to_string(RedisNow(server) + std::stoll(stored.substr(4)));
    server.Cli({"SET", key, stored});
    auto t = bll::ReserveTurns(*client, Ctx(), key, 1, 1, 60s);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->granted, c.granted);
    EXPECT_GE(t->wait, c.least_wait);
    EXPECT_LE(t->wait, bll::kMaxRateWait);
    const std::string now_stored = server.Cli({"GET", key});
    if (c.granted) {
      // Replaced by this reservation: its one turn, a second from now.
      EXPECT_LT(t->wait, 1s);
      const int64_t next = std::stoll(now_stored);
      EXPECT_GT(next, RedisNow(server));
      EXPECT_LE(next, RedisNow(server) + 1'000'000);
    } else {
      EXPECT_EQ(now_stored.substr(0, now_stored.find_last_not_of("\n") + 1), stored);
    }
  }
  // No job reserves turns that reach beyond the bound, however long it
  // could wait: the key would then look corrupt to every other instance.
  server.Cli({"DEL", key});
  auto far = bll::ReserveTurns(*client, Ctx(), key, 1, 1000, 24h);
  ASSERT_TRUE(far);
  EXPECT_FALSE(far->granted);
  EXPECT_EQ(server.Cli({"EXISTS", key}).substr(0, 1), "0");
}

// A refused job's back-off is the wait it would have needed, and never more
// than the bound.
TEST(SendingRate, TheBackoffOfARefusedJobIsCappedByTheBound) {
  testsupport::RedisServer server;
  auto client = server.Connect();
  const mail::Server smtp{.host = "127.0.0.1", .port = 1, .username = "alarm@example.com", .password = "pw"};
  // Valid, and as far ahead as any instance writes: 14 minutes of turns.
  server.Cli({"SET", bll::RateKey(smtp.host, smtp.port, smtp.username),
              std::to_string(RedisNow(server) + 14 * 60 * 1'000'000LL)});
  const zeebe::Job job = JobDueIn(8, 90s);
  NoEngine engine;
  bll::JobAnswer answer(engine, job, 0ms);
  bll::JobDelivery delivery = bll::BeginDelivery(client.get(), Ctx(), job, answer);
  bll::EmailServices services;
  services.Redis = client.get();
  services.Mail.max_per_second = 1;
  services.Mail.max_recipients_per_message = 1;
  mail::Message m;
  m.from = "alarm@example.com";
  m.to = std::vector<std::string>(120, "");
  for (size_t i = 0; i < m.to.size(); ++i) m.to[i] = "u" + std::to_string(i) + "@example.com";
  m.cc = {m.from};
  auto sent = bll::Deliver(services, &delivery, smtp, m);
  ASSERT_FALSE(sent);
  // 14 minutes of wait and 120 more turns would be 16: the bound, 15.
  EXPECT_GE(answer.least(), 13min);
  EXPECT_LE(answer.least(), bll::kMaxRateWait);
}

}  // namespace
