// No secret reaches what the service writes: the real binary runs whole email
// jobs at debug and trace level, with the configuration printed, against real
// peers that each hold a secret (the Redis password, user and password in the
// MongoDB URI, the JWT signing key, the project's SMTP password, the
// project's access token), and every byte it wrote (standard output,
// standard error, every log file) and every fail message it sent to the
// gateway is searched for each secret in every form it travels in.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/mongodb/mongodb.h"
#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using gatewaydouble::Gateway;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::Process;
using testsupport::TempDir;

constexpr char kSender[] = "alarm@example.com";
constexpr char kRedisPassword[] = "rds-pw-5e07c1f9";
constexpr char kMongoUser[] = "mgo-user-8b14";
// Characters that the URI must percent-encode, so both forms are searched.
constexpr char kMongoPassword[] = "mgo:pw/3a9d@x%";
constexpr char kMongoPasswordInURI[] = "mgo%3Apw%2F3a9d%40x%25";
constexpr char kJwtKey[] = "jwt-key-d2c7f04e";
constexpr char kSmtpPassword[] = "smtp-pw-71be2a";
constexpr char kWrongSmtpPassword[] = "smtp-wrong-pw-c0e95d";
constexpr char kToken[] = "tok-4f8a2e61b9";

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(n >> s) & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint8_t(in[i]) << 16 | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Plain(std::string_view user, std::string_view password) {
  return Base64(std::string(1, '\0') + std::string(user) + '\0' + std::string(password));
}

// Every form in which a secret could show up: as configured, as written in
// the URI, and as the SASL PLAIN / SMTP AUTH PLAIN and LOGIN exchanges carry
// it.
std::vector<std::pair<std::string, std::string>> SecretForms() {
  return {
      {"redis password", kRedisPassword},
      {"mongo user", kMongoUser},
      {"mongo password", kMongoPassword},
      {"mongo password in the URI", kMongoPasswordInURI},
      {"mongo SASL PLAIN", Plain(kMongoUser, kMongoPassword)},
      {"jwt signing key", kJwtKey},
      {"smtp password", kSmtpPassword},
      {"smtp AUTH PLAIN", Plain(kSender, kSmtpPassword)},
      {"smtp AUTH LOGIN", Base64(kSmtpPassword)},
      {"wrong smtp password", kWrongSmtpPassword},
      {"wrong smtp AUTH PLAIN", Plain(kSender, kWrongSmtpPassword)},
      {"wrong smtp AUTH LOGIN", Base64(kWrongSmtpPassword)},
      {"access token", kToken},
      {"access token in base64", Base64(kToken)},
  };
}

void ExpectNoSecret(const std::string& where, const std::string& text) {
  for (const auto& [name, secret] : SecretForms()) {
    EXPECT_EQ(text.find(secret), std::string::npos) << name << " found in " << where << ":\n" << text;
  }
}

// Everything the service wrote: its standard streams and every file below
// `log_dir` (the current file, the link to it, rotated ones).
std::vector<std::pair<std::string, std::string>> Outputs(const Process& p, const std::filesystem::path& log_dir) {
  std::vector<std::pair<std::string, std::string>> out = {{"stdout", p.Stdout()}, {"stderr", p.Stderr()}};
  if (std::filesystem::exists(log_dir)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(log_dir)) {
      if (e.is_regular_file()) out.emplace_back(e.path().string(), testsupport::ReadFile(e.path()));
    }
  }
  return out;
}

// FerretDB takes any user and password over SASL PLAIN and refuses SCRAM.
std::string MongoURI(const testsupport::FerretDB& mongo, const std::string& options = "authMechanism=PLAIN") {
  return "mongodb://" + std::string(kMongoUser) + ":" + kMongoPasswordInURI +
         "@127.0.0.1:" + std::to_string(mongo.port()) + "/?" + options + "&serverSelectionTimeoutMS=5000";
}

std::string Config(const Gateway& gateway, const std::string& mongo_uri, const std::string& redis_addr,
                   const std::string& redis_password, const std::string& platform, const std::string& log) {
  return testsupport::ServiceConfig{
      .gateway = gateway.address(),
      .log = log,
      .redis = "redis:\n  type: single\n  addrs: " + redis_addr + "\n  password: \"" + redis_password + "\"\n",
      .mongo = "mongo:\n  addr: \"" + mongo_uri + "\"\n",
      .api = platform,
      .extra = std::string("printConfig: true\njwtAuth:\n  enable: true\n  signingMethod: HS512\n  signingKey: \"") +
               kJwtKey + "\"\n"}
      .Yaml();
}

