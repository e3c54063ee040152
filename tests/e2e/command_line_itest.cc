// The built binary, run the way an operator runs it.
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::TempDir;

// A configuration that starts against the shared storage peers, with the
// workflow-engine gateway absent (which does not stop start-up). Level 0
// would keep even error lines out of the log, so the default section logs
// info. `redis` and `mongo` replace the storage sections when given.
std::string BaseConfig(const std::string& extra = "", const std::string& log = "log:\n  level: 4\n",
                       const std::string& redis = "", const std::string& mongo = "") {
  return testsupport::ServiceConfig{.log = log, .redis = redis, .mongo = mongo, .extra = extra}.Yaml();
}

Process Start(const TempDir& dir, std::vector<std::string> args) {
  return testsupport::StartEmail(std::move(args), dir.path());
}

TEST(CommandLine, VersionHelpAndUsageErrors) {
  TempDir dir;
  const std::string help = "--conf value, -c value  配置文件(.json,.yaml,.toml)";
  const std::string usage_log = "level=error msg=";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdout_has;
    std::string stderr_has;
  } cases[] = {
      {{"--version"}, 0, "email version v3.0.14\n", ""},
      {{"-version"}, 0, "email version v3.0.14\n", ""},
      {{"-v"}, 0, "email version v3.0.14\n", ""},
      {{"--v"}, 0, "email version v3.0.14\n", ""},
      {{"--help"}, 0, "email - 邮件服务", ""},
      {{"-help"}, 0, "email - 邮件服务", ""},
      {{"-h", "-c", "x.yaml"}, 0, "email - 邮件服务", ""},
      {{}, 1, help, "level=error msg=\"Required flag \\\"conf\\\" not set\" tag=__main__ version=v3.0.14"},
      // Flags end at the first positional argument.
      {{"extra", "-c", "./conf/app.yaml"}, 1, help, "Required flag \\\"conf\\\" not set"},
      {{"--bogus"},
       1,
       "Incorrect Usage. flag provided but not defined: -bogus\n\n",
       usage_log + "\"flag provided but not defined: -bogus\""},
      {{"-bogus=1"}, 1, "Incorrect Usage. flag provided but not defined: -bogus", usage_log},
      {{"-c"}, 1, "Incorrect Usage. flag needs an argument: -c", usage_log},
      {{"--conf"}, 1, "Incorrect Usage. flag needs an argument: -conf", usage_log},
      {{"---c=x"}, 1, "Incorrect Usage. bad flag syntax: ---c=x", usage_log},
      {{"-=x"}, 1, "Incorrect Usage. bad flag syntax: -=x", usage_log},
      {{"-v=maybe"}, 1, "Incorrect Usage. invalid boolean value \"maybe\" for -v: parse error", usage_log},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = Start(dir, c.args);
    auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_NE(p.Stdout().find(c.stdout_has), std::string::npos) << p.Stdout();
    EXPECT_NE(p.Stderr().find(c.stderr_has), std::string::npos) << p.Stderr();
    if (c.status == 0) {
      EXPECT_EQ(p.Stderr(), "");
    }
  }
}

TEST(CommandLine, EveryFormOfTheConfFlagStartsTheService) {
  TempDir dir;
  dir.Write("conf/app.yaml", BaseConfig());
  dir.Write("app.yaml", BaseConfig());
  const std::vector<std::vector<std::string>> forms = {
      {"-c", "./conf/app.yaml"},
      {"-c=./conf/app.yaml"},
      {"--conf", "./conf/app.yaml"},
      {"--conf=./conf/app.yaml"},
      {"-conf", "./conf/app.yaml"},
      {"-conf=./conf/app.yaml"},
      {"--c=./conf/app.yaml"},
      {"-c", "./conf/app.yaml", "positional", "-x"},
      {"-c", "./conf/other.yaml", "-c", "./conf/app.yaml"},  // the last one counts
      {"-c", "./conf/app.yaml", "--", "-x"},
      // A bare name: the file in the working directory.
      {"-c", "app.yaml"},
      {"--conf=app.yaml"},
  };
  // All at once: each waits a second on its way out.
  std::vector<std::unique_ptr<Process>> running;
  for (const auto& args : forms) {
    running.push_back(std::make_unique<Process>(testsupport::EmailArgs(args), testsupport::ProgramOptions(dir.path())));
  }
  for (size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(forms[i]));
    Process& p = *running[i];
    ASSERT_TRUE(p.WaitForOutput("服务启动，运行模式：test", 10s)) << p.Stdout() << p.Stderr();
    p.Signal(SIGTERM);
  }
  for (size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(forms[i]));
    EXPECT_EQ(running[i]->Wait(10s), 0);
    EXPECT_NE(running[i]->Stderr().find("服务退出"), std::string::npos);
  }
}

