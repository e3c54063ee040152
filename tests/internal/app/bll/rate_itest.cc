// The sending rate shared by every instance, over one real Redis: two
// clients with pools of their own (as two instances have) reserving turns
// at once, refusals that reserve nothing, keys that expire, a Redis that is
// away, and a job that cannot get a turn before its deadline.
#include "internal/app/bll/rate.h"

#include <algorithm>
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

TEST(SendingRate, AJobWithoutATurnBeforeItsDeadlineFailsAndAsksToWait) {
  testsupport::RedisServer server;
  auto client = server.Connect();
  // Nothing listens there: the job must not connect.
  const mail::Server smtp{.host = "127.0.0.1", .port = 1, .username = "alarm@example.com", .password = "pw"};
  // Other instances have taken the next 100 s.
  auto taken = bll::ReserveTurns(*client, Ctx(), bll::RateKey(smtp.host, smtp.port, smtp.username), 1, 100, 200s);
  ASSERT_TRUE(taken && taken->granted);

  zeebe::Job job;
  job.set_key(7);
  job.set_processinstancekey(6);
  job.set_deadline(
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() + 60s).time_since_epoch())
          .count());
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

}  // namespace
