// A FerretDB server (MongoDB wire protocol, SQLite backend) for tests.
//
// `FerretDB` starts the binary that scripts/setup builds on a free
// 127.0.0.1 port with its data in a temporary directory, waits until the
// port accepts connections, and kills the server and removes its data when
// destroyed. Construction throws std::runtime_error when the binary is
// missing or the server does not come up, so a fixture's SetUp fails with
// the reason. The binary is $EMAIL_FERRETDB when set, otherwise the one
// under ${XDG_CACHE_HOME:-$HOME/.cache}/email/ferretdb.
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

class FerretDB {
 public:
  FerretDB();
  FerretDB(const FerretDB&) = delete;
  FerretDB& operator=(const FerretDB&) = delete;

  int port() const { return port_; }
  // "mongodb://127.0.0.1:PORT/?serverSelectionTimeoutMS=5000": server
  // selection bounded so that a test against a stopped server ends soon.
  std::string uri() const;

  // Path of the FerretDB binary the helper runs.
  static std::string Binary();

  // An outage: `Stop` kills the server (SIGKILL); `Start` runs it again on
  // the same port over the same data directory, so what was stored is
  // still there, and returns once it accepts connections (throws
  // std::runtime_error when it does not come back).
  void Stop();
  void Start();

 private:
  // Starts the server on `port`; false when it did not come up.
  bool Launch(int port);

  TempDir data_;  // declared first: removed after the server is killed
  std::unique_ptr<Process> server_;
  int port_ = 0;
};

inline std::unique_ptr<FerretDB> StartFerretDB() { return std::make_unique<FerretDB>(); }

// One server shared by the tests of a test program, started on first use
// and stopped when the program exits.
const FerretDB& SharedFerretDB();

// The configuration's "mongo:" section (YAML) for `server`.
std::string MongoYaml(const FerretDB& server);

}  // namespace testsupport
