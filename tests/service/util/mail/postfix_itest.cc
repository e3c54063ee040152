// The SMTP client against Debian's Postfix, run privately on loopback: a
// submission port that wants STARTTLS and AUTH only under TLS, an smtps
// port, AUTH PLAIN and LOGIN through a Cyrus sasldb, and a message size
// limit. One Postfix serves every test of this program (it takes seconds to
// start).
#include <optional>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/util/mail/message.h"
#include "service/util/mail/pool.h"
#include "service/util/mail/send.h"
#include "service/util/mail/smtp.h"
#include "tests/support/mime.h"
#include "tests/support/postfix.h"
#include "tests/support/smtp.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr int64_t kSizeLimit = 100'000;

class PostfixTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = testsupport::PostfixUnavailable()) {
      skip_ = *why;
      return;
    }
    testsupport::SharedTestCA();  // trusted before the client's TLS context is made
    postfix_ = new testsupport::Postfix({.message_size_limit = kSizeLimit});
  }
  static void TearDownTestSuite() {
    delete postfix_;
    postfix_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static mail::Server Account(int port, std::string password = "") {
    const auto& o = postfix_->options();
    return {
        .host = "localhost", .port = port, .username = o.user, .password = password.empty() ? o.password : password};
  }
  static mail::Message Message(std::string subject, std::string html) {
    mail::Message m;
    m.from = postfix_->options().user;
    m.to = {"a@example.com"};
    m.cc = {m.from};
    m.subject = std::move(subject);
    m.html = std::move(html);
    m.date = std::chrono::system_clock::now();
    m.message_id = *mail::NewMessageId(m.from);
    return m;
  }
  static std::vector<std::string> Recipients(const mail::Message& m) { return {"a@example.com", m.from}; }

  // The message delivered to a@example.com with this Message-ID, parsed;
  // waits for it.
  static std::optional<testsupport::ParsedMail> Find(const std::string& message_id) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      for (const std::string& text : postfix_->Delivered("a@example.com")) {
        if (text.find("Message-ID: " + message_id) != std::string::npos) return testsupport::ParseMail(text);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // The message as Postfix stored it for a@example.com; waits for it.
  static std::optional<std::string> FindRaw(const std::string& message_id) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      for (const std::string& text : postfix_->Delivered("a@example.com")) {
        if (text.find("Message-ID: " + message_id) != std::string::npos) return text;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // How many connections Postfix closed after exactly these commands, by
  // its summary line ("disconnect from ... ehlo=2 starttls=1 auth=1 quit=1
  // commands=5"). Its log is written asynchronously: lines of earlier
  // connections may still arrive.
  static size_t Closed(const std::string& commands) {
    const std::string log = postfix_->Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("disconnect from ", at)) != std::string::npos; ++at) {
      std::string line = log.substr(at, log.find('\n', at) - at);
      n += line.ends_with("] " + commands);
    }
    return n;
  }

  static inline testsupport::Postfix* postfix_ = nullptr;
  static inline std::string skip_;
};

