#include "tests/support/email_stack.h"

#include <signal.h>

#include <stdexcept>

#include "service/util/json/json.h"

namespace testsupport {

using namespace std::chrono_literals;

EmailStack::EmailStack(int log_level, SmtpOptions smtp_options, const std::string& extra_yaml)
    : smtp(std::move(smtp_options)) {
  SharedTestCA();  // SSL_CERT_FILE, inherited by the service
  auto client = mongodb::Connect(config::Mongo{.Addr = mongo.uri()});
  if (!client) throw std::runtime_error(client.error().message());
  mongo_client_ = *client;
  dir_.Write("app.yaml", "runMode: test\nflowTypeName: email\nlog:\n  level: " + std::to_string(log_level) + "\n" +
                             "zeebe:\n  gatewayAddress: " + gateway.address() + "\n  usePlaintextConnection: true\n" +
                             MongoYaml(mongo) + RedisYaml(redis) + "api:\n  host: " + platform.address() + "\n" + extra_yaml);
  ProcessOptions o;
  o.cwd = dir_.path();
  o.unset_env = {"RUNMODE", "PRINTCONFIG", "ZEEBE_ADDRESS", "ZEEBE_HOST", "ZEEBE_PORT", "ZEEBE_INSECURE_CONNECTION",
                 "ZEEBE_CLIENT_ID", "ZEEBE_CLIENT_SECRET"};
  service = std::make_unique<Process>(
      std::vector<std::string>{EmailBinary(), "-c", (dir_.path() / "app.yaml").string()}, o);
}

EmailStack::~EmailStack() {
  service->Signal(SIGTERM);
  service->Wait(15s);
}

void EmailStack::Project(const std::string& project, const SmtpServer& server, const std::string& password) {
  redis.Cli({"HSET", "authToken", project,
             R"({"tokenType":"Bearer","accessToken":"tok-)" + project + R"(","expiresAt":4102444800})"});
  platform.SetToken(project, "Bearer tok-" + project);
  json::Value setting{{"id", "system"},
                      {"name", "系统设置"},
                      {"email", {{"host", "localhost"},
                                 {"port", server.port()},
                                 {"from", server.options().user},
                                 {"password", password.empty() ? server.options().password : password}}}};
  auto saved = mongodb::SaveOne(ctx::Context::WithTimeout(10s), {mongo_client_, project, "setting"}, setting);
  if (!saved) throw std::runtime_error(saved.error().message());
}

}  // namespace testsupport
