// SMTP connections kept between jobs (smtp.reuseConnections) in the real
// `email` binary: jobs of one project share a logged-in connection, the
// metrics count it, another password for the same server and login opens
// a new one, and shut-down says QUIT on what is kept. And every
// connection the service writes small requests on has Nagle's algorithm off.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using testing::HasSubstr;

constexpr char kSender[] = "alarm@example.com";

// The value of one series of /metrics; -1 when absent.
double Sample(int port, const std::string& series) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/metrics");
  if (!res) return -1;
  std::istringstream in(res->body);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

size_t Count(const std::vector<std::string>& commands, const std::string& command) {
  return static_cast<size_t>(std::ranges::count(commands, command));
}

TEST(Connections, JobsShareAKeptConnectionUntilShutDown) {
  const int port = testsupport::FreePort();
  testsupport::EmailStack s(
      4, {.user = kSender, .pipelining = true},
      "smtp:\n  reuseConnections: true\nmetrics:\n  addr: 127.0.0.1:" + std::to_string(port) + "\n");
  s.Project("p1", s.smtp);
  s.platform.SetUsers("p1", json::Value::parse(R"([{"id": "u1", "email": "one@example.com"}])"));
  auto run = [&](const std::string& title, const std::string& project = "p1") {
    return s.RunJob({.customHeaders = testsupport::JobHeaders(R"({"title":")" + title + R"(","users":[{"id":"u1"}]})"),
                     .variables = R"({"#project":")" + project + R"("})",
                     .retries = 1});
  };
  for (const char* title : {"j1", "j2", "j3"}) {
    Command c = run(title);
    ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage << s.service->Stderr();
  }
  EXPECT_EQ(s.smtp.WaitForMessages(3, 5s).size(), 3u);
  EXPECT_EQ(Count(s.smtp.Commands(), "AUTH PLAIN tls"), 1u);
  EXPECT_EQ(Count(s.smtp.Commands(), "MAIL tls pipelined"), 3u);
  EXPECT_EQ(Sample(port, R"(email_smtp_connections_total{event="opened"})"), 1);
  EXPECT_EQ(Sample(port, R"(email_smtp_connections_total{event="reused"})"), 2);
  EXPECT_EQ(Sample(port, R"(email_smtp_connections_total{event="replaced"})"), 0);

  // Another project on the same server and login, with another password:
  // the kept connection, logged in with the first one, must not carry it.
  s.Project("p2", s.smtp, "another-password");
  s.platform.SetUsers("p2", json::Value::parse(R"([{"id": "u1", "email": "one@example.com"}])"));
  Command c = run("j4", "p2");
  ASSERT_EQ(c.kind, Command::Kind::kFail);
  EXPECT_THAT(c.errorMessage, HasSubstr("535"));
  EXPECT_EQ(Sample(port, R"(email_smtp_connections_total{event="opened"})"), 2);
  EXPECT_EQ(s.smtp.Messages().size(), 3u);

  EXPECT_EQ(Count(s.smtp.Commands(), "QUIT tls"), 1u);  // the refused login's connection
  EXPECT_EQ(s.StopServices(), (std::vector<std::optional<int>>{0}));
  EXPECT_EQ(Count(s.smtp.Commands(), "QUIT tls"), 2u);
}

// smtp.maxConnections is the pool's cap: with one, a job for another
// server closes (with QUIT) the connection kept for the first.
TEST(Connections, TheCapOnKeptConnectionsIsTheKeys) {
  testsupport::EmailStack s(4, {.user = kSender}, "smtp:\n  reuseConnections: true\n  maxConnections: 1\n");
  testsupport::SmtpServer other({.user = kSender});
  s.Project("p1", s.smtp);
  s.Project("p2", other);
  for (const char* project : {"p1", "p2"}) {
    s.platform.SetUsers(project, json::Value::parse(R"([{"id": "u1", "email": "one@example.com"}])"));
  }
  auto run = [&](const std::string& project) {
    return s.RunJob({.customHeaders = testsupport::JobHeaders(R"({"title":"t","users":[{"id":"u1"}]})"),
                     .variables = R"({"#project":")" + project + R"("})",
                     .retries = 1});
  };
  auto quits = [](const testsupport::SmtpServer& server, size_t n) {
    for (int i = 0; i < 100 && Count(server.Commands(), "QUIT tls") < n; ++i) std::this_thread::sleep_for(20ms);
    return Count(server.Commands(), "QUIT tls");
  };
  Command c = run("p1");
  ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage << s.service->Stderr();
  c = run("p2");
  ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage << s.service->Stderr();
  EXPECT_EQ(quits(s.smtp, 1), 1u) << "the first server's kept connection made room";
  EXPECT_EQ(Count(other.Commands(), "QUIT tls"), 0u);
}

