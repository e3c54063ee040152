// The real binary with the job stream and tenants: a job of a named tenant
// made while the stream is open is pushed, delivered and completed; one of
// another tenant is not taken; both requests name the tenants.
#include <gtest/gtest.h>

#include <thread>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using gatewaydouble::JobState;

TEST(JobStream, APushedJobOfANamedTenantIsDeliveredAndOthersAreLeft) {
  testsupport::EmailStack s({.log_level = 4, .zeebe_yaml = "  streamEnabled: true\n  tenantIds: [acme]\n"});
  s.Project("p-stream", s.smtp);
  s.platform.SetUsers("p-stream", json::Value::parse(R"([{"id":"u1","email":"one@example.com"}])"));
  ASSERT_TRUE(s.gateway.WaitForOpenStreams(1, 30s)) << s.service->Stderr();
  const std::string headers = testsupport::JobHeaders(R"({"title":"pushed","content":"x","users":[{"id":"u1"}]})");
  const std::string vars = R"({"#project":"p-stream"})";
  const int64_t other = s.gateway.CreateJob({.customHeaders = headers, .variables = vars, .tenantId = "globex"});
  Command c = s.RunJob({.customHeaders = headers, .variables = vars, .tenantId = "acme"});
  ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage;
  EXPECT_EQ(s.gateway.Streams().front().keys, std::vector<int64_t>{c.key}) << "pushed, not polled";
  EXPECT_EQ(s.gateway.Streams().front().tenantIds, std::vector<std::string>{"acme"});
  ASSERT_FALSE(s.gateway.Activations().empty());
  EXPECT_EQ(s.gateway.Activations().front().tenantIds, std::vector<std::string>{"acme"});
  auto mails = s.smtp.WaitForMessages(1, 10s);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(testsupport::ParseMail(mails[0].data).Header("Subject"), "pushed");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.gateway.State(other), JobState::kActivatable);
}

}  // namespace
