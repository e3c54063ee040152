// The operators' listener: /metrics, /healthz and /readyz on one address.
//
//   GET /metrics  the collected metrics in the Prometheus text format;
//   GET /healthz  200 while the process serves;
//   GET /readyz   200 {"ready":true} when the readiness check passes, else
//                 503 {"ready":false,"reason":"..."}, one line. The reason
//                 names the peer and the client's error text, which never
//                 holds a secret (the clients scrub their own errors).
//
// Why a listener of our own and not prometheus-cpp's Exposer or a general
// HTTP library: the Exposer serves only registries (always 200, always the
// metrics text) and keeps its civetweb server private, so a health endpoint
// with its own status code would need a second port; and the HTTP library
// at hand bounds each read but neither the number of header lines nor the
// whole request, so one client streaming headers could grow the process
// without end. Three fixed GET answers need none of that: prometheus-cpp
// provides the instruments and the text format, this file the socket.
//
// The server binds exactly the address it is given and answers on its own
// threads: the job threads never wait for it. Each connection carries one
// request: its head (request line and headers) must arrive within 5 s and
// 8 KiB, any body is ignored, the answer is written within the same 5 s and
// the connection is closed. So a slow, stuck or flooding client costs one
// of the two serving threads for at most 5 s and 8 KiB. Beyond 16
// connections waiting to be served the accepting thread serves the next one
// itself and accepts nothing meanwhile, so a flood of connections waits in
// the kernel's backlog and costs no descriptors here. Readiness checks run
// one at a time; each peer's check is bounded (`Probe`), so a request to
// /readyz is answered within about a second whatever the peers do.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/errors/error.h"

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
  void AcceptLoop();
  void WorkLoop();
  // Reads one request from `fd`, answers it and closes `fd`.
  void Serve(int fd);
  // The whole answer to the request whose first line is `request_line`.
  std::string Answer(std::string_view request_line);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // written by Stop to wake the accepting thread
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<int> queue_;  // accepted connections waiting for a worker
  bool closing_ = false;
  std::mutex check_mu_;  // one readiness check at a time
  ReadyCheck check_;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

}  // namespace metrics
