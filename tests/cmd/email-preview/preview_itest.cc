// The built email-preview program, run the way the author of an email task
// runs it: configuration and variables as files, the output read back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/mongodb/mongodb.h"
#include "service/util/json/json.h"
#include "tests/support/ferretdb.h"
#include "tests/support/platform.h"
#include "tests/support/process.h"
#include "tests/support/redis.h"
#include "tests/support/smtp.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::TempDir;

std::string PreviewBinary() { return std::string(EMAIL_BINARY_DIR) + "/cmd/email-preview/email-preview"; }

// What one run of the program left behind. The default initializers let a test fill in `err` alone
// and still use LastErrorLine.
struct Outcome {
  int status = -1;
  std::string out = "";
  std::string err = "";

  // The text between "== <name>" and the next section (or the end).
  std::string Section(const std::string& name) const {
    // Matches by prefix, so "recipients" also finds a heading that goes on after that word. A
    // missing section and an empty one both give "".
    auto start = out.find("== " + name);
    if (start == std::string::npos) return "";
    start = out.find('\n', start) + 1;
    auto end = out.find("\n== ", start);
    // `end` is the newline before the next heading; the added 1 keeps that newline in the result.
    return out.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
  }
  // Parsed, so that tests compare values and do not depend on how the program indents them.
  json::Value Rendered() const { return json::Value::parse(Section("rendered configuration")); }
  // The last line of standard error: the text the job would be failed with.
  std::string LastErrorLine() const {
    std::string e = err;
    // Without this the final newline would count as the start of a last, empty line.
    if (!e.empty() && e.back() == '\n') e.pop_back();
    return e.substr(e.rfind('\n') == std::string::npos ? 0 : e.rfind('\n') + 1);
  }
};

// Runs the program on both texts, written to fixed names in `dir`, so one directory serves one run
// at a time. `extra` follows the two required flags, for instance "-c" with a service
// configuration.
Outcome Preview(const TempDir& dir, const std::string& config, const std::string& variables,
            std::vector<std::string> extra = {}) {
  auto task = dir.Write("task.json", config);
  auto vars = dir.Write("vars.json", variables);
  std::vector<std::string> args{PreviewBinary(), "--config", task.string(), "--variables", vars.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  testsupport::ProcessOptions o;
  o.cwd = dir.path();
  testsupport::Process p(args, o);
  Outcome r;
  // Without an exit status in time this is -1, which fails both the tests that expect 0 and those
  // that expect 1.
  r.status = p.Wait(120s).value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// The variables of the templating examples: placeholders, scripts and
// time names all render against this one document.
const std::string kVariables = R"({"#project":"p1","a":2,"f":2.5,"n":5,"o":{"k":[1,2]},"t":"x","z":null})";

// Pins how a rendered value gets its type. A text that is one placeholder and nothing else takes
// the variable's own type, so "${n}" gives the number 5, while any text around it, even one blank,
// makes a string. Inside a longer text null becomes empty and an object becomes its JSON. A
// {#...#} span runs as a script when it holds a placeholder; "{#1+2#}" has none and stays the text
// "1+2".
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
  // The zero-padded index ties each result back to its case, so a single run of the program covers
  // the whole table.
  for (size_t i = 0; i < std::size(cases); ++i) config[fmt::format("c{:02}", i)] = cases[i].text;
  TempDir dir;
  Outcome r = Preview(dir, config.dump(), kVariables);
  ASSERT_EQ(r.status, 0) << r.err;
  const json::Value rendered = r.Rendered();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json::Value& got = rendered.at(fmt::format("c{:02}", i));
    // Results that depend on the clock are matched by pattern. regex_match must cover the whole
    // string, so the date pattern also rejects a time of day after the date.
    if (cases[i].want.starts_with("re:")) {
      ASSERT_TRUE(got.is_string()) << cases[i].text << " gave " << got;
      EXPECT_TRUE(std::regex_match(got.get<std::string>(), std::regex(cases[i].want.substr(3))))
          << cases[i].text << " gave " << got;
    } else {
      EXPECT_EQ(got, json::Value::parse(cases[i].want)) << cases[i].text;
    }
  }
  EXPECT_THAT(r.Section("recipients"), HasSubstr("no users listed: the job completes without an email"));
  EXPECT_EQ(r.Section("message"), "");
  // Script diagnostics stay off standard output.
  EXPECT_THAT(r.err, HasSubstr("脚本 function handler(c) { return c[\"a\"]+1 }"));
  // The script text expected on standard error shows how ${a} reaches a script: as the lookup
  // c["a"] on the handler's argument, not as a pasted value.
  EXPECT_THAT(r.out, Not(HasSubstr("脚本处理的值")));
}

