// AUTH XOAUTH2 and OAUTHBEARER against a server that refuses every login by
// repeating what it was sent: no error text holds the token, the AUTH line
// is bounded, and a 5xx answer to a token is a token refusal. (Logins that
// a real server accepts: tests/internal/app/bll/mailbox_oauth_itest.cc,
// against Dovecot.)
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/mail/send.h"
#include "service/util/mail/smtp.h"
#include "tests/support/smtp.h"

namespace {

using testing::HasSubstr;
using testing::Not;

constexpr char kToken[] = "ory_at_Sensitive-Token.Value_42";

TEST(TokenAuth, RefusalsNeverQuoteTheTokenAndALongLineIsNotSent) {
  testsupport::SharedTestCA();
  testsupport::SmtpServer server(
      {.mechanisms = "PLAIN,XOAUTH2,OAUTHBEARER", .auth_reply = "535 5.7.8 refused {line} {b64} {plain}"});
  struct Case {
    mail::AuthMechanism auth;
    std::string token;
    std::string error;
    bool refused;
  } cases[] = {
      {mail::AuthMechanism::kXOAuth2, kToken, "smtp: AUTH XOAUTH2 refused the access token: 535 5.7.8 refused", true},
      {mail::AuthMechanism::kOAuthBearer, kToken, "smtp: AUTH OAUTHBEARER refused the access token: 535", true},
      {mail::AuthMechanism::kXOAuth2, std::string(12'300, 'a'), "more than the 12288 a server takes", false},
      {mail::AuthMechanism::kXOAuth2, "two words", "other than visible ASCII; not sent", false},
  };
  for (const auto& c : cases) {
    mail::Server account{.host = "localhost", .port = server.port(), .username = "sender@example.com"};
    account.token = c.token;
    auto s = mail::Greet(account, {}, {.auth = c.auth});
    ASSERT_FALSE(s) << c.error;
    EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    EXPECT_EQ(s.error().IsTokenRefused(), c.refused) << s.error().message();
    EXPECT_THAT(s.error().message(), Not(HasSubstr("Sensitive-Token")));
    EXPECT_THAT(s.error().message(), Not(HasSubstr("dXNlcj1zZW5kZXJAZXhhbXBsZS5jb20B")));  // the base64 form
  }
  // The long line and the broken token never reached the server.
  std::vector<std::string> auths;
  for (const auto& cmd : server.Commands()) {
    if (cmd.starts_with("AUTH")) auths.push_back(cmd);
  }
  EXPECT_EQ(auths.size(), 2u);
}

}  // namespace
