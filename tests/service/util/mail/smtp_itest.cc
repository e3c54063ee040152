// The SMTP client against a real aiosmtpd server with implicit TLS or
// STARTTLS, AUTH PLAIN or LOGIN, and a certificate from a test CA.
#include "service/util/mail/send.h"
#include "service/util/mail/smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "service/util/mail/message.h"
#include "service/util/mail/resolve.h"
#include "tests/support/smtp.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using testsupport::AddressOfLength;
using testsupport::SmtpOptions;
using testsupport::SmtpServer;

constexpr std::string_view kShortMessage = "Subject: x\r\n\r\nbody\r\n";

mail::Server Account(const SmtpServer& s, std::string host = "localhost") {
  return {.host = std::move(host), .port = s.port(), .username = s.options().user, .password = s.options().password};
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(in.data()),
                                                 static_cast<int>(in.size()))));
  return out;
}

// A name server on 127.0.0.1 (UDP) for the lookups of one test: it answers
// every A question with 127.0.0.1 and any other with no records; made
// silent, it reads the questions and never answers. It can also leave its
// first questions unanswered and answer the rest.
class NameServer {
 public:
  explicit NameServer(bool silent, int unanswered_first = 0) : silent_(silent), unanswered_(unanswered_first) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("name server: " + std::string(std::strerror(errno)));
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~NameServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int questions() const { return questions_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 12) continue;
      if (++questions_ <= unanswered_ || silent_) continue;
      // The question: labels up to the root, then its type and class.
      size_t end = 12;
      while (end < static_cast<size_t>(n) && q[end] != 0) end += q[end] + 1;
      end += 5;
      if (end > static_cast<size_t>(n)) continue;
      const bool a = q[end - 4] == 0 && q[end - 3] == 1;
      std::string answer(reinterpret_cast<char*>(q), end);
      answer[2] = static_cast<char>(0x81);  // a response, recursion desired
      answer[3] = static_cast<char>(0x80);  // recursion available, no error
      answer.replace(4, 8, std::string("\0\1\0\0\0\0\0\0", 8));
      if (a) {
        answer[7] = 1;
        // The name of the question, A, IN, 60 s, 127.0.0.1.
        answer += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4\x7f\0\0\1", 16);
      }
      sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  bool silent_;
  int unanswered_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> questions_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
    std::string from = "";  // empty: the account's own
  } cases[] = {
      {"certificate for another host", Account(other_host), {"a@example.com"}, "tls: failed to verify certificate: "},
      {"no TLS on the port", Account(plain), {"a@example.com"}, "tls: handshake failed: "},
      {"wrong password",
       {.host = "localhost", .port = good.port(), .username = from, .password = "wrong"},
       {"a@example.com"},
       "535 "},
      {"empty address", Account(good), {"a@example.com", ""}, "invalid address \"\": "},
      {"address with a line break", Account(good), {"a@example.com\r\nRCPT TO:<b@example.com>"}, "invalid address "},
      {"address too long for a command line",
       Account(good),
       {"a@example.com", AddressOfLength(499)},
       "invalid address \"" + AddressOfLength(499) + "\": address longer than 498 bytes"},
      {"quoted local part that ends the path",
       Account(good),
       {"\"a> NOTIFY=SUCCESS,FAILURE\"@example.com"},
       "invalid address "},
      {"domain literal that ends the path", Account(good), {"a@[127.0.0.1> NOTIFY=SUCCESS]"}, "invalid address "},
      {"sender too long for a command line",
       Account(good),
       {"a@example.com"},
       "invalid address ",
       AddressOfLength(499)},
      {"no host", {.host = "", .port = 465}, {"a@example.com"}, "dial tcp :465: "},
      {"port 0", {.host = "localhost", .port = 0}, {"a@example.com"}, "dial tcp localhost:0: "},
      {"nothing listening",
       {.host = "127.0.0.1", .port = testsupport::FreePort()},
       {"a@example.com"},
       "dial tcp 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    auto s = mail::Send(c.account, c.from.empty() ? from : c.from, c.rcpt, "Subject: x\r\n\r\nbody\r\n");
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().message(), StartsWith(c.error)) << c.name;
    EXPECT_THAT(s.error().message(), Not(HasSubstr(good.options().password))) << c.name;
  }
  EXPECT_TRUE(good.Messages().empty());
  EXPECT_TRUE(other_host.Messages().empty());
}

