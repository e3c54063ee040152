// The service with OAuth 2.0 on both sides, as operators run it: a secured
// gateway (the double checks every call's token at Hydra) and a mailbox
// behind Dovecot that takes tokens only; `--check` and the logs never show
// a secret or a token.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/dovecot.h"
#include "tests/support/email_stack.h"
#include "tests/support/hydra.h"
#include "tests/support/postfix.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using testing::HasSubstr;
using testing::Not;
using testsupport::Hydra;
using testsupport::HydraClient;

constexpr char kEngineSecret[] = "engine-secret-5f3a";
const HydraClient kEngineClient{.id = "email-worker", .secret = kEngineSecret, .audience = {"zeebe-api"}};

std::string SecretFile(const testsupport::TempDir& dir, const std::string& name, const std::string& secret) {
  auto p = dir.Write(name, secret + "\n");
  ::chmod(p.c_str(), 0600);
  return p.string();
}

// A job whose email has no recipients: it completes without a message.
std::string Job(const std::string& title) {
  return testsupport::JobHeaders(R"({"title":")" + title + R"(","content":"c","users":[]})");
}

// Jobs through a secured gateway for a minute with 20-second tokens, and the
// token requests that cost.
TEST(OAuthService, ASecuredGatewayForAMinuteWithTwentySecondTokens) {
  Hydra hydra({.access_token_ttl = "20s"});
  hydra.CreateClient(kEngineClient);
  testsupport::TempDir secrets;
  testsupport::EmailStack s(
      {.log_level = 4,
       .zeebe_yaml =
           "  clientId: email-worker\n  clientSecretFile: " + SecretFile(secrets, "engine-secret", kEngineSecret) +
           "\n  authorizationServerUrl: " + hydra.token_url() + "\n  tokenAudience: zeebe-api\n"});
  s.gateway.RequireTokens(hydra.introspection_url(), "zeebe-api");
  s.Project("p-secured", s.smtp);
  const auto start = std::chrono::steady_clock::now();
  int jobs = 0;
  while (std::chrono::steady_clock::now() - start < 60s) {
    Command c = s.RunJob({.customHeaders = Job("secured"), .variables = R"({"#project":"p-secured"})"});
    ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage;
    ++jobs;
    std::this_thread::sleep_for(200ms);
  }
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
  const int requests = hydra.TokenRequests();
  RecordProperty("jobs", jobs);
  RecordProperty("token_requests", requests);
  std::printf("secured gateway: %d jobs in %.2f min, %d token requests (%.0f an hour with 20 s tokens)\n", jobs,
              minutes, requests, requests / minutes * 60);
  EXPECT_EQ(s.gateway.RefusedTokenCalls(), 0);
  EXPECT_LE(requests, 6) << "renewed when a fifth is left: one every 16 s";
  EXPECT_GE(s.gateway.TokensSeen().size(), 4u);

  auto check = std::make_unique<testsupport::Process>(
      testsupport::EmailArgs({"--check", "-c", s.config_file().string()}), testsupport::ProgramOptions());
  ASSERT_EQ(check->Wait(60s), 0) << check->Stdout() << check->Stderr();
  EXPECT_THAT(check->Stdout(), HasSubstr("client_credentials grant for client \"email-worker\": a token of"));
  s.StopServices();
  const std::string everything = s.service->Stdout() + s.service->Stderr() + check->Stdout() + check->Stderr();
  EXPECT_THAT(everything, HasSubstr("is reached in plain text: its access tokens travel unencrypted"));
  EXPECT_THAT(everything, Not(HasSubstr(kEngineSecret)));
  for (const auto& token : s.gateway.TokensSeen()) EXPECT_THAT(everything, Not(HasSubstr(token)));
}

// A mailbox that takes tokens only, with a delegated refresh token from the
// configuration: Hydra rotates it at every grant and revokes the whole chain
// when an old one comes back, so the second process sends only because it
// starts from the rotated token the first one kept in Redis.
TEST(OAuthService, ARotatedRefreshTokenCarriesAcrossARestart) {
  if (auto why = testsupport::PostfixUnavailable()) GTEST_SKIP() << *why;
  if (auto why = testsupport::DovecotUnavailable()) GTEST_SKIP() << *why;
  constexpr char kSender[] = "sender@example.com";
  testsupport::Postfix postfix;
  Hydra hydra;
  const HydraClient user{.id = "delegated-app",
                         .secret = "delegated-secret-8",
                         .grant_types = {"authorization_code", "refresh_token"},
                         .scope = "smtp offline_access"};
  hydra.CreateClient(user);
  const std::string configured = hydra.RefreshTokenFor(user, kSender, "smtp");
  testsupport::Dovecot dovecot({.introspection_url = hydra.introspection_url(),
                                .relay_port = postfix.smtps_port(),
                                .relay_user = postfix.options().user,
                                .relay_password = postfix.options().password});
  testsupport::TempDir secrets;
  const std::string yaml =
      "smtp:\n  authMechanism: auto\n  oauth2:\n    - host: 127.0.0.1\n      tokenUrl: " + hydra.token_url() +
      "\n      clientId: delegated-app\n      clientSecretFile: " + SecretFile(secrets, "client", user.secret) +
      "\n      scope: smtp offline_access\n" + "      refreshTokenFile: " + SecretFile(secrets, "refresh", configured) +
      "\n";
  testsupport::EmailStack s({.log_level = 4, .extra_yaml = yaml});
  s.Project("p-mailbox", "127.0.0.1", dovecot.port(), kSender, "");
  s.platform.SetUsers("p-mailbox", json::Value::parse(R"([{"id": "u1", "email": "a@example.com"}])"));
  auto run = [&](const std::string& title) {
    return s.RunJob({.customHeaders =
                         testsupport::JobHeaders(R"({"title":")" + title + R"(","content":"c","users":[{"id":"u1"}]})"),
                     .variables = R"({"#project":"p-mailbox"})"});
  };
  Command first = run("before the restart");
  ASSERT_EQ(first.kind, Command::Kind::kComplete) << first.errorMessage << s.service->Stderr();
  s.StopServices();
  s.service = std::make_unique<testsupport::Process>(testsupport::EmailArgs({"-c", s.config_file().string()}),
                                                     testsupport::ProgramOptions(s.config_file().parent_path()));
  Command second = run("after the restart");
  ASSERT_EQ(second.kind, Command::Kind::kComplete) << second.errorMessage << s.service->Stderr();
  EXPECT_EQ(hydra.TokenRequests(200), 3) << "the code exchange and one refresh grant per process";
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (postfix.DeliveredCount("a@example.com") < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(postfix.DeliveredCount("a@example.com"), 2u);
  EXPECT_THAT(dovecot.Log(), HasSubstr("method=XOAUTH2"));
  s.StopServices();
  EXPECT_THAT(s.service->Stderr(), Not(HasSubstr(configured)));
  EXPECT_THAT(s.service->Stderr(), Not(HasSubstr(user.secret)));
}

}  // namespace
