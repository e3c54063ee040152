// The whole local stack with the real `email` binary over it, for the email
// job's end-to-end tests and benchmarks: the gateway double (in this
// process), Redis, FerretDB, aiosmtpd with implicit TLS and the test CA, the
// core-service stand-in. Everything listens on 127.0.0.1 and stops when the
// stack is destroyed (the service with SIGTERM first).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/init/mongodb/mongodb.h"
#include "tests/support/ferretdb.h"
#include "tests/support/platform.h"
#include "tests/support/process.h"
#include "tests/support/redis.h"
#include "tests/support/smtp.h"
#include "tools/gateway/double.h"

namespace testsupport {

class EmailStack {
 public:
  // `log_level` is the service's log.level (5: debug); `extra_yaml` is
  // appended to the service's configuration file.
  explicit EmailStack(int log_level = 5, SmtpOptions smtp_options = {}, const std::string& extra_yaml = "");
  ~EmailStack();

  // Seeds a project: its access token in Redis (and on the stand-in) and
  // its settings in MongoDB with the SMTP account of `server`, the password
  // replaced when `password` is given.
  void Project(const std::string& project, const SmtpServer& server, const std::string& password = "");

  gatewaydouble::Gateway gateway;
  RedisServer redis;
  FerretDB mongo;
  PlatformServer platform;
  SmtpServer smtp;
  std::unique_ptr<Process> service;

 private:
  TempDir dir_;
  std::shared_ptr<mongodb::Client> mongo_client_;
};

}  // namespace testsupport
