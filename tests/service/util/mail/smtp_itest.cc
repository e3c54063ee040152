// The SMTP client against a real aiosmtpd server with implicit TLS, AUTH
// PLAIN and a certificate from a test CA.
#include "service/util/mail/smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/mail/message.h"
#include "tests/support/smtp.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::SmtpOptions;
using testsupport::SmtpServer;

mail::Server Account(const SmtpServer& s, std::string host = "localhost") {
  return {.host = std::move(host), .port = s.port(), .username = s.options().user, .password = s.options().password};
}

TEST(Smtp, DeliversOnceToEachDistinctAddress) {
  SmtpServer server;
  const std::string from = server.options().user;
  mail::Message m;
  m.from = from;
  m.to = {"b@example.com", "a@example.com", "b@example.com", from};
  m.cc = {from};
  m.subject = "设备报警\r\nBcc: victim@example.com";
  m.html = "<p>温度 &gt; 80</p>\n.leading dot\n" + std::string(200, 'x');
  m.date = std::chrono::system_clock::now();
  std::vector<std::string> rcpt = m.to;
  rcpt.insert(rcpt.end(), m.cc.begin(), m.cc.end());

  ASSERT_TRUE(mail::Send(Account(server), from, rcpt, mail::Compose(m)));
  // By IP address too: the certificate names 127.0.0.1.
  ASSERT_TRUE(mail::Send(Account(server, "127.0.0.1"), from, {from}, mail::Compose(m)));

  auto got = server.WaitForMessages(2, 10s);
  ASSERT_EQ(got.size(), 2u);
  const auto& first = got[0].rcpt_tos.size() == 3 ? got[0] : got[1];
  EXPECT_EQ(first.login, from);
  EXPECT_EQ(first.ehlo, "localhost");
  EXPECT_EQ(first.mail_from, from);
  EXPECT_THAT(first.rcpt_tos, ElementsAre("b@example.com", "a@example.com", from));

  auto parsed = testsupport::ParseMail(first.data);
  EXPECT_EQ(parsed.Header("Subject"), "设备报警\r\nBcc: victim@example.com");
  EXPECT_EQ(parsed.Count("Bcc"), 0u);
  EXPECT_EQ(parsed.Header("To"), "b@example.com, a@example.com, b@example.com, " + from);
  EXPECT_EQ(parsed.Header("Cc"), from);
  EXPECT_EQ(parsed.Header("From"), from);
  EXPECT_EQ(parsed.Header("Content-Type"), "text/html; charset=\"UTF-8\"");
  EXPECT_EQ(parsed.body, m.html + "\n");  // the parser ends the text with a line break
}

TEST(Smtp, RefusedExchangesDeliverNothing) {
  SmtpServer good;
  SmtpServer other_host({.san = "DNS:other.example"});
  SmtpServer plain({.plain = true});
  const std::string from = good.options().user;
  struct Case {
    const char* name;
    mail::Server account;
    std::vector<std::string> rcpt;
    std::string error;
  } cases[] = {
      {"certificate for another host", Account(other_host), {"a@example.com"}, "tls: failed to verify certificate: "},
      {"no TLS on the port", Account(plain), {"a@example.com"}, "tls: handshake failed: "},
      {"wrong password",
       {.host = "localhost", .port = good.port(), .username = from, .password = "wrong"},
       {"a@example.com"},
       "535 "},
      {"empty address", Account(good), {"a@example.com", ""}, "invalid address \"\": "},
      {"address with a line break", Account(good), {"a@example.com\r\nRCPT TO:<b@example.com>"}, "invalid address "},
      {"no host", {.host = "", .port = 465}, {"a@example.com"}, "dial tcp :465: "},
      {"port 0", {.host = "localhost", .port = 0}, {"a@example.com"}, "dial tcp localhost:0: "},
      {"nothing listening", {.host = "127.0.0.1", .port = testsupport::FreePort()}, {"a@example.com"},
       "dial tcp 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    auto s = mail::Send(c.account, from, c.rcpt, "Subject: x\r\n\r\nbody\r\n");
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().message(), StartsWith(c.error)) << c.name;
    EXPECT_THAT(s.error().message(), Not(HasSubstr(good.options().password))) << c.name;
  }
  EXPECT_TRUE(good.Messages().empty());
  EXPECT_TRUE(other_host.Messages().empty());
}

TEST(Smtp, AStalledServerFailsWithinTheBound) {
  SmtpServer stalled({.stall = true});
  auto start = std::chrono::steady_clock::now();
  auto s = mail::Send(Account(stalled), stalled.options().user, {"a@example.com"}, "Subject: x\r\n\r\nbody\r\n",
                      {.connect = 10s, .exchange = 1500ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("smtp: the server did not finish the exchange within 1.5s"));
  EXPECT_LT(took, 5s);
}

}  // namespace
