/*
 * Builds the service's configuration as YAML text, runs the programs on it and gathers what they
 * did. An `EmailStack` has its peers up first, then writes their addresses to app.yaml and starts
 * the processes on that file, while `Project` adds a project's token and settings to the running
 * stores. Jobs go in through the gateway double, and their outcome is found by polling the
 * commands it recorded. The last functions read job markers from mails and process figures from
 * /proc.
 */
#include "tests/support/email_stack.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "service/init/redisdb/cluster.h"
#include "service/util/json/json.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// Gives the section one list line for each node address. The result is never empty, so
// `ServiceConfig::Yaml` does not fall back to the shared server.
std::string ClusterYaml(const RedisCluster& cluster) {
  std::string out = "redis:\n  type: cluster\n  addrs:\n";
  for (const auto& addr : cluster.addrs()) out += "    - " + addr + "\n";
  return out + "  password: " + cluster.password() + "\n";
}

}  // namespace

ProcessOptions ProgramOptions(const std::filesystem::path& cwd, std::map<std::string, std::string> env) {
  ProcessOptions o;
  o.cwd = cwd;
  // Environment variables named after a key's path replace the key's value
  // in the file; the ZEEBE_* ones replace the engine client's settings, the
  // OTEL_* ones the trace settings.
  o.unset_env = {"RUNMODE",
                 "PRINTCONFIG",
                 "FLOWTYPENAME",
                 "SCRIPT.MODULEDIR",
                 "SMTP.STARTTLSPORTS",
                 "SMTP.AUTHMECHANISM",
                 "SMTP.HELONAME",
                 "SMTP.TRANSFERENCODING",
                 "ZEEBE_ADDRESS",
                 "ZEEBE_HOST",
                 "ZEEBE_PORT",
                 "ZEEBE_INSECURE_CONNECTION",
                 "ZEEBE_CLIENT_ID",
                 "ZEEBE_CLIENT_SECRET",
                 "TRACE.ENDPOINT",
                 "OTEL_EXPORTER_OTLP_ENDPOINT",
                 "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                 "OTEL_SERVICE_NAME"};
  // Has to come before the try_emplace below, which adds its default only when the caller gave no
  // value of its own; assigned later, the map would drop that default.
  o.env = std::move(env);
  // The MongoDB driver keeps counters in /dev/shm/mongoc-<pid> from the
  // moment the library loads; a killed test process leaves its file behind,
  // and a later process given the same pid warns about it on standard
  // error, which tests read. Nothing here reads those counters.
  o.env.try_emplace("MONGOC_DISABLE_SHM", "1");
  return o;
}

// The program's path goes in front, as the first element of the argument vector that Process is
// given.
std::vector<std::string> EmailArgs(std::vector<std::string> args) {
  args.insert(args.begin(), EmailBinary());
  return args;
}

std::vector<std::string> PreviewArgs(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(EMAIL_BINARY_DIR) + "/cmd/email-preview/email-preview");
  return args;
}

Process StartEmail(std::vector<std::string> args, const std::filesystem::path& cwd,
                   std::map<std::string, std::string> env) {
  return Process(EmailArgs(std::move(args)), ProgramOptions(cwd, std::move(env)));
}

// `zeebe` lands directly below the keys of the "zeebe:" section, so its lines need two spaces of
// indent and a final newline. `log` and the parts after it start at the left margin and close that
// section. The shared Redis and FerretDB are asked for only when their section is empty, so a
// configuration over a test's own peers does not touch them.
std::string ServiceConfig::Yaml() const {
  return "runMode: test\nflowTypeName: email\nzeebe:\n  gatewayAddress: " + gateway +
         "\n  usePlaintextConnection: true\n" + zeebe + log + (redis.empty() ? RedisYaml(SharedRedis()) : redis) +
         (mongo.empty() ? MongoYaml(SharedFerretDB()) : mongo) + (api.empty() ? "" : "api:\n  host: " + api + "\n") +
         extra;
}