Process Start(const TempDir& dir) { return testsupport::StartEmail({"-c", "./app.yaml"}, dir.path()); }

// The peers, each holding its secret, and four projects: "p-ok" whose jobs
// succeed, "p-badpw" whose stored SMTP password the server refuses,
// "p-denied" whose token the platform refuses and "p-badtoken" whose token
// record cannot be read.
class Secrets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::SharedTestCA();  // SSL_CERT_FILE, inherited by the service
    peers_ = new Peers({.smtp = {.user = kSender, .password = kSmtpPassword}, .redis_password = kRedisPassword});
    Peers& p = *peers_;
    config::Mongo mongo;
    mongo.Addr = MongoURI(p.mongo);
    auto client = mongodb::Connect(mongo);
    ASSERT_TRUE(client) << client.error().message();
    const std::string token = std::string(R"({"tokenType":"Bearer","accessToken":")") + kToken + R"(","expiresAt":)";
    for (const char* project : {"p-ok", "p-badpw", "p-denied", "p-badtoken"}) {
      const std::string name = project;
      p.redis.Cli({"HSET", "authToken", project, name == "p-badtoken" ? token + "\"soon\"" : token + "4102444800}"});
      p.platform.SetToken(project, name == "p-denied" ? "Bearer another-token" : std::string("Bearer ") + kToken);
      p.platform.SetUsers(project, json::Value::parse(R"([{"id": "u1", "email": "ops@example.com"}])"));
      p.platform.SetRecord(project, "/core/node/_id/A17", json::Value::parse(R"({"id": "A17", "name": "3号泵"})"));
      json::Value setting{{"id", "system"},
                          {"name", "系统设置"},
                          {"email",
                           {{"host", "localhost"},
                            {"port", p.smtp.port()},
                            {"from", kSender},
                            {"password", name == "p-badpw" ? kWrongSmtpPassword : kSmtpPassword}}}};
      auto saved = mongodb::SaveOne(ctx::Context::WithTimeout(10s), {*client, project, "setting"}, setting);
      ASSERT_TRUE(saved) << saved.error().message();
    }
  }
  static void TearDownTestSuite() { delete peers_; }

  using Peers = testsupport::EmailPeers;
  static inline Peers* peers_ = nullptr;
};

// A job that renders a record reference (a platform call with the token), a
// script block (diagnostic lines on standard output) and placeholders, then
// mails the listed user.
int64_t Offer(Gateway& gateway, const std::string& project) {
  const std::string config =
      R"({"title":"${#$pump.name} 报警","content":"温度 ${t} {#_.toUpper(${level})#}","users":[{"id":"u1"}]})";
  return gateway.CreateJob({.bpmnProcessId = "alarm",
                            .elementId = "Task_mail",
                            .customHeaders = testsupport::JobHeaders(config),
                            .variables = R"({"#project":")" + project +
                                         R"(","level":"high","t":86.5,"#$pump":{"id":"A17","_tableName":"node"}})",
                            .retries = 1});
}

// The gateway's command about job `key`.
Command CommandFor(const Gateway& gateway, int64_t key) {
  if (auto command = testsupport::WaitForCommand(gateway, key, 60s)) return *command;
  ADD_FAILURE() << "no command for job " << key;
  return {};
}