// Ports listed for STARTTLS: greeted in plain text, upgraded, verified and
// greeted again; credentials and the envelope only under TLS. Text a man in
// the middle adds after "220 Ready to start TLS" is not read: here it would
// announce a SIZE of 10 bytes, which no message fits.
TEST(Smtp, StartTlsOnTheListedPorts) {
  SmtpServer starttls({.starttls = true});
  SmtpServer injected({.starttls = true, .inject = "250-test.smtp\r\n250-AUTH LOGIN\r\n250 SIZE 10"});
  SmtpServer other_host({.san = "DNS:other.example", .starttls = true});
  SmtpServer plain({.plain = true});
  const std::string from = starttls.options().user;
  struct Case {
    const char* name;
    const SmtpServer& server;
    bool listed;
    std::string error;  // prefix; empty: delivered
    std::vector<std::string> commands;
  } cases[] = {
      {"STARTTLS",
       starttls,
       true,
       "",
       {"EHLO plain", "STARTTLS plain", "EHLO tls", "AUTH PLAIN tls", "MAIL tls", "QUIT tls"}},
      {"lines injected before the handshake",
       injected,
       true,
       "",
       {"EHLO plain", "STARTTLS plain", "EHLO tls", "AUTH PLAIN tls", "MAIL tls", "QUIT tls"}},
      {"certificate for another host",
       other_host,
       true,
       "tls: failed to verify certificate: ",
       {"EHLO plain", "STARTTLS plain"}},
      {"no STARTTLS offered",
       plain,
       true,
       fmt::format("smtp: the server does not offer STARTTLS on port {}, which is to be spoken with STARTTLS; "
                   "nothing is sent without TLS",
                   plain.port()),
       {"EHLO plain", "QUIT plain"}},
      {"port not listed: TLS at once", starttls, false, "tls: handshake failed: ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = c.server.Commands().size();
    mail::Options options{.helo_name = "client.example.test"};
    if (c.listed) options.starttls_ports = {1, c.server.port()};
    auto s = mail::Send(Account(c.server), from, {"a@example.com"}, kShortMessage, {}, options);
    auto commands = c.server.Commands();
    commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(commands, c.commands);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      auto got = c.server.WaitForMessages(1, 10s);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].ehlo, "client.example.test");
      EXPECT_EQ(got[0].login, from);
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), StartsWith(c.error));
    }
  }
  EXPECT_THAT(other_host.Messages(), IsEmpty());
  EXPECT_THAT(plain.Messages(), IsEmpty());
}

// smtp.authMechanism against servers that take PLAIN and LOGIN, LOGIN only,
// announce no AUTH (taking it all the same), or need none.
TEST(Smtp, AuthMechanisms) {
  SmtpServer both;
  SmtpServer login_only({.mechanisms = "LOGIN"});
  SmtpServer unannounced({.hide_auth = true});
  SmtpServer open_relay({.no_auth = true});
  using enum mail::AuthMechanism;
  struct Case {
    const SmtpServer& server;
    mail::AuthMechanism auth;
    std::string sent;   // the AUTH command the server saw; empty: none
    std::string error;  // prefix; empty: delivered
  } cases[] = {
      {both, kPlain, "AUTH PLAIN tls", ""},
      {both, kLogin, "AUTH LOGIN tls", ""},
      {both, kAuto, "AUTH PLAIN tls", ""},
      {login_only, kPlain, "AUTH PLAIN tls", "504 "},
      {login_only, kLogin, "AUTH LOGIN tls", ""},
      {login_only, kAuto, "AUTH LOGIN tls", ""},
      {unannounced, kAuto, "AUTH PLAIN tls", ""},
      {both, kNone, "", "530 "},  // the server wants AUTH: refused at MAIL
      {open_relay, kNone, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("auth {} on port {}", static_cast<int>(c.auth), c.server.port()));
    const size_t before = c.server.Commands().size();
    const size_t delivered = c.server.Messages().size();
    auto s =
        mail::Send(Account(c.server), c.server.options().user, {"a@example.com"}, kShortMessage, {}, {.auth = c.auth});
    std::string sent;
    auto commands = c.server.Commands();
    for (size_t i = before; i < commands.size(); ++i) {
      if (commands[i].starts_with("AUTH")) sent = commands[i];
    }
    EXPECT_EQ(sent, c.sent);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(c.server.WaitForMessages(delivered + 1, 10s).size(), delivered + 1);
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), StartsWith(c.error));
      EXPECT_EQ(c.server.Messages().size(), delivered);
    }
  }
}

