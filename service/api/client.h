// The platform API client: the authenticated REST client of the platform's
// services, one instance shared by all jobs.
//
// This header holds the client's configuration section and the interface
// that callers (rendering, the email handler) depend on. Operations are
// added with the resource catalogue; each takes a caller-owned header map
// whose "x-request-project" entry chooses the project.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace api {

// The API section of the configuration file.
struct Config {
  std::string Schema;  // URL scheme; empty means "http"
  std::string Host;    // host:port of the platform gateway; empty: per-service defaults
  int64_t Timeout = 0; // seconds; 0 means 60
};

using Headers = std::map<std::string, std::string>;

// Thread-safe: one instance serves all job threads.
class Client {
 public:
  virtual ~Client() = default;
};

}  // namespace api
