// The parts beyond the HTML body: what a job may supply and how it is
// checked, the headers it adds, thread ids, types by extension, and the
// text that an HTML body reads as. How a second parser reads the parts is
// in mime_itest.cc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/mail/message.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// A message that CheckMessage accepts as it stands: the first case adds well-formed parts to it
// and expects no error. So a refusal in a later case comes from that case's own change. Subject
// and body are outside ASCII, so every composed sample also goes through the encoders. Keep it
// valid, or the cases below fail for a reason they don't name.
mail::Message Sample() {
  mail::Message m;
  m.from = "sender@example.com";
  m.to = {"a@example.com"};
  m.subject = "报警";
  m.html = "<p>温度</p>";
  // Fixed at 2024-05-15 02:00:00 UTC, so that the composed text doesn't depend on the clock.
  m.date = std::chrono::system_clock::time_point(std::chrono::seconds(1715738400));
  m.message_id = "<1@example.com>";
  return m;
}

// The + 2 keeps the CRLF of the last header line. Every line then ends in CRLF, which the loops
// that look for line ends need in order to see the last one too. The message must hold a blank
// line.
std::string Head(const std::string& message) { return message.substr(0, message.find("\r\n\r\n") + 2); }

// Each check, with the text that names what is wrong.
TEST(CheckMessage, RefusesWhatCannotBeWrittenAndNamesIt) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below can't capture anything.
    void (*change)(mail::Message&);
    std::string error;  // empty: accepted
  } cases[] = {
      {"everything at once, well formed",
       [](mail::Message& m) {
         m.text = "温度";
         m.reply_to = {"张三 <z@example.com>", "ops@example.com"};
         m.headers = {{"X-Alarm-Id", "A-17"}, {"x-custom", "值"}};
         m.attachments = {{.name = "图表.png",
                           .content = "iVBORw0KGgo=",
                           .base64 = true,
                           .inline_part = true,
                           .content_id = "chart@alarm"},
                          {.name = "readings.csv", .content = "a,b\n1,2\n"}};
       },
       ""},
      {"a header the worker writes",
       [](mail::Message& m) {
         // Lower case on purpose: the refusal must not depend on how the job spells the name.
         m.headers = {{"subject", "x"}};
       },
       "headers \"subject\": written by the worker itself"},
      {"any Content- header",
       [](mail::Message& m) {
         m.headers = {{"Content-Type", "x"}};
       },
       "headers \"Content-Type\""},
      {"any Resent- header",
       [](mail::Message& m) {
         m.headers = {{"Resent-To", "x"}};
       },
       "headers \"Resent-To\""},
      {"priority headers",
       [](mail::Message& m) {
         m.headers = {{"X-Priority", "1"}};
       },
       "headers \"X-Priority\""},
      {"a name with a colon",
       [](mail::Message& m) {
         // The first colon ends a header's name, so this one would read as a header X-A with the
         // value "B: x".
         m.headers = {{"X-A:B", "x"}};
       },
       "headers \"X-A:B\": not a header name"},
      {"a name with a line break",
       [](mail::Message& m) {
         // The expected text holds the break as backslash escapes, so the refused name can't break
         // the error message into lines either.
         m.headers = {{"X-A\r\nBcc", "x"}};
       },
       "headers \"X-A\\r\\nBcc\": not a header name"},
      {"an empty name",
       [](mail::Message& m) {
         m.headers = {{"", "x"}};
       },
       "headers \"\": not a header name"},
      {"a header value longer than a server keeps",
       [](mail::Message& m) {
         // Both sides of the bound: the first value has exactly 4096 bytes and passes, so the
         // error must name the second one, with its 4097.
         m.headers = {{"X-Long", std::string(mail::kMaxHeaderValue, 'a')},
                      {"X-Longer", std::string(mail::kMaxHeaderValue + 1, 'a')}};
       },
       "headers \"X-Longer\": a value of 4097 bytes, more than the 4096"},
      {"too many reply-to addresses",
       [](mail::Message& m) { m.reply_to.assign(mail::kMaxReplyTo + 1, "ops@example.com"); },
       "replyTo: 51 addresses, more than the 50"},
      {"a reply-to that is no address", [](mail::Message& m) { m.reply_to = {"ops\r\nBcc: x@example.com"}; },
       "replyTo: invalid address"},
      {"a name with a path", [](mail::Message& m) { m.attachments = {{.name = "../etc/passwd", .content = "x"}}; },
       "attachments[0].name \"../etc/passwd\": holds a path separator"},
      {"a Windows path", [](mail::Message& m) { m.attachments = {{.name = "C:\\a.txt", .content = "x"}}; },
       "attachments[0].name \"C:\\\\a.txt\": holds a path separator"},
      {"a leading dot", [](mail::Message& m) { m.attachments = {{.name = ".bashrc", .content = "x"}}; },
       "attachments[0].name \".bashrc\": begins with a dot"},
      {"a quote in a name", [](mail::Message& m) { m.attachments = {{.name = "a\".txt", .content = "x"}}; },
       "holds a quote"},
      {"a line break in a name", [](mail::Message& m) { m.attachments = {{.name = "a\nb.txt", .content = "x"}}; },
       "holds a control character"},
      {"no name", [](mail::Message& m) { m.attachments = {{.name = "", .content = "x"}}; },
       "attachments[0].name \"\": required"},
      {"a name too long", [](mail::Message& m) { m.attachments = {{.name = std::string(256, 'a'), .content = "x"}}; },
       "longer than 255 bytes"},
      {"a name that is no UTF-8", [](mail::Message& m) { m.attachments = {{.name = "\xff.txt", .content = "x"}}; },
       "not UTF-8"},
      {"a type with a parameter",
       [](mail::Message& m) { m.attachments = {{.name = "a", .content = "x", .content_type = "text/csv; x=\"y\""}}; },
       "attachments[0].contentType \"text/csv; x=\\\"y\\\"\": not a MIME type"},
      {"a type without subtype",
       [](mail::Message& m) { m.attachments = {{.name = "a", .content = "x", .content_type = "image"}}; },
       "contentType \"image\": not a MIME type"},
      {"inline without a content id",
       [](mail::Message& m) { m.attachments = {{.name = "a.png", .content = "x", .inline_part = true}}; },
       "attachments[0].contentId: required for an inline attachment"},
      {"a content id in angle brackets",
       [](mail::Message& m) {
         // A content id is given bare, like "chart@alarm" in the first case. The angle brackets
         // belong to the syntax of the Content-ID header, not to the id.
         m.attachments = {{.name = "a.png", .content = "x", .inline_part = true, .content_id = "<chart>"}};
       },
       "attachments[0].contentId \"<chart>\": letters, digits"},
      {"a content id given twice",
       [](mail::Message& m) {
         // A cid: link in the HTML could mean either part if two shared an id. The error points at
         // index 1, the later of the two, since the first use is in order.
         m.attachments = {{.name = "a.png", .content = "x", .inline_part = true, .content_id = "c"},
                          {.name = "b.png", .content = "y", .inline_part = true, .content_id = "c"}};
       },
       "attachments[1].contentId \"c\": given to an earlier attachment too"},
      {"content that is no base64",
       [](mail::Message& m) { m.attachments = {{.name = "a.png", .content = "iVBOR w0K*Ggo=", .base64 = true}}; },
       "attachments[0].content: not base64: character 10 (\"*\") cannot stand there"},
      {"too many attachments",
       [](mail::Message& m) { m.attachments.assign(mail::kMaxAttachments + 1, {.name = "a.txt", .content = "x"}); },
       "attachments: 101 of them, more than the 100"},
      {"a message over the bound",
       [](mail::Message& m) {
         // Base64 writes 4 characters for every 3 bytes begun. 67108864 / 4 * 3 + 1 is 50331649
         // bytes, which is under the bound as it stands but takes 16777217 groups, or 67108868
         // characters, once encoded. The case therefore passes only if the check counts the
         // encoded size and not the raw one.
         m.attachments = {{.name = "big.bin", .content = std::string(mail::kMaxMessageBytes / 4 * 3 + 1, 'x')}};
       },
       "more than the 67108864 bytes a message may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each case, so that no change carries over into the next.
    mail::Message m = Sample();
    c.change(m);
    auto s = mail::CheckMessage(m);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // ASSERT leaves the whole test, not just this round, so the cases after a failing one don't
      // run. It must come first, since error() is read on the next line.
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    }
  }
}