std::string LogYaml(int level) { return "log:\n  level: " + std::to_string(level) + "\n"; }

EmailPeers::EmailPeers(PeerOptions options)
    : redis(options.redis_password), platform(options.platform_processes), smtp(std::move(options.smtp)) {
  SharedTestCA();  // SSL_CERT_FILE, inherited by the service
  if (options.redis_cluster) cluster = std::make_unique<RedisCluster>();
  // One client is connected here and kept, and each later `Project` call saves through it.
  config::Mongo cfg;
  cfg.Addr = mongo.uri();
  auto client = mongodb::Connect(cfg);
  if (!client) throw std::runtime_error(client.error().message());
  mongo_client_ = *client;
}

ServiceConfig EmailPeers::Config(int log_level) const {
  return ServiceConfig{.gateway = gateway.address(),
                       .log = LogYaml(log_level),
                       .redis = cluster ? ClusterYaml(*cluster) : RedisYaml(redis),
                       .mongo = MongoYaml(mongo),
                       .api = platform.address(),
                       .zeebe = "",
                       .extra = ""};
}

// An empty `password` means the server's own, so a project with a truly empty password needs the
// other overload.
void EmailPeers::Project(const std::string& project, const SmtpServer& server, const std::string& password) {
  Project(project, "localhost", server.port(), server.options().user,
          password.empty() ? server.options().password : password);
}

void EmailPeers::Project(const std::string& project, const std::string& host, int port, const std::string& user,
                         const std::string& password) {
  std::string token = R"({"tokenType":"Bearer","accessToken":"tok-)" + project + R"(","expiresAt":4102444800})";
  if (cluster) {
    // A cluster node serves only its own slots. The slot follows from the key "authToken", not
    // from the hash field, so the tokens of all projects go to the same node.
    cluster->Cli(cluster->NodeOfSlot(redisdb::KeySlot("authToken")), {"HSET", "authToken", project, token});
  } else {
    redis.Cli({"HSET", "authToken", project, token});
  }
  platform.SetToken(project, "Bearer tok-" + project);
  json::Value setting{{"id", "system"},
                      {"name", "系统设置"},
                      {"email", {{"host", host}, {"port", port}, {"from", user}, {"password", password}}}};
  auto saved = mongodb::SaveOne(ctx::Context::WithTimeout(10s), {mongo_client_, project, "setting"}, setting);
  if (!saved) throw std::runtime_error(saved.error().message());
}

EmailStack::EmailStack(StackOptions options)
    : EmailPeers({.smtp = std::move(options.smtp),
                  .redis_cluster = options.redis_cluster,
                  .platform_processes = options.platform_processes}) {
  ServiceConfig config = Config(options.log_level);
  config.extra = options.extra_yaml;
  config.zeebe = options.zeebe_yaml;
  dir_.Write("app.yaml", config.Yaml());
  const auto argv = EmailArgs({"-c", config_file().string()});
  const ProcessOptions o = ProgramOptions(dir_.path(), options.env);
  service = std::make_unique<Process>(argv, o);
  // Counts from 1 because `service` is the first instance: 3 instances give two more here, and 1
  // gives none.
  for (int i = 1; i < options.instances; ++i) more_services.push_back(std::make_unique<Process>(argv, o));
}

// Runs before the base class is destroyed, so the services still have their peers while they shut
// down.
EmailStack::~EmailStack() { StopServices(); }

std::vector<Process*> EmailStack::Services() const {
  std::vector<Process*> out{service.get()};
  for (const auto& p : more_services) out.push_back(p.get());
  return out;
}

