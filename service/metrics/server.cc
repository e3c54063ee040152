#include "service/metrics/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "service/metrics/metrics.h"
#include "service/util/json/json.h"

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// Connections accepted and not yet served, at most.
constexpr size_t kMaxPending = 16;
// Threads serving the accepted connections.
constexpr int kWorkers = 2;
// What one connection may cost: its request head and the whole exchange.
constexpr size_t kMaxHead = 8192;
constexpr auto kExchangeTime = std::chrono::seconds(5);

// Waits until `fd` is ready for `events`, at most until `deadline`; false
// when the time is up or polling fails. A hang-up counts as ready: the read
// or write that follows reports it.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Writes all of `data` unless the peer goes away or `deadline` passes.
void SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty() && WaitFor(fd, POLLOUT, deadline)) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Response(int status, std::string_view reason, std::string_view type, std::string_view body,
                     bool with_body = true) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", status, reason,
                                type, body.size());
  if (status == 405) out += "Allow: GET, HEAD\r\n";
  out += "Connection: close\r\n\r\n";
  if (with_body) out += body;
  return out;
}

std::string ReadyBody(const std::string& reason) {
  json::Value body = reason.empty() ? json::Value{{"ready", true}} : json::Value{{"ready", false}, {"reason", reason}};
  auto text = json::Marshal(body);
  return (text ? *text : std::string(R"({"ready":false})")) + "\n";
}

}  // namespace

errors::Result<Address> ParseAddress(std::string_view text) {
  Address out;
  std::string_view port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return errors::Fail("want [address]:port");
    }
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return errors::Fail("want host:port");
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) return errors::Fail("an IPv6 address goes in brackets: [address]:port");
  }
  if (out.host.empty()) return errors::Fail("no host: name the address to listen on (0.0.0.0 for every interface)");
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 1 || out.port > 65535) {
    return errors::Failf("bad port {:?}: want 1-65535", std::string(port));
  }
  return out;
}

// ---- Probe ----

struct Probe::State {
  std::mutex mu;
  std::condition_variable done;
  bool running = false;
  uint64_t finished = 0;  // pings finished so far
  std::string last;       // result of the last finished ping
};

Probe::Probe(std::string name, std::function<errors::Status()> ping)
    : name_(std::move(name)), ping_(std::move(ping)), state_(std::make_shared<State>()) {}

Probe::Ticket Probe::Begin() {
  std::lock_guard lock(state_->mu);
  const uint64_t seen = state_->finished;
  if (!state_->running) {
    state_->running = true;
    // Detached: the thread owns what it touches (the state and the ping's
    // captures), so a ping that outlives the server does no harm.
    std::thread([state = state_, ping = ping_, name = name_] {
      errors::Status st = ping();
      std::lock_guard lock(state->mu);
      state->last = st ? "" : name + ": " + st.error().message();
      state->running = false;
      ++state->finished;
      state->done.notify_all();
    }).detach();
  }
  return seen;
}

std::string Probe::Wait(Ticket ticket, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  if (!state_->done.wait_until(lock, deadline, [&] { return state_->finished != ticket; })) {
    return name_ + ": no answer in time";
  }
  return state_->last;
}

// ---- Server ----

errors::Result<std::unique_ptr<Server>> Server::Listen(const Address& address) {
  const std::string port = std::to_string(address.port);
  auto failed = [&](std::string_view why) {
    return errors::Failf("cannot listen on {}:{}: {}", address.host, address.port, why);
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) return failed(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);

  std::unique_ptr<Server> s(new Server());
  int err = EADDRNOTAVAIL;
  for (const addrinfo* ai = found; ai != nullptr && s->listen_fd_ < 0; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR only, never SO_REUSEPORT: with that, a second process
    // could bind the same port and take half of the scrapes, and a port
    // already taken would not fail start-up.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 64) == 0) {
      s->listen_fd_ = fd;
    } else {
      err = errno;
      close(fd);
    }
  }
  if (s->listen_fd_ < 0) return failed(std::strerror(err));
  s->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (s->wake_fd_ < 0) return failed(std::strerror(errno));

  for (int i = 0; i < kWorkers; ++i) s->workers_.emplace_back([self = s.get()] { self->WorkLoop(); });
  s->acceptor_ = std::thread([self = s.get()] { self->AcceptLoop(); });
  return s;
}

void Server::AcceptLoop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;  // Stop
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: leave the connection in the backlog a while
      // instead of spinning on it.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.size() < kMaxPending) {
        queue_.push_back(fd);
        queue_cv_.notify_one();
        continue;
      }
    }
    Serve(fd);  // every worker is busy and the queue is full
  }
}

void Server::WorkLoop() {
  for (;;) {
    int fd;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (closing_) return;  // Stop closes what is still queued
      fd = queue_.front();
      queue_.pop_front();
    }
    Serve(fd);
  }
}

void Server::Serve(int fd) {
  const auto deadline = Clock::now() + kExchangeTime;
  std::string head;
  char buf[2048];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() >= kMaxHead) {
      SendAll(fd, Response(431, "Request Header Fields Too Large", "text/plain", "request head over 8192 bytes\n"),
              deadline);
      close(fd);
      return;
    }
    if (!WaitFor(fd, POLLIN, deadline)) {
      close(fd);
      return;
    }
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, kMaxHead - head.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      close(fd);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  SendAll(fd, Answer(std::string_view(head).substr(0, head.find("\r\n"))), deadline);
  close(fd);
}

std::string Server::Answer(std::string_view request_line) {
  // "METHOD TARGET HTTP/x.y"
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !request_line.substr(sp2 + 1).starts_with("HTTP/")) {
    return Response(400, "Bad Request", "text/plain", "bad request line\n");
  }
  const std::string_view method = request_line.substr(0, sp1);
  std::string_view path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  const bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) return Response(405, "Method Not Allowed", "text/plain", "GET only\n");
  if (path == "/metrics") return Response(200, "OK", kMetricsType, Exposition(), !head_only);
  if (path == "/healthz") return Response(200, "OK", "text/plain", "ok\n", !head_only);
  if (path == "/readyz") {
    const std::string reason = Ready();
    return reason.empty() ? Response(200, "OK", "application/json", ReadyBody(reason), !head_only)
                          : Response(503, "Service Unavailable", "application/json", ReadyBody(reason), !head_only);
  }
  return Response(404, "Not Found", "text/plain", "not found\n", !head_only);
}

Server::~Server() { Stop(); }

void Server::SetReadyCheck(ReadyCheck check) {
  std::lock_guard lock(check_mu_);
  check_ = std::move(check);
}

std::string Server::Ready() {
  std::lock_guard lock(check_mu_);
  if (!check_) return "starting";
  return check_();
}

void Server::Stop() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  // No new connections from here on: readiness is gone for the scrapers.
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  {
    std::lock_guard q(queue_mu_);
    closing_ = true;
  }
  queue_cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  for (int fd : queue_) close(fd);
  queue_.clear();
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

}  // namespace metrics
