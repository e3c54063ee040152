#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/util/oauth/source.h"

namespace {

using namespace std::chrono_literals;
using oauth::Answer;
using oauth::Credentials;

// A token endpoint of the test's own: counts requests, answers what the test
// says, may hold each request until released.
struct Endpoint {
  std::mutex mu;
  std::condition_variable cv;
  int requests = 0;
  bool hold = false;
  std::chrono::seconds expires_in{100};
  std::optional<errors::Error> fail;
  std::vector<std::string> refresh_seen;
  std::string rotate_to;  // answered as the new refresh token

  errors::Result<Answer> Fetch(const Credentials& c) {
    std::unique_lock lock(mu);
    int n = ++requests;
    refresh_seen.push_back(c.refresh_token);
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    if (fail) return std::unexpected(*fail);
    Answer a;
    a.access_token = c.client_id + "-" + std::to_string(n);
    a.expires_in = expires_in;
    a.refresh_token = rotate_to;
    return a;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  void WaitForRequests(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return requests >= n; });
  }
};

struct Clock {
  std::atomic<int64_t> ms{1'000'000};
  std::chrono::steady_clock::time_point Now() {
    {
      std::lock_guard lock(mu);
      readers.insert(std::this_thread::get_id());
      cv.notify_all();
    }
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load()));
  }
  void Advance(std::chrono::milliseconds d) { ms += d.count(); }
  // Waits until n threads have read the clock: a caller of Get reads it,
  // under the set's lock, before it fetches or waits for the fetch.
  void WaitForReaders(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return readers.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> readers;
};

struct Fixture {
  Endpoint endpoint;
  Clock clock;
  std::vector<std::pair<oauth::Grant, oauth::Outcome>> outcomes;
  std::mutex outcomes_mu;
  oauth::Source source{oauth::SourceOptions{
      .fetch = [this](const Credentials& c) { return endpoint.Fetch(c); },
      .on_request =
          [this](oauth::Grant g, oauth::Outcome o) {
            std::lock_guard lock(outcomes_mu);
            outcomes.emplace_back(g, o);
          },
      .now = [this] { return clock.Now(); },
  }};
};

Credentials Client(std::string id = "app", std::string secret = "pw") {
  return Credentials{.token_url = "http://127.0.0.1:1/token", .client_id = id, .client_secret = secret};
}

TEST(Source, RenewsWhenAFifthOfTheLifetimeIsLeft) {
  Fixture f;
  f.endpoint.expires_in = 20s;
  const Credentials c = Client();
  struct Step {
    std::chrono::milliseconds advance;
    std::string want;
  } steps[] = {
      {0ms, "app-1"},      {15'999ms, "app-1"},  // 4.001 s left: more than a fifth
      {2ms, "app-2"},                            // 3.999 s left: renewed; its 20 s start now
      {15'999ms, "app-2"}, {30'000ms, "app-3"},  // long expired
  };
  for (const auto& s : steps) {
    f.clock.Advance(s.advance);
    auto t = f.source.Get(c);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->value, s.want) << s.advance.count();
  }
  EXPECT_EQ(f.endpoint.requests, 3);
}

TEST(Source, WithoutExpiresInATokenIsKeptAMinuteAtMost) {
  Fixture f;
  f.endpoint.expires_in = 0s;
  EXPECT_EQ(f.source.Get(Client())->value, "app-1");
  f.clock.Advance(47s);
  EXPECT_EQ(f.source.Get(Client())->value, "app-1");
  f.clock.Advance(2s);  // 11 s of the minute left: renewed
  EXPECT_EQ(f.source.Get(Client())->value, "app-2");
}

TEST(Source, ABurstMakesOneRequestAndShares) {
  Fixture f;
  f.endpoint.hold = true;
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto t = f.source.Get(Client());
      if (t && t->value == "app-1") ++same;
    });
  }
  f.endpoint.WaitForRequests(1);
  std::this_thread::sleep_for(200ms);  // the others are waiting by now
  f.endpoint.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.endpoint.requests, 1);
  EXPECT_EQ(same, 16);
  ASSERT_EQ(f.outcomes.size(), 1u);
  EXPECT_EQ(f.outcomes[0].second, oauth::Outcome::kOk);
}

TEST(Source, SetsAreKeptApartAndOneFailingSetHoldsUpNoOther) {
  Fixture f;
  // The same client with another secret gets a token of its own.
  EXPECT_EQ(f.source.Get(Client("app", "pw"))->value, "app-1");
  EXPECT_EQ(f.source.Get(Client("app", "other"))->value, "app-2");
  EXPECT_EQ(f.source.Get(Client("app", "pw"))->value, "app-1");

  // A set whose endpoint hangs: another set's first fetch is not held.
  oauth::Source source{oauth::SourceOptions{.fetch = [&](const Credentials& c) -> errors::Result<Answer> {
    if (c.client_id == "slow") std::this_thread::sleep_for(1s);
    return Answer{.access_token = c.client_id, .expires_in = 60s};
  }}};
  std::thread slow([&] { (void)source.Get(Client("slow")); });
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(source.Get(Client("fast"))->value, "fast");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  slow.join();
}