// A process that has already exited gets no signal but is still waited for, so its status keeps
// its place in the result. `timeout` applies to each wait in turn: three hung services at 15
// seconds can take 45.
std::vector<std::optional<int>> EmailStack::StopServices(std::chrono::milliseconds timeout) {
  // All at once: each pauses a second before it exits.
  for (Process* p : Services()) {
    if (p->Running()) p->Signal(SIGTERM);
  }
  std::vector<std::optional<int>> out;
  for (Process* p : Services()) out.push_back(p->Wait(timeout));
  return out;
}

gatewaydouble::Command EmailStack::RunJob(const gatewaydouble::JobSpec& job, std::chrono::milliseconds wait) {
  const int64_t key = gateway.CreateJob(job);
  if (auto command = WaitForCommand(gateway, key, wait)) return *command;
  throw std::runtime_error("no command for the job; service stderr:\n" + service->Stderr());
}

// Marshal escapes the configuration, which stays a string inside the headers: {"a":1} becomes
// {"config":"{\"a\":1}"}.
std::string JobHeaders(const std::string& config) { return *json::Marshal(json::Value{{"config", config}}); }

std::optional<gatewaydouble::Command> WaitForCommand(const gatewaydouble::Gateway& gateway, int64_t key,
                                                     std::chrono::milliseconds wait) {
  // Looks through the recorded commands every 20 ms. With a `wait` of zero the loop body never
  // runs, and the result is nullopt even if a command is there.
  for (auto deadline = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < deadline;) {
    for (const gatewaydouble::Command& c : gateway.Commands()) {
      if (c.key == key) return c;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// A job without any command is missing from the map rather than counted as 0.
std::map<int64_t, int> CommandsPerJob(const gatewaydouble::Gateway& gateway) {
  std::map<int64_t, int> out;
  for (const auto& c : gateway.Commands()) ++out[c.key];
  for (const auto& c : gateway.Refused()) ++out[c.key];
  return out;
}

std::vector<std::string> SubjectMarkers(const std::vector<ReceivedMail>& mails, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& m : mails) {
    std::string marker;
    // The writer puts Subject after From, never first.
    if (size_t at = m.data.find("\nSubject:"); at != std::string::npos) {
      // `at` is the newline before the header, so the search for the line's end starts one further
      // on; from `at` itself it would find that same newline.
      size_t end = m.data.find('\n', at + 1);
      std::string subject = m.data.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (size_t p = subject.find(prefix); p != std::string::npos) {
        // In "\nSubject: burst J17" with prefix "J", `p` is 16 and `q` runs from 17 to 19, which
        // gives "J17". Only the first place where the prefix occurs is tried: "Job J17" yields "",
        // because no digit follows the J of "Job".
        size_t q = p + prefix.size();
        while (q < subject.size() && std::isdigit(static_cast<unsigned char>(subject[q]))) ++q;
        if (q > p + prefix.size()) marker = subject.substr(p, q - p);
      }
    }
    // Added even when empty, so that entry i belongs to mail i.
    out.push_back(marker);
  }
  return out;
}

namespace {

// The figure of /proc/<pid>/status line `name` ("VmHWM:"), kB as MiB.
double StatusMiB(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // stod skips the blanks before the number and stops at the unit: "VmHWM:  20480 kB" gives
    // 20.0.
    if (line.starts_with(name)) return std::stod(line.substr(name.size())) / 1024.0;
  }
  // Reached when the process is gone or its status has no such line, so 0 means "no figure".
  return 0;
}

}  // namespace

double PeakRssMiB(pid_t pid) { return StatusMiB(pid, "VmHWM:"); }
double RssMiB(pid_t pid) { return StatusMiB(pid, "VmRSS:"); }

// The command name may itself hold blanks and parentheses, hence the search for the last one. The
// process must still exist: with no text to read, substr throws std::out_of_range.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command's closing parenthesis; utime and stime are
  // the 14th and 15th of the whole line.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  // Starts at 3 because the first field after the parenthesis, the state, is the third of the
  // line.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  // Both figures are in clock ticks: 150 and 50 at 100 ticks a second make 2.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace testsupport
