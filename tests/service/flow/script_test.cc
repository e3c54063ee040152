#include "service/flow/script.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "service/flow/template.h"
#include "service/logger/logger.h"
#include "service/util/timex/timex.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/stderr.h"

namespace {

using flow::Context;

constexpr std::string_view kDoc = R"({"a":2,"d":"2024-03-05T10:20:30Z","o":{"k":[1,2]},"t":"x"})";

// No platform, the default script options.
const flow::RenderOptions kRender;

errors::Result<json::Value> Render(std::string_view text) {
  return flow::TemplateParse(Context::Background(), kRender, text, kDoc);
}

std::string Encoded(const json::Value& v) { return json::Marshal(v).value_or("<unencodable>"); }

// Script options with these bounds and no module directory.
flow::ScriptOptions Limits(std::chrono::milliseconds timeout, size_t memory_bytes) {
  flow::ScriptOptions options;
  options.timeout = timeout;
  options.memory_bytes = memory_bytes;
  return options;
}

// Runs `body` as the handler of one evaluation without variables.
errors::Result<flow::ScriptValue> Eval(std::string_view body, const flow::ScriptOptions& options = {}) {
  return flow::DoScript(options, fmt::format("function handler() {{ return {} }}", body), {});
}

TEST(TemplateScript, WorkedExamples) {
  struct Case {
    std::string text;
    json::Value want;
  } cases[] = {
      {"{#${a}+1#}", 3},
      {"<js>${a}+1</js>", 3},
      {"Sum: {#${a}*1.5#}", "Sum: 3"},
      {"{#_.toUpper({{t}})#}", "X"},
      {"{#${o}.k.length#}", 2},
      {"{#[${a}, ${a}]#}", json::Value::array({2, 2})},
      {"n={#[${a}, ${a}]#}", "n=2,2"},
      {"{#1+2#}", "1+2"},
      {R"({#moment().format("YYYY")#})", R"(moment().format("YYYY"))"},
      {"{#${t}+{{t}}#}", "xx"},  // both forms of one path: one member of c
      {R"({#moment.utc(${d}).add(${a}, "days").format("YYYY-MM-DD HH:mm")#})", "2024-03-07 10:20"},
      {"{#_.sum(${o}.k) + _.size({{o}})#}", 4},
      {"{#${o}#}", json::Value::parse(R"({"k":[1,2]})")},
      {"{#${o}#}!", "[object Object]!"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(Encoded(*r), Encoded(c.want)) << c.text;
    EXPECT_EQ(r->type(), c.want.type()) << c.text;
  }
}

TEST(TemplateScript, WritesTheArgumentsAndTheScriptToStdout) {
  testing::internal::CaptureStdout();
  auto r = Render("{#${a}+1#}");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(out, "脚本处理的值 [{\"a\":2}]\n脚本 function handler(c) { return c[\"a\"]+1 }\n");
}

TEST(TemplateScript, LongDiagnosticLinesAreCut) {
  const std::string doc = R"({"big":")" + std::string(100000, 'v') + R"("})";
  testing::internal::CaptureStdout();
  auto r = flow::TemplateParse(Context::Background(), kRender, "{#${big}.length#}", doc);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 100000);
  std::string first = out.substr(0, out.find('\n'));
  EXPECT_EQ(first.size(), size_t{65536} + std::string("...[34495 bytes cut]").size());
  EXPECT_TRUE(first.ends_with("vvv...[34495 bytes cut]")) << first.substr(first.size() - 40);
}

TEST(DoScript, Conversions) {
  struct Case {
    std::string body;
    std::string typed;  // encoded typed value
    std::string text;
  } cases[] = {
      {"undefined", "null", "undefined"},
      {"null", "null", "null"},
      {"1 < 2", "true", "true"},
      {"Math.pow(2, 53)", "9007199254740992", "9007199254740992"},
      {"-Math.pow(2, 53)", "-9007199254740992", "-9007199254740992"},
      {"Math.pow(2, 53) + 2", "9007199254740994", "9007199254740994"},
      {"0.1 + 0.2", "0.30000000000000004", "0.30000000000000004"},
      {"1e21", "1e+21", "1e+21"},
      {"'\\uD83D\\uDE00' + '\\uD800'", "\"😀\xEF\xBF\xBD\"", "😀\xEF\xBF\xBD"},
      {"[1, 'a', [null]]", "[1,\"a\",[null]]", "1,a,"},
      {"{b: 1, a: {c: undefined}}", "{\"a\":{\"c\":null},\"b\":1}", "[object Object]"},
      {"{toString: function () { return 'custom' }}", "{\"toString\":null}", "custom"},
      {"(function () { var o = {n: 1}; o.self = o; return o })()", "{\"n\":1,\"self\":null}", "[object Object]"},
      {"function f() {}", "null", "function f() { [ecmascript code] }"},
  };
  for (const auto& c : cases) {
    auto r = Eval(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message();
    EXPECT_EQ(Encoded(r->typed), c.typed) << c.body;
    EXPECT_EQ(r->text, c.text) << c.body;
  }
  // Numbers that are integral up to 2^53 are integers; others stay doubles.
  EXPECT_TRUE(Eval("Math.pow(2, 53)")->typed.is_number_integer());
  EXPECT_TRUE(Eval("Math.pow(2, 53) + 2")->typed.is_number_float());
  EXPECT_TRUE(Eval("-0")->typed.is_number_float());
  EXPECT_TRUE(std::isnan(Eval("NaN")->typed.get<double>()));
}

TEST(DoScript, DatesArePointsInTime) {
  auto r = Eval("new Date(Date.UTC(2024, 2, 5, 10, 20, 30, 500))");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto want = timeutil::Time(std::chrono::milliseconds(1709634030500));
  EXPECT_EQ(r->typed, timeutil::FormatRFC3339(want));
  EXPECT_TRUE(std::regex_match(r->text, std::regex(R"(\w{3} \w{3} \d\d \d{4} \d\d:\d\d:\d\d GMT[+-]\d{4} \(.+\))")))
      << r->text;
  EXPECT_EQ(Eval("new Date(NaN)")->typed, nullptr);
}

// Whole milliseconds, exactly, over the whole range of script dates (the
// UTC zone makes the expected texts fixed).
TEST(DoScript, DatesKeepTheirMillisecondsAcrossTheirWholeRange) {
  const char* tz = std::getenv("TZ");
  std::string saved = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const std::pair<const char*, const char*> cases[] = {
      {"new Date(1714558830123)", "2024-05-01T10:20:30.123Z"},  // .123 is not exact in binary
      {"new Date(-1)", "1969-12-31T23:59:59.999Z"},
      {"new Date(Date.UTC(2300, 0, 1))", "2300-01-01T00:00:00Z"},
      {"new Date(Date.UTC(1600, 5, 1, 0, 0, 0, 7))", "1600-06-01T00:00:00.007Z"},
      {"new Date(8.64e15)", "275760-09-13T00:00:00Z"},
      {"new Date(-8.64e15)", "-271821-04-20T00:00:00Z"},
  };
  for (const auto& [body, want] : cases) {
    auto r = Eval(body);
    ASSERT_TRUE(r.has_value()) << body << ": " << r.error().message();
    EXPECT_EQ(r->typed, want) << body;
  }
  if (tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(DoScript, Errors) {
  struct Case {
    std::string script;
    std::string want;  // prefix of the error text
  } cases[] = {
      {"function handler() { return 1 ", "脚本执行错误,SyntaxError"},
      {"throw new Error('while loading'); function handler() {}", "脚本执行错误,Error: while loading"},
      {"var handler = 1", "脚本函数获取错误"},
      {"function handler() { throw new Error('boom') }", "脚本函数执行错误,Error: boom"},
      {"function handler() { return nothing }", "脚本函数执行错误,ReferenceError"},
      {"function handler() { return _.map([1], function () { throw new TypeError('in lodash') }) }",
       "脚本函数执行错误,TypeError: in lodash"},
      {"function handler() { return moment.fn.format.call(null) }", "脚本函数执行错误,TypeError"},
      {"function handler() { return {toString: function () { throw new Error('no text') }} }",
       "脚本函数执行错误,Error: no text"},
      // A huge thrown text would make the fail command too large to send.
      {"function handler() { throw 'x'.repeat(10000000) }",
       "脚本函数执行错误," + std::string(4096, 'x') + "...[9995904 bytes cut]"},
  };
  for (const auto& c : cases) {
    auto r = flow::DoScript({}, c.script, {});
    ASSERT_FALSE(r.has_value()) << c.script;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.script << " -> " << r.error().message();
  }
}

TEST(DoScript, EvaluationsShareNoGlobals) {
  ASSERT_TRUE(Eval("(leaked = 1, _ = 2, moment = 3, Array.prototype.x = 4, _)").has_value());
  auto r = Eval("[typeof leaked, typeof _.map, typeof moment.utc, typeof [].x].join(' ')");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->text, "undefined function function undefined");
  // The libraries are there however the program reaches them.
  r = Eval("typeof (function () { return this })()['mom' + 'ent'] + ' ' + Object.keys(this).indexOf('_')");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->text.substr(0, 9), "function ");
  EXPECT_NE(r->text, "function -1");
}

// Every evaluation starts from the same state, however the one before it
// ended: whatever that one changed (globals, built-in prototypes, the
// libraries' own objects and settings, console and require) is gone. The
// evaluations run one after the other on one thread, so that each finds the
// heap the one before it left, were it not restored.
TEST(DoScript, EvaluationsStartFromTheSameState) {
  const std::string vandal =
      "leaked = 1; _.map = function () { return 'hacked' }; _.VERSION = 'x'; "
      "_.templateSettings.interpolate = /@(.+?)@/g; _.mixin({extra: function () {}}); "
      "moment.fn.format = function () { return 'hacked' }; "
      "moment.defineLocale('xx', {months: 'a_b_c_d_e_f_g_h_i_j_k_l'.split('_')}); moment.locale('xx'); "
      "moment.updateLocale('en', {weekdays: 'x_x_x_x_x_x_x'.split('_')}); console.log = null; require = null; "
      "Object.prototype.polluted = 1; Array.prototype.map = null; "
      "String.prototype.trim = function () { return 'hacked' }; JSON.stringify = null; delete Math.max; "
      "Date.prototype.getTime = null; Object.freeze(Object.prototype); ";
  const std::string check =
      "[typeof leaked, ({}).polluted, typeof [].map, ' a '.trim(), typeof JSON.stringify, typeof Math.max, "
      "typeof new Date(0).getTime, _.map([1, 2], String).join(''), _.VERSION, typeof _.extra, "
      "_.template('<%= x %>@x@')({x: 1}), moment.utc(0).format('YYYY MMMM dddd'), moment.locale(), "
      "typeof console.log, typeof require, Object.isFrozen(Object.prototype)].join('|')";
  const std::string clean =
      "undefined||function|a|function|function|function|12|4.17.15|undefined|1@x@|1970 January Thursday|en|"
      "function|function|false";
  const flow::ScriptOptions short_time = Limits(std::chrono::milliseconds(300), size_t{64} << 20);
  const flow::ScriptOptions small_memory = Limits(std::chrono::seconds(30), size_t{16} << 20);
  struct Case {
    const char* name;
    std::string body;  // runs after the vandal's statements
    flow::ScriptOptions options;
  } cases[] = {
      {"returns", "return 1", {}},
      {"throws", "throw new Error('x')", {}},
      {"runs out of time", "for (;;) {}", short_time},
      {"runs out of memory", "var a = []; for (;;) a.push('x'.repeat(100000) + a.length)", small_memory},
  };
  ASSERT_EQ(Eval(check).value_or(flow::ScriptValue{}).text, clean);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = flow::DoScript(c.options, "function handler() { " + vandal + c.body + " }", {});
    EXPECT_EQ(first.has_value(), std::string_view(c.name) == "returns");
    auto next = Eval(check);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->text, clean);
  }
  // The loading itself changed state too: a program that changes the
  // libraries while it loads leaves nothing behind either.
  ASSERT_TRUE(flow::DoScript({}, vandal + "function handler() { return 1 }", {}).has_value());
  EXPECT_EQ(Eval(check).value_or(flow::ScriptValue{}).text, clean);
  // Math.random does not repeat itself from one evaluation to the next.
  auto a = Eval("(_, Math.random())"), b = Eval("(_, Math.random())");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->text, b->text);
  // A program that does not name a library still reaches it.
  auto reached = Eval("(function () { return this })()['mom' + 'ent'].utc(0).year()");
  ASSERT_TRUE(reached.has_value()) << reached.error().message();
  EXPECT_EQ(reached->typed, 1970);
}

