// The message writer and address parsing: what can reach a header line, how
// lines are folded and how the body is encoded.
#include "service/util/mail/message.h"

#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/mail/address.h"
#include "tests/support/smtp.h"
#include "tests/support/timezone.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::AddressOfLength;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The header section: every line either starts one of the headers we write
// or continues the one before (white space first). No bare CR or LF.
void ExpectOnlyOurHeaders(const std::string& message) {
  std::string head = message.substr(0, message.find("\r\n\r\n") + 2);
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n') {
      ASSERT_TRUE(i > 0 && head[i - 1] == '\r') << "bare LF at " << i;
    }
    if (head[i] == '\r') {
      ASSERT_TRUE(i + 1 < head.size() && head[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  for (const std::string& line : Lines(head)) {
    if (line[0] == ' ' || line[0] == '\t') continue;
    std::string name = line.substr(0, line.find(':'));
    EXPECT_THAT((std::vector<std::string>{"Mime-Version", "Date", "Message-ID", "From", "To", "Cc", "Subject",
                                          "Content-Type", "Content-Transfer-Encoding"}),
                testing::Contains(name))
        << "unexpected header line: " << line;
  }
}

mail::Message Sample() {
  mail::Message m;
  m.from = "sender@example.com";
  m.to = {"a@example.com", "b@example.com"};
  m.cc = {"sender@example.com"};
  m.subject = "Alarm";
  m.html = "<p>hi</p>";
  m.date = std::chrono::system_clock::from_time_t(1715738400);  // 2024-05-15 02:00:00 UTC
  return m;
}

TEST(Compose, HeadersAndBody) {
  std::string text = mail::Compose(Sample());
  EXPECT_THAT(text, HasSubstr("From: sender@example.com\r\n"));
  EXPECT_THAT(text, HasSubstr("To: a@example.com, b@example.com\r\n"));
  EXPECT_THAT(text, HasSubstr("Cc: sender@example.com\r\n"));
  EXPECT_THAT(text, HasSubstr("Subject: Alarm\r\n"));
  EXPECT_THAT(text, HasSubstr("Mime-Version: 1.0\r\n"));
  EXPECT_THAT(text, HasSubstr("Content-Type: text/html; charset=UTF-8\r\n"));
  EXPECT_THAT(text, HasSubstr("Content-Transfer-Encoding: quoted-printable\r\n"));
  EXPECT_THAT(text, testing::EndsWith("\r\n\r\n<p>hi</p>\r\n"));
  ExpectOnlyOurHeaders(text);

  mail::Message empty = Sample();
  empty.to.clear();
  EXPECT_THAT(mail::Compose(empty), HasSubstr("\r\nTo:\r\nCc: sender@example.com\r\n"));
}

// A new identifier for every message, 128 random bits at the sender's
// domain; one that could end its header line is not written.
TEST(Compose, MessageId) {
  const std::regex shape(R"(<[0-9A-F]{32}@([^>]+)>)");
  struct Case {
    std::string from, domain;
  } cases[] = {
      {"alarm@plant.example.com", "plant.example.com"},
      {"报警 <alarm@plant.example.com>", "plant.example.com"},
      {"\"a@b\"@example.com", "example.com"},
      {"a@[10.0.0.1]", "[10.0.0.1]"},
      {"", "localhost"},  // no address: the send refuses it anyway
      {"a@b\r\nBcc: v@example.com", "localhost"},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    for (int i = 0; i < 500; ++i) {
      auto id = mail::NewMessageId(c.from);
      ASSERT_TRUE(id) << c.from;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(*id, m, shape)) << *id;
      EXPECT_EQ(m[1], c.domain);
      EXPECT_TRUE(seen.insert(*id).second) << "repeated " << *id;
    }
  }

  mail::Message m = Sample();
  m.message_id = *mail::NewMessageId(m.from);
  EXPECT_THAT(mail::Compose(m), HasSubstr("\r\nMessage-ID: " + m.message_id + "\r\n"));
  m.message_id = "<x@example.com>\r\nBcc: v@example.com";
  const std::string text = mail::Compose(m);
  EXPECT_THAT(text, Not(HasSubstr("Message-ID")));
  ExpectOnlyOurHeaders(text);
}

// Quoted-printable unless asked for "auto", which takes base64 when that is
// shorter: for text that is mostly outside ASCII. Either way the body reads
// back as written (line feeds as CRLF, as a text part carries them).
TEST(Compose, TransferEncoding) {
  std::string chinese, ascii, mixed;
  for (int i = 0; i < 300; ++i) {
    chinese += "设备温度超过上限，请立即处理。\n";
    ascii += "<p>Pump 3: temperature above the limit.</p>\n";
    mixed += "<p>Pump 3 of line 2: 温度 above the limit</p>";
  }
  using enum mail::TransferEncoding;
  struct Case {
    std::string html;
    mail::TransferEncoding encoding;
    std::string header;
  } cases[] = {
      {chinese, kQuotedPrintable, "quoted-printable"},
      {chinese, kAuto, "base64"},
      {ascii, kAuto, "quoted-printable"},
      {mixed, kAuto, "quoted-printable"},
      {"", kAuto, "quoted-printable"},
      {"中文\r\n混合\n\n", kAuto, "base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html.substr(0, 40));
    mail::Message m = Sample();
    m.html = c.html;
    m.encoding = c.encoding;
    const std::string text = mail::Compose(m);
    const std::string body = text.substr(text.find("\r\n\r\n") + 4);
    EXPECT_THAT(text, HasSubstr("\r\nContent-Transfer-Encoding: " + c.header + "\r\n"));
    for (const std::string& line : Lines(body)) EXPECT_LE(line.size(), 76u);
    m.encoding = kQuotedPrintable;
    const std::string quoted = mail::Compose(m);
    EXPECT_LE(text.size(), quoted.size());

    std::string crlf;
    for (size_t i = 0; i < c.html.size(); ++i) {
      if (c.html[i] == '\n' && (i == 0 || c.html[i - 1] != '\r')) crlf += '\r';
      crlf += c.html[i];
    }
    auto parsed = testsupport::ParseMail(text);
    // Python's reader gives a base64 body as it was encoded, a
    // quoted-printable one with LF line ends (and its own final one).
    auto trimmed = [](std::string s) {
      while (s.ends_with('\n')) s.pop_back();
      return s;
    };
    if (c.header == "base64") {
      EXPECT_EQ(parsed.body, crlf);
    } else {
      EXPECT_EQ(trimmed(parsed.body), trimmed(c.html));
    }
  }
}

TEST(Compose, DateInTheLocalZone) {
  testsupport::ScopedTimeZone tz("CST-8");
  EXPECT_EQ(mail::FormatDate(Sample().date), "Wed, 15 May 2024 10:00:00 +0800");
  tz.Set("XST+3:30");
  EXPECT_EQ(mail::FormatDate(Sample().date), "Tue, 14 May 2024 22:30:00 -0330");
}

// Subjects and addresses that try to end their header line: whatever they
// hold, the header section has only our headers, no line over 78, and the
// encoded words carry the bytes.
TEST(Compose, NothingInAValueStartsAHeader) {
  const std::string attacks[] = {
      "hi\r\nBcc: victim@example.com", "hi\nBcc: victim@example.com", "hi\rBcc: victim@example.com",
      "\r\n\r\n<html>body</html>",     "报警\r\nX-Injected: 1",
  };
  for (const std::string& attack : attacks) {
    mail::Message m = Sample();
    m.subject = attack;
    m.to = {"a@example.com", "x@example.com\r\nBcc: victim@example.com",
            "\"evil\r\nBcc: v@example.com\" <c@example.com>"};
    std::string text = mail::Compose(m);
    SCOPED_TRACE(attack);
    ExpectOnlyOurHeaders(text);
    EXPECT_THAT(text, HasSubstr("=0D=0A"));
    std::string head = text.substr(0, text.find("\r\n\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("\r\nBcc"))) << head;
  }
}

TEST(Compose, LongValuesFoldWithinTheLine) {
  struct Case {
    std::string subject;
    bool encoded;
  } cases[] = {
      {std::string(40, 'x') + " " + std::string(40, 'y') + " " + std::string(40, 'z'), false},
      {std::string(200, 'q'), true},  // one word too long to fold as it is
      {[] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "设备报警";
         return s;
       }(),
       true},
      {"=?UTF-8?q?looks_encoded?=", true},
      {std::string(1200, ' ') + "x", true},  // a line is never folded inside a run of spaces
      {"a" + std::string(100, ' ') + "b", true},
      {"a" + std::string(60, ' ') + "b", false},
      {std::string(68, 'w'), false},  // fits beside "Subject: "
      {std::string(70, 'w'), true},
  };
  for (const Case& c : cases) {
    mail::Message m = Sample();
    m.subject = c.subject;
    m.to.clear();
    for (int i = 0; i < 12; ++i) m.to.push_back("user" + std::to_string(i) + "@example.com");
    std::string text = mail::Compose(m);
    SCOPED_TRACE(c.subject);
    std::string head = text.substr(0, text.find("\r\n\r\n"));
    for (const std::string& line : Lines(head)) EXPECT_LE(line.size(), 78u) << line;
    ExpectOnlyOurHeaders(text);
    EXPECT_EQ(head.find("Subject: =?UTF-8?q?") != std::string::npos, c.encoded);
  }
}

TEST(Compose, EncodedWordsNeverSplitACharacter) {
  std::string subject;
  for (int i = 0; i < 30; ++i) subject += "温度";
  std::string header = mail::UnstructuredHeader("Subject", subject);
  // Every word holds whole three-byte characters: 3 × "=XX" each.
  size_t pos = 0;
  while ((pos = header.find("=?UTF-8?q?", pos)) != std::string::npos) {
    size_t end = header.find("?=", pos + 10);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ((end - pos - 10) % 9, 0u) << header.substr(pos, end - pos);
    pos = end;
  }
}

TEST(QuotedPrintable, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a=b", "a=3Db"},
      {"中", "=E4=B8=AD"},
      {"line one\nline two", "line one\r\nline two"},
      {"crlf\r\nkept", "crlf\r\nkept"},
      {"lone\rcr", "lone=0Dcr"},
      {"trailing space \nnext", "trailing space=20\r\nnext"},
      {"tab\t", "tab=09"},
      {"end\n", "end\r\n"},
      {std::string(76, 'a'), std::string(76, 'a')},
      {std::string(77, 'a'), std::string(75, 'a') + "=\r\n" + "aa"},
      {std::string(74, 'a') + "中", std::string(74, 'a') + "=\r\n=E4=B8=AD"},
  };
  for (const Case& c : cases) EXPECT_EQ(mail::EncodeQuotedPrintable(c.in), c.out) << c.in;

  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "报警 a=b ";
  for (const std::string& line : Lines(mail::EncodeQuotedPrintable(long_text))) EXPECT_LE(line.size(), 76u);
}

TEST(ParseAddress, Table) {
  struct Case {
    std::string in;
    std::string name, addr;  // empty addr: refused
  } cases[] = {
      {"a@example.com", "", "a@example.com"},
      {"  first.last+tag@sub.example.com ", "", "first.last+tag@sub.example.com"},
      {"张三 <zs@example.com>", "张三", "zs@example.com"},
      {"\"Zhang, San\" <zs@example.com>", "Zhang, San", "zs@example.com"},
      {"<zs@example.com>", "", "zs@example.com"},
      {"\"odd.local\"@example.com", "", "\"odd.local\"@example.com"},
      {"a@[127.0.0.1]", "", "a@[127.0.0.1]"},
      {AddressOfLength(498), "", AddressOfLength(498)},  // "MAIL FROM:<...>\r\n" is then exactly 512 bytes
      {"Name <" + AddressOfLength(498) + ">", "Name", AddressOfLength(498)},
      {"", "", ""},
      {"   ", "", ""},
      {"no-at-sign", "", ""},
      {"@example.com", "", ""},
      {"a@", "", ""},
      {"a..b@example.com", "", ""},
      {".a@example.com", "", ""},
      {"a@example..com", "", ""},
      {"a b@example.com", "", ""},
      {"a@example.com\r\nBcc: v@example.com", "", ""},
      {"a@example.com\n", "", ""},
      {"用户@example.com", "", ""},
      {"Name <a@example.com", "", ""},
      {"Na\"me <a@example.com>", "", ""},
      {"\"Na\r\nme\" <a@example.com>", "", ""},
      // No command line can carry them.
      {AddressOfLength(499), "", ""},
      {AddressOfLength(2000), "", ""},
      {"Name <" + AddressOfLength(499) + ">", "", ""},
      // Legal, but a server that ends the path at the first ">" or space
      // would read the rest as parameters of the envelope command.
      {"\"a> NOTIFY=SUCCESS\"@example.com", "", ""},
      {"\"a NOTIFY=SUCCESS\"@example.com", "", ""},
      {"\"a\\>b\"@example.com", "", ""},
      {"a@[127.0.0.1> NOTIFY=SUCCESS]", "", ""},
      {"a@[127.0.0.1>]", "", ""},
      {"a@[<127.0.0.1]", "", ""},
      {"Name <\"a>b\"@example.com>", "", ""},
  };
  for (const Case& c : cases) {
    auto got = mail::ParseAddress(c.in);
    if (c.addr.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_THAT(got.error().message(), StartsWith("invalid address \""));
      EXPECT_EQ(got.error().message().find_first_of("\r\n"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->addr, c.addr);
    }
  }
}

TEST(AddressHeader, DisplayNames) {
  EXPECT_EQ(
      mail::AddressHeader("To", {"张三 <zs@example.com>", "Li Si <ls@example.com>", "\"Wang, Wu\" <ww@example.com>"}),
      "To: =?UTF-8?q?=E5=BC=A0=E4=B8=89?= <zs@example.com>, Li Si <ls@example.com>,\r\n"
      " \"Wang, Wu\" <ww@example.com>\r\n");
}

// Long display names and the longest addresses: no header line passes the
// 998 bytes mail allows, and none but a line holding a long address passes
// 78.
TEST(AddressHeader, LongNamesAndAddressesStayWithinTheLineLimit) {
  auto repeat = [](std::string_view unit, size_t n) {
    std::string out;
    while (out.size() < n) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> to;
    size_t longest;  // the longest line allowed
  } cases[] = {
      {"a name that must be quoted", {"\"" + repeat("Dr. A. B., ", 3300) + "\" <a@example.com>"}, 78},
      {"one atom", {repeat("x", 3300) + " <a@example.com>"}, 78},
      {"atoms and spaces", {repeat("Wang Wu ", 3300) + "<a@example.com>"}, 78},
      {"non-ASCII", {repeat("张三", 3300) + " <a@example.com>"}, 78},
      // Quoted, it would end two bytes past the first line.
      {"a quoted name beside the field name", {"\"" + repeat("a.", 74) + "\" <a@example.com>"}, 78},
      {"the longest address", {AddressOfLength(498), "b@example.com"}, 998},
      {"the longest address with a long name",
       {"b@example.com", "\"" + repeat("Dr. A. B., ", 3300) + "\" <" + AddressOfLength(498) + ">"},
       998},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* field : {"To", "Cc"}) {
      std::string header = mail::AddressHeader(field, c.to);
      ASSERT_TRUE(header.ends_with("\r\n"));
      for (const std::string& line : Lines(header)) EXPECT_LE(line.size(), c.longest) << line.substr(0, 100);
    }
    mail::Message m = Sample();
    m.to = c.to;
    ExpectOnlyOurHeaders(mail::Compose(m));
  }
}

TEST(AddressHeader, EmptyTextsShowNothing) {
  EXPECT_EQ(mail::AddressHeader("To", {"", "a@example.com", "", "b@example.com", ""}),
            "To: a@example.com, b@example.com\r\n");
  EXPECT_EQ(mail::AddressHeader("Cc", {"", ""}), "Cc:\r\n");
}

}  // namespace
