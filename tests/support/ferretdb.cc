#include "tests/support/ferretdb.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

std::string FerretDB::Binary() {
  if (const char* env = std::getenv("EMAIL_FERRETDB"); env != nullptr && *env != '\0') return env;
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    cache = std::filesystem::path(home) / ".cache";
  }
  return (cache / "email" / "ferretdb" / "ferretdb-v1.24.2").string();
}

FerretDB::FerretDB() {
  if (!std::filesystem::exists(Binary())) {
    throw std::runtime_error("FerretDB binary not found at " + Binary() + " (run ./scripts/setup)");
  }
  // The port may be taken between FreePort and the server's bind; try again
  // with another one a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Launch(FreePort())) return;
  }
  throw std::runtime_error("FerretDB did not start on 127.0.0.1");
}

bool FerretDB::Launch(int port) {
  port_ = port;
  server_ = std::make_unique<Process>(std::vector<std::string>{
      Binary(),
      "--handler=sqlite",
      "--sqlite-url=file:" + data_.path().string() + "/",
      "--state-dir=" + data_.path().string(),
      "--listen-addr=127.0.0.1:" + std::to_string(port_),
      "--debug-addr=-",
      "--telemetry=disable",
      "--log-level=error",
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_->Running() && std::chrono::steady_clock::now() < deadline) {
    if (WaitForPort(port_, std::chrono::milliseconds(100))) return true;
  }
  server_.reset();
  return false;
}

void FerretDB::Stop() {
  if (server_) KillAndWait(*server_);
}

void FerretDB::Start() {
  Stop();
  // The old listening socket is gone with the process; a short retry covers
  // a bind that races its release.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Launch(port_)) return;
  }
  throw std::runtime_error("FerretDB did not start again on port " + std::to_string(port_));
}

const FerretDB& SharedFerretDB() {
  // Destroyed (the server killed, its data removed) when the test program
  // exits: the server runs in a process group of its own and would outlive it.
  static FerretDB server;
  return server;
}

std::string MongoYaml(const FerretDB& server) { return "mongo:\n  addr: " + server.uri() + "\n"; }

std::string FerretDB::uri() const {
  return "mongodb://127.0.0.1:" + std::to_string(port_) + "/?serverSelectionTimeoutMS=5000";
}

}  // namespace testsupport