// SIZE: the message's size is declared in MAIL FROM (exactly what the DATA
// transfer carries), and a message larger than the announced limit fails
// before MAIL FROM, naming both sizes.
TEST(Smtp, MessageSizeAgainstTheAnnouncedLimit) {
  SmtpServer server({.size_limit = 2000});
  const std::string from = server.options().user;
  std::string fits = "Subject: fits\r\n\r\n";
  for (int i = 0; i < 10; ++i) fits += std::string(98, 'x') + "\r\n";
  fits += ".dot\r\n";  // sent as "..dot", counted as it is
  auto sent = mail::Send(Account(server), from, {"a@example.com"}, fits);
  ASSERT_TRUE(sent) << sent.error().message();
  auto got = server.WaitForMessages(1, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, fits);
  EXPECT_THAT(got[0].mail_options, ElementsAre(fmt::format("SIZE={}", fits.size())));

  std::string big = "Subject: big\r\n\r\n";
  for (int i = 0; i < 50; ++i) big += std::string(98, 'x') + "\r\n";
  auto s = mail::Send(Account(server), from, {"a@example.com"}, big);
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().message(),
      fmt::format("smtp: the message is {} bytes, larger than the 2000 bytes the server accepts (SIZE)", big.size()));
  auto commands = server.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "MAIL tls"), 1);  // the first message's only
  EXPECT_EQ(server.Messages().size(), 1u);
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

// The longest address a command line can carry and a display name far
// longer than a header line, through a real server: delivered, with the
// name intact in "To".
TEST(Smtp, TheLongestAddressAndALongDisplayName) {
  SmtpServer server;
  const std::string from = server.options().user;
  std::string name;
  while (name.size() < 3300) name += "Dr. A. B., ";
  mail::Message m;
  m.from = from;
  m.to = {"\"" + name + "\" <a@example.com>", AddressOfLength(498)};
  m.cc = {from};
  m.subject = "long";
  m.html = "<p>x</p>";
  m.date = std::chrono::system_clock::now();
  ASSERT_TRUE(mail::Send(Account(server), from, {"a@example.com", AddressOfLength(498), from}, mail::Compose(m)));

  auto got = server.WaitForMessages(1, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].rcpt_tos, ElementsAre("a@example.com", AddressOfLength(498), from));
  // Python's address parser puts a space between two encoded words of a
  // display name (where readers are to join them): compare without spaces.
  auto unspaced = [](std::string s) {
    std::erase(s, ' ');
    return s;
  };
  auto parsed = testsupport::ParseMail(got[0].data);
  EXPECT_EQ(unspaced(parsed.Header("To")), unspaced("\"" + name + "\" <a@example.com>, " + AddressOfLength(498)));
}

