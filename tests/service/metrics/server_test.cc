#include "service/metrics/server.h"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(MetricsAddress, HostAndPortForms) {
  struct Case {
    std::string text;
    std::string host;  // empty: refused
    int port;
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"localhost:1", "localhost", 1},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"[::1]:9464", "::1", 9464},
      {"[::1]9464", "", 0},
      {"[::1]:", "", 0},
      {"[::1", "", 0},
      {"::1:9464", "", 0},
      {"127.0.0.1", "", 0},
      {":9464", "", 0},
      {"[]:9464", "", 0},
      {"127.0.0.1:", "", 0},
      {"127.0.0.1:-1", "", 0},
      {"127.0.0.1:+80", "", 0},
      {"127.0.0.1:0", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:99999999999999999999", "", 0},
      {"127.0.0.1:80 ", "", 0},
  };
  for (const Case& c : cases) {
    auto got = metrics::ParseAddress(c.text);
    if (c.host.empty()) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

// A peer that never answers costs one waiting ping, whatever the number of
// checks, and every check ends at its deadline.
TEST(ReadinessProbe, HangingPeerIsBoundedAndPingedOnce) {
  std::atomic<int> pings{0};
  auto release = std::make_shared<std::latch>(1);
  metrics::Probe probe("redis", [&pings, release]() -> errors::Status {
    ++pings;
    release->wait();
    return errors::Fail("connection reset");
  });
  for (int i = 0; i < 3; ++i) {
    auto ticket = probe.Begin();
    EXPECT_EQ(probe.Wait(ticket, std::chrono::steady_clock::now() + 50ms), "redis: no answer in time");
  }
  EXPECT_EQ(pings.load(), 1);
  // Once the ping ends, a check waiting for it gets its result.
  auto ticket = probe.Begin();
  release->count_down();
  EXPECT_EQ(probe.Wait(ticket, std::chrono::steady_clock::now() + 30s), "redis: connection reset");
}

}  // namespace
