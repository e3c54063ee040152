// The built email-preview program, run the way the author of an email task
// runs it: configuration and variables as files, the output read back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/mongodb/mongodb.h"
#include "service/util/json/json.h"
#include "tests/support/browser.h"
#include "tests/support/email_stack.h"
#include "tests/support/http_stand_in.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::TempDir;

// What one run of the program left behind. The members carry defaults so that a test can fill just
// one of them: ReadsOnlyBoundedRegularFiles sets `err` alone in order to use LastErrorLine().
struct Outcome {
  int status = -1;
  std::string out = "";
  std::string err = "";

  // The text between "== <name>" and the next section (or the end).
  std::string Section(const std::string& name) const {
    // Only the start of the heading has to match, so "recipients" also finds "== recipients (not
    // resolved ...". Ask for a longer name where two headings begin alike, since the first match
    // in the output wins.
    auto start = out.find("== " + name);
    // A section that was not printed reads as empty; the tests rely on this when they compare
    // Section("message") with "" to show that no message was composed.
    if (start == std::string::npos) return "";
    start = out.find('\n', start) + 1;
    auto end = out.find("\n== ", start);
    // The `+ 1` keeps the newline that ends the section's last line. With "== a\nx\n== b\n" the
    // text starts at 5 and the next heading's newline is at 6, so 6 + 1 - 5 = 2 characters are
    // taken: "x\n".
    return out.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
  }
  json::Value Rendered() const { return json::Value::parse(Section("rendered configuration")); }
  // The last line of standard error: the text the job would be failed with.
  std::string LastErrorLine() const {
    // One final newline is dropped first, or the last line would be empty. "a\nb\n" becomes
    // "a\nb", whose last newline is at 1, and the text from 2 is "b". Text without a newline is
    // returned whole.
    std::string e = err;
    if (!e.empty() && e.back() == '\n') e.pop_back();
    return e.substr(e.rfind('\n') == std::string::npos ? 0 : e.rfind('\n') + 1);
  }
};