TEST(Source, RefusalsAndFailures) {
  Fixture f;
  const Credentials c = Client();
  auto first = f.source.Get(c);
  ASSERT_TRUE(first);
  // A peer refused the token: the next Get fetches another.
  f.source.Drop(c, first->value);
  EXPECT_EQ(f.source.Get(c)->value, "app-2");
  // A late refusal of the older token drops nothing newer.
  f.source.Drop(c, first->value);
  EXPECT_EQ(f.source.Get(c)->value, "app-2");

  // The endpoint fails during the renewal window: the valid token is still
  // served; once it has expired the error is the caller's.
  f.endpoint.fail = errors::Rejected("token endpoint http://127.0.0.1:1/token refused the request (HTTP 401)");
  f.clock.Advance(85s);
  EXPECT_EQ(f.source.Get(c)->value, "app-2");
  EXPECT_EQ(f.endpoint.requests, 3);
  f.clock.Advance(100ms);
  EXPECT_EQ(f.source.Get(c)->value, "app-2");
  EXPECT_EQ(f.endpoint.requests, 3) << "a failed renewal is tried again a second later, not at every call";
  f.clock.Advance(20s);
  auto expired = f.source.Get(c);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().IsRejected());
  // And it recovers when the endpoint accepts again.
  f.endpoint.fail.reset();
  EXPECT_EQ(f.source.Get(c)->value, "app-5");
  std::vector<oauth::Outcome> results;
  for (auto& [g, o] : f.outcomes) results.push_back(o);
  EXPECT_EQ(results, (std::vector<oauth::Outcome>{oauth::Outcome::kOk, oauth::Outcome::kOk, oauth::Outcome::kRefused,
                                                  oauth::Outcome::kRefused, oauth::Outcome::kOk}));
}

TEST(Source, WaitersShareTheErrorOfTheOneFetch) {
  Fixture f;
  f.endpoint.hold = true;
  f.endpoint.fail = errors::Error("token endpoint http://127.0.0.1:1/token answered HTTP 503");
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!f.source.Get(Client())) ++failed;
    });
  }
  // Every caller is in Get before the one request ends: a caller that came
  // after it would rightly ask again.
  f.endpoint.WaitForRequests(1);
  f.clock.WaitForReaders(8);  // the other seven wait for the one fetch
  f.endpoint.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 8);
  EXPECT_EQ(f.endpoint.requests, 1);
}

// A store of rotated refresh tokens, as Redis keeps them.
struct MemoryStore : oauth::RefreshStore {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::chrono::seconds>> kept;
  errors::Result<std::optional<std::string>> Load(const std::string& key) override {
    std::lock_guard lock(mu);
    auto it = kept.find(key);
    if (it == kept.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second.first);
  }
  errors::Status Save(const std::string& key, const std::string& token, std::chrono::seconds ttl) override {
    std::lock_guard lock(mu);
    kept[key] = {token, ttl};
    return {};
  }
};

TEST(Source, ARotatedRefreshTokenIsUsedNextAndKeptForTheNextProcess) {
  auto store = std::make_shared<MemoryStore>();
  Endpoint endpoint;
  endpoint.expires_in = 1s;
  Credentials c = Client();
  c.client_secret = "";
  c.refresh_token = "configured";
  {
    oauth::Source source{
        oauth::SourceOptions{.fetch = [&](const Credentials& r) { return endpoint.Fetch(r); }, .store = store}};
    endpoint.rotate_to = "r2";
    ASSERT_TRUE(source.Get(c));
    std::this_thread::sleep_for(1100ms);
    endpoint.rotate_to = "r3";
    ASSERT_TRUE(source.Get(c));
  }
  EXPECT_EQ(endpoint.refresh_seen, (std::vector<std::string>{"configured", "r2"}));
  EXPECT_EQ(store->kept.at(oauth::RefreshKey(c)).first, "r3");
  EXPECT_EQ(store->kept.at(oauth::RefreshKey(c)).second,
            std::chrono::duration_cast<std::chrono::seconds>(oauth::kDefaultRefreshLifetime));
  // A restarted process starts from the newest one, not the configured one.
  oauth::Source restarted{
      oauth::SourceOptions{.fetch = [&](const Credentials& r) { return endpoint.Fetch(r); }, .store = store}};
  ASSERT_TRUE(restarted.Get(c));
  EXPECT_EQ(endpoint.refresh_seen.back(), "r3");
}

}  // namespace
