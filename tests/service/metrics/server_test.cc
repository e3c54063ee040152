#include "service/metrics/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/metrics/metrics.h"
#include "tests/support/process.h"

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

// A raw client of the listener on 127.0.0.1.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    }
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // What the listener writes until it closes; `orderly` when it ended with
  // an end of stream, not a reset or `wait` passing without a byte.
  struct Answer {
    std::string text;
    bool orderly = false;
  };
  Answer Read(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Answer a;
    char buf[4096];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) != 0;) {
      if (n < 0) return a;
      a.text.append(buf, static_cast<size_t>(n));
    }
    a.orderly = true;
    return a;
  }

  // Whether the listener closed this connection within `wait`.
  bool Closed(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
};

std::string Get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

struct Listener {
  Listener() : port(testsupport::FreePort()) {
    auto made = metrics::Server::Listen({"127.0.0.1", port});
    if (!made) throw std::runtime_error(made.error().message());
    server = std::move(*made);
    server->SetReadyCheck([] { return std::string(); });
  }
  int port;
  std::unique_ptr<metrics::Server> server;
};

// Clients that connect and say nothing, or send their head a little at a
// time, hold up no one else: each endpoint answers within a probe's usual
// 1 s timeout, and the slow heads are answered once they end.
TEST(MetricsListener, AnswersWhileIdleAndSlowClientsHoldConnections) {
  Listener l;
  std::vector<std::unique_ptr<Client>> idle, slow;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<Client>(l.port));
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Client>(l.port));
    slow.back()->Send("GET /healthz HTTP/1.1\r\nHo");
  }
  for (const char* path : {"/healthz", "/metrics", "/readyz"}) {
    SCOPED_TRACE(path);
    Client c(l.port);
    c.Send(Get(path));
    Client::Answer a = c.Read(1s);
    EXPECT_THAT(a.text, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(a.orderly);
  }
  for (auto& c : slow) {
    c->Send("st: x\r\n\r\n");
    EXPECT_THAT(c->Read(1s).text, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

// More idle clients than the listener keeps open: the oldest are closed to
// make room, the newest stay, and a health request is still answered.
TEST(MetricsListener, PastTheCapTheOldestIdleConnectionsAreClosed) {
  Listener l;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Client>(l.port));
  Client health(l.port);
  health.Send(Get("/healthz"));
  EXPECT_THAT(health.Read(1s).text, testing::StartsWith("HTTP/1.1 200 OK\r\n"));

  EXPECT_TRUE(idle.front()->Closed(1s));
  EXPECT_FALSE(idle.back()->Closed(100ms));
  int open = 0;
  for (auto& c : idle) open += !c->Closed(0ms);
  EXPECT_GT(open, 0);
  EXPECT_LT(open, 24);  // the cap, with the health request's connection
}

// A readiness check that takes its time holds up no other answer, and the
// /readyz requests that wait for it share its result.
TEST(MetricsListener, AReadinessCheckHoldsUpNoOtherAnswer) {
  Listener l;
  std::atomic<int> checks{0};
  l.server->SetReadyCheck([&checks] {
    ++checks;
    std::this_thread::sleep_for(1500ms);
    return std::string("redis: no answer in time");
  });
  std::vector<std::unique_ptr<Client>> ready;
  for (int i = 0; i < 4; ++i) {
    ready.push_back(std::make_unique<Client>(l.port));
    ready.back()->Send(Get("/readyz"));
  }
  Client health(l.port);
  health.Send(Get("/healthz"));
  EXPECT_THAT(health.Read(1s).text, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  for (auto& c : ready) {
    Client::Answer a = c->Read(5s);
    EXPECT_THAT(a.text, testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(a.text, testing::EndsWith("{\"ready\":false,\"reason\":\"redis: no answer in time\"}\n"));
  }
  EXPECT_LE(checks.load(), 2);
}

// A head over 8 KiB is answered 431, and the connection then ends in an
// orderly way: the listener reads what the client had still sent, so its
// answer is not lost to a reset.
TEST(MetricsListener, AnOverlongHeadIsAnswered431) {
  Listener l;
  for (size_t filler : {9u * 1024, 64u * 1024}) {
    SCOPED_TRACE(filler);
    Client c(l.port);
    c.Send("GET /healthz HTTP/1.1\r\nX-Filler: " + std::string(filler, 'v') + "\r\n\r\n");
    Client::Answer a = c.Read(5s);
    EXPECT_THAT(a.text, testing::StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_TRUE(a.orderly);
  }
  Client after(l.port);
  after.Send(Get("/healthz"));
  EXPECT_THAT(after.Read(1s).text, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Liveness follows the alive check (the activation loop's promise to go
// round again, in the service): 503 while it says no, 200 again when it says
// yes, and 200 before one is set.
TEST(MetricsListener, HealthFollowsTheAliveCheck) {
  Listener l;
  auto health = [&l] {
    Client c(l.port);
    c.Send(Get("/healthz"));
    return c.Read(1s).text;
  };
  EXPECT_THAT(health(), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  std::atomic<bool> alive{false};
  l.server->SetAliveCheck([&alive] { return alive.load(); });
  EXPECT_THAT(health(), testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(health(), testing::EndsWith("activation loop stalled\n"));
  alive = true;
  EXPECT_THAT(health(), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