// Writes the two inputs into `dir`, runs the program to its end and collects its status and both
// streams. A second call with the same `dir` writes the same two file names again, so results are
// compared through the returned Outcome and not through the files.
Outcome Preview(const TempDir& dir, const std::string& config, const std::string& variables,
                std::vector<std::string> extra = {}) {
  auto task = dir.Write("task.json", config);
  auto vars = dir.Write("vars.json", variables);
  std::vector<std::string> args{"--config", task.string(), "--variables", vars.string()};
  // The extra flags come last, after the two that every call needs.
  args.insert(args.end(), extra.begin(), extra.end());
  testsupport::Process p(testsupport::PreviewArgs(args), testsupport::ProgramOptions(dir.path()));
  Outcome r;
  // A run that has not ended within the two minutes is given the status -1, which differs from
  // both the 0 and the 1 that the tests expect.
  r.status = p.Wait(120s).value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// The variables of the templating examples: placeholders, scripts and
// time names all render against this one document.
const std::string kVariables = R"({"#project":"p1","a":2,"f":2.5,"n":5,"o":{"k":[1,2]},"t":"x","z":null})";

// One run of the program renders the whole table: each template becomes a member of a single
// configuration, and the rendered section is parsed once and compared member by member.
TEST(Preview, RendersTheTemplateExamplesAsTheJobDoes) {
  struct Case {
    std::string text;
    std::string want;  // JSON of the rendered value; "re:" a pattern its text must match
  } cases[] = {
      {"${n}", "5"},
      {"{{n}}", "5"},
      {"n=${n}", R"("n=5")"},
      {"${o.k.1}", "2"},
      {"${o}", R"({"k":[1,2]})"},
      {"o=${o}", R"("o={\"k\":[1,2]}")"},
      {"${f}!", R"("2.5!")"},
      {"${z}", "null"},
      {"[${z}]", R"("[]")"},
      {" ${t}", R"(" x")"},
      {"${t}-{{t}}", R"("x-x")"},
      {"a@#$b", R"("a$b")"},
      {"{#${a}+1#}", "3"},
      {"<js>${a}+1</js>", "3"},
      {"Sum: {#${a}*1.5#}", R"("Sum: 3")"},
      {"{#_.toUpper({{t}})#}", R"("X")"},
      {"{#${o}.k.length#}", "2"},
      {"{#[${a}, ${a}]#}", "[2,2]"},
      {"n={#[${a}, ${a}]#}", R"("n=2,2")"},
      {"{#1+2#}", R"("1+2")"},
      {R"x({#moment().format("YYYY")#})x", R"x("moment().format(\"YYYY\")")x"},
      {"${#$time}", R"(re:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"},
      {"${#$time,date}", R"(re:\d{4}-\d\d-\d\d)"},
      {"${#$time,date.x}", "null"},
  };
  // One configuration holding every case, each under a key of its own; the
  // empty user list ends the job before any recipient is looked up.
  json::Value config{{"users", json::Value::array()}};
  // The index is padded to two digits (c00, c01, ...), and the loop that checks the results builds
  // the same keys to find each value again.
  for (size_t i = 0; i < std::size(cases); ++i) config[fmt::format("c{:02}", i)] = cases[i].text;
  TempDir dir;
  Outcome r = Preview(dir, config.dump(), kVariables);
  ASSERT_EQ(r.status, 0) << r.err;
  const json::Value rendered = r.Rendered();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json::Value& got = rendered.at(fmt::format("c{:02}", i));
    // The system time differs from run to run, so those cases can only name a pattern; the value
    // must be a string before it can be matched.
    if (cases[i].want.starts_with("re:")) {
      ASSERT_TRUE(got.is_string()) << cases[i].text << " gave " << got;
      // The three characters of "re:" are cut off. regex_match needs the whole text to fit, so a
      // date followed by a time of day would fail the `${#$time,date}` case.
      EXPECT_TRUE(std::regex_match(got.get<std::string>(), std::regex(cases[i].want.substr(3))))
          << cases[i].text << " gave " << got;
    } else {
      // Comparing parsed JSON makes the type count. A placeholder that is the whole text keeps its
      // value's type, so "${n}" must give the number 5, while "n=${n}" must give the string "n=5".
      EXPECT_EQ(got, json::Value::parse(cases[i].want)) << cases[i].text;
    }
  }
  EXPECT_THAT(r.Section("recipients"), HasSubstr("no users listed: the job completes without an email"));
  // Without recipients there must be no message section at all, although the rendering itself
  // succeeded.
  EXPECT_EQ(r.Section("message"), "");
  // Script diagnostics stay off standard output.
  EXPECT_THAT(r.err, HasSubstr("脚本 function handler(c) { return c[\"a\"]+1 }"));
  EXPECT_THAT(r.out, Not(HasSubstr("脚本处理的值")));
}

// The table goes through the stages at which a job can fail: replacing variables, running a
// script, converting the configuration, parsing it, finding the project and parsing the variables.
// Each failure must give its text as the last line of standard error.
TEST(Preview, FailuresPrintTheJobsFailTextAndExitOne) {
  struct Case {
    std::string config, variables, want;
  } cases[] = {
      {R"({"title":"Hello ${user.name}"})", kVariables,
       "变量替换错误,替换模版[Hello ${user.name}]数据错误,变量值[user.name]不存在或格式不正确"},
      {R"({"title":"${#$time.date}"})", kVariables,
       "变量替换错误,替换模版[${#$time.date}]数据错误,系统时间变量格式不正确"},
      {R"({"title":"${#$other}"})", kVariables,
       "变量替换错误,替换模版[${#$other}]数据错误,变量[#$other]配置格式不正确"},
      {R"({"title":"{#${a}.nope()#}"})", kVariables,
       "re:变量替换错误,替换模版\\[\\{#\\$\\{a\\}\\.nope\\(\\)#\\}\\]数据错误,脚本函数执行错误,TypeError.*"},
      {R"({"title":"t","users":"u1"})", kVariables, "re:处理结果错误,转换格式错误: .*"},
      {"null", kVariables, "处理结果错误,转换格式错误: src cannot be nil"},
      {R"({"title":)", kVariables, "re:转换配置信息错误,.+"},
      {R"({"title":"t"})", R"({"a":1})", "未找到项目ID"},
      {R"({"title":"t"})", "[1]", "re:获取变量错误,.+"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Outcome r = Preview(dir, c.config, c.variables);
    EXPECT_EQ(r.status, 1) << c.config;
    if (c.want.starts_with("re:")) {
      // Patterns stand where only the beginning of the text is fixed and the rest is detail about
      // the particular error. The match covers the entire last line, so nothing may come before
      // the fixed part.
      EXPECT_TRUE(std::regex_match(r.LastErrorLine(), std::regex(c.want.substr(3)))) << r.err;
    } else {
      EXPECT_EQ(r.LastErrorLine(), c.want) << r.err;
    }
    // A failed preview must not leave a message on standard output that could be taken for a
    // usable one.
    EXPECT_EQ(r.Section("message"), "") << c.config;
  }
}

// Each case has one bad argument next to a good one, so the error line can only come from the
// argument under test.
TEST(Preview, ReadsOnlyBoundedRegularFiles) {
  TempDir dir;
  auto good = dir.Write("good.json", "{}");
  const std::string fifo = (dir.path() / "fifo").string();
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
  // program that opened it that way would hang until the wait below runs out.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Sparse: larger than a job can carry without using the disk.
  const std::string big = (dir.path() / "big.json").string();
  // 128 << 20 is 134217728, the limit named in the expected text; the added 1 makes the file the
  // smallest one that is too large.
  ASSERT_EQ(truncate(dir.Write("big.json", "").c_str(), (int64_t{128} << 20) + 1), 0);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--config", fifo, "--variables", good.string()}, "read " + fifo + ": not a regular file"},
      {{"--config", dir.path().string(), "--variables", good.string()},
       "read " + dir.path().string() + ": not a regular file"},
      {{"--config", good.string(), "--variables", big}, "read " + big + ": the file is larger than 134217728 bytes"},
      {{"--config", good.string()}, "Required flag \"variables\" not set"},
      {{"--config", (dir.path() / "missing.json").string(), "--variables", good.string()},
       "open " + (dir.path() / "missing.json").string() + ": No such file or directory"},
  };
  for (auto& c : cases) {
    // The program is started directly because Preview() would add its own --config and
    // --variables, while these cases supply or omit those flags themselves.
    testsupport::Process p(testsupport::PreviewArgs(c.args), testsupport::ProgramOptions());
    // A run that does not end in time yields no status, which is unequal to 1 and so fails here
    // too.
    ASSERT_EQ(p.Wait(30s), 1) << c.want;
    Outcome r{.err = p.Stderr()};
    EXPECT_EQ(r.LastErrorLine(), c.want);
  }
}

TEST(Preview, ADeeplyNestedConfigurationIsShownCompact) {
  // Indented, 9,000 levels would print about 160 MB of blanks.
  const int depth = 9000;
  TempDir dir;
  Outcome r =
      Preview(dir, R"({"users":[],"deep":)" + std::string(depth, '[') + R"("${n}")" + std::string(depth, ']') + "}",
              kVariables);
  ASSERT_EQ(r.status, 0) << r.err;
  // Written compactly, the nesting takes 2 x 9,000 = 18,000 brackets, well below the bound. At two
  // blanks a level, the opening and closing lines together would need about 2 x 9,000 x 9,000 =
  // 162 million blanks.
  EXPECT_LT(r.out.size(), 100'000u);
  const json::Value rendered = r.Rendered();
  const json::Value* v = &rendered.at("deep");
  // Goes down one array per step, in a loop so that the test's own stack does not grow with the
  // depth. It stops early at a value that is no array, where at(0) would have nothing to return.
  for (int i = 0; i < depth && v->is_array(); ++i) v = &v->at(0);
  // The placeholder at the bottom was still replaced, and by a number. A level too many would
  // leave an array here and fail the comparison.
  EXPECT_EQ(*v, 5);
}

// Checks the composed message twice: as raw text for the encoding on the wire, and parsed for the
// values a mail reader would see. The password arrives through a variable, so masking has to work
// on the rendered value.
TEST(Preview, ComposesTheMessageWithAChineseSubject) {
  TempDir dir;
  Outcome r =
      Preview(dir,
              R"({"title":"${name}温度报警","content":"温度 ${t}\\n请处理 <b>${level}</b>","users":[{"id":"u1"}],)"
              R"("smtpPassword":"${pw}"})",
              R"({"#project":"p1","name":"3号泵","t":86.5,"level":"高","pw":"in-a-variable"})");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string message = r.Section("message");
  // As the DATA command would carry it: CRLF lines, encoded headers.
  EXPECT_THAT(message,
              HasSubstr("\r\nSubject: =?UTF-8?q?3=E5=8F=B7=E6=B3=B5=E6=B8=A9=E5=BA=A6=E6=8A=A5=E8=AD=A6?=\r\n"));
  EXPECT_THAT(message, HasSubstr("Content-Type: text/html; charset=UTF-8\r\n"));
  // No service configuration is given here, so this is the encoding used without one.
  // PreviewWithService sets `transferEncoding: auto` and expects base64 for its body.
  EXPECT_THAT(message, HasSubstr("Content-Transfer-Encoding: quoted-printable\r\n"));
  // The first empty line separates the headers from the body, which is left out of the ASCII
  // check.
  const std::string headers = message.substr(0, message.find("\r\n\r\n"));
  // The parameter is unsigned because a plain char may be signed: a byte such as 0xE5 would then
  // be negative and pass as smaller than 0x80.
  EXPECT_TRUE(std::all_of(headers.begin(), headers.end(), [](unsigned char c) { return c < 0x80; })) << headers;
  auto parsed = testsupport::ParseMail(message);
  EXPECT_EQ(parsed.Header("Subject"), "3号泵温度报警");
  EXPECT_EQ(parsed.Header("From"), "sender.from.project.settings@preview.invalid");
  EXPECT_EQ(parsed.Header("Cc"), "sender.from.project.settings@preview.invalid");
  EXPECT_EQ(parsed.Header("To"), "");
  EXPECT_EQ(parsed.Header("Mime-Version"), "1.0");
  EXPECT_FALSE(parsed.Header("Date").empty());
  EXPECT_THAT(parsed.Header("Message-ID"), ::testing::MatchesRegex("<[0-9A-F]{32}@preview\\.invalid>"));
  // The JSON text `\\n` is a backslash and an n, two characters in the value. The HTML body turns
  // them into a line break tag, while the rendered configuration below still shows them as they
  // were.
  EXPECT_EQ(parsed.body, "温度 86.5<br>请处理 <b>高</b>\n");
  EXPECT_THAT(r.Section("sender"), HasSubstr("PLACEHOLDER"));
  // A member named like a secret is masked in the rendered configuration,
  // which is printed for people: markup as written, not \u003cb\u003e.
  EXPECT_EQ(r.Rendered().at("smtpPassword"), "******");
  // This looks at the printed text and not at the parsed value, since parsing would turn an
  // escaped angle bracket back into a plain one and hide the difference.
  EXPECT_THAT(r.Section("rendered configuration"), HasSubstr(R"("content": "温度 86.5\\n请处理 <b>高</b>",)"));
  // The password stands in the variables file only, so finding it in the output would mean that
  // the replaced value escaped the mask.
  EXPECT_THAT(r.out, Not(HasSubstr("in-a-variable")));
}

TEST(Preview, WithoutAServiceConfigurationShowsWhomItWouldAsk) {
  TempDir dir;
  // The repeated u2 is deliberate: the query and the list of ids must both keep the order and the
  // duplicate of the configuration.
  Outcome listed = Preview(dir, R"({"title":"t","users":[{"id":"u2"},{"id":"u1"},{"id":"u2"}]})", kVariables);
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The name is the beginning of a longer heading, enough to tell it from the "recipients (asked
  // of the platform)" section of a run with a service configuration.
  EXPECT_EQ(listed.Section("recipients (not resolved"),
            "user query: {\"filter\":{\"_id\":{\"$in\":[\"u2\",\"u1\",\"u2\"]}},\"project\":{\"email\":1,\"id\":1}}\n"
            "user ids: u2, u1, u2\n");

  // With this selectType the `query` chooses the users and the `users` list has no effect, which
  // is why no "user ids" line may follow.
  Outcome range = Preview(dir,
                          R"({"title":"t","selectType":"范围筛选","users":[{"id":"ignored"}],)"
                          R"("query":{"filter":{"createTime":"今天","@#$or":[{"name":"王工"}]}}})",
                          kVariables);
  ASSERT_EQ(range.status, 0) << range.err;
  const std::string section = range.Section("recipients (not resolved");
  EXPECT_THAT(section, Not(HasSubstr("user ids")));
  // Cuts the query's JSON out of the text around it, from the first opening brace to the last
  // closing one, both included.
  auto query = json::Value::parse(section.substr(section.find('{'), section.rfind('}') - section.find('{') + 1));
  // The key "@#$or" must have become "$or", the same replacement that turns "a@#$b" into "a$b"
  // among the template examples.
  EXPECT_EQ(query["filter"]["$or"], json::Value::parse(R"([{"name":"王工"}])"));
  // The word for today becomes a range with a lower and an upper bound. Their values depend on the
  // day of the run, so only their presence is checked.
  EXPECT_TRUE(query["filter"]["createTime"].contains("$gte")) << query;
  EXPECT_TRUE(query["filter"]["createTime"].contains("$lt")) << query;
}

// Files in `dir` other than the inputs and the page: what a write left
// behind.
std::vector<std::string> Leftovers(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    // These are the two names Preview() writes and the one the page tests use; a new fixed file in
    // either place has to be added here, or it will be reported as left behind.
    if (name != "task.json" && name != "vars.json" && name != "page.html") names.push_back(name);
  }
  return names;
}

// The page is either written completely or not touched: each case starts with an earlier page in
// place, and a run with status 1 must leave exactly that text.
TEST(PreviewPage, IsWrittenOnlyWhenThePreviewSucceeds) {
  // Used for the plain success and again with a missing service configuration, so in the latter
  // only the extra flag can cause the failure.
  const std::string good = R"({"title":"T","content":"<p>body</p>","users":[{"id":"u1"}]})";
  struct Case {
    std::string config;
    std::vector<std::string> extra;
    int status;
    std::string page_has;  // empty: the file already there is left as it was
  } cases[] = {
      {good, {}, 0, "srcdoc=\"&lt;p&gt;body&lt;/p&gt;\""},
      {R"({"title":"T","users":[]})", {}, 0, "This job sends no email: no users listed"},
      {R"({"title":"Hello ${user.name}","users":[{"id":"u1"}]})", {}, 1, ""},
      {R"({"title":"T","users":"u1"})", {}, 1, ""},
      // The worker's configuration is missing: the program ends at once.
      {good, {"-c", "missing.yaml"}, 1, ""},
  };
  for (const auto& c : cases) {
    // Each case gets a directory of its own, so that Leftovers() sees the files of this run alone.
    TempDir dir;
    const auto page = dir.Write("page.html", "an earlier page");
    std::vector<std::string> extra = c.extra;
    extra.insert(extra.end(), {"--html", page.string()});
    Outcome r = Preview(dir, c.config, kVariables, extra);
    EXPECT_EQ(r.status, c.status) << c.config << "\n" << r.err;
    const std::string written = testsupport::ReadFile(page);
    if (c.page_has.empty()) {
      EXPECT_EQ(written, "an earlier page") << c.config;
    } else {
      EXPECT_THAT(written, HasSubstr(c.page_has)) << c.config;
    }
    // This holds after success as well as failure: no temporary file may remain beside the page.
    EXPECT_THAT(Leftovers(dir), ::testing::IsEmpty()) << c.config;
  }
}

// The path given to --html is checked first. The configuration itself is good, so an empty
// standard output shows that the run ended before the preview printed anything.
TEST(PreviewPage, RefusesAPlaceThatIsNoRegularFileBeforeRunningTheJob) {
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = (dir.path() / "link.html").string();
  const auto target = dir.Write("target.html", "kept");
  // The link leads to a regular file, so a check that followed it would accept the path.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string missing = (dir.path() / "no-such-dir" / "page.html").string();
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir.path().string(), "write " + dir.path().string() + ": not a regular file"},
      {dir.path().string() + "/", "write " + dir.path().string() + "/: not a regular file"},
      {fifo, "write " + fifo + ": not a regular file"},
      {link, "write " + link + ": not a regular file"},
      {missing, "write " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Outcome r = Preview(dir, R"({"title":"T","users":[{"id":"u1"}]})", kVariables, {"--html", c.path});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.LastErrorLine(), c.want);
    // Even the rendered configuration is missing, which a later check of the path would have let
    // through.
    EXPECT_EQ(r.out, "") << c.path;
  }
  // The link was not written through to its target, and the next line shows that it was not
  // replaced by a page either.
  EXPECT_EQ(testsupport::ReadFile(target), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// The page as a browser shows it: the headers as text, the body rendered
// in its frame, no script run and nothing fetched, whatever the subject and
// the body hold.
TEST(PreviewPage, ABrowserShowsTheMessageRunsNoScriptAndFetchesNothing) {
  if (testsupport::ChromiumPath().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  testsupport::HttpStandIn remote;  // records whatever the page asks for
  // Each reference in the body below gets its own path under this address, so a failure names the
  // kind of element that fetched something.
  const std::string url = "http://" + remote.host();
  // The subject holds markup that would act if it were not escaped, and a ready-made `&amp;` that
  // would show as a bare ampersand. It has to appear in the page character for character.
  const std::string subject = R"(报警 <script>document.title="SUBJECT-RAN"</script> & "q" <b>bold</b> &amp;)";
  // Tries each of several ways to load something or run a script: image, style sheet, CSS
  // background, frame, script source, inline script, fetch, error handler and refresh. The
  // paragraph at the start is the harmless part that must still be shown.
  const std::string body =
      R"h(<p id="greeting" style="color: rgb(185, 28, 28)">Tom &amp; Jerry "quoted" &lt;tag&gt; 温度 ${t}</p>)h"
      R"h(<img src=")h" +
      url + R"h(/img"><link rel="stylesheet" href=")h" + url +
      R"h(/css">)h"
      R"h(<div style="height: 10px; background-image: url()h" +
      url +
      R"h(/bg)"></div>)h"
      R"h(<iframe src=")h" +
      url + R"h(/frame"></iframe><script src=")h" + url +
      R"h(/script"></script>)h"
      R"h(<script>console.log("SCRIPT-RAN"); document.title = "SCRIPT-RAN"; document.body.append("SCRIPT-RAN");)h"
      R"h( fetch(")h" +
      url +
      R"h(/fetch")</script>)h"
      R"h(<img src="x" onerror="console.log('SCRIPT-RAN'); document.body.append('SCRIPT-RAN')">)h"
      R"h(<meta http-equiv="refresh" content="0; url=)h" +
      url + R"h(/refresh">)h";
  // The additional pair of braces makes `users` an array holding one object. The id carries markup
  // too, because the page repeats it in the note on recipients.
  json::Value config{{"title", subject}, {"content", body}, {"users", {{{"id", "<i>u1</i>&amp;"}}}}};
  TempDir dir;
  const auto page = dir.path() / "page.html";
  Outcome r = Preview(dir, config.dump(), R"({"#project":"p1","t":86.5})", {"--html", page.string()});
  ASSERT_EQ(r.status, 0) << r.err;

  testsupport::Browser browser;
  auto loaded = browser.Load("file://" + page.string(), 1s);
  ASSERT_TRUE(loaded) << loaded.error().message() << "\n" << browser.Log();
  // This refers into `loaded`, as do the element pointers taken from it below, so `loaded` must
  // outlive them.
  const json::Value& top = loaded->page.root;

  // Nothing was fetched: no image, style sheet, frame, script, fetch or
  // refresh of the body reached the server.
  std::vector<std::string> asked;
  // The targets are copied into a list of strings so that a failed check prints the paths that
  // were asked for.
  for (const auto& request : remote.Requests()) asked.push_back(request.target);
  EXPECT_THAT(asked, ::testing::IsEmpty());

  // No script ran, in the page or in any frame, and the body's frame is
  // sandboxed with no exception granted.
  const auto titles = testsupport::ElementsNamed(top, "TITLE");
  ASSERT_EQ(titles.size(), 1u);
  // A script in the subject or the body that reached this document would have set another title.
  EXPECT_EQ(testsupport::TextOf(*titles[0]), subject + " · email preview");
  EXPECT_THAT(loaded->console, ::testing::IsEmpty());
  for (const auto& frame : loaded->frames) EXPECT_THAT(testsupport::TextOf(frame.root), Not(HasSubstr("SCRIPT-RAN")));
  const auto iframes = testsupport::ElementsNamed(top, "IFRAME");
  // Only the frame that holds the body may stand in the page itself; the frame written in the body
  // belongs to the document inside it.
  ASSERT_EQ(iframes.size(), 1u);
  const json::Value& attributes = (*iframes[0])["attributes"];
  // The browser reports attributes as one flat list, name and value in turn, so the value is the
  // element after the name. An empty `sandbox` value applies every restriction, whereas words such
  // as allow-scripts would lift some.
  auto sandbox = std::find(attributes.begin(), attributes.end(), "sandbox");
  ASSERT_NE(sandbox, attributes.end()) << attributes;
  EXPECT_EQ(*std::next(sandbox), "");

  // The headers, as text: nothing in them became markup.
  struct Header {
    std::string id, text;
  } headers[] = {
      {"subject", subject},
      {"from", "sender.from.project.settings@preview.invalid"},
      {"cc", "sender.from.project.settings@preview.invalid"},
      {"to-note",
       "NOT RESOLVED: without -c the platform is not asked; user query "
       R"({"filter":{"_id":{"$in":["<i>u1</i>&amp;"]}},"project":{"email":1,"id":1}}; user ids <i>u1</i>&amp;)"},
  };
  // The expected texts contain the markup as typed, so a value escaped twice fails just as one not
  // escaped at all.
  for (const auto& h : headers) {
    const json::Value* element = testsupport::ElementById(top, h.id);
    ASSERT_NE(element, nullptr) << h.id;
    EXPECT_EQ(testsupport::TextOf(*element), h.text) << h.id;
  }
  // The subject brings a script and a bold element, the user id an italic one. Any of them found
  // in the outer page would mean that a header was parsed as HTML.
  for (const char* name : {"SCRIPT", "B", "I"}) {
    EXPECT_THAT(testsupport::ElementsNamed(top, name), ::testing::IsEmpty()) << name;
  }

  // The body, rendered inside the frame with its own styles, its text
  // visible.
  // (A frame inside the body, refused by the policy, may show as an error
  // document of its own.)
  std::vector<const testsupport::Browser::Document*> bodies;
  for (const auto& f : loaded->frames) {
    // The body is embedded through srcdoc, whose document has this fixed address; that tells it
    // from the other frames.
    if (f.root.value("documentURL", "") == "about:srcdoc") bodies.push_back(&f);
  }
  ASSERT_EQ(bodies.size(), 1u) << top.dump();
  const auto& frame = *bodies[0];
  const json::Value* greeting = testsupport::ElementById(frame.root, "greeting");
  ASSERT_NE(greeting, nullptr) << frame.root.dump();
  // The entities of the body are decoded exactly once and the placeholder is replaced, so the
  // reader sees an ampersand and angle brackets.
  EXPECT_EQ(testsupport::TextOf(*greeting), R"(Tom & Jerry "quoted" <tag> 温度 86.5)");
  // Node ids are valid only in the session that reported them, so the calls about this element go
  // to the frame's session and not to the page's.
  auto box = browser.Call("DOM.getBoxModel", {{"nodeId", (*greeting)["nodeId"]}}, frame.session);
  ASSERT_TRUE(box) << box.error().message();
  EXPECT_GT((*box)["model"]["width"].get<double>(), 0);
  EXPECT_GT((*box)["model"]["height"].get<double>(), 0);
  // The CSS domain can be enabled only once the DOM domain is, so the order of these two calls
  // matters.
  ASSERT_TRUE(browser.Call("DOM.enable", json::Value::object(), frame.session));
  ASSERT_TRUE(browser.Call("CSS.enable", json::Value::object(), frame.session));
  auto style = browser.Call("CSS.getComputedStyleForNode", {{"nodeId", (*greeting)["nodeId"]}}, frame.session);
  ASSERT_TRUE(style) << style.error().message();
  std::string color;
  for (const auto& property : (*style)["computedStyle"]) {
    if (property["name"] == "color") color = property["value"];
  }
  // The inline style still applies: the restrictions on the frame stop loading and scripts but not
  // the message's own formatting. If the property were not listed, `color` would be empty and fail
  // here.
  EXPECT_EQ(color, "rgb(185, 28, 28)");
}