TEST(Lifecycle, PrintsConfigThenStartLineAndStopsOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    dir.Write("conf/app.yaml", BaseConfig("printConfig: true\n"));
    auto p = Start(dir, {"-c", "./conf/app.yaml"});
    ASSERT_TRUE(p.WaitForOutput("服务启动", 10s)) << p.Stderr();
    p.Signal(SIGHUP);
    ASSERT_TRUE(p.WaitForOutput("接收到信号[hangup]", 5s));
    p.Signal(sig);
    auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    std::string out = p.Stdout(), err = p.Stderr();
    EXPECT_TRUE(out.starts_with("{\n \"RunMode\": \"test\",")) << out;
    EXPECT_NE(out.find("\"Password\": \"******\""), std::string::npos);
    EXPECT_EQ(out.find(testsupport::SharedRedis().password()), std::string::npos);
    std::regex start(
        R"re(time="[^"]+" level=info msg="服务启动，运行模式：test，版本号：v3\.0\.14，进程号：\d+" tag=__main__ version=v3\.0\.14)re");
    EXPECT_TRUE(std::regex_search(err, start)) << err;
    auto hup = err.find("接收到信号[hangup]");
    auto exit_line = err.find("服务退出");
    ASSERT_NE(exit_line, std::string::npos) << err;
    EXPECT_LT(hup, exit_line);
  }
}

TEST(Lifecycle, ConfigurationFailuresExitWithOne) {
  TempDir dir;
  dir.Write("conf/bad.yaml", "a: [1, 2\n");
  dir.Write("conf/undecodable.yaml", "mongo:\n  poolSize: many\n");
  dir.Write("conf/cycle.yaml", "a: &a [*a]\n");
  dir.Write("conf/deep.hcl", "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  ASSERT_EQ(mkfifo((dir.path() / "conf/fifo.yaml").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {"./conf/cycle.yaml",
       "Fatal error config file:  While parsing config: yaml: the document nests deeper than 64 levels"},
      {"./conf/deep.hcl", "Fatal error config file:  While parsing config: hcl: line 1: nesting deeper than 64 levels"},
      {"./conf/fifo.yaml",
       "Fatal error config file:  read " + (dir.path() / "conf/fifo.yaml").string() + ": not a regular file"},
      {"/dev/zero.yaml", "Fatal error config file:  read /dev/zero: not a regular file"},
      {"./conf/missing.yaml", "Fatal error config file:  Config File \"missing\" Not Found in"},
      {"./conf/bad.yaml", "Fatal error config file:  While parsing config: yaml:"},
      {"./conf/undecodable.yaml", "unable to decode into struct:  1 error(s) decoding:"},
      // A bare name is looked for in the working directory, which is named.
      {"app.yaml", "Fatal error config file:  Config File \"app\" Not Found in \"[" + dir.path().string() + "]\""},
  };
  for (const auto& c : cases) {
    auto p = Start(dir, {"-c", c.path});
    auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << c.path;
    std::regex fatal(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    EXPECT_TRUE(std::regex_search(p.Stderr(), fatal)) << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.line), std::string::npos) << p.Stderr();
  }
}

