// The whole local stack with the real `email` binary over it, for the email
// job's end-to-end tests and benchmarks: the gateway double (in this
// process), Redis (one server, or the three-master cluster), FerretDB,
// aiosmtpd with implicit TLS and the test CA, the core-service stand-in, and
// one or more `email` processes sharing one configuration, as instances of a
// scaled-out deployment do. Everything listens on 127.0.0.1 and stops when
// the stack is destroyed (the services with SIGTERM first).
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

struct StackOptions {
  int log_level = 5;  // the services' log.level (5: debug)
  SmtpOptions smtp = {};
  // The services use the three-master Redis Cluster instead of `redis`.
  bool redis_cluster = false;
  int instances = 1;  // `email` processes started over the same configuration
  std::string extra_yaml = "";  // appended to the services' configuration file
  std::map<std::string, std::string> env = {};  // added to the services' environment
};

class EmailStack {
 public:
  explicit EmailStack(StackOptions options);
  // `log_level` is the service's log.level (5: debug); `extra_yaml` is
  // appended to the service's configuration file.
  explicit EmailStack(int log_level = 5, SmtpOptions smtp_options = {}, std::string extra_yaml = "")
      : EmailStack(StackOptions{
            .log_level = log_level, .smtp = std::move(smtp_options), .extra_yaml = std::move(extra_yaml)}) {}
  ~EmailStack();

  // Seeds a project: its access token in Redis (and on the stand-in) and
  // its settings in MongoDB with the SMTP account of `server`, the password
  // replaced when `password` is given.
  void Project(const std::string& project, const SmtpServer& server, const std::string& password = "");

  // The services' configuration file.
  std::filesystem::path config_file() const { return dir_.path() / "app.yaml"; }

  // Every `email` process: `service` first, then `more_services`.
  std::vector<Process*> Services() const;
  // Sends SIGTERM to every service, then waits for each; their exit
  // statuses in the order of `Services` (nullopt: still running after
  // `timeout`).
  std::vector<std::optional<int>> StopServices(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  gatewaydouble::Gateway gateway;
  RedisServer redis;
  std::unique_ptr<RedisCluster> cluster;  // set with `redis_cluster`
  FerretDB mongo;
  PlatformServer platform;
  SmtpServer smtp;
  std::unique_ptr<Process> service;
  std::vector<std::unique_ptr<Process>> more_services;

 private:
  TempDir dir_;
  std::shared_ptr<mongodb::Client> mongo_client_;
};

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
// Resident memory (VmRSS) of a running process now, in MiB.
double RssMiB(pid_t pid);

}  // namespace testsupport