TEST_F(Secrets, NoneInAnyOutputOfWholeJobsAtDebugAndTrace) {
  Peers& p = *peers_;
  struct Case {
    const char* output;
    const char* format;
    int level;
  } cases[] = {{"file", "json", 6}, {"file", "text", 5}, {"stdout", "text", 6}, {"stderr", "json", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " " + c.format + " level " + std::to_string(c.level));
    TempDir dir;
    Gateway gateway;
    const std::string log = std::string("log:\n  level: ") + std::to_string(c.level) + "\n  format: " + c.format +
                            "\n  output: " + c.output + "\n  outputFile: ./log/email.log\n";
    dir.Write("app.yaml",
              Config(gateway, MongoURI(p.mongo), p.redis.addr(), kRedisPassword, p.platform.address(), log));
    const size_t delivered = p.smtp.Messages().size();
    Process service = Start(dir);
    struct Job {
      const char* project;
      const char* fail;  // beginning of the fail message; nullptr: completes
      int64_t key = 0;
    } jobs[] = {
        {"p-ok", nullptr},
        // The server's refusal of the login reaches the engine, the password not.
        {"p-badpw", "处理结果错误,通过邮件发送报警信息失败:535 "},
        {"p-denied",
         "变量替换错误,替换模版[${#$pump.name} 报警]数据错误,项目[p-denied]变量[#$pump.name]查询资产错误,{"},
        // The record holding the token cannot be decoded: no excerpt of it.
        {"p-badtoken",
         "变量替换错误,替换模版[${#$pump.name} "
         "报警]数据错误,项目[p-badtoken]变量[#$pump.name]查询资产错误,token解析错误: "},
    };
    for (Job& j : jobs) j.key = Offer(gateway, j.project);
    for (const Job& j : jobs) {
      Command cmd = CommandFor(gateway, j.key);
      if (j.fail == nullptr) {
        EXPECT_EQ(cmd.kind, Command::Kind::kComplete) << j.project << ": " << cmd.errorMessage;
      } else {
        EXPECT_EQ(cmd.kind, Command::Kind::kFail) << j.project;
        EXPECT_THAT(cmd.errorMessage, StartsWith(j.fail)) << j.project;
        ExpectNoSecret(std::string("the fail message of ") + j.project, cmd.errorMessage);
      }
    }
    auto mails = p.smtp.WaitForMessages(delivered + 1, 10s);
    ASSERT_EQ(mails.size(), delivered + 1);
    EXPECT_EQ(mails.back().login, kSender);

    service.Signal(SIGTERM);
    ASSERT_EQ(service.Wait(30s), 0) << service.Stderr();
    const auto outputs = Outputs(service, dir.path() / "log");
    std::string all;
    for (const auto& [where, text] : outputs) {
      ExpectNoSecret(where, text);
      all += text;
    }
    // The outputs searched are the real ones: the printed configuration with
    // its masks, the debug lines of the jobs and the refusal.
    EXPECT_THAT(all, HasSubstr(R"("SigningKey": "******")"));
    EXPECT_THAT(all, HasSubstr(R"("Password": "******")"));
    EXPECT_THAT(all, HasSubstr(R"("Addr": "mongodb://******:******@127.0.0.1)"));
    EXPECT_THAT(all, HasSubstr("通过邮件发送报警信息成功"));
    EXPECT_THAT(all, HasSubstr("通过邮件发送报警信息失败:535 "));
    if (std::string(c.output) == "file") {
      EXPECT_GT(outputs.size(), 2u) << "no log file written";
    }
  }
}

// Start-up failures whose error names the peer that refused the credentials.
TEST_F(Secrets, NoneInStartUpFailuresThatNameThePeer) {
  Peers& p = *peers_;
  testsupport::RedisServer other_redis{"rds-other-pw-e3f1"};
  struct Case {
    const char* name;
    const char* mongo_options;
    const testsupport::RedisServer* redis;
    const char* error;
  } cases[] = {
      // FerretDB speaks no SCRAM: the handshake is refused.
      {"mongo refuses the mechanism", "authMechanism=SCRAM-SHA-256", &p.redis, "SCRAM-SHA-256"},
      // The driver refuses the URI itself.
      {"mongo URI refused", "authMechanism=PLAIN&zlibCompressionLevel=99", &p.redis, "创建Mongo客户端错误: "},
      // This server wants another password than the configured one.
      {"redis refuses the password", "authMechanism=PLAIN", &other_redis, "WRONGPASS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Gateway gateway;
    dir.Write("app.yaml", Config(gateway, MongoURI(p.mongo, c.mongo_options), c.redis->addr(), kRedisPassword,
                                 p.platform.address(), "log:\n  level: 6\n"));
    Process service = Start(dir);
    auto status = service.Wait(60s);
    ASSERT_TRUE(status.has_value()) << service.Stderr();
    EXPECT_EQ(*status, 1) << service.Stderr();
    EXPECT_THAT(service.Stderr(), HasSubstr(c.error));
    for (const auto& [where, text] : Outputs(service, dir.path() / "log")) ExpectNoSecret(where, text);
  }
}

}  // namespace
