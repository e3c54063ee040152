/*
 * Swaps the logger's process-wide output for one that keeps lines in memory, then compares those
 * lines with the expected layouts. Each test starts from the output, layout, level and version the
 * fixture sets, logs, and reads back what was kept. The tests cover the text, JSON and terminal
 * layouts, the cutting of long values, level filtering, context fields and the fields a job scope
 * adds on its own thread.
 */
#include "service/logger/logger.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "service/util/json/json.h"

namespace {

// Keeps lines in arrival order, newline included. Write takes no lock itself, so a test that logs
// from another thread joins it before going on.
class Capture final : public logger::Writer {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  bool IsTerminal() const override { return tty; }
  std::vector<std::string> lines;
  bool tty = false;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<Capture>();
    logger::SetOutput(out_);
    logger::SetFormatter("text");
    logger::SetLevel(logger::kInfo);
    logger::SetVersion("v3.0.14");
  }
  // Runs even when an ASSERT ends the test early, so the global output, layout and level do not
  // leak into the next test.
  void TearDown() override {
    logger::SetOutput(logger::Stderr());
    logger::SetFormatter("");
    logger::SetLevel(logger::kInfo);
  }
  std::shared_ptr<Capture> out_;
};

TEST_F(LoggerTest, TextLayoutQuotesWhatIsNotBare) {
  auto root = logger::NewTagContext({}, "__main__");
  logger::WithContext(&root).Infof("服务启动，运行模式：{}", "debug");
  logger::Errorf("plain-value_1.2/x@y^z+w");
  ASSERT_EQ(out_->lines.size(), 2u);
  // The text layout sorts fields by name, so tag comes before version although WithContext adds
  // version first.
  std::regex first(
      R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg="服务启动，运行模式：debug" tag=__main__ version=v3\.0\.14\n$)re");
  EXPECT_TRUE(std::regex_match(out_->lines[0], first)) << out_->lines[0];
  // No fields at all on package-level lines; a bare value stays unquoted.
  EXPECT_TRUE(out_->lines[1].ends_with(" level=error msg=plain-value_1.2/x@y^z+w\n")) << out_->lines[1];
}

TEST_F(LoggerTest, LongMessagesAndFieldsAreCutWithAMarker) {
  logger::SetFormatter("json");
  const std::string big(200 << 10, 'x');
  // "é" is two bytes: the cut falls inside one and must step back before it.
  // The message keeps room for its marker, here 20 bytes.
  std::string accented = std::string(logger::kMaxMessageBytes - 21, 'a') + "é" + std::string(40, 't');
  logger::Errorf("{}", big);
  logger::Errorf("{}", accented);
  logger::Context ctx;
  ctx.tag = std::string(100 << 10, 't');
  logger::WithContext(&ctx).Infof("short");
  logger::Errorf("{}", std::string(logger::kMaxMessageBytes, 'y'));  // exactly at the bound: whole
  ASSERT_EQ(out_->lines.size(), 4u);
  auto v = json::Unmarshal(out_->lines[0]);
  ASSERT_TRUE(v);
  // The marker takes 21 bytes, so 65536 - 21 = 65515 bytes stay and 204800 - 65515 = 139285 are
  // reported as cut.
  EXPECT_EQ((*v)["msg"], std::string((64 << 10) - 21, 'x') + "...(139285 bytes cut)");
  EXPECT_LT(out_->lines[0].size(), size_t{65 << 10});
  v = json::Unmarshal(out_->lines[1]);
  ASSERT_TRUE(v) << "valid UTF-8 after the cut";
  // Twenty bytes of room put the cut at the second byte of "é", so it steps back one byte. The 2
  // bytes of "é" and the 40 after it make 42.
  EXPECT_EQ((*v)["msg"], std::string(logger::kMaxMessageBytes - 21, 'a') + "...(42 bytes cut)");
  v = json::Unmarshal(out_->lines[2]);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["msg"], "short");
  // Fields have a smaller bound, 16 KiB: 16384 - 21 = 16363 bytes stay and 102400 - 16363 = 86037
  // are cut.
  EXPECT_EQ((*v)["tag"], std::string((16 << 10) - 21, 't') + "...(86037 bytes cut)");
  v = json::Unmarshal(out_->lines[3]);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["msg"], std::string(logger::kMaxMessageBytes, 'y'));
}

TEST_F(LoggerTest, TextEscapesControlCharacters) {
  logger::Errorf("a \"b\"\n\tc");
  ASSERT_EQ(out_->lines.size(), 1u);
  // The raw string holds each escape as two characters; the separate "\n" is the real line end. An
  // unescaped newline would split one entry over two lines.
  EXPECT_TRUE(out_->lines[0].ends_with(R"( msg="a \"b\"\n\tc")"
                                       "\n"))
      << out_->lines[0];
}