TEST(DoScript, ConcurrentEvaluationsStayApart) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 10; ++i) {
        int n = t * 100 + i;
        auto r = flow::DoScript({},
                                "function handler(c) { var before = typeof mine; mine = c.n; "
                                "return before + ':' + _.padStart(String(mine), 4, '0') + ':' + moment.utc(0).year() }",
                                {json::Value{{"n", n}}});
        if (!r || r->text != fmt::format("undefined:{:04}:1970", n)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ScriptOptions, LimitsEndRunawayScriptsAndTheNextEvaluationWorks) {
  // Small limits keep the test quick; each case hits one of them.
  const flow::ScriptOptions short_time = Limits(std::chrono::milliseconds(300), size_t{64} << 20);
  const flow::ScriptOptions small_memory = Limits(std::chrono::seconds(30), size_t{16} << 20);
  struct Case {
    flow::ScriptOptions options;
    std::string body;
    std::string want;
  } cases[] = {
      {short_time, "(function () { for (;;) {} })()", "execution timeout (limit 300 ms)"},
      {short_time, "(function () { for (;;) { try { for (;;) {} } catch (e) {} } })()",
       "execution timeout (limit 300 ms)"},
      // Long native calls stop at the deadline too.
      {short_time, "new Array(4e9).join('')", "execution timeout (limit 300 ms)"},
      {short_time, "/(a+)+b/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa')", "execution timeout (limit 300 ms)"},
      // The regexp matcher: case-insensitive classes make each step slow,
      // and one call can take minutes before the matcher's own step limit.
      {short_time, "/^(?:[a-z\\u0100-\\uffff]+[a-z]+)+z$/i.test('" + std::string(40, 'X') + "y')",
       "execution timeout (limit 300 ms)"},
      {short_time, "/^(?:[a-z]+[a-z]+)+z$/.test('" + std::string(40, 'x') + "y')", "execution timeout (limit 300 ms)"},
      // Built-ins that walk a length of 2^31 - 1 without running script code.
      {short_time, "[].indexOf.call({length: 2147483647}, 1)", "execution timeout (limit 300 ms)"},
      {short_time, "[].forEach.call({length: 2147483647}, function () {})", "execution timeout (limit 300 ms)"},
      // A string search that compares long runs at every position.
      {short_time, "(function () { var s = 'a'.repeat(4000000); return s.indexOf(s.slice(0, 2000000) + 'b') })()",
       "execution timeout (limit 300 ms)"},
      {small_memory, "(function () { var a = []; for (;;) a.push('x'.repeat(100000) + a.length) })()",
       "alloc failed (memory limit 16777216 bytes)"},
      {small_memory, "(function () { var s = 'x'; for (;;) s = s + s })()",
       "alloc failed (memory limit 16777216 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = Eval(c.body, c.options);
    ASSERT_FALSE(r.has_value()) << c.body;
    // A very short limit may already pass while the program loads.
    EXPECT_TRUE(r.error().message().starts_with("脚本函数执行错误,") ||
                (c.options.timeout < std::chrono::milliseconds(10) && r.error().message().starts_with("脚本执行错误,")))
        << r.error().message();
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.body << " -> " << r.error().message();
    auto next = Eval("_.max([1, 3, 2])");
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->typed, 3);
  }
}

// The process logger in the JSON layout into a capture, for as long as it
// lives; the lines it took, decoded.
class JsonLog {
 public:
  JsonLog() : capture_(std::make_shared<testsupport::LogCapture>()) {
    logger::SetOutput(capture_);
    logger::SetFormatter("json");
  }
  ~JsonLog() {
    logger::SetFormatter("text");
    logger::SetOutput(logger::Stderr());
  }
  std::vector<json::Value> Lines() const {
    std::vector<json::Value> lines;
    std::istringstream in(capture_->Raw());
    for (std::string l; std::getline(in, l);) lines.push_back(json::Value::parse(l));
    return lines;
  }

 private:
  std::shared_ptr<testsupport::LogCapture> capture_;
};

TEST(DoScript, ConsoleCallsAreLogLinesOfTheirLevel) {
  struct Case {
    std::string call, level, msg;
  } cases[] = {
      {"console.log('%s=%d', 'a', 2, {k: [1]}, 'tail')", "info", R"(a=2 {"k":[1]} tail)"},
      {"console.info(1)", "info", "1"},
      {"console.debug('d')", "info", "d"},
      {"console.warn('careful')", "warning", "careful"},
      {"require('console').error('bad', 2)", "error", "bad 2"},
      // CR and LF inside the call stay on its one line.
      {R"(console.log("x\n{\"level\":\"error\",\"msg\":\"FORGED\"}", "\r\n"))", "info",
       R"(x\n{"level":"error","msg":"FORGED"} \r\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    JsonLog log;
    auto r = Eval(c.call);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], c.level);
    EXPECT_EQ(lines[0]["msg"], c.msg);
    EXPECT_EQ(lines[0]["source"], "console");
  }
  auto r = Eval("require('util').format('%j|%i|%%|%s', {a: 1}, 2.7, 'x') + (require('console') === console)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->text, R"({"a":1}|2|%|xtrue)");
}