TEST(Lifecycle, LoggerFailuresEndStartUpWithOne) {
  TempDir dir;
  dir.Write("blocker", "a file where a directory must be");
  struct Case {
    std::string log;
    std::string message;
  } cases[] = {
      {"log:\n  level: 4\n  output: file\n  outputFile: ./logs/email.log\n  maxAge: 60\n  rotationCount: 5\n",
       "options MaxAge and RotationCount cannot be both set"},
      {"log:\n  level: 4\n  output: file\n  outputFile: ./blocker/logs/email.log\n", "failed to create directory"},
      {"log:\n  level: 4\n  output: file\n  outputFile: ./blocker\n",
       "log file ./blocker is a regular file, not a link made by the logger: refusing to replace it"},
      {"log:\n  level: 4\n  output: file\n  outputFile: ./conf\n", "log file ./conf is a directory"},
  };
  for (const auto& c : cases) {
    dir.Write("conf/app.yaml", BaseConfig("", c.log));
    auto p = Start(dir, {"-c", "./conf/app.yaml"});
    auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(p.Stderr().find("level=error msg=\"" + c.message), std::string::npos) << p.Stderr();
  }
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "blocker"), "a file where a directory must be");
}

// A start-up error with a call stack names the functions, demangled, one
// per line, so that the line helps an operator.
TEST(Lifecycle, StartUpErrorStackNamesFunctions) {
  TempDir dir;
  dir.Write("conf/app.yaml", BaseConfig());
  // ZEEBE_CLIENT_ID without a secret is refused by the engine client.
  Process p = testsupport::StartEmail({"-c", "./conf/app.yaml"}, dir.path(), {{"ZEEBE_CLIENT_ID", "id"}});
  ASSERT_EQ(p.Wait(10s), 1);
  std::string err = p.Stderr();
  EXPECT_NE(err.find("level=error msg=\"创建流程引擎客户端错误: OAuth for the gateway needs a client secret"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\\nzeebe::NewZeebe(config::Zeebe const&)\\napp::InitZBCClient()\\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\\nmain\" tag=__main__"), std::string::npos) << err;
  for (std::string_view raw : {"+0x", "[0x", "\\t", "libc.so", "_ZN"})
    EXPECT_EQ(err.find(raw), std::string::npos) << raw;
}

TEST(Lifecycle, FileLoggerTakesOverAfterTheStartLine) {
  TempDir dir;
  dir.Write("conf/app.yaml",
            BaseConfig("", "log:\n  level: 5\n  format: json\n  output: file\n  outputFile: ./logs/email.log\n"));
  auto p = Start(dir, {"-c", "./conf/app.yaml"});
  ASSERT_TRUE(p.WaitForOutput("服务启动", 10s));
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(10s), 0);
  // The start line is text on stderr; the rest is JSON in the file behind the link.
  EXPECT_NE(p.Stderr().find("level=info msg=\"服务启动"), std::string::npos);
  EXPECT_EQ(p.Stderr().find("服务退出"), std::string::npos);
  std::string log = testsupport::ReadFile(dir.path() / "logs/email.log");
  EXPECT_NE(log.find(R"("level":"info","msg":"服务退出","tag":"__main__","time":")"), std::string::npos) << log;
}

TEST(Lifecycle, SignalDuringStartUpIsHandledOnceServing) {
  // Start-up is held inside its Redis PING until the signal has been sent.
  testsupport::LateRedis late;
  TempDir dir;
  dir.Write("conf/app.yaml", BaseConfig("", "log:\n  level: 4\n", "redis:\n  addrs:\n    - " + late.addr() + "\n"));
  auto p = Start(dir, {"-c", "./conf/app.yaml"});
  ASSERT_TRUE(late.WaitForPing(10s)) << p.Stderr();
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(p.Running());  // held, not ended by the signal
  late.Release();
  auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::string err = p.Stderr();
  auto start = err.find("msg=\"服务启动");
  auto signal = err.find("msg=\"接收到信号[terminated]\"");
  auto exit_line = err.find("msg=\"服务退出\"");
  ASSERT_NE(start, std::string::npos) << err;
  ASSERT_NE(signal, std::string::npos) << err;
  ASSERT_NE(exit_line, std::string::npos) << err;
  EXPECT_LT(start, signal);
  EXPECT_LT(signal, exit_line);
}