// A server that repeats the AUTH line (or what it decoded from it) in its
// rejection: the error, which becomes the job's fail text, holds neither
// the password nor any piece of the base64 that carries it.
TEST(Smtp, ARejectionThatRepeatsTheCredentialsDoesNotShowThem) {
  const SmtpOptions defaults;
  const std::string& user = defaults.user;
  const std::string& password = defaults.password;
  const std::string plain = std::string(1, '\0') + user + '\0' + password;
  // Each base64 form of the credentials, and the first of its characters
  // that carries a bit of the secret (the password; the login in its own
  // line of AUTH LOGIN).
  const std::pair<std::string, size_t> encoded[] = {
      {Base64(plain), (user.size() + 2) / 3 * 4},
      {Base64(plain.substr(1)), (user.size() + 1) / 3 * 4},
      {Base64(password), 0},
      {Base64(user), 0},
  };
  struct Case {
    std::string reply;
    std::string error;  // how the error starts
    mail::AuthMechanism auth = mail::AuthMechanism::kPlain;
  } cases[] = {
      {"535 5.7.8 {line} rejected", "535 5.7.8 AUTH PLAIN ****** rejected"},
      {"535 5.7.8 bad credentials={b64}", "535 5.7.8 bad credentials=******"},
      {"535-5.7.8 you sent\r\n535-5.7.8 {line}\r\n535 5.7.8 try again", "535 5.7.8 you sent 5.7.8 AUTH PLAIN ******"},
      {"535 5.7.8 decoded: {plain}", "535 5.7.8 decoded: ?" + user + "?******"},
      {"535 5.7.8 password {password} ({password_b64})", "535 5.7.8 password ****** (******"},
      {"535 5.7.8 cut: {b64:.30}...", "535 5.7.8 cut: ******..."},
      {"535 5.7.8 {b64:.16} {b64:.30}", "535 5.7.8 ****** ******"},
      {"AUTH PLAIN {b64} is no reply", "smtp: malformed reply line \"AUTH PLAIN ****** is no reply\""},
      // AUTH LOGIN: the user name and the password on lines of their own.
      {"535 5.7.8 you said {login_b64} and {b64}", "535 5.7.8 you said ****** and ******", mail::AuthMechanism::kLogin},
      {"535 5.7.8 {plain} for {login_b64:.6}", "535 5.7.8 ****** for ******", mail::AuthMechanism::kLogin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    SmtpServer server({.auth_reply = c.reply});
    auto s = mail::Send(Account(server), user, {"a@example.com"}, kShortMessage, {}, {.auth = c.auth});
    ASSERT_FALSE(s);
    const std::string& text = s.error().message();
    EXPECT_THAT(text, StartsWith(c.error));
    EXPECT_THAT(text, Not(HasSubstr(password)));
    for (const auto& [form, secret_from] : encoded) {
      // The first piece of 8 characters holding some of the secret.
      std::string leaked;
      for (size_t i = secret_from < 8 ? 0 : secret_from - 7; leaked.empty() && i + 8 <= form.size(); ++i) {
        if (text.find(form.substr(i, 8)) != std::string::npos) leaked = form.substr(i, 8);
      }
      EXPECT_EQ(leaked, "") << "from " << form;
    }
  }
}

// Host names are looked up through the name servers; one that answers
// leads to the server by its name.
TEST(Smtp, LooksTheHostUpThroughTheNameServer) {
  NameServer dns(/*silent=*/false);
  SmtpServer server({.san = "DNS:mail.example.test"});
  const std::string from = server.options().user;
  mail::Server account = Account(server, "mail.example.test");
  ASSERT_TRUE(
      mail::Send(account, from, {"a@example.com"}, "Subject: x\r\n\r\nbody\r\n", {.name_servers = dns.address()}));
  EXPECT_EQ(server.WaitForMessages(1, 10s).size(), 1u);
  EXPECT_GE(dns.questions(), 1);
}

// A name server that never answers: the lookup counts against the connect
// bound, and the send ends there with the timeout, not with the resolver's
// own time-outs.
TEST(Smtp, ANameServerThatNeverAnswersEndsTheSendAtTheConnectBound) {
  NameServer dns(/*silent=*/true);
  auto s = mail::Send({.host = "mail.example.test", .port = 465, .username = "u", .password = "p"}, "a@example.com",
                      {"b@example.com"}, "Subject: x\r\n\r\nbody\r\n", {.connect = 1s, .name_servers = dns.address()});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "dial tcp mail.example.test:465: lookup mail.example.test: i/o timeout");
  EXPECT_GE(dns.questions(), 1);
}

// Each thread keeps its resolver between lookups. A lookup that ran out of
// time ends its questions with it, and the thread's next lookup through the
// same server is answered (both questions of the first, A and AAAA, go
// unanswered).
TEST(Resolve, ALookupThatRanOutLeavesTheThreadsResolverReady) {
  NameServer dns(/*silent=*/false, /*unanswered_first=*/2);
  const auto now = std::chrono::steady_clock::now;
  auto late = mail::Resolve("mail.example.test", 465, now() + 300ms, dns.address());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "i/o timeout");
  for (int i = 0; i < 3; ++i) {
    auto found = mail::Resolve("mail.example.test", 465, now() + 5s, dns.address());
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&found->front().addr);
    EXPECT_EQ(v4->sin_family, AF_INET);
    EXPECT_EQ(ntohl(v4->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(v4->sin_port), 465);
  }
  // Two questions per lookup: nothing asked again on behalf of the first.
  EXPECT_EQ(dns.questions(), 8);
}

}  // namespace
