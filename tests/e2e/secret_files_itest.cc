// Secrets from files, as systemd credentials and mounted secrets provide
// them: the real binary reads the Redis password and the MongoDB URI from
// the files the configuration names and runs a job over both stores; a
// password file that others can read stops start-up with the key and the
// path named and the password nowhere.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr char kSender[] = "alarm@example.com";
constexpr char kProject[] = "p-files";

TEST(SecretFiles, StoresReachedWithSecretsFromFiles) {
  testsupport::EmailPeers peers({.smtp = {.user = kSender}});
  peers.Project(kProject, peers.smtp);
  peers.platform.SetUsers(kProject, json::Value::parse(R"([{"id":"u1","email":"ops@example.com"}])"));
  struct Case {
    std::string name;
    mode_t password_mode;
    bool starts;
  } cases[] = {
      {"owner and group only", 0640, true},
      {"readable by others", 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const auto password = dir.Write("redis-password", peers.redis.password() + "\n");
    chmod(password.c_str(), c.password_mode);
    const auto uri = dir.Write("mongo-uri", peers.mongo.uri() + "\n");
    chmod(uri.c_str(), 0600);
    // Mounted secrets are links to the file that holds them.
    std::filesystem::create_symlink(uri, dir.path() / "mongo-link");
    testsupport::ServiceConfig config = peers.Config(4);
    config.redis = "redis:\n  type: single\n  addrs:\n    - " + peers.redis.addr() +
                   "\n  passwordFile: " + password.string() + "\n";
    config.mongo = "mongo:\n  addrFile: " + (dir.path() / "mongo-link").string() + "\n";
    auto service = testsupport::StartEmail({"-c", dir.Write("app.yaml", config.Yaml()).string()}, dir.path());
    if (!c.starts) {
      ASSERT_EQ(service.Wait(30s), 1) << service.Stderr();
      EXPECT_THAT(service.Stderr(), HasSubstr("redis.passwordFile: secret file " + password.string() +
                                              ": readable by others (mode 0644)"));
      EXPECT_THAT(service.Stderr() + service.Stdout(), Not(HasSubstr(peers.redis.password())));
      continue;
    }
    const int64_t key = peers.gateway.CreateJob(
        {.customHeaders = testsupport::JobHeaders(R"({"title":"t","content":"c","users":[{"id":"u1"}]})"),
         .variables = std::string(R"({"#project":")") + kProject + R"("})"});
    auto command = testsupport::WaitForCommand(peers.gateway, key, 30s);
    ASSERT_TRUE(command) << service.Stderr();
    EXPECT_EQ(command->kind, gatewaydouble::Command::Kind::kComplete) << command->errorMessage;
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(30s), 0);
  }
  EXPECT_EQ(peers.smtp.Messages().size(), 1u);
}

}  // namespace
