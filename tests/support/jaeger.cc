/*
 * Starts a trace server on free local ports, with a configuration file written for each try, and
 * reads the traces it has received back through its query API. Construction returns only when both
 * the receiver and the query port accept connections, so a test may export spans at once. Queries
 * turn every failure into an empty array, which lets the waiting call treat "not there yet" and
 * "no answer" alike and simply ask again.
 */
#include "tests/support/jaeger.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

namespace testsupport {
namespace {

// The OTLP/HTTP receiver and the query API on 127.0.0.1 only, traces in
// memory, no telemetry listener of its own (it would take port 8888).
constexpr char kConfig[] = R"(service:
  extensions: [jaeger_storage, jaeger_query]
  pipelines:
    traces:
      receivers: [otlp]
      processors: []
      exporters: [jaeger_storage_exporter]
  telemetry:
    logs:
      level: warn
    metrics:
      level: none
extensions:
  jaeger_query:
    storage:
      traces: memstore
    http:
      endpoint: 127.0.0.1:{query}
    grpc:
      endpoint: 127.0.0.1:{grpc}
  jaeger_storage:
    backends:
      memstore:
        memory:
          max_traces: 10000
receivers:
  otlp:
    protocols:
      http:
        endpoint: 127.0.0.1:{otlp}
exporters:
  jaeger_storage_exporter:
    trace_storage: memstore
)";

}  // namespace

std::string Jaeger::Binary() {
  if (const char* env = std::getenv("EMAIL_JAEGER"); env != nullptr && *env != '\0') return env;
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    // With neither variable set, the cache path stays empty and the result is relative to the
    // working directory.
    cache = std::filesystem::path(home) / ".cache";
  }
  return (cache / "email" / "jaeger" / "jaeger-v1.76.0").string();
}

Jaeger::Jaeger() {
  if (!std::filesystem::exists(Binary())) {
    throw std::runtime_error("Jaeger binary not found at " + Binary() + " (run ./scripts/setup)");
  }
  // Another process may take a port between FreePort and the server's bind, so each of the three
  // tries picks new ones.
  for (int attempt = 0; attempt < 3; ++attempt) {
    otlp_port_ = FreePort();
    query_port_ = FreePort();
    const int query_grpc = FreePort();
    // fmt fills in {otlp}, {query} and {grpc} by name, so any other brace added to kConfig must be
    // doubled. The gRPC port is not kept, as nothing here connects to it.
    auto config = dir_.Write("jaeger.yaml", fmt::format(kConfig, fmt::arg("otlp", otlp_port_),
                                                        fmt::arg("query", query_port_), fmt::arg("grpc", query_grpc)));
    server_ = std::make_unique<Process>(std::vector<std::string>{Binary(), "--config=file:" + config.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false;
    // Ends early when the process exits, so a failed bind costs little of the 30 s. Both ports
    // must accept in the same round.
    while (!up && server_->Running() && std::chrono::steady_clock::now() < deadline) {
      up = WaitForPort(otlp_port_, std::chrono::milliseconds(100)) &&
           WaitForPort(query_port_, std::chrono::milliseconds(100));
    }
    if (up) return;
    server_.reset();
  }
  throw std::runtime_error("Jaeger did not start on 127.0.0.1");
}

Jaeger::~Jaeger() {
  if (!server_) return;
  server_->Signal(SIGTERM);
  if (!server_->Wait(std::chrono::seconds(10))) KillAndWait(*server_);
}

nlohmann::json Jaeger::Traces(const std::string& service, const nlohmann::json& tags) const {
  httplib::Client client("127.0.0.1", query_port_);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(10));
  httplib::Params params{{"service", service}, {"limit", "100"}, {"lookback", "1h"}};
  // A null `tags` means no filter and the parameter is left out; otherwise the object travels as
  // JSON text.
  if (!tags.is_null()) params.emplace("tags", tags.dump());
  auto res = client.Get("/api/traces", params, httplib::Headers{});
  if (!res || res->status != 200) return nlohmann::json::array();
  // The false argument makes parse return a discarded value instead of throwing, so a malformed
  // body also ends as an empty array.
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded() || !body.contains("data") || !body["data"].is_array()) return nlohmann::json::array();
  return body["data"];
}

// Queries once before looking at the clock, so a `wait` of zero still reads the current state.
// Time running out is not an error: the caller must check the size of the result. Traces asks for
// at most 100, so a larger `n` waits the full time.
nlohmann::json Jaeger::WaitForTraces(const std::string& service, size_t n, std::chrono::milliseconds wait,
                                     const nlohmann::json& tags) const {
  const auto until = std::chrono::steady_clock::now() + wait;
  nlohmann::json traces = Traces(service, tags);
  while (traces.size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    traces = Traces(service, tags);
  }
  return traces;
}

}  // namespace testsupport