// smtp.pipelining without kept connections: each job's own connection
// carries its transaction's commands together.
TEST(Connections, PipeliningKeyPipelinesConnectionsOfTheirOwn) {
  testsupport::EmailStack s(4, {.user = kSender, .pipelining = true}, "smtp:\n  pipelining: true\n");
  s.Project("p1", s.smtp);
  s.platform.SetUsers("p1", json::Value::parse(R"([{"id": "u1", "email": "one@example.com"}])"));
  for (const char* title : {"j1", "j2"}) {
    Command c = s.RunJob(
        {.customHeaders = testsupport::JobHeaders(R"({"title":")" + std::string(title) + R"(","users":[{"id":"u1"}]})"),
         .variables = R"({"#project":"p1"})",
         .retries = 1});
    ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage << s.service->Stderr();
  }
  EXPECT_EQ(s.smtp.WaitForMessages(2, 5s).size(), 2u);
  EXPECT_EQ(Count(s.smtp.Commands(), "AUTH PLAIN tls"), 2u);
  EXPECT_EQ(Count(s.smtp.Commands(), "MAIL tls pipelined"), 2u);
}

// The remote port of each established TCP connection of process `pid`, by
// the socket's inode (its /proc/<pid>/net/tcp and tcp6, so its network
// namespace).
std::map<std::string, int> RemotePorts(pid_t pid) {
  std::map<std::string, int> ports;
  for (const char* table : {"tcp", "tcp6"}) {  // gRPC's sockets are IPv6 ones, mapped
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "01") ports[inode] = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    }
  }
  return ports;
}

// For each remote port, whether every connection process `pid` holds to it
// has TCP_NODELAY set: each socket is copied into this process
// (pidfd_getfd) and asked.
std::map<int, bool> NoDelayByPort(pid_t pid) {
  const std::map<std::string, int> ports = RemotePorts(pid);
  std::map<int, bool> out;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    const auto port = ports.find(target.substr(8, target.size() - 9));
    if (port == ports.end()) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
    if (fd < 0) continue;
    int on = 0;
    socklen_t len = sizeof on;
    const bool nodelay = ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
    ::close(fd);
    auto [it, fresh] = out.emplace(port->second, nodelay);
    if (!fresh) it->second = it->second && nodelay;
  }
  ::close(pidfd);
  return out;
}

// Every peer the service writes small requests on, with kept connections
// so that each is still open after the job: a command held back for the
// acknowledgement of the one before costs a delayed ACK (about 40 ms) a
// time.
TEST(Connections, EveryConnectionHasNagleOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "copying another process's sockets needs root";
  testsupport::EmailStack s(4, {.user = kSender, .pipelining = true}, "smtp:\n  reuseConnections: true\n");
  s.Project("p1", s.smtp);
  s.platform.SetUsers("p1", json::Value::parse(R"([{"id": "u1", "email": "one@example.com"}])"));
  Command c = s.RunJob({.customHeaders = testsupport::JobHeaders(R"({"title":"t","users":[{"id":"u1"}]})"),
                        .variables = R"({"#project":"p1"})",
                        .retries = 1});
  ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage << s.service->Stderr();
  const std::map<int, bool> nodelay = NoDelayByPort(s.service->pid());
  const std::map<std::string, int> peers = {{"the gateway", s.gateway.port()},
                                            {"Redis", s.redis.port()},
                                            {"MongoDB", s.mongo.port()},
                                            {"the platform", s.platform.port()},
                                            {"SMTP", s.smtp.port()}};
  for (const auto& [peer, port] : peers) {
    const auto it = nodelay.find(port);
    if (it == nodelay.end()) {
      ADD_FAILURE() << "no connection to " << peer << " open after the job";
    } else {
      EXPECT_TRUE(it->second) << "a connection to " << peer << " has Nagle's algorithm on";
    }
  }
}

}  // namespace
