// A Jaeger server (its all-in-one binary: OTLP receiver, memory storage,
// query API) for the tracing tests.
//
// `Jaeger` starts the binary that scripts/setup builds with a configuration
// of its own: the OTLP/HTTP receiver and the query API's HTTP and gRPC
// listeners on free 127.0.0.1 ports, its own telemetry off, traces kept in
// memory. It waits until the ports accept connections; construction throws
// std::runtime_error when the binary is missing or the server does not come
// up. Destroying it stops the server: SIGTERM, then SIGKILL if it is still
// running after 10 s (it takes several seconds to stop). The binary is
// $EMAIL_JAEGER when set, otherwise the one under
// ${XDG_CACHE_HOME:-$HOME/.cache}/email/jaeger.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace testsupport {

class Jaeger {
 public:
  Jaeger();
  ~Jaeger();
  Jaeger(const Jaeger&) = delete;
  Jaeger& operator=(const Jaeger&) = delete;

  static std::string Binary();

  // The OTLP/HTTP base URL ("http://127.0.0.1:PORT"), as trace.endpoint
  // takes it.
  std::string otlp_endpoint() const { return "http://127.0.0.1:" + std::to_string(otlp_port_); }

  // The traces of `service` from the query API (/api/traces): its "data"
  // array, each trace with its "spans" and "processes"; an empty array when
  // there are none or the query fails. `tags`, when given, is a JSON object
  // of span tags that a trace must hold.
  nlohmann::json Traces(const std::string& service, const nlohmann::json& tags = nullptr) const;
  // Waits up to `wait` until Traces(service, tags) holds at least `n`
  // traces; returns what it last read.
  nlohmann::json WaitForTraces(const std::string& service, size_t n, std::chrono::milliseconds wait,
                               const nlohmann::json& tags = nullptr) const;

 private:
  TempDir dir_;
  int otlp_port_ = 0;
  int query_port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace testsupport
