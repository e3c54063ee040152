// The operators' listener: /metrics, /healthz and /readyz on one address.
//
//   GET /metrics  the collected metrics in the Prometheus text format;
//   GET /healthz  200 while the process serves;
//   GET /readyz   200 {"ready":true} when the readiness check passes, else
//                 503 {"ready":false,"reason":"..."}, one line. The reason
//                 names the peer and the client's error text, which never
//                 holds a secret (the clients scrub their own errors).
//
// Why cpp-httplib and not prometheus-cpp's own Exposer: the Exposer serves
// only registries (always 200, always the metrics text) and keeps its
// civetweb server private, so a health endpoint with its own status code
// would need a second listener. Here one small server with two threads
// serves all three paths; prometheus-cpp provides the instruments and the
// text format.
//
// The server binds exactly the address it is given and answers on its own
// threads: the job threads never wait for it, and a slow or stuck client
// costs one of its two threads for at most the read and write timeouts
// (5 s). Beyond 16 connections waiting to be served it stops accepting
// until one is done, so a flood of connections costs no more descriptors. Readiness checks run one at a time; each peer's check is bounded
// (`Probe`), so a request to /readyz is answered within about a second
// whatever the peers do.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "service/errors/error.h"

namespace httplib {
class Server;
}

namespace metrics {

// A listening address: "host:port" or "[v6-address]:port". The host is
// required (no silent "every interface": write 0.0.0.0 for that); the port
// is 1..65535.
struct Address {
  std::string host;
  int port = 0;
};
errors::Result<Address> ParseAddress(std::string_view text);

// Empty when ready; otherwise the reason, e.g. "redis: dial tcp ...".
using ReadyCheck = std::function<std::string()>;

// One peer's health check, bounded: `Begin` starts the ping on a thread of
// its own, `Wait` waits for it until a deadline, so that several peers are
// pinged at once. A ping still running from an earlier check is waited for
// instead of starting another, so a peer that hangs costs one thread, never
// one per request. Thread-safe.
class Probe {
 public:
  // `name` prefixes the reason ("redis", "mongodb").
  Probe(std::string name, std::function<errors::Status()> ping);
  using Ticket = uint64_t;
  Ticket Begin();
  // Empty when the ping answered without error by `deadline`.
  std::string Wait(Ticket ticket, std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::string name_;
  std::function<errors::Status()> ping_;
  std::shared_ptr<State> state_;
};

class Server {
 public:
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `address` and starts serving. Until SetReadyCheck is called,
  // /readyz answers 503 with the reason "starting". Error: the address is
  // refused or cannot be bound, with the reason.
  static errors::Result<std::unique_ptr<Server>> Listen(const Address& address);

  void SetReadyCheck(ReadyCheck check);

  // Stops listening and waits for the requests in progress. Idempotent.
  void Stop();

 private:
  Server() = default;
  std::string Ready();

  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::mutex check_mu_;  // one readiness check at a time
  ReadyCheck check_;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

}  // namespace metrics