TEST_F(LoggerTest, JsonLayoutOnlyForLowerCaseJson) {
  logger::SetFormatter("JSON");
  logger::Errorf("x");
  EXPECT_TRUE(out_->lines.back().starts_with("time=")) << out_->lines.back();

  logger::SetFormatter("json");
  logger::Context ctx{"t1", "", "job", errors::New("boom")};
  logger::WithContext(&ctx).Errorf("<{}>", "&");
  auto v = json::Unmarshal(out_->lines.back());
  ASSERT_TRUE(v) << out_->lines.back();
  EXPECT_EQ((*v)["level"], "error");
  EXPECT_EQ((*v)["msg"], "<&>");
  EXPECT_EQ((*v)["version"], "v3.0.14");
  EXPECT_EQ((*v)["trace_id"], "t1");
  EXPECT_EQ((*v)["tag"], "job");
  EXPECT_FALSE(v->contains("user_id"));  // empty: left out
  EXPECT_TRUE((*v)["stack"].get<std::string>().starts_with("boom\n"));
  EXPECT_TRUE(std::regex_match((*v)["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
  // Parsing undoes the escapes, so the msg check above would pass with or without them; only the
  // raw line shows them.
  EXPECT_NE(out_->lines.back().find(R"("msg":"\u003c\u0026\u003e")"), std::string::npos);
}

// A line passes when its level's number is at most the one set, so a larger setting lets more
// through.
TEST_F(LoggerTest, LevelsFilterByNumber) {
  logger::Debugf("hidden");
  EXPECT_TRUE(out_->lines.empty());
  logger::SetLevel(logger::kDebug);
  logger::Debugf("shown");
  ASSERT_EQ(out_->lines.size(), 1u);
  EXPECT_NE(out_->lines[0].find("level=debug"), std::string::npos);
  logger::SetLevel(logger::kError);
  logger::WithContext(nullptr).Infof("hidden");
  logger::Errorf("shown");
  // Still one line more than before: the entry's Infof was dropped, so the level filters entries
  // as well as package-level calls.
  EXPECT_EQ(out_->lines.size(), 2u);
  logger::SetLevel(9);  // above trace: everything
  logger::Write(logger::kTrace, {}, "trace");
  EXPECT_EQ(out_->lines.size(), 3u);
}

TEST_F(LoggerTest, WithContextFields) {
  auto fields = logger::WithContext(nullptr).fields();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"version", "v3.0.14"}));
  logger::Context ctx{"t", "u", "g", std::nullopt};
  std::vector<std::string> names;
  auto entry = logger::WithContext(&ctx);
  for (const auto& [k, v] : entry.fields()) names.push_back(k);
  // fields() keeps the order of adding, and a context without an error adds no stack field.
  EXPECT_EQ(names, (std::vector<std::string>{"version", "trace_id", "user_id", "tag"}));
  EXPECT_EQ(logger::FromTagContext(&ctx), "g");
  EXPECT_EQ(logger::FromTagContext(nullptr), "");
  EXPECT_FALSE(logger::FromStackContext(&ctx).has_value());
}

TEST_F(LoggerTest, TerminalShortForm) {
  // The output was installed while this was false, so the logger has to ask IsTerminal after
  // SetOutput; an answer remembered from then would give the plain layout.
  out_->tty = true;
  auto root = logger::NewTagContext({}, "__main__");
  logger::WithContext(&root).Infof("hello");
  ASSERT_EQ(out_->lines.size(), 1u);
  EXPECT_TRUE(out_->lines[0].starts_with("\x1b[36mINFO\x1b[0m[")) << out_->lines[0];
  EXPECT_NE(out_->lines[0].find("\x1b[36mtag\x1b[0m=__main__"), std::string::npos);
}

}  // namespace

namespace {

// A job's lines carry its keys and project in both layouts, only on the
// thread that runs it and only while its scope lives; a field the line gives
// itself is not repeated; an inner scope holds until it ends.
TEST_F(LoggerTest, JobScopeFieldsOnTheJobsThreadOnly) {
  {
    logger::JobScope job(2251799813685249, 2251799813685200, "Activity_mail");
    logger::Errorf("before the project");
    logger::SetJobProject("p 1");
    logger::SetJobTraceID("0af7651916cd43dd8448eb211c80319c");
    // The line's own project wins over the scope's "p 1" here, while the keys and trace id are
    // still added.
    logger::Write(logger::kError, {{"project", "given"}}, "given project");
    std::thread([] { logger::Errorf("other thread"); }).join();
    {
      // The inner scope hides the outer one whole: its line shows neither the project nor the
      // trace id set outside.
      logger::JobScope inner(7, 8, "inner");
      logger::Errorf("inner");
    }
    logger::SetFormatter("json");
    logger::WithContext(nullptr).Errorf("json");
    logger::SetFormatter("text");
  }
  logger::Errorf("after");
  ASSERT_EQ(out_->lines.size(), 6u);
  const std::string keys = " element_id=Activity_mail job_key=2251799813685249 process_instance_key=2251799813685200";
  EXPECT_TRUE(out_->lines[0].ends_with("msg=\"before the project\"" + keys + "\n")) << out_->lines[0];
  EXPECT_TRUE(out_->lines[1].ends_with("msg=\"given project\"" + keys +
                                       " project=given trace_id=0af7651916cd43dd8448eb211c80319c\n"))
      << out_->lines[1];
  EXPECT_TRUE(out_->lines[2].ends_with("msg=\"other thread\"\n")) << out_->lines[2];
  EXPECT_TRUE(out_->lines[3].ends_with("msg=inner element_id=inner job_key=7 process_instance_key=8\n"))
      << out_->lines[3];
  const json::Value j = json::Value::parse(out_->lines[4]);
  // The inner scope has ended, so the outer job's fields are back, its numeric keys written as
  // strings.
  EXPECT_EQ(j["job_key"], "2251799813685249");
  EXPECT_EQ(j["process_instance_key"], "2251799813685200");
  EXPECT_EQ(j["element_id"], "Activity_mail");
  EXPECT_EQ(j["project"], "p 1");
  EXPECT_EQ(j["version"], "v3.0.14");
  EXPECT_TRUE(out_->lines[5].ends_with("msg=after\n")) << out_->lines[5];
  EXPECT_TRUE(logger::JobFields().empty());
}

}  // namespace