// Delivered through each port and mechanism: the message arrives as sent
// (Postfix adds only its trace lines, no Message-ID or Date of its own), and
// its Received line names our EHLO name and an authenticated TLS session.
TEST_F(PostfixTest, SubmissionWithStartTlsAndSmtpsDeliver) {
  using enum mail::AuthMechanism;
  struct Case {
    const char* name;
    int port;
    bool starttls;
    mail::AuthMechanism auth;
  } cases[] = {
      {"submission, STARTTLS, AUTH PLAIN", postfix_->submission_port(), true, kPlain},
      {"submission, STARTTLS, AUTH LOGIN", postfix_->submission_port(), true, kLogin},
      {"submission, STARTTLS, AUTH as announced", postfix_->submission_port(), true, kAuto},
      {"smtps, AUTH PLAIN", postfix_->smtps_port(), false, kPlain},
      {"smtps, AUTH LOGIN", postfix_->smtps_port(), false, kLogin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mail::Options options{.auth = c.auth, .helo_name = "worker-7.example.test"};
    if (c.starttls) options.starttls_ports = {c.port};
    const mail::Message m = Message(c.name, "<p>温度 86.5 ℃</p>");
    auto s = mail::Send(Account(c.port), m.from, Recipients(m), mail::Compose(m), {}, options);
    ASSERT_TRUE(s) << s.error().message() << "\n" << postfix_->Log();
    auto mail = Find(m.message_id);
    ASSERT_TRUE(mail) << "not delivered; Postfix's log:\n" << postfix_->Log();
    EXPECT_EQ(mail->Header("Subject"), c.name);
    EXPECT_EQ(mail->Count("Message-ID"), 1u);
    EXPECT_EQ(mail->body, "<p>温度 86.5 ℃</p>\n");
    EXPECT_THAT(mail->Header("Received"), StartsWith("from worker-7.example.test (unknown [127.0.0.1])"));
    EXPECT_THAT(mail->Header("Received"), HasSubstr("with ESMTPSA"));
  }
}

TEST_F(PostfixTest, RefusalsNameTheirCause) {
  const mail::Message m = Message("refused", "<p>x</p>");
  const int submission = postfix_->submission_port();
  struct Case {
    const char* name;
    mail::Server account;
    mail::Options options;
    std::string error;  // prefix
  } cases[] = {
      // Without the key the submission port gets TLS at once, as before.
      {"submission port not listed", Account(submission), {}, "tls: handshake failed: "},
      {"wrong password, PLAIN",
       Account(submission, "wrong-pass"),
       {.starttls_ports = {submission}, .auth = mail::AuthMechanism::kPlain},
       "535 5.7.8 "},
      {"wrong password, LOGIN",
       Account(submission, "wrong-pass"),
       {.starttls_ports = {submission}, .auth = mail::AuthMechanism::kLogin},
       "535 5.7.8 "},
      {"no AUTH: relaying is refused",
       Account(submission),
       {.starttls_ports = {submission}, .auth = mail::AuthMechanism::kNone},
       "554 5.7.1 "},
  };
  const size_t delivered = postfix_->Delivered("a@example.com").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = mail::Send(c.account, m.from, Recipients(m), mail::Compose(m), {}, c.options);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), StartsWith(c.error));
    EXPECT_THAT(s.error().message(), Not(HasSubstr("wrong-pass")));
  }
  EXPECT_EQ(postfix_->Delivered("a@example.com").size(), delivered);
}

// A Chinese body that quoted-printable makes larger than Postfix's
// message_size_limit: refused before MAIL FROM with both sizes, nothing
// uploaded; in base64 (transfer encoding "auto") it fits and is delivered.
TEST_F(PostfixTest, AMessageOverTheSizeLimitIsRefusedBeforeTheUpload) {
  std::string html;
  while (html.size() < 50'000) html += "<p>设备温度超过上限，请立即处理。</p>\n";
  mail::Message m = Message("大邮件", html);
  const mail::Options options{.starttls_ports = {postfix_->submission_port()}};
  const std::string quoted = mail::Compose(m);
  ASSERT_GT(quoted.size(), static_cast<size_t>(kSizeLimit));
  // EHLO, STARTTLS, EHLO, AUTH and QUIT: no MAIL, let alone DATA.
  const std::string no_mail = "ehlo=2 starttls=1 auth=1 quit=1 commands=5";
  const size_t before = Closed(no_mail);

  auto s = mail::Send(Account(postfix_->submission_port()), m.from, Recipients(m), quoted, {}, options);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            fmt::format("smtp: the message is {} bytes, larger than the {} bytes the server accepts (SIZE)",
                        quoted.size(), kSizeLimit));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       Closed(no_mail) == before && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Closed(no_mail), before + 1) << postfix_->Log();

  m.encoding = mail::TransferEncoding::kAuto;
  const std::string base64 = mail::Compose(m);
  ASSERT_LT(base64.size(), static_cast<size_t>(kSizeLimit));
  s = mail::Send(Account(postfix_->submission_port()), m.from, Recipients(m), base64, {}, options);
  ASSERT_TRUE(s) << s.error().message();
  auto mail = Find(m.message_id);
  ASSERT_TRUE(mail) << "not delivered; Postfix's log:\n" << postfix_->Log();
  EXPECT_EQ(mail->Header("Content-Transfer-Encoding"), "base64");
  // A text part travels with CRLF line breaks, which base64 keeps.
  std::string crlf;
  for (char c : html) c == '\n' ? crlf += "\r\n" : crlf += c;
  EXPECT_TRUE(mail->body == crlf) << "the body differs from the one sent";
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string Lf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out.push_back(s[i]);
  }
  return out;
}

