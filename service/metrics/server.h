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
// threads: the job threads never wait for it. One thread runs an event loop
// over every connection, so a client that is idle or slow holds only its
// own connection, never another's answer: /healthz and /metrics are
// answered as soon as their request head is in, whatever other clients do.
// A second thread runs the readiness checks, one at a time; every /readyz
// request waiting when a check ends gets its result, and each peer's check
// is bounded (`Probe`), so /readyz is answered within about a second.
//
// Each connection carries one request: its head (request line and headers)
// must arrive within 5 s of the connection and fit 8 KiB (a longer head is
// answered 431, a slower one dropped), any body is ignored, the answer is
// written within 5 s and the connection closed. After the answer the
// listener shuts its side and reads (and drops) what the client still
// sends, until the client closes or 2 s pass, so that a client still
// sending its request reads the answer instead of a reset. At most 24
// connections are open at once: idle clients must not take the descriptors
// that the SMTP, Redis and MongoDB clients need. Past that, a new
// connection closes the oldest one that has not sent its whole head (or is
// only being drained); when every open connection is being answered, new
// ones wait in the kernel's backlog.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/errors/error.h"
#include "service/util/sync/mutex.h"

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

// The longest one connection to the listener lasts: 5 s for its request
// head, 5 s for the answer and 2 s of draining after it; Stop waits for
// the connections in progress, so at most this long.
inline constexpr std::chrono::seconds kConnectionBound{12};
// Whether the process still serves, for /healthz: answered on the event
// loop, so it must return at once (an atomic read, say).
using AliveCheck = std::function<bool()>;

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

  void SetReadyCheck(ReadyCheck check) EMAIL_EXCLUDES(check_mu_);
  // Until set, /healthz answers 200.
  void SetAliveCheck(AliveCheck check) EMAIL_EXCLUDES(alive_mu_);

  // Stops listening and waits for the requests in progress. Idempotent.
  void Stop() EMAIL_EXCLUDES(stop_mu_, ready_mu_);

 private:
  Server() = default;
  std::string Ready() EMAIL_EXCLUDES(check_mu_);
  // The event loop: accepts, reads heads, writes answers, until Stop.
  void Loop() EMAIL_EXCLUDES(ready_mu_);
  // Runs a readiness check whenever the loop asks for one.
  void ReadyLoop() EMAIL_EXCLUDES(ready_mu_);
  // The whole answer to the request whose first line is `request_line`;
  // for /readyz the check's `reason` (empty: ready), which the caller has
  // fetched when `NeedsReadiness` said so.
  std::string Answer(std::string_view request_line, const std::string& reason = {}) EMAIL_EXCLUDES(alive_mu_);
  void Wake();

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: Stop, or a readiness result to hand out
  std::thread loop_;
  std::thread ready_thread_;

  // Handed between the loop and the readiness thread.
  syncx::Mutex ready_mu_;
  syncx::CondVar ready_cv_;                                              // a check is wanted, or the thread ends
  bool ready_wanted_ EMAIL_GUARDED_BY(ready_mu_) = false;                // the loop asks for a check
  bool ready_closing_ EMAIL_GUARDED_BY(ready_mu_) = false;               // Stop: the readiness thread ends
  std::optional<std::string> ready_result_ EMAIL_GUARDED_BY(ready_mu_);  // a check's reason, for the loop
  bool stopping_ EMAIL_GUARDED_BY(ready_mu_) = false;                    // Stop: the loop ends

  syncx::Mutex check_mu_;  // held while the check runs: one at a time
  ReadyCheck check_ EMAIL_GUARDED_BY(check_mu_);
  syncx::Mutex alive_mu_;  // never held while a check runs
  AliveCheck alive_ EMAIL_GUARDED_BY(alive_mu_);
  syncx::Mutex stop_mu_;
  bool stopped_ EMAIL_GUARDED_BY(stop_mu_) = false;
};

}  // namespace metrics