// Each case must exit with 1, end standard error with the job's fail text and compose no message.
// The cases go from templates that cannot be rendered, through configurations of the wrong shape,
// to unusable variables. Those marked "re:" leave part of the text open, such as the details of a
// TypeError.
TEST(Preview, FailuresPrintTheJobsFailTextAndExitOne) {
  struct Case {
    std::string config, variables, want;
  } cases[] = {
      {R"({"title":"Hello ${user.name}"})", kVariables,
       "变量替换错误,替换模版[Hello ${user.name}]数据错误,变量值[user.name]不存在或格式不正确"},
      {R"({"title":"${#$time.date}"})", kVariables, "变量替换错误,替换模版[${#$time.date}]数据错误,系统时间变量格式不正确"},
      {R"({"title":"${#$other}"})", kVariables, "变量替换错误,替换模版[${#$other}]数据错误,变量[#$other]配置格式不正确"},
      {R"({"title":"{#${a}.nope()#}"})", kVariables, "re:变量替换错误,替换模版\\[\\{#\\$\\{a\\}\\.nope\\(\\)#\\}\\]数据错误,脚本函数执行错误,TypeError.*"},
      {R"({"title":"t","users":"u1"})", kVariables, "re:处理结果错误,转换格式错误: .*"},
      {"null", kVariables, "处理结果错误,转换格式错误: src cannot be nil"},
      {R"({"title":)", kVariables, "re:转换配置信息错误,.+"},
      {R"({"title":"t"})", R"({"a":1})", "未找到项目ID"},
      {R"({"title":"t"})", "[1]", "re:获取变量错误,.+"},
  };
  TempDir dir;
  // The checks in this loop are not fatal, so one wrong text does not hide the results of later
  // cases.
  for (const auto& c : cases) {
    Outcome r = Preview(dir, c.config, c.variables);
    EXPECT_EQ(r.status, 1) << c.config;
    if (c.want.starts_with("re:")) {
      EXPECT_TRUE(std::regex_match(r.LastErrorLine(), std::regex(c.want.substr(3)))) << r.err;
    } else {
      EXPECT_EQ(r.LastErrorLine(), c.want) << r.err;
    }
    EXPECT_EQ(r.Section("message"), "") << c.config;
  }
}

// Covers paths that must be refused with a reason instead of being read. The program is started
// directly because Preview passes both flags, and one case leaves "--variables" out.
TEST(Preview, ReadsOnlyBoundedRegularFiles) {
  TempDir dir;
  auto good = dir.Write("good.json", "{}");
  const std::string fifo = (dir.path() / "fifo").string();
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang until the
  // wait below runs out.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Sparse: larger than a job can carry without using the disk.
  const std::string big = (dir.path() / "big.json").string();
  // 128 << 20 is 134217728, the limit named in the expected text; the file is one byte longer.
  ASSERT_EQ(truncate(dir.Write("big.json", "").c_str(), (int64_t{128} << 20) + 1), 0);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--config", fifo, "--variables", good.string()}, "read " + fifo + ": not a regular file"},
      {{"--config", dir.path().string(), "--variables", good.string()}, "read " + dir.path().string() + ": not a regular file"},
      {{"--config", good.string(), "--variables", big}, "read " + big + ": the file is larger than 134217728 bytes"},
      {{"--config", good.string()}, "Required flag \"variables\" not set"},
      {{"--config", (dir.path() / "missing.json").string(), "--variables", good.string()},
       "open " + (dir.path() / "missing.json").string() + ": No such file or directory"},
  };
  // A mutable reference, since the program's path is put in front of each case's own arguments.
  for (auto& c : cases) {
    c.args.insert(c.args.begin(), PreviewBinary());
    testsupport::Process p(c.args);
    // An empty result from Wait does not equal 1 either, so a hanging program fails here.
    ASSERT_EQ(p.Wait(30s), 1) << c.want;
    Outcome r{.err = p.Stderr()};
    EXPECT_EQ(r.LastErrorLine(), c.want);
  }
}

TEST(Preview, ADeeplyNestedConfigurationIsShownCompact) {
  // Indented, 9,000 levels would print about 160 MB of blanks.
  const int depth = 9000;
  TempDir dir;
  Outcome r = Preview(dir, R"({"users":[],"deep":)" + std::string(depth, '[') + R"("${n}")" + std::string(depth, ']') + "}",
                      kVariables);
  ASSERT_EQ(r.status, 0) << r.err;
  // At two blanks a level, the opening and closing lines would hold 2 * 2 * (9000 * 9001 / 2),
  // about 162 million blanks. Compact, the brackets take 18,000 bytes, which leaves ample room for
  // the other sections.
  EXPECT_LT(r.out.size(), 100'000u);
  const json::Value rendered = r.Rendered();
  const json::Value* v = &rendered.at("deep");
  // Walks inward by pointer, without recursion or copies. What it reaches must be the number 5, so
  // the placeholder was rendered at the bottom of the nesting and kept its type.
  for (int i = 0; i < depth && v->is_array(); ++i) v = &v->at(0);
  EXPECT_EQ(*v, 5);
}

// Checks the message twice: as raw text for the encoding on the wire, then parsed for what a
// reader of the mail would see.
TEST(Preview, ComposesTheMessageWithAChineseSubject) {
  TempDir dir;
  // JSON reads the doubled backslash in the content as a backslash followed by the letter n, not
  // as a line break. The body expected below has <br> in its place, while the <b> markup passes
  // through unchanged.
  Outcome r = Preview(dir,
                  R"({"title":"${name}温度报警","content":"温度 ${t}\\n请处理 <b>${level}</b>","users":[{"id":"u1"}],)"
                  R"("smtpPassword":"${pw}"})",
                  R"({"#project":"p1","name":"3号泵","t":86.5,"level":"高","pw":"in-a-variable"})");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string message = r.Section("message");
  // As the DATA command would carry it: CRLF lines, encoded headers.
  EXPECT_THAT(message, HasSubstr("\r\nSubject: =?UTF-8?q?3=E5=8F=B7=E6=B3=B5=E6=B8=A9=E5=BA=A6=E6=8A=A5=E8=AD=A6?=\r\n"));
  EXPECT_THAT(message, HasSubstr("Content-Type: text/html; charset=UTF-8\r\n"));
  EXPECT_THAT(message, HasSubstr("Content-Transfer-Encoding: quoted-printable\r\n"));
  // The first empty line ends the headers; the body is left out of the ASCII check that follows.
  const std::string headers = message.substr(0, message.find("\r\n\r\n"));
  // The parameter is unsigned because a plain char may be signed: bytes of Chinese text would then
  // be negative and pass the comparison.
  EXPECT_TRUE(std::all_of(headers.begin(), headers.end(), [](unsigned char c) { return c < 0x80; })) << headers;
  auto parsed = testsupport::ParseMail(message);
  EXPECT_EQ(parsed.Header("Subject"), "3号泵温度报警");
  // Without a service configuration there are no project settings to take a sender from and no
  // platform to look up u1. The address is therefore a fixed one, repeated in Cc, and To stays
  // empty.
  EXPECT_EQ(parsed.Header("From"), "sender.from.project.settings@preview.invalid");
  EXPECT_EQ(parsed.Header("Cc"), "sender.from.project.settings@preview.invalid");
  EXPECT_EQ(parsed.Header("To"), "");
  EXPECT_EQ(parsed.Header("Mime-Version"), "1.0");
  EXPECT_FALSE(parsed.Header("Date").empty());
  EXPECT_EQ(parsed.body, "温度 86.5<br>请处理 <b>高</b>\n");
  EXPECT_THAT(r.Section("sender"), HasSubstr("PLACEHOLDER"));
  // A member named like a secret is masked in the rendered configuration.
  EXPECT_EQ(r.Rendered().at("smtpPassword"), "******");
  // The password came in through ${pw}, so masking has to work on the rendered value; it must not
  // show up in any other section either.
  EXPECT_THAT(r.out, Not(HasSubstr("in-a-variable")));
}

// Two ways of choosing recipients, each shown as the query that would be sent. Listed ids go into
// the filter in their given order with duplicates kept, hence u2, u1, u2.
TEST(Preview, WithoutAServiceConfigurationShowsWhomItWouldAsk) {
  TempDir dir;
  Outcome listed = Preview(dir, R"({"title":"t","users":[{"id":"u2"},{"id":"u1"},{"id":"u2"}]})", kVariables);
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Section matches by prefix, so the unclosed heading is enough to find it.
  EXPECT_EQ(listed.Section("recipients (not resolved"),
            "user query: {\"filter\":{\"_id\":{\"$in\":[\"u2\",\"u1\",\"u2\"]}},\"project\":{\"email\":1,\"id\":1}}\n"
            "user ids: u2, u1, u2\n");

  // With this selectType the query decides and the listed user is ignored. "@#$or" loses its
  // escape and becomes the operator "$or", and the word for today becomes a range of times.
  Outcome range = Preview(dir,
                      R"({"title":"t","selectType":"范围筛选","users":[{"id":"ignored"}],)"
                      R"("query":{"filter":{"createTime":"今天","@#$or":[{"name":"王工"}]}}})",
                      kVariables);
  ASSERT_EQ(range.status, 0) << range.err;
  const std::string section = range.Section("recipients (not resolved");
  EXPECT_THAT(section, Not(HasSubstr("user ids")));
  // Cuts from the first opening brace to the last closing one, which works while the query is the
  // only thing in the section with braces.
  auto query = json::Value::parse(section.substr(section.find('{'), section.rfind('}') - section.find('{') + 1));
  EXPECT_EQ(query["filter"]["$or"], json::Value::parse(R"([{"name":"王工"}])"));
  // The bounds move with the day of the run, so only their presence is checked.
  EXPECT_TRUE(query["filter"]["createTime"].contains("$gte")) << query;
  EXPECT_TRUE(query["filter"]["createTime"].contains("$lt")) << query;
}

// The worker's storage and the platform stand-in, with a project's settings
// and access token in place.
class PreviewWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_.Cli({"HSET", "authToken", kProject,
                R"({"tokenType":"Bearer","accessToken":"tok-preview-secret","expiresAt":4102444800})"});
    // The same token as in the Redis entry, in the form type, blank, token. The two must agree, or
    // the platform would not see the program's requests as authorized.
    platform_.SetToken(kProject, "Bearer tok-preview-secret");
    auto client = mongodb::Connect(config::Mongo{.Addr = testsupport::SharedFerretDB().uri()});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // storage.
    ASSERT_TRUE(client) << client.error().message();
    json::Value setting{{"id", "system"},
                        {"email", {{"host", "smtp.example.test"}, {"port", 465}, {"from", "alarm@example.com"},
                                   {"password", "smtp-secret-pw"}}}};
    auto saved = mongodb::SaveOne(ctx::Context::WithTimeout(10s), {*client, kProject, "setting"}, setting);
    ASSERT_TRUE(saved) << saved.error().message();
    // Put together at run time because it carries the addresses of the servers the fixture holds.
    app_ = dir_.Write("app.yaml", "runMode: test\nflowTypeName: email\n" +
                                      testsupport::MongoYaml(testsupport::SharedFerretDB()) +
                                      testsupport::RedisYaml(redis_) + "api:\n  host: " + platform_.address() + "\n");
  }

  // A project of its own per test: the storage server is shared.
  const std::string kProject =
      std::string("p-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  TempDir dir_;
  testsupport::RedisServer redis_;
  testsupport::PlatformServer platform_;
  std::filesystem::path app_;
};

// Follows a complete run with "-c". Of the users, u3 has no email address and u9 is not listed, so
// two addresses remain. They are expected in the order of the platform's users, not of the ids in
// the configuration, which names u2 first.
TEST_F(PreviewWithService, ResolvesRecipientsSenderAndRecordsThroughThePlatform) {
  platform_.SetUsers(kProject, json::Value::parse(R"([
      {"id": "u1", "email": "one@example.com"}, {"id": "u2", "email": "two@example.com"},
      {"id": "u3", "phone": "1380000"}, {"id": "u9", "email": "not-chosen@example.com"}])"));
  // The variable #$pump holds just an id and a table name. Its "name" comes from this record,
  // whose path is made of those two: node and A17.
  platform_.SetRecord(kProject, "/core/node/_id/A17", json::Value::parse(R"({"id":"A17","name":"Pump 7"})"));
  Outcome r = Preview(dir_, R"({"title":"${#$pump.name} 报警","content":"c","users":[{"id":"u2"},{"id":"u1"},{"id":"u3"}]})",
                  R"({"#project":")" + kProject + R"(","#$pump":{"id":"A17","_tableName":"node"}})", {"-c", app_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.Rendered().at("title"), "Pump 7 报警");
  EXPECT_THAT(r.Section("recipients (asked of the platform)"), HasSubstr("addresses: one@example.com, two@example.com\n"));
  auto parsed = testsupport::ParseMail(r.Section("message"));
  EXPECT_EQ(parsed.Header("To"), "one@example.com, two@example.com");
  EXPECT_EQ(parsed.Header("From"), "alarm@example.com");
  EXPECT_EQ(parsed.Header("Cc"), "alarm@example.com");
  EXPECT_EQ(parsed.Header("Subject"), "Pump 7 报警");
  EXPECT_THAT(r.Section("sender"), HasSubstr("smtp.example.test:465, password ******"));
  // The platform got the job's own user query, with the project's token.
  auto asked = platform_.Requests().back();
  // The check takes the last request received, so it relies on the user query coming after the
  // lookup of the pump.
  EXPECT_EQ(asked["path"], "/core/user");
  // u3 is still asked for: it drops out later, when the answer shows no address for it.
  EXPECT_EQ(asked["query"], json::Value::parse(R"({"filter":{"_id":{"$in":["u2","u1","u3"]}},"project":{"email":1,"id":1}})"));
  EXPECT_TRUE(asked["authorized"].get<bool>());
  // Both streams are searched, since a log line could give a secret away as easily as the report.
  for (const char* secret : {"smtp-secret-pw", "tok-preview-secret"}) {
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
  }
}

// The platform answers with HTML. The failure must surface as the job's fail text on the last
// line, checked by its prefix, while the failed user query may be named anywhere on standard
// error.
TEST_F(PreviewWithService, APlatformFailureFailsAsTheJobWould) {
  platform_.AnswerHtml(true);
  Outcome r = Preview(dir_, R"({"title":"t","users":[{"id":"u1"}]})", R"({"#project":")" + kProject + R"("})", {"-c", app_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.LastErrorLine(), ::testing::StartsWith("处理结果错误,"));
  EXPECT_THAT(r.err, HasSubstr("查询用户列表失败:"));
  EXPECT_EQ(r.Section("message"), "");
}

}  // namespace
