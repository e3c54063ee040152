// Start-up settings that reach the jobs, through the real binary and the
// gateway double.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using gatewaydouble::Gateway;
using testing::HasSubstr;
using testing::Not;
using testsupport::Process;
using testsupport::TempDir;

// `extra` is YAML text that brings its own top-level key, indentation and closing newline. Log
// level 5 matters because the module test reads a job's processed data from stderr.
std::string Config(const std::string& gateway, const std::string& extra) {
  return testsupport::ServiceConfig{.gateway = gateway, .log = testsupport::LogYaml(5), .extra = extra}.Yaml();
}

// The config path is relative, so `dir` has to be the working directory, and app.yaml must be
// written before the call. The relative `moduleDir` values in the tests lean on the same
// directory.
Process Start(const TempDir& dir) { return testsupport::StartEmail({"-c", "./app.yaml"}, dir.path()); }

// script.moduleDir names where job scripts may load modules from: a module
// there (and one it requires beside it) loads; a path out of it, by "..",
// absolute or through a link, is not found.
TEST(ScriptModuleDir, JobsLoadModulesFromItAndNothingOutsideIt) {
  TempDir dir;
  dir.Write("outside/secret.js", "module.exports = 'secret';");
  dir.Write("mods/lib.js", "var h = require('./sub/helper'); exports.greet = function (n) { return h.hi(n) };");
  dir.Write("mods/sub/helper.js", "exports.hi = function (n) { return 'hi ' + n };");
  // The link's own path lies inside mods and only its target is outside, so this case is refused
  // only if the link is resolved before the check.
  std::filesystem::create_symlink(dir.path() / "outside/secret.js", dir.path() / "mods/link.js");

  Gateway gateway;
  dir.Write("app.yaml", Config(gateway.address(), "script:\n  moduleDir: ./mods\n"));
  // `block` is pasted unescaped into a JSON string, so it may hold no double quote or backslash;
  // the scripts use single quotes for that reason. With one retry a failed job is not offered
  // again, which keeps it to one command per job.
  auto job = [&](const std::string& block) {
    std::string headers = testsupport::JobHeaders(R"({"to":")" + block + R"("})");
    return gateway.CreateJob(
        {.customHeaders = headers, .variables = R"({"#project":"p1","name":"ann"})", .retries = 1});
  };
  const std::string secret = (dir.path() / "outside/secret.js").string();
  int64_t loaded = job("{#require('./lib').greet(${name})#}");
  // All three paths lead to a file that exists, so "Cannot find module" means refusal and not a
  // missing file. Appending `name` turns a loaded module's result into "secretann", a mark that
  // the path "outside/secret" cannot produce by itself.
  std::vector<int64_t> refused = {
      job("{#require('../outside/secret') + ${name}#}"),
      job("{#require('" + secret + "') + ${name}#}"),
      job("{#require('./link') + ${name}#}"),
  };

  Process p = Start(dir);
  // Four commands are the one loading job plus the three refused ones.
  ASSERT_TRUE(gateway.WaitForCommands(4, 20s)) << p.Stderr();
  std::string err = p.Stderr();
  // greet('ann') in lib.js calls hi('ann') in sub/helper.js, giving "hi ann", so this line also
  // proves the nested relative require.
  EXPECT_THAT(err, HasSubstr("处理后的数据: map[to:hi ann]"));
  EXPECT_THAT(err, Not(HasSubstr("secretann")));  // no module outside ran
  for (const Command& c : gateway.Commands()) {
    if (c.key == loaded) {
      // Only the module error is ruled out here. The test sets up no project or mail data, so the
      // job's final outcome is left open.
      EXPECT_THAT(c.errorMessage, Not(HasSubstr("Cannot find module")));
    } else {
      EXPECT_NE(std::find(refused.begin(), refused.end(), c.key), refused.end());
      EXPECT_EQ(c.kind, Command::Kind::kFail);
      EXPECT_THAT(c.errorMessage, HasSubstr("Cannot find module")) << c.errorMessage;
    }
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST(ScriptModuleDir, NotADirectoryEndsStartUp) {
  TempDir dir;
  dir.Write("file.js", "1");
  struct Case {
    std::string setting;
    // The log escapes quotes inside msg="...", so the expected text holds a backslash before each
    // inner quote.
    std::string line;
  } cases[] = {
      {"./missing", "level=error msg=\"script.moduleDir \\\"./missing\\\": No such file or directory\""},
      {"./file.js", "level=error msg=\"script.moduleDir \\\"./file.js\\\": not a directory\""},
  };
  for (const auto& c : cases) {
    dir.Write("app.yaml", Config("127.0.0.1:1", "script:\n  moduleDir: " + c.setting + "\n"));
    Process p = Start(dir);
    // No signal is sent, so the process has to end by itself with status 1.
    EXPECT_EQ(p.Wait(10s), 1);
    EXPECT_THAT(p.Stderr(), HasSubstr(c.line));
  }
}

// A mail setting the client cannot follow stops start-up with the key and
// the value, before anything is connected (the gateway address is never
// dialled).
TEST(SmtpSettings, ValuesTheClientCannotFollowEndStartUp) {
  TempDir dir;
  struct Case {
    // One `key: value` line, which the loop indents under `smtp:`; inner quotes are YAML's.
    std::string setting;
    std::string line;
  } cases[] = {
      {"heloName: \"worker 7\"",
       "msg=\"smtp.heloName \\\"worker 7\\\": not a host name (letters, digits and hyphens in labels of 1 to 63 "
       "separated by dots)\""},
      {"heloName: 10.0.0.7",
       "msg=\"smtp.heloName \\\"10.0.0.7\\\": an address is written as a literal, for example [192.0.2.1]\""},
      {"authMechanism: cram-md5",
       "msg=\"smtp.authMechanism \\\"cram-md5\\\": not one of plain, login, auto, none, xoauth2, oauthbearer\""},
      {"transferEncoding: 8bit", "msg=\"smtp.transferEncoding \\\"8bit\\\": not one of quoted-printable, auto\""},
      {"startTLSPorts: [587, 70000]", "msg=\"smtp.startTLSPorts: 70000 is not a port\""},
      {"redirectTo: \"qa@staging.example, x@y.z\"", "msg=\"smtp.redirectTo: invalid address"},
      {"redirectTo: \"QA <qa@staging.example>\"",
       "msg=\"smtp.redirectTo \\\"QA <qa@staging.example>\\\": not a bare address (local@domain)\""},
      {"maxRecipientsPerMessage: -1",
       "msg=\"smtp.maxRecipientsPerMessage: -1 is not a number of recipients (0: no limit)\""},
      {"maxPerSecond: -5", "msg=\"smtp.maxPerSecond: -5 is not a rate between 0 (no limit) and 1000000\""},
      {"maxConnections: 0", "msg=\"smtp.maxConnections: 0 is not a number of connections between 1 and 1024\""},
      {"maxConnections: 5000", "msg=\"smtp.maxConnections: 5000 is not a number of connections between 1 and 1024\""},
  };
  for (const auto& c : cases) {
    // All cases share the same assertions, so the trace tells which setting failed.
    SCOPED_TRACE(c.setting);
    dir.Write("app.yaml", Config("127.0.0.1:1", "smtp:\n  " + c.setting + "\n"));
    Process p = Start(dir);
    EXPECT_EQ(p.Wait(10s), 1);
    EXPECT_THAT(p.Stderr(), HasSubstr(c.line));
  }
}

}  // namespace