// Every part through a real server and back, read by Python's email package:
// both text parts decoded exactly (Chinese, emoji, a line longer than any
// line may be), the inline image inside the related part with the HTML,
// attachment bytes and names exact, the added headers, and a CR LF inside a
// header value that started no header.
TEST_F(PostfixTest, EveryPartArrivesAsSent) {
  mail::Message m = Message("设备报警 🔥 泵-3", "");
  m.text = "泵-3 温度 86.5 ℃ 🔥\n" + std::string(2000, 't') + "\n.a line that starts with a dot\n末行";
  m.html = "<p>泵-3 温度 <b>86.5 ℃</b> 🔥</p>\n<p>" + std::string(1500, 'h') + "</p><img src=\"cid:chart@alarm\">";
  m.encoding = mail::TransferEncoding::kAuto;
  const std::string png = RandomBytes(40'000, 3), zip = RandomBytes(5'000, 4);
  const std::string csv = "时间,温度\n2024-05-15 10:00,86.5\n";
  m.attachments = {
      {.name = "温度曲线.png",
       .content = mail::EncodeBase64Bytes(png),
       .base64 = true,
       .inline_part = true,
       .content_id = "chart@alarm"},
      {.name = "读数 2024年5月15日 第一班次（一号泵站）设备温度记录.csv", .content = csv},
      {.name = "logs 🔥.zip", .content = mail::EncodeBase64Bytes(zip), .base64 = true},
  };
  m.reply_to = {"值班室 <duty@example.com>"};
  m.thread_id = mail::ThreadId("p1", "alarm-42", m.from);
  m.priority = mail::Priority::kHigh;
  m.auto_submitted = true;
  m.headers = {{"X-Alarm", "A-17\r\nBcc: b@example.com"}};
  ASSERT_TRUE(mail::CheckMessage(m));

  const size_t to_b = postfix_->Delivered("b@example.com").size();
  auto s = mail::Send(Account(postfix_->smtps_port()), m.from, Recipients(m), mail::Compose(m));
  ASSERT_TRUE(s) << s.error().message() << "\n" << postfix_->Log();
  auto raw = FindRaw(m.message_id);
  ASSERT_TRUE(raw) << "not delivered; Postfix's log:\n" << postfix_->Log();
  const auto got = testsupport::ParseMime(*raw);

  EXPECT_THAT(got.defects, testing::IsEmpty());
  EXPECT_EQ(got.Header("Subject"), "设备报警 🔥 泵-3");
  EXPECT_EQ(got.Header("Reply-To"), "值班室 <duty@example.com>");
  EXPECT_EQ(got.Header("In-Reply-To"), m.thread_id);
  EXPECT_EQ(got.Header("References"), m.thread_id);
  EXPECT_EQ(got.Header("X-Priority"), "1");
  EXPECT_EQ(got.Header("Importance"), "high");
  EXPECT_EQ(got.Header("Auto-Submitted"), "auto-generated");
  EXPECT_EQ(got.Header("X-Alarm"), "A-17\r\nBcc: b@example.com");
  EXPECT_EQ(got.Count("Bcc"), 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(postfix_->Delivered("b@example.com").size(), to_b) << "the header value reached an envelope";

  std::vector<std::string> paths;
  for (const auto& p : got.parts) paths.push_back(p.path);
  ASSERT_THAT(paths, testing::ElementsAre("multipart/mixed > multipart/alternative > text/plain",
                                          "multipart/mixed > multipart/alternative > multipart/related > text/html",
                                          "multipart/mixed > multipart/alternative > multipart/related > image/png",
                                          "multipart/mixed > text/csv", "multipart/mixed > application/zip"));
  EXPECT_EQ(Lf(got.parts[0].text), m.text);
  EXPECT_EQ(Lf(got.parts[1].text), m.html);
  EXPECT_EQ(got.parts[2].bytes, png);
  EXPECT_EQ(got.parts[2].content_id, "<chart@alarm>");
  EXPECT_EQ(got.parts[2].filename, "温度曲线.png");
  EXPECT_EQ(got.parts[3].bytes, csv);
  EXPECT_EQ(got.parts[3].filename, m.attachments[1].name);
  EXPECT_EQ(got.parts[3].disposition, "attachment");
  EXPECT_EQ(got.parts[4].bytes, zip);
  EXPECT_EQ(got.parts[4].filename, "logs 🔥.zip");
}

// Attachments that make the message larger than Postfix's
// message_size_limit: refused before MAIL FROM, nothing uploaded.
TEST_F(PostfixTest, AttachmentsOverTheSizeLimitAreRefusedBeforeTheUpload) {
  mail::Message m = Message("附件过大", "<p>见附件</p>");
  m.attachments = {{.name = "a.bin", .content = RandomBytes(40'000, 5)},
                   {.name = "b.bin", .content = RandomBytes(40'000, 6)}};
  const std::string data = mail::Compose(m);
  ASSERT_GT(data.size(), static_cast<size_t>(kSizeLimit));
  const std::string no_mail = "ehlo=1 auth=1 quit=1 commands=3";
  const size_t before = Closed(no_mail);
  auto s = mail::Send(Account(postfix_->smtps_port()), m.from, Recipients(m), data);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            fmt::format("smtp: the message is {} bytes, larger than the {} bytes the server accepts (SIZE)",
                        data.size(), kSizeLimit));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       Closed(no_mail) == before && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Closed(no_mail), before + 1) << postfix_->Log();
}

// Kept connections against Postfix, which announces PIPELINING: three
// messages over one logged-in connection, their commands pipelined, QUIT at
// close. Then a refused recipient beside an accepted one: Postfix answers
// the pipelined DATA with 354 all the same, and the data is not ended, so
// the accepted recipient receives nothing either.
TEST_F(PostfixTest, KeptConnectionPipelinesAndNeverEndsDataAfterARefusal) {
  const int smtps = postfix_->smtps_port();
  const std::string three = "ehlo=1 auth=1 mail=3 rcpt=6 data=3 quit=1 commands=15";
  const size_t before = Closed(three);
  mail::Pool pool({.keep = true});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const mail::Message m = Message(fmt::format("kept {}", i), "<p>x</p>");
    auto s = pool.Send(Account(smtps), m.from, Recipients(m), mail::Compose(m));
    ASSERT_TRUE(s) << s.error().message() << "\n" << postfix_->Log();
    ids.push_back(m.message_id);
  }
  for (const std::string& id : ids) EXPECT_TRUE(Find(id)) << id;
  EXPECT_EQ(pool.Idle(), 1);
  pool.Close();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       Closed(three) == before && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Closed(three), before + 1) << postfix_->Log();

  mail::Pool refusing({.keep = true});
  const mail::Message m = Message("not for c", "<p>x</p>");
  const auto start = std::chrono::steady_clock::now();
  auto s = refusing.Send(Account(smtps), m.from, {"a@example.com", "c@example.com"}, mail::Compose(m));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "closed at once, not reset inside DATA";
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("550 5.1.1 <c@example.com>: Recipient address rejected"));
  EXPECT_EQ(refusing.Idle(), 0);
  std::this_thread::sleep_for(1s);
  for (const std::string& text : postfix_->Delivered("a@example.com")) {
    EXPECT_EQ(text.find(m.message_id), std::string::npos) << "delivered after a refused recipient";
  }
}

// Pipelining asked for on new connections against Postfix, once announcing
// PIPELINING and once told not to (smtpd_discard_ehlo_keywords): both
// deliver, and QUIT, not waited for when pipelined, still arrives. (Which
// commands went together shows in the aiosmtpd tests: Postfix does not log
// it.)
TEST_F(PostfixTest, PipeliningOnNewConnectionsDeliversAndQuits) {
  testsupport::Postfix quiet({.extra_main_cf = "smtpd_discard_ehlo_keywords = pipelining\n"});
  // Connections that ended with QUIT after one message to two recipients.
  auto quits = [](const testsupport::Postfix& server) {
    const std::string log = server.Log(), line = "ehlo=1 auth=1 mail=1 rcpt=2 data=1 quit=1 commands=7\n";
    size_t n = 0;
    for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++n;
    return n;
  };
  for (testsupport::Postfix* server : {postfix_, &quiet}) {
    const size_t quits_before = quits(*server);
    mail::Pool pool({});
    const mail::Message m = Message("pipelined", "<p>x</p>");
    const auto& o = server->options();
    auto s = pool.Send({.host = "localhost", .port = server->smtps_port(), .username = o.user, .password = o.password},
                       m.from, Recipients(m), mail::Compose(m), {}, {.pipelining = true});
    ASSERT_TRUE(s) << s.error().message() << "\n" << server->Log();
    bool delivered = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !delivered && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      for (const std::string& text : server->Delivered("a@example.com")) {
        delivered = delivered || text.find(m.message_id) != std::string::npos;
      }
    }
    EXPECT_TRUE(delivered) << server->Log();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         quits(*server) == quits_before && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(quits(*server), quits_before + 1) << server->Log();
  }
}

}  // namespace