// A message with a text part, an inline image and an attachment: the page
// shows the text, lists both files with their sizes and shows the image
// inside the body's frame, still fetching nothing.
TEST(PreviewPage, ShowsTheTextPartListsAttachmentsAndShowsInlineImages) {
  if (testsupport::ChromiumPath().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  testsupport::HttpStandIn remote;
  // A 37 x 23 PNG.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAACUAAAAXCAIAAAADThHyAAAAJklEQVR42mM4ISdHT8Qwat+ofaP2jdo3at+ofaP2jdo3at+gsg8AvH9gehSCkDgA"
      "AAAASUVORK5CYII=";
  // The first attachment is tied to the body by its contentId, which the image's `cid:chart.1`
  // source names. The second gives its content as plain text, without an encoding. A remote image
  // stands beside the inline one to show the two treated differently.
  json::Value config{
      {"title", "温度曲线"},
      {"content", "<p>曲线:</p><img id=\"chart\" src=\"cid:chart.1\"><img id=\"remote\" src=\"http://" + remote.host() +
                      "/x.png\">"},
      {"text", "泵-3 <温度> 86.5 ℃\\n请处理"},
      {"users", {{{"id", "u1"}}}},
      {"attachments",
       {{{"name", "chart.png"}, {"content", png}, {"encoding", "base64"}, {"inline", true}, {"contentId", "chart.1"}},
        {{"name", "读数.csv"}, {"content", "时间,温度\n"}}}}};
  TempDir dir;
  const auto page = dir.path() / "page.html";
  Outcome r = Preview(dir, config.dump(), R"({"#project":"p1"})", {"--html", page.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.Section("message (not sent)"), HasSubstr("Content-Type: multipart/mixed;"));
  // In the text part the backslash and n become a real newline, not a tag, and the angle brackets
  // stay as written.
  EXPECT_EQ(r.Section("text part"), "泵-3 <温度> 86.5 ℃\n请处理\n");
  // Sizes are those of the decoded content. The image's 128 base64 characters with one padding
  // sign make 96 - 1 = 95 bytes; the CSV text has four characters of 3 bytes, a comma and a
  // newline, 14 bytes.
  EXPECT_EQ(r.Section("attachments"),
            "chart.png (image/png, 95 bytes, inline as cid:chart.1)\n读数.csv (text/csv, 14 bytes)\n");

  testsupport::Browser browser;
  auto loaded = browser.Load("file://" + page.string(), 1s);
  ASSERT_TRUE(loaded) << loaded.error().message() << "\n" << browser.Log();
  const json::Value& top = loaded->page.root;
  EXPECT_THAT(remote.Requests(), ::testing::IsEmpty());

  const json::Value* text = testsupport::ElementById(top, "text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(testsupport::TextOf(*text), "泵-3 <温度> 86.5 ℃\n请处理");
  const json::Value* list = testsupport::ElementById(top, "attachments");
  ASSERT_NE(list, nullptr);
  const std::string listed = testsupport::TextOf(*list);
  // The text of neighbouring elements is joined without a separator, so name, type and size run
  // together here.
  EXPECT_THAT(listed, HasSubstr("chart.pngimage/png95 bytesinline, cid:chart.1"));
  EXPECT_THAT(listed, HasSubstr("读数.csvtext/csv14 bytes"));

  // The inline image is drawn at its own size in the body's frame; the
  // remote one is not loaded.
  const testsupport::Browser::Document* body = nullptr;
  for (const auto& f : loaded->frames) {
    if (f.root.value("documentURL", "") == "about:srcdoc") body = &f;
  }
  ASSERT_NE(body, nullptr);
  const json::Value* chart = testsupport::ElementById(body->root, "chart");
  ASSERT_NE(chart, nullptr) << body->root.dump();
  auto box = browser.Call("DOM.getBoxModel", {{"nodeId", (*chart)["nodeId"]}}, body->session);
  ASSERT_TRUE(box) << box.error().message();
  // The width and height are the image's own, so it was really decoded and drawn; the placeholder
  // of a broken image would have another size.
  EXPECT_EQ((*box)["model"]["width"], 37);
  EXPECT_EQ((*box)["model"]["height"], 23);
}

// The worker's storage and the platform stand-in, with a project's settings
// and access token in place.
class PreviewWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_.redis.Cli({"HSET", "authToken", kProject,
                      R"({"tokenType":"Bearer","accessToken":"tok-preview-secret","expiresAt":4102444800})"});
    // The platform compares the whole header value, so the type and the token stored separately in
    // Redis are joined here with a blank.
    platform_.SetToken(kProject, "Bearer tok-preview-secret");
    config::Mongo mongo;
    mongo.Addr = peers_.mongo.uri();
    auto client = mongodb::Connect(mongo);
    // A failed assertion in SetUp ends it at once and the test body is not run, so the client is
    // not used below without a connection.
    ASSERT_TRUE(client) << client.error().message();
    json::Value setting{{"id", "system"},
                        {"email",
                         {{"host", "smtp.example.test"},
                          {"port", 465},
                          {"from", "alarm@example.com"},
                          {"password", "smtp-secret-pw"}}}};
    auto saved = mongodb::SaveOne(ctx::Context::WithTimeout(10s), {*client, kProject, "setting"}, setting);
    ASSERT_TRUE(saved) << saved.error().message();
    auto config = peers_.Config(4);
    // Lets the program choose the transfer encoding by the body; the first test below depends on
    // it.
    config.extra = "smtp:\n  transferEncoding: auto\n";
    app_ = dir_.Write("app.yaml", config.Yaml());
  }

  // A project of its own per test.
  const std::string kProject = std::string("p-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  TempDir dir_;
  testsupport::EmailPeers peers_;
  // Bound to a member of `peers_`, so it has to stay declared after it: members are initialized in
  // the order of their declaration.
  testsupport::PlatformServer& platform_ = peers_.platform;
  std::filesystem::path app_;
};

TEST_F(PreviewWithService, ResolvesRecipientsSenderAndRecordsThroughThePlatform) {
  // u3 has no address and u9 is not among the chosen users, so neither may appear in the
  // recipients.
  platform_.SetUsers(kProject, json::Value::parse(R"([
      {"id": "u1", "email": "one@example.com"}, {"id": "u2", "email": "two@example.com"},
      {"id": "u3", "phone": "1380000"}, {"id": "u9", "email": "not-chosen@example.com"}])"));
  // The variable `#$pump` names the table "node" and the id "A17", which together give this path;
  // the `name` of the record found there fills the title.
  platform_.SetRecord(kProject, "/core/node/_id/A17", json::Value::parse(R"({"id":"A17","name":"Pump 7"})"));
  Outcome r = Preview(
      dir_,
      R"({"title":"${#$pump.name} 报警","content":"温度超过上限，请立即处理","users":[{"id":"u2"},{"id":"u1"},{"id":"u3"}]})",
      R"({"#project":")" + kProject + R"(","#$pump":{"id":"A17","_tableName":"node"}})", {"-c", app_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.Rendered().at("title"), "Pump 7 报警");
  EXPECT_THAT(r.Section("recipients (asked of the platform)"),
              HasSubstr("addresses: one@example.com, two@example.com\n"));
  auto parsed = testsupport::ParseMail(r.Section("message"));
  // The addresses follow the order of the platform's answer, u1 before u2, not the order of the
  // configuration.
  EXPECT_EQ(parsed.Header("To"), "one@example.com, two@example.com");
  EXPECT_EQ(parsed.Header("From"), "alarm@example.com");
  EXPECT_EQ(parsed.Header("Cc"), "alarm@example.com");
  EXPECT_EQ(parsed.Header("Subject"), "Pump 7 报警");
  EXPECT_THAT(parsed.Header("Message-ID"), ::testing::MatchesRegex("<[0-9A-F]{32}@example\\.com>"));
  // The configured transfer encoding: base64 is shorter for this body.
  EXPECT_EQ(parsed.Header("Content-Transfer-Encoding"), "base64");
  // The body has 12 characters of 3 bytes each, 36 bytes in all: 48 characters in base64 against
  // 108 in quoted-printable, where each byte takes three.
  EXPECT_EQ(parsed.body, "温度超过上限，请立即处理");
  EXPECT_THAT(r.Section("sender"), HasSubstr("smtp.example.test:465, password ******"));
  // The platform got the job's own user query, with the project's token.
  auto asked = platform_.Requests().back();
  // The last request is the user query, so the record for the title was fetched before it.
  EXPECT_EQ(asked["path"], "/core/user");
  EXPECT_EQ(asked["query"],
            json::Value::parse(R"({"filter":{"_id":{"$in":["u2","u1","u3"]}},"project":{"email":1,"id":1}})"));
  EXPECT_TRUE(asked["authorized"].get<bool>());
  // The password comes from the project's settings and the token from Redis, and both streams are
  // searched, since a log line could show them as easily as the preview.
  for (const char* secret : {"smtp-secret-pw", "tok-preview-secret"}) {
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
  }
}

TEST_F(PreviewWithService, APlatformFailureFailsAsTheJobWould) {
  // The platform now answers with HTML where JSON is expected, so the user query fails although
  // the connection works.
  platform_.AnswerHtml(true);
  Outcome r = Preview(dir_, R"({"title":"t","users":[{"id":"u1"}]})", R"({"#project":")" + kProject + R"("})",
                      {"-c", app_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.LastErrorLine(), ::testing::StartsWith("处理结果错误,"));
  // The text that names the failed step is looked for anywhere on standard error, while the last
  // line is checked only for its fixed beginning.
  EXPECT_THAT(r.err, HasSubstr("查询用户列表失败:"));
  EXPECT_EQ(r.Section("message"), "");
}

}  // namespace
