// The messages the writer composes, read by a second, independent parser
// (Python's email package, default policy; tests/support/mime.h): the tree
// of parts, every part's content and name exactly as given, no defects,
// and no header line over 78 characters. What Postfix delivers is read the
// same way in postfix_itest.cc.
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/mail/message.h"
#include "tests/support/mime.h"

namespace {

using testing::IsEmpty;

std::string Lf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

mail::Message Sample() {
  mail::Message m;
  m.from = "sender@example.com";
  m.to = {"a@example.com"};
  m.subject = "设备报警 🔥";
  m.date = std::chrono::system_clock::now();
  m.message_id = "<1@example.com>";
  return m;
}

// A long line without a space, Chinese, emoji, a line starting with a dot
// and one with trailing spaces.
const std::string kText = "泵-3 温度 86.5 ℃ 🔥\n" + std::string(1200, 'x') + "\n.starts with a dot\ntrailing  \n末行";
const std::string kHtml = "<p>泵-3 温度 <b>86.5 ℃</b> 🔥</p>\n<p>" + std::string(900, 'y') + "</p>";

TEST(MimeShape, EveryPartReadsBackExactly) {
  const std::string png = RandomBytes(30'000, 1);
  const std::string zip = RandomBytes(1'000, 2);
  const std::string csv = "时间,温度\n2024-05-15 10:00,86.5\r\n";
  struct Case {
    const char* name;
    mail::TransferEncoding encoding;
    bool text;
    bool inline_image;
    bool attached;
    std::vector<std::string> paths;
  } cases[] = {
      {"text alternative",
       mail::TransferEncoding::kQuotedPrintable,
       true,
       false,
       false,
       {"multipart/alternative > text/plain", "multipart/alternative > text/html"}},
      {"text alternative, auto encoding",
       mail::TransferEncoding::kAuto,
       true,
       false,
       false,
       {"multipart/alternative > text/plain", "multipart/alternative > text/html"}},
      {"inline image",
       mail::TransferEncoding::kQuotedPrintable,
       false,
       true,
       false,
       {"multipart/related > text/html", "multipart/related > image/png"}},
      {"attachments",
       mail::TransferEncoding::kQuotedPrintable,
       false,
       false,
       true,
       {"multipart/mixed > text/html", "multipart/mixed > text/csv", "multipart/mixed > application/zip"}},
      {"everything",
       mail::TransferEncoding::kAuto,
       true,
       true,
       true,
       {"multipart/mixed > multipart/alternative > text/plain",
        "multipart/mixed > multipart/alternative > multipart/related > text/html",
        "multipart/mixed > multipart/alternative > multipart/related > image/png", "multipart/mixed > text/csv",
        "multipart/mixed > application/zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mail::Message m = Sample();
    m.html = kHtml;
    m.encoding = c.encoding;
    if (c.text) m.text = kText;
    if (c.inline_image) {
      m.html += "<img src=\"cid:chart.1@alarm\">";
      m.attachments.push_back({.name = "温度曲线.png",
                               .content = mail::EncodeBase64Bytes(png),
                               .base64 = true,
                               .inline_part = true,
                               .content_id = "chart.1@alarm"});
    }
    if (c.attached) {
      m.attachments.push_back({.name = "读数 2024年5月15日.csv", .content = csv});
      m.attachments.push_back({.name = "logs.zip", .content = mail::EncodeBase64Bytes(zip), .base64 = true});
    }
    ASSERT_TRUE(mail::CheckMessage(m));
    const auto parsed = testsupport::ParseMime(mail::Compose(m));
    EXPECT_THAT(parsed.defects, IsEmpty());
    EXPECT_LE(parsed.longest_header_line, 78u);
    EXPECT_LE(parsed.longest_line, 998u);
    EXPECT_EQ(parsed.Header("Subject"), "设备报警 🔥");
    std::vector<std::string> paths;
    for (const auto& p : parsed.parts) paths.push_back(p.path);
    ASSERT_EQ(paths, c.paths);
    for (const auto& p : parsed.parts) {
      SCOPED_TRACE(p.path);
      if (p.type == "text/plain") {
        EXPECT_EQ(Lf(p.text), kText);
      }
      if (p.type == "text/html") {
        EXPECT_EQ(Lf(p.text), m.html);
      }
      if (p.type == "image/png") {
        EXPECT_EQ(p.bytes, png);
        EXPECT_EQ(p.disposition, "inline");
        EXPECT_EQ(p.content_id, "<chart.1@alarm>");
        EXPECT_EQ(p.filename, "温度曲线.png");
      }
      if (p.type == "text/csv") {
        EXPECT_EQ(p.bytes, csv) << "a text attachment's bytes, line breaks as given";
        EXPECT_EQ(p.disposition, "attachment");
        EXPECT_EQ(p.filename, "读数 2024年5月15日.csv");
      }
      if (p.type == "application/zip") {
        EXPECT_EQ(p.bytes, zip);
        EXPECT_EQ(p.filename, "logs.zip");
      }
    }
  }
}

// Names as a reader decodes them, in each of the forms they are written:
// short ASCII quoted, long or non-ASCII in RFC 2231 continuations (whole
// characters in each piece), with characters that mean something in a
// header.
TEST(MimeShape, AttachmentNamesReadBackExactly) {
  const std::vector<std::string> names = {
      "report.pdf",
      "a b; c=d 'e' (f) [g] <h> @i,j.txt",
      "温度报表.csv",
      "🔥 alarm 🔥.txt",
      std::string(200, 'n') + ".txt",
      [] {
        std::string s;
        while (s.size() < 240) s += "设备温度";
        return s + ".csv";
      }(),
      "x%41%.txt",
      "=?UTF-8?q?not_a_word?=.txt",
  };
  mail::Message m = Sample();
  m.html = "<p>x</p>";
  for (const std::string& name : names) m.attachments.push_back({.name = name, .content = name});
  ASSERT_TRUE(mail::CheckMessage(m));
  const auto parsed = testsupport::ParseMime(mail::Compose(m));
  EXPECT_THAT(parsed.defects, IsEmpty());
  EXPECT_LE(parsed.longest_header_line, 78u);
  ASSERT_EQ(parsed.parts.size(), names.size() + 1);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(parsed.parts[i + 1].filename, names[i]);
    EXPECT_EQ(parsed.parts[i + 1].bytes, names[i]);
  }
}

// Header values a job adds: decoded back to what was given, a CR or LF in
// one never a header of its own.
TEST(MimeShape, AddedHeadersReadBackAndLineBreaksStartNoHeader) {
  mail::Message m = Sample();
  m.html = "<p>x</p>";
  m.headers = {{"X-Alarm", "A-17\r\nBcc: victim@example.com"},
               {"X-Plant", "一号泵站 " + std::string(150, 'w') + " 🔥"},
               {"X-Empty", ""}};
  m.reply_to = {"值班室 <duty@example.com>", "ops@example.com"};
  const auto parsed = testsupport::ParseMime(mail::Compose(m));
  EXPECT_THAT(parsed.defects, IsEmpty());
  EXPECT_EQ(parsed.Count("Bcc"), 0u);
  EXPECT_EQ(parsed.Header("X-Alarm"), "A-17\r\nBcc: victim@example.com");
  EXPECT_EQ(parsed.Header("X-Plant"), "一号泵站 " + std::string(150, 'w') + " 🔥");
  EXPECT_EQ(parsed.Header("Reply-To"), "值班室 <duty@example.com>, ops@example.com");
  EXPECT_LE(parsed.longest_header_line, 78u);
}

}  // namespace