// The console calls of one job's rendering share one budget: a script that
// logs in a loop, evaluated again and again within the job, writes at most
// kConsoleBytes and then one marker line; the next job starts afresh.
TEST(TemplateScript, ConsoleOutputOfOneJobIsBounded) {
  // About 600 KB per evaluation: each one alone fits in the budget.
  const std::string body =
      "(function () { var s = new Array(1001).join('x'); for (var i = 0; i < 600; i++) console.log(s, ${a}); "
      "return i })()";
  const std::string marker = "...(console output of this job stopped at ";
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    JsonLog log;
    flow::RenderState state(kRender, kDoc);
    for (int i = 0; i < 3; ++i) {
      auto r = flow::TemplateScript(Context::Background(), body, state);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->typed, 600);  // the script runs on; only its output stops
    }
    auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    size_t written = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) written += lines[i]["msg"].get_ref<const std::string&>().size();
    EXPECT_LE(written, flow::kConsoleBytes);
    EXPECT_GT(written, flow::kConsoleBytes - 1100) << "whole lines up to the budget";
    EXPECT_EQ(lines.back()["msg"], marker + std::to_string(written) + " bytes)");
    EXPECT_EQ(lines.back()["level"], "warning");
  }
}

TEST(ScriptOptions, RequireReadsModulesOnlyFromTheConfiguredDirectory) {
  testsupport::TempDir outside;
  outside.Write("secret.js", "module.exports = 'secret';");
  testsupport::TempDir dir;
  dir.Write("lib.js", "var h = require('./sub/helper'); exports.twice = function (n) { return h.mul(n, 2) };");
  std::filesystem::create_directory(dir.path() / "sub");
  dir.Write("sub/helper.js", "exports.mul = function (a, b) { return a * b };");
  dir.Write("sub/escape.js", "module.exports = require('../../' + 'x');");
  std::filesystem::create_symlink(outside.path() / "secret.js", dir.path() / "link.js");

  auto no_dir = Eval("require('./lib').twice(2)");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message(), "脚本函数执行错误,Error: Cannot find module './lib'");

  const flow::ScriptOptions with_dir{.module_dir = dir.path().string()};
  auto ok = Eval("require('./lib').twice(21)", with_dir);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->typed, 42);

  for (const std::string& id :
       std::vector<std::string>{"./link", (outside.path() / "secret.js").string(),
                                "../" + outside.path().filename().string() + "/secret", "./sub/escape"}) {
    auto r = Eval("require('" + id + "')", with_dir);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_NE(r.error().message().find("Cannot find module"), std::string::npos) << id << ": " << r.error().message();
  }
}

}  // namespace
