// Mailboxes that log in with OAuth 2.0 tokens, against real servers: Hydra
// issues the tokens, Dovecot (a submission server) checks each one by
// introspection at Hydra and relays what it accepts to a private Postfix,
// so a message in the Maildir was sent with a token a real server checked.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/bll/account.h"
#include "internal/app/bll/delivery.h"
#include "internal/app/bll/oauth.h"
#include "internal/app/bll/services.h"
#include "tests/support/dovecot.h"
#include "tests/support/hydra.h"
#include "tests/support/postfix.h"
#include "tests/support/smtp.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testsupport::Hydra;
using testsupport::HydraClient;

constexpr char kSender[] = "sender@example.com";
constexpr char kSecret[] = "mailbox-secret-7";
// The app-only client: its tokens carry the mailbox as their subject,
// which Dovecot matches against the login.
const HydraClient kAppClient{.id = kSender, .secret = kSecret, .scope = "smtp"};
// A token issued through this client has the consenting user as its subject, not the client's id,
// so it can match the mailbox login although the id is delegated-app.
const HydraClient kUserClient{.id = "delegated-app",
                              .secret = "delegated-secret-3",
                              .grant_types = {"authorization_code", "refresh_token"},
                              .scope = "smtp offline_access"};

// One set of servers serves all tests of the suite. The Maildir and Hydra's request counter
// therefore carry over from test to test: subjects that are waited for must differ, and token
// requests are counted as differences.
class MailboxOAuthTest : public testing::Test {
 protected:
  // Dovecot comes last because its options need Hydra's introspection URL and Postfix's port and
  // login. If a server program is unavailable, the reason is kept in skip_, the pointers stay
  // null, and SetUp skips each test before it can use them.
  static void SetUpTestSuite() {
    for (auto why : {testsupport::PostfixUnavailable(), testsupport::DovecotUnavailable()}) {
      if (why) {
        skip_ = *why;
        return;
      }
    }
    testsupport::SharedTestCA();
    postfix_ = new testsupport::Postfix();
    // Tokens live 10 s: the tests see them expire. (Shorter would not
    // do: Dovecot answers a login after a failed one up to 4.5 s late.)
    hydra_ = new Hydra({.access_token_ttl = "10s"});
    // Both clients are registered before a test asks for a token.
    hydra_->CreateClient(kAppClient);
    hydra_->CreateClient(kUserClient);
    dovecot_ = new testsupport::Dovecot({.introspection_url = hydra_->introspection_url(),
                                         .relay_port = postfix_->smtps_port(),
                                         .relay_user = postfix_->options().user,
                                         .relay_password = postfix_->options().password});
  }
  // Dovecot goes first, as it depends on the other two. After a skipped suite the pointers are
  // null and delete does nothing.
  static void TearDownTestSuite() {
    delete dovecot_;
    delete hydra_;
    delete postfix_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // The password is empty, so a login can succeed only with a token. Without an argument the
  // account names no OAuth client, and one has to come from the configuration.
  static entity::Email Account(std::optional<entity::EmailOAuth2> oauth2 = std::nullopt) {
    return {.Host = "127.0.0.1",
            .Port = dovecot_->port(),
            .From = kSender,
            .To = {},
            .Password = "",
            .OAuth2 = std::move(oauth2)};
  }
  // With a secret and an empty RefreshToken the client credentials grant is used.
  static entity::EmailOAuth2 AppRecord() {
    return {.TokenURL = hydra_->token_url(),
            .ClientID = kAppClient.id,
            .ClientSecret = kSecret,
            .Scope = "smtp",
            .RefreshToken = ""};
  }
  // The same client as in AppRecord, but found by matching: host must equal the account's Host,
  // and from_domain the domain of kSender.
  static bll::MailboxOAuth Configured() {
    bll::MailboxOAuth c;
    c.clients.push_back(
        {.host = "127.0.0.1",
         .from_domain = "example.com",
         .credentials = {
             .token_url = hydra_->token_url(), .client_id = kAppClient.id, .client_secret = kSecret, .scope = "smtp"}});
    return c;
  }
  // The default argument is evaluated at each call, so a call without tokens starts with a source
  // that holds none. Pass a shared source where a token should last across several Services
  // objects.
  static bll::EmailServices Services(mail::AuthMechanism auth, bll::MailboxOAuth oauth,
                                     std::shared_ptr<oauth::Source> tokens = std::make_shared<oauth::Source>()) {
    bll::EmailServices s;
    s.Mail.smtp.auth = auth;
    s.Mail.oauth = std::move(oauth);
    s.Tokens = std::move(tokens);
    return s;
  }
  static mail::Message Message(const std::string& subject) {
    mail::Message m;
    m.from = kSender;
    m.to = {"a@example.com"};
    m.subject = subject;
    m.html = "<p>" + subject + "</p>";
    m.date = std::chrono::system_clock::now();
    return m;
  }
  // Waits until a message with `subject` is in a@example.com's Maildir.
  static bool Arrived(const std::string& subject) {
    // Postfix writes to the Maildir some time after the message was accepted, so a successful
    // Deliver does not mean that the file is there yet.
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& m : postfix_->Delivered("a@example.com")) {
        // A plain substring search, which works because the subjects are short ASCII and stand
        // unencoded in the header. A subject that begins another one would match that message too.
        if (m.find("Subject: " + subject) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static inline std::string skip_;
  static inline testsupport::Postfix* postfix_ = nullptr;
  static inline Hydra* hydra_ = nullptr;
  static inline testsupport::Dovecot* dovecot_ = nullptr;
};

// In each case the client is in exactly one place: with from_record the configuration is empty,
// otherwise the account has no OAuth record. Success thus shows which of the two was used.
TEST_F(MailboxOAuthTest, XOAuth2AndOAuthBearerFromTheRecordAndFromTheConfiguration) {
  struct Case {
    const char* name;
    mail::AuthMechanism auth;
    bool from_record;
  } cases[] = {
      {"xoauth2-record", mail::AuthMechanism::kXOAuth2, true},
      {"oauthbearer-record", mail::AuthMechanism::kOAuthBearer, true},
      {"xoauth2-configuration", mail::AuthMechanism::kXOAuth2, false},
      {"oauthbearer-configuration", mail::AuthMechanism::kOAuthBearer, false},
      {"auto-record", mail::AuthMechanism::kAuto, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source for each case, so that no token from the case before can hide a request.
    auto tokens = std::make_shared<oauth::Source>();
    const auto services = Services(c.auth, c.from_record ? bll::MailboxOAuth{} : Configured(), tokens);
    const mail::Server server = bll::AccountServer(c.from_record ? Account(AppRecord()) : Account());
    const int before = hydra_->TokenRequests();
    // Two messages: one token.
    for (int i = 0; i < 2; ++i) {
      const std::string subject = fmt::format("{} {}", c.name, i);
      auto sent = bll::Deliver(services, nullptr, server, Message(subject));
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_TRUE(Arrived(subject));
    }
    // The first message fetches the token and the second reuses it. Two requests would mean that
    // the source did not keep it, none that it came from elsewhere.
    EXPECT_EQ(hydra_->TokenRequests() - before, 1);
  }
  // Delivery alone does not tell which mechanism was spoken; the server's own log does.
  const std::string log = dovecot_->Log();
  EXPECT_THAT(log, HasSubstr("method=XOAUTH2"));
  EXPECT_THAT(log, HasSubstr("method=OAUTHBEARER"));
}

// A refresh token in the record selects the refresh grant instead of client credentials. All the
// client's fields are replaced together, because the refresh token belongs to kUserClient and
// would not be honoured for another client.
TEST_F(MailboxOAuthTest, ADelegatedRefreshTokenFromTheRecord) {
  auto record = AppRecord();
  record.ClientID = kUserClient.id;
  record.ClientSecret = kUserClient.secret;
  record.Scope = "smtp offline_access";
  record.RefreshToken = hydra_->RefreshTokenFor(kUserClient, kSender, "smtp");
  const auto services = Services(mail::AuthMechanism::kXOAuth2, {});
  auto sent = bll::Deliver(services, nullptr, bll::AccountServer(Account(record)), Message("delegated"));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(Arrived("delegated"));
}

TEST_F(MailboxOAuthTest, AnExpiredTokenIsRefusedAndReplacedOnANewConnection) {
  // Clocks that stand still: each source keeps serving its token after the
  // server's 10 s are over, as a token revoked or expired early is.
  const auto frozen = std::chrono::steady_clock::now();
  // Each mechanism has a source of its own, so each holds its own stale token and has to recover
  // by itself.
  struct Case {
    mail::AuthMechanism auth;
    const char* subject;
    std::shared_ptr<oauth::Source> tokens;
  } cases[] = {
      {mail::AuthMechanism::kXOAuth2, "after expiry (XOAUTH2)",
       std::make_shared<oauth::Source>(oauth::SourceOptions{.now = [frozen] { return frozen; }})},
      {mail::AuthMechanism::kOAuthBearer, "after expiry (OAUTHBEARER)",
       std::make_shared<oauth::Source>(oauth::SourceOptions{.now = [frozen] { return frozen; }})},
  };
  const mail::Server server = bll::AccountServer(Account());
  for (const auto& c : cases) {
    // Both sources are filled before the wait, so one sleep lets both tokens expire.
    ASSERT_TRUE(bll::Deliver(Services(c.auth, Configured(), c.tokens), nullptr, server, Message("fresh token")));
  }
  // The 10 s lifetime and half a second more.
  std::this_thread::sleep_for(10500ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const int before = hydra_->TokenRequests();
    auto sent = bll::Deliver(Services(c.auth, Configured(), c.tokens), nullptr, server, Message(c.subject));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(Arrived(c.subject));
    // The frozen clock keeps the source from renewing by age, so this request can only follow from
    // the server's refusal. The delivery still succeeds, which means that the job tried again with
    // the new token.
    EXPECT_EQ(hydra_->TokenRequests() - before, 1) << "the refused token is replaced once";
  }
}

// The three cases fail at different points: the host check before a token is requested, the token
// endpoint's own refusal, and a mechanism that demands a token when neither record nor
// configuration names a client.
TEST_F(MailboxOAuthTest, WhatCannotLogInFailsWithAClearTextAndNoSecret) {
  // The allowed host is not the one in AppRecord, whose token URL is at 127.0.0.1.
  bll::MailboxOAuth restricted;
  restricted.token_hosts = {"login.microsoftonline.com"};
  auto wrong = AppRecord();
  wrong.ClientSecret = "not-the-secret-9";
  struct Case {
    const char* name;
    entity::Email account;
    bll::MailboxOAuth oauth;
    std::string error;
  } cases[] = {
      {"a token host the operator does not allow", Account(AppRecord()), restricted,
       "settings oauth2: token endpoint host \"127.0.0.1\" is not among smtp.oauth2TokenHosts"},
      {"a wrong secret",
       Account(wrong),
       {},
       "smtp: no access token for the account: token endpoint " + hydra_->token_url() +
           " refused the request (HTTP 401): invalid_client"},
      {"xoauth2 without a client", Account(), {}, "AUTH XOAUTH2 needs an access token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = bll::Deliver(Services(mail::AuthMechanism::kXOAuth2, c.oauth), nullptr, bll::AccountServer(c.account),
                             Message(c.name));
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), HasSubstr(c.error));
    // Both secrets are looked for in every case, whichever of them the account holds.
    EXPECT_THAT(sent.error().message(), Not(HasSubstr(kSecret)));
    EXPECT_THAT(sent.error().message(), Not(HasSubstr("not-the-secret-9")));
  }
}

// Hydra and Dovecot are private to this test, since stopping the shared Hydra would break the
// login of the other tests. Postfix is not affected and stays shared, so Arrived works as usual.
TEST_F(MailboxOAuthTest, TheTokenEndpointDownThenBack) {
  Hydra hydra;
  hydra.CreateClient(kAppClient);
  testsupport::Dovecot dovecot({.introspection_url = hydra.introspection_url(),
                                .relay_port = postfix_->smtps_port(),
                                .relay_user = postfix_->options().user,
                                .relay_password = postfix_->options().password});
  entity::Email account = Account(AppRecord());
  // Port and token URL must both point to the private pair: the shared Dovecot would check the
  // token at the shared Hydra, which did not issue it.
  account.Port = dovecot.port();
  account.OAuth2->TokenURL = hydra.token_url();
  // Used for both deliveries, so the source that saw the failure is the one that has to recover.
  const auto services = Services(mail::AuthMechanism::kOAuthBearer, {});
  // Stopped before the first delivery, while the source has no token yet that could hide the
  // outage.
  hydra.Stop();
  auto down = bll::Deliver(services, nullptr, bll::AccountServer(account), Message("endpoint down"));
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(),
              HasSubstr("smtp: no access token for the account: token endpoint " + hydra.token_url()));
  hydra.Start();
  hydra.CreateClient(kAppClient);
  std::this_thread::sleep_for(1100ms);  // the source waits a second after a failure
  auto back = bll::Deliver(services, nullptr, bll::AccountServer(account), Message("endpoint back"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(Arrived("endpoint back"));
}

}  // namespace