// A refused value is named by its beginning, however long it is.
TEST(CheckMessage, ErrorsShowLongValuesCut) {
  mail::Message m = Sample();
  // A million colons: refused as a name, and far too long to be quoted whole.
  m.headers = {{std::string(1'000'000, ':'), "x"}};
  auto s = mail::CheckMessage(m);
  ASSERT_FALSE(s);
  EXPECT_LT(s.error().message().size(), 300u);
  // The bad header has to go first, or the second check could report it again instead of the
  // attachment's name.
  m.headers.clear();
  m.attachments = {{.name = std::string(1'000'000, 'n'), .content = "x"}};
  s = mail::CheckMessage(m);
  ASSERT_FALSE(s);
  EXPECT_LT(s.error().message().size(), 300u);
  EXPECT_THAT(s.error().message(), HasSubstr("bytes cut"));
}

// Four characters stand for three bytes, less one for each "=" at the end, and white space is
// skipped wherever it stands. "QUJD\r\nRA==\n" has 8 characters that count, so 6 - 2 = 4 bytes.
// Refused are groups that aren't full ("QQ"), anything after the padding ("QQ==QQ=="), the URL
// alphabet's "-" and "_", a data: prefix and bytes outside ASCII.
TEST(CheckBase64, CountsTheBytesAndFindsTheFirstFault) {
  struct Case {
    std::string text;
    long long bytes;  // -1: refused
  } cases[] = {
      {"", 0},
      {"QQ==", 1},
      {"QUI=", 2},
      {"QUJD", 3},
      {"QUJD\r\nRA==\n", 4},
      {" Q U J D ", 3},
      {"QQ", -1},
      {"QQ=", -1},
      {"Q===", -1},
      {"QQ==QQ==", -1},
      {"QQ=A", -1},
      {"QUJD-_", -1},
      {"data:;base64,QQ==", -1},
      {"QUJ\xe4", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = mail::CheckBase64(c.text);
    if (c.bytes < 0) {
      EXPECT_FALSE(n);
    } else {
      ASSERT_TRUE(n) << n.error().message();
      // The cast is sound because negative counts took the branch above.
      EXPECT_EQ(*n, static_cast<size_t>(c.bytes));
    }
  }
}

// The headers a job adds: priority, thread, reply-to, auto-submitted and
// its own, after the subject; a value's CR or LF never starts a header.
TEST(Compose, AddedHeaders) {
  mail::Message m = Sample();
  m.reply_to = {"值班 <duty@example.com>"};
  m.thread_id = mail::ThreadId("project-1", "alarm-42", m.from);
  m.priority = mail::Priority::kHigh;
  m.auto_submitted = true;
  // The first value tries to start a header of its own. The second joins a 200-byte word, which
  // can't fit a line unbroken, to text outside ASCII.
  m.headers = {{"X-Alarm", "A-17\r\nBcc: victim@example.com"}, {"X-Note", std::string(200, 'x') + " 温度"}};
  const std::string head = Head(mail::Compose(m));
  // Only the display name becomes an encoded word; the address stays readable, as mail allows no
  // encoded word inside it.
  EXPECT_THAT(head, HasSubstr("Reply-To: =?UTF-8?q?=E5=80=BC=E7=8F=AD?= <duty@example.com>\r\n"));
  EXPECT_THAT(head, HasSubstr("In-Reply-To: " + m.thread_id + "\r\nReferences: " + m.thread_id + "\r\n"));
  EXPECT_THAT(head, HasSubstr("X-Priority: 1\r\nImportance: high\r\n"));
  EXPECT_THAT(head, HasSubstr("Auto-Submitted: auto-generated\r\n"));
  // The letters "Bcc" do remain in the header, inside the encoded word the next line looks for.
  // What must not occur is a line that begins with them.
  EXPECT_THAT(head, Not(HasSubstr("\r\nBcc")));
  EXPECT_THAT(head, HasSubstr("X-Alarm: =?UTF-8?q?A-17=0D=0ABcc"));
  // Walks the header line by line; end - at leaves out the CRLF, which the limit of 78 doesn't
  // count.
  for (size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2) {
    EXPECT_LE(end - at, 78u) << head.substr(at, end - at);
  }
  struct {
    mail::Priority p;
    const char* lines;
  } priorities[] = {{mail::Priority::kNormal, "X-Priority: 3\r\nImportance: normal\r\n"},
                    {mail::Priority::kLow, "X-Priority: 5\r\nImportance: low\r\n"}};
  for (const auto& c : priorities) {
    // The other headers stay as they were; only the priority lines change from round to round.
    m.priority = c.p;
    EXPECT_THAT(Head(mail::Compose(m)), HasSubstr(c.lines));
  }
  EXPECT_TRUE(mail::ParsePriority("HIGH"));
  EXPECT_FALSE(mail::ParsePriority("urgent"));
}

// A message with none of the new parts is the one-part message it always
// was; ComposedSize is exact for every shape.
TEST(Compose, OnePartUnlessPartsAreGivenAndTheSizeIsExact) {
  mail::Message plain = Sample();
  const std::string one = mail::Compose(plain);
  // The two characters are six UTF-8 bytes, each written as =XX. The sample's HTML has no line
  // end, so the last CRLF is the writer's.
  EXPECT_THAT(one, HasSubstr("\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: "
                             "quoted-printable\r\n\r\n<p>=E6=B8=A9=E5=BA=A6</p>\r\n"));
  EXPECT_THAT(one, Not(HasSubstr("multipart")));
  EXPECT_EQ(mail::ComposedSize(plain), one.size());

  mail::Message all = Sample();
  // The line feed is written as CRLF, a byte more than was given, which the size has to include.
  all.text = "温度\n";
  // With kAuto the encoding depends on the text, so ComposedSize must come to the same choice as
  // Compose or the two differ.
  all.encoding = mail::TransferEncoding::kAuto;
  all.attachments = {
      {.name = "a.png", .content = "iVBORw0KGgo=", .base64 = true, .inline_part = true, .content_id = "a"},
      {.name = "b.csv", .content = "x,y\n"}};
  const std::string composed = mail::Compose(all);
  EXPECT_EQ(mail::ComposedSize(all), composed.size());
  // Equal only if the buffer was reserved once at its final size: a smaller one would have grown
  // past it, a larger one would leave room over. It also relies on reserve() giving no more than
  // was asked.
  EXPECT_EQ(composed.capacity(), composed.size()) << "the buffer is not reserved at its size";
}

TEST(ThreadId, SameProjectAndKeySameIdAtTheSendersDomain) {
  const std::string id = mail::ThreadId("p1", "alarm-42", "张三 <ops@plant.example.com>");
  EXPECT_THAT(id, testing::MatchesRegex("<thread\\.[0-9A-F]{32}@plant\\.example\\.com>"));
  // Another name and local part but the same domain: nothing else of the sender enters the id, so
  // a thread holds together when the sending mailbox changes.
  EXPECT_EQ(id, mail::ThreadId("p1", "alarm-42", "other@plant.example.com"));
  EXPECT_NE(id, mail::ThreadId("p1", "alarm-43", "ops@plant.example.com"));
  EXPECT_NE(id, mail::ThreadId("p2", "alarm-42", "ops@plant.example.com"));
  // The two texts are kept apart, not run together.
  EXPECT_NE(mail::ThreadId("ab", "c", "o@x.example"), mail::ThreadId("a", "bc", "o@x.example"));
  // Without a domain to take, the id still gets a right-hand side and keeps its form.
  EXPECT_THAT(mail::ThreadId("p", "k", "no address"), testing::EndsWith("@localhost>"));
}

// The extension is matched whatever its case, as "chart.PNG" shows. A name without a dot, with
// nothing after the dot or with an extension outside the table ("gz") gets
// application/octet-stream, so there is always a type to write.
TEST(ContentTypeFor, BuiltInTableByExtension) {
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"chart.PNG", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.svg", "image/svg+xml"},
      {"report.pdf", "application/pdf"},
      {"读数.csv", "text/csv"},
      {"a.txt", "text/plain"},
      {"a.html", "text/html"},
      {"a.json", "application/json"},
      {"a.xml", "application/xml"},
      {"a.zip", "application/zip"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"archive.tar.gz", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {"trailingdot.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::ContentTypeFor(c.name), c.type) << c.name;
}

// Blocks differ in how far they stand apart: paragraphs and headings by an empty line, divs, list
// items and rows by a line end. Each br counts, so two in a row leave an empty line. A link's
// target is added in angle brackets unless it repeats the text, as it does for a mailto: address,
// or points into the page. Unknown entities stay as written, while a tag that never closes is
// dropped.
TEST(TextFromHtml, WhatAReaderSees) {
  struct {
    const char* name;
    std::string html;
    std::string text;
  } cases[] = {
      {"tags removed, spaces collapsed", "<b>泵-3</b>   温度\n  <i>86.5</i> ℃", "泵-3 温度 86.5 ℃"},
      {"paragraphs and headings stand apart", "<h1>报警</h1><p>一</p><p>二</p>", "报警\n\n一\n\n二"},
      {"br breaks lines, one each", "a<br>b<br/><br />c", "a\nb\n\nc"},
      {"divs on lines of their own", "<div>a</div><div>b</div>c", "a\nb\nc"},
      {"list items", "<ul><li>一</li><li>二</li></ul>后", "- 一\n- 二\n后"},
      {"table cells apart, rows on lines",
       "<table><tr><th>点</th><th>值</th></tr><tr><td>T1</td><td>86</td></tr></table>", "点\t值\nT1\t86"},
      {"entities", "&lt;5&gt; &amp; &quot;x&quot; &#8451; &#x2103; &deg;C a&nbsp;&nbsp;b &bogus; &",
       "<5> & \"x\" ℃ ℃ °C a  b &bogus; &"},
      {"link target after its text", "see <a href=\"https://plant.example/a?x=1&amp;y=2\">the chart</a>.",
       "see the chart <https://plant.example/a?x=1&y=2>."},
      {"a link whose text is its target", "<a href='https://x.example'>https://x.example</a>", "https://x.example"},
      {"a mail link showing its address", "<a href=\"mailto:ops@x.example\">ops@x.example</a>", "ops@x.example"},
      {"in-page anchors are no target", "<a href=\"#top\">top</a>", "top"},
      {"scripts, styles, head and comments are not text",
       "<html><head><title>t</title><style>p{}</style></head><body><script>x<1</script><!-- c -->a</body></html>", "a"},
      {"pre keeps its lines", "<pre>a  b\n c</pre>d", "a  b\n c\nd"},
      {"an image's alt text", "<img src=\"cid:chart\" alt=\"温度曲线\">", "[温度曲线]"},
      {"a lone < and an unclosed tag", "a < b <i", "a < b"},
      {"attributes holding >", "<span title=\"a>b\">x</span>", "x"},
  };
  // Whole texts are compared, so a stray space or line end at either edge fails too.
  for (const auto& c : cases) EXPECT_EQ(mail::TextFromHtml(c.html), c.text) << c.name;
}

}  // namespace

namespace {

// A word with a run of spaces after it never passes the line: the fold
// comes before the word, not between it and its spaces.
TEST(Compose, SpacesAfterAWordStayWithinTheLine) {
  mail::Message m = Sample();
  // "Subject: s", 26 spaces, "1" and 15 spaces fill 52 columns. The 12-byte word would still fit,
  // ending at 64, but its 62 spaces would run on to 126. Word and spaces together are 74, which
  // fits a continuation line with one leading space at 75.
  m.subject = "s" + std::string(26, ' ') + "1" + std::string(15, ' ') + "<p>Hi</p>/p>" + std::string(62, ' ');
  const std::string head = Head(mail::Compose(m));
  std::string unfolded;
  bool in_subject = false;
  for (size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = head.substr(at, end - at);
    EXPECT_LE(line.size(), 78u) << line;
    // A line that begins with a space continues the header before it and leaves the flag alone;
    // any other line starts a new header and sets it afresh.
    if (!line.starts_with(" ")) in_subject = line.starts_with("Subject:");
    // Unfolding takes out only the CRLF: the space that begins a continuation line is part of the
    // value.
    if (in_subject) unfolded += line;
  }
  // Also shows that the subject was written plainly, without encoded words, and that folding
  // neither added nor lost a space.
  EXPECT_EQ(unfolded, "Subject: " + m.subject);
}

}  // namespace
