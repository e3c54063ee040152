// The peers fixture of the tests that run the real programs (tests/e2e/):
// how they start `email` and `email-preview`, the service configuration
// they write, and the peers the service talks to.
//
// - `StartEmail` / `PreviewArgs` with `ProgramOptions`: the programs, with
//   the environment variables that would override a test's configuration
//   file removed, so that the developer's shell cannot change a test.
// - `ServiceConfig`: the configuration file over test peers. Its storage
//   sections default to the test program's shared Redis server and FerretDB
//   (SharedRedis, SharedFerretDB), its gateway to an address where nothing
//   listens, which does not stop start-up.
// - `EmailPeers`: every peer on 127.0.0.1 and free ports, owned by one
//   test: the gateway double (in this process), Redis (one server, or the
//   three-master cluster), FerretDB, the core-service stand-in and aiosmtpd
//   with implicit TLS and the test CA; `Project` seeds a project over them.
// - `EmailStack`: the peers and one or more `email` processes sharing one
//   configuration over them, as instances of a scaled-out deployment do.
//   The services stop (SIGTERM first) when the stack is destroyed.
// Everything stops when its owner is destroyed. Used from the test's own
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/init/mongodb/mongodb.h"
#include "tests/support/ferretdb.h"
#include "tests/support/platform.h"
#include "tests/support/process.h"
#include "tests/support/redis.h"
#include "tests/support/smtp.h"
#include "tools/gateway/double.h"

namespace testsupport {

// ---- The programs ----

// Runs in `cwd` (empty: this process's working directory) without the
// environment variables that replace configuration keys or the engine
// client's settings; `env` is added.
ProcessOptions ProgramOptions(const std::filesystem::path& cwd = {}, std::map<std::string, std::string> env = {});

// `email` with `args`.
std::vector<std::string> EmailArgs(std::vector<std::string> args);
// `email-preview` with `args`.
std::vector<std::string> PreviewArgs(std::vector<std::string> args);

// Starts `email` with `args`, as ProgramOptions sets it up.
Process StartEmail(std::vector<std::string> args, const std::filesystem::path& cwd = {},
                   std::map<std::string, std::string> env = {});

// ---- The configuration ----

struct ServiceConfig {
  std::string gateway = "127.0.0.1:1";  // the engine's gateway address
  std::string log = "log:\n  level: 4\n";
  std::string redis = "";  // the "redis:" section; empty: the shared Redis server
  std::string mongo = "";  // the "mongo:" section; empty: the shared FerretDB
  std::string api = "";    // the platform's address; empty: no "api:" section
  std::string zeebe = "";  // more lines of the "zeebe:" section ("  retryBackoff: 5\n")
  std::string extra = "";  // appended as it is

  // The file's text: run mode "test", job type "email", the sections above.
  std::string Yaml() const;
};

// The "log:" section at `level`.
std::string LogYaml(int level);

// ---- The peers ----

struct PeerOptions {
  SmtpOptions smtp = {};
  // The three-master Redis Cluster instead of `redis` for the services.
  bool redis_cluster = false;
  std::string redis_password = kTestRedisPassword;
  int platform_processes = 1;  // processes of the platform stand-in
};

class EmailPeers {
 public:
  explicit EmailPeers(PeerOptions options = {});

  // A configuration over these peers, at log level `log_level`.
  ServiceConfig Config(int log_level) const;

  // Seeds a project: its access token in Redis (and on the stand-in) and
  // its settings in MongoDB with the SMTP account of `server`, the password
  // replaced when `password` is given.
  void Project(const std::string& project, const SmtpServer& server, const std::string& password = "");
  // The same with the SMTP account of any server (Postfix, one in another
  // network namespace).
  void Project(const std::string& project, const std::string& host, int port, const std::string& user,
               const std::string& password);

  gatewaydouble::Gateway gateway;
  RedisServer redis;
  std::unique_ptr<RedisCluster> cluster;  // set with `redis_cluster`
  FerretDB mongo;
  PlatformServer platform;
  SmtpServer smtp;

 private:
  std::shared_ptr<mongodb::Client> mongo_client_;
};

struct StackOptions {
  int log_level = 5;  // the services' log.level (5: debug)
  SmtpOptions smtp = {};
  // The services use the three-master Redis Cluster instead of `redis`.
  bool redis_cluster = false;
  int instances = 1;                            // `email` processes started over the same configuration
  std::string extra_yaml = "";                  // appended to the services' configuration file
  std::string zeebe_yaml = "";                  // more keys of its zeebe section, indented by two spaces
  std::map<std::string, std::string> env = {};  // added to the services' environment
  int platform_processes = 1;                   // processes of the platform stand-in
};

class EmailStack : public EmailPeers {
 public:
  explicit EmailStack(StackOptions options);
  // `log_level` is the service's log.level (5: debug); `extra_yaml` is
  // appended to the service's configuration file.
  explicit EmailStack(int log_level = 5, SmtpOptions smtp_options = {}, std::string extra_yaml = "")
      : EmailStack(StackOptions{
            .log_level = log_level, .smtp = std::move(smtp_options), .extra_yaml = std::move(extra_yaml)}) {}
  ~EmailStack();

  // The services' configuration file.
  std::filesystem::path config_file() const { return dir_.path() / "app.yaml"; }

  // Every `email` process: `service` first, then `more_services`.
  std::vector<Process*> Services() const;
  // Sends SIGTERM to every service, then waits for each; their exit
  // statuses in the order of `Services` (nullopt: still running after
  // `timeout`).
  std::vector<std::optional<int>> StopServices(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Offers `job` and waits up to `wait` for the service's command about it;
  // throws std::runtime_error with the service's standard error when none
  // comes.
  gatewaydouble::Command RunJob(const gatewaydouble::JobSpec& job,
                                std::chrono::milliseconds wait = std::chrono::seconds(30));

  std::unique_ptr<Process> service;
  std::vector<std::unique_ptr<Process>> more_services;

 private:
  TempDir dir_;
};

// ---- Jobs and what came of them ----

// The custom headers of a job whose email configuration is `config` (the
// JSON text of its "config" header).
std::string JobHeaders(const std::string& config);

// The gateway's first command about job `key`, waiting up to `wait`;
// nullopt when none came.
std::optional<gatewaydouble::Command> WaitForCommand(const gatewaydouble::Gateway& gateway, int64_t key,
                                                     std::chrono::milliseconds wait);

// How many complete or fail commands the gateway took or refused for each
// job: a job commanded twice counts 2 (the second command is refused once
// the first has finished the job).
std::map<int64_t, int> CommandsPerJob(const gatewaydouble::Gateway& gateway);

// The job marker in the Subject header of each accepted message: `prefix`
// and the digits after it ("J17" of "burst J17" for prefix "J"); "" when
// the subject holds none. The subject should be ASCII, so that it is sent
// as it is.
std::vector<std::string> SubjectMarkers(const std::vector<ReceivedMail>& mails, const std::string& prefix);

// Peak resident memory (VmHWM) of a running process, in MiB.
double PeakRssMiB(pid_t pid);
// CPU time (user + system) a running process has used so far, in seconds.
double CpuSeconds(pid_t pid);
// Resident memory (VmRSS) of a running process now, in MiB.
double RssMiB(pid_t pid);

}  // namespace testsupport