// MongoDB is connected first, then Redis; a failure of either ends start-up
// with one error line, after releasing what was opened, and shows no
// password or user name.
TEST(Lifecycle, StorageThatCannotBeUsedFailsStartUpCleanly) {
  int closed_port = testsupport::FreePort();
  const auto& redis = testsupport::SharedRedis();
  struct Case {
    std::string redis;  // empty: the shared server
    std::string mongo;  // empty: the shared server
    std::string line;
  } cases[] = {
      {"redis:\n  addrs:\n    - 127.0.0.1:" + std::to_string(closed_port) + "\n", "",
       "level=error msg=\"Redis客户端Ping错误: dial tcp 127.0.0.1:" + std::to_string(closed_port) +
           ": Connection refused\""},
      {"redis:\n  addrs:\n    - " + redis.addr() + "\n  password: wrong-password\n", "",
       "level=error msg=\"Redis客户端Ping错误: WRONGPASS invalid username-password pair or user is disabled.\""},
      {"redis:\n  type: single\n", "",
       "level=error msg=\"Redis客户端Ping错误: redis: no address configured (redis.addrs is empty)\""},
      {"", "mongo:\n  addr: mongo://alice:pa55word@127.0.0.1:27017/\n",
       "level=error msg=\"创建Mongo客户端错误: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'"},
      {"",
       "mongo:\n  addr: mongodb://alice:pa55word@127.0.0.1:" + std::to_string(closed_port) +
           "/?serverSelectionTimeoutMS=500\n",
       "level=error msg=\"Mongo客户端Ping错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redis + c.mongo);
    TempDir dir;
    dir.Write("conf/app.yaml", BaseConfig("", "log:\n  level: 5\n", c.redis, c.mongo));
    auto p = Start(dir, {"-c", "./conf/app.yaml"});
    auto status = p.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    std::string err = p.Stderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // One error line, and nothing after it: no worker, no exit line.
    EXPECT_EQ(err.find("level=error"), err.rfind("level=error")) << err;
    EXPECT_EQ(err.find("服务退出"), std::string::npos) << err;
    for (const char* secret : {"wrong-password", "pa55word", "alice"}) {
      EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
  }
}

// Why start-up failed reaches standard error, exactly once, whatever the
// log section says: a level that silences errors (0, the level of a
// configuration without a log section), logs in a file, JSON lines.
TEST(Lifecycle, AStartUpFailureAlwaysReachesStandardError) {
  const std::string reason = "创建Mongo客户端错误: Invalid URI Schema";
  struct Case {
    std::string log;
    std::string line;  // how the reason appears on standard error
    bool in_file;      // also in ./logs/email.log
  } cases[] = {
      {"", "level=error msg=\"" + reason, false},
      {"log:\n  level: 0\n", "level=error msg=\"" + reason, false},
      {"log:\n  level: 1\n  format: json\n", "{\"level\":\"error\",\"msg\":\"" + reason, false},
      {"log:\n  level: 4\n", "level=error msg=\"" + reason, false},
      {"log:\n  level: 4\n  output: file\n  outputFile: ./logs/email.log\n", "level=error msg=\"" + reason, true},
      {"log:\n  level: 0\n  output: stdout\n", "level=error msg=\"" + reason, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    TempDir dir;
    dir.Write("conf/app.yaml", BaseConfig("", c.log, "", "mongo:\n  addr: mongo://127.0.0.1:27017/\n"));
    auto p = Start(dir, {"-c", "./conf/app.yaml"});
    ASSERT_EQ(p.Wait(20s), 1);
    const std::string err = p.Stderr();
    const auto at = err.find(c.line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(at, err.rfind(c.line)) << "written twice:\n" << err;
    EXPECT_EQ(p.Stdout().find(reason), std::string::npos) << p.Stdout();
    const std::string file = testsupport::ReadFile(dir.path() / "logs/email.log");
    EXPECT_EQ(file.find(reason) != std::string::npos, c.in_file) << file;
  }
}

}  // namespace
