// SMTP connections kept between jobs (smtp.reuseConnections) in the real
// `email` binary: jobs of one project share a logged-in connection, the
// metrics count it, another password for the same server and login opens
// a new one, and shut-down says QUIT on what is kept.
#include <algorithm>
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

}  // namespace
