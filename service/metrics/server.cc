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

// Connections open at once, at most (see server.h).
constexpr size_t kMaxConnections = 24;
// What one connection may cost: its request head, the time for it and
// again for the answer, and the time spent draining after the answer.
constexpr size_t kMaxHead = 8192;
constexpr auto kExchangeTime = std::chrono::seconds(5);
constexpr auto kLinger = std::chrono::seconds(2);
static_assert(2 * kExchangeTime + kLinger == kConnectionBound);

std::string Response(int status, std::string_view reason, std::string_view type, std::string_view body,
                     bool with_body = true) {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", status, reason, type, body.size());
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
    if (out.host.find(':') != std::string::npos)
      return errors::Fail("an IPv6 address goes in brackets: [address]:port");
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
  syncx::Mutex mu;
  syncx::CondVar done;  // a ping finished
  bool running EMAIL_GUARDED_BY(mu) = false;
  uint64_t finished EMAIL_GUARDED_BY(mu) = 0;  // pings finished so far
  std::string last EMAIL_GUARDED_BY(mu);       // result of the last finished ping
};

Probe::Probe(std::string name, std::function<errors::Status()> ping)
    : name_(std::move(name)), ping_(std::move(ping)), state_(std::make_shared<State>()) {}

Probe::Ticket Probe::Begin() {
  State& state = *state_;
  syncx::MutexLock lock(state.mu);
  const uint64_t seen = state.finished;
  if (!state.running) {
    state.running = true;
    // Detached: the thread owns what it touches (the state and the ping's
    // captures), so a ping that outlives the server does no harm.
    std::thread([state = state_, ping = ping_, name = name_] {
      errors::Status st = ping();
      State& s = *state;
      syncx::MutexLock lock(s.mu);
      s.last = st ? "" : name + ": " + st.error().message();
      s.running = false;
      ++s.finished;
      s.done.NotifyAll();
    }).detach();
  }
  return seen;
}

std::string Probe::Wait(Ticket ticket, std::chrono::steady_clock::time_point deadline) {
  State& state = *state_;
  syncx::MutexLock lock(state.mu);
  while (state.finished == ticket) {
    if (!state.done.WaitUntil(state.mu, deadline) && state.finished == ticket) return name_ + ": no answer in time";
  }
  return state.last;
}

// ---- Server ----

namespace {

// One client connection, owned by the event loop.
struct Connection {
  enum class State {
    kHead,    // reading the request head
    kReady,   // waiting for a readiness check
    kWrite,   // writing the answer
    kLinger,  // answered and shut for writing: draining what the client sends
    kClosed,  // to be removed
  };
  int fd = -1;
  State state = State::kHead;
  Clock::time_point deadline;
  std::string head;          // the request head so far
  std::string request_line;  // kReady: the request to answer
  std::string out;           // kWrite: what is left to write

  // Oldest first, these make room for a new connection.
  bool Evictable() const { return state == State::kHead || state == State::kLinger; }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
    state = State::kClosed;
  }
  void Answer(std::string text) {
    out = std::move(text);
    state = State::kWrite;
    deadline = Clock::now() + kExchangeTime;
  }
};

// "METHOD TARGET HTTP/x.y": the method and the path without its query.
struct Request {
  std::string_view method, path;
};
std::optional<Request> ParseRequestLine(std::string_view line) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/")) return std::nullopt;
  std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  return Request{line.substr(0, sp1), path.substr(0, path.find('?'))};
}

// A request that a readiness check answers.
bool IsReadiness(std::string_view request_line) {
  auto r = ParseRequestLine(request_line);
  return r && (r->method == "GET" || r->method == "HEAD") && r->path == "/readyz";
}

// Reads what has arrived of the head. Moves the connection on when the head
// is complete (to kReady or kWrite), too long (431) or the client left.
void ReadHead(Connection& c, const std::function<std::string(std::string_view)>& answer) {
  char buf[2048];
  for (;;) {
    if (c.head.size() >= kMaxHead) {
      c.Answer(Response(431, "Request Header Fields Too Large", "text/plain", "request head over 8192 bytes\n"));
      return;
    }
    const ssize_t n = recv(c.fd, buf, std::min(sizeof buf, kMaxHead - c.head.size()), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.Close();
      return;
    }
    const size_t from = c.head.size() < 3 ? 0 : c.head.size() - 3;
    c.head.append(buf, static_cast<size_t>(n));
    if (c.head.find("\r\n\r\n", from) == std::string::npos) continue;
    std::string line = c.head.substr(0, c.head.find("\r\n"));
    c.head.clear();
    if (IsReadiness(line)) {
      c.request_line = std::move(line);
      c.state = Connection::State::kReady;
      c.deadline = Clock::now() + kExchangeTime;
    } else {
      c.Answer(answer(line));
    }
    return;
  }
}

// Writes what the socket takes; once all is written, shuts the sending side
// and drains.
void WriteAnswer(Connection& c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.Close();
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
  shutdown(c.fd, SHUT_WR);
  c.state = Connection::State::kLinger;
  c.deadline = Clock::now() + kLinger;
}

// Drops what the client still sends; closes at its end. At most 64 KiB a
// turn, so a client that keeps sending cannot keep the loop to itself.
void Drain(Connection& c) {
  char buf[4096];
  for (int turn = 0; turn < 16; ++turn) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    c.Close();
    return;
  }
}

}  // namespace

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
  if (int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return failed(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);

  std::unique_ptr<Server> s(new Server());
  int err = EADDRNOTAVAIL;
  for (const addrinfo* ai = found; ai != nullptr && s->listen_fd_ < 0; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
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
  s->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd_ < 0) return failed(std::strerror(errno));

  s->ready_thread_ = std::thread([self = s.get()] { self->ReadyLoop(); });
  s->loop_ = std::thread([self = s.get()] { self->Loop(); });
  return s;
}

void Server::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void Server::ReadyLoop() {
  syncx::MutexLock lock(ready_mu_);
  for (;;) {
    while (!ready_wanted_ && !ready_closing_) ready_cv_.Wait(ready_mu_);
    if (ready_closing_) return;
    ready_wanted_ = false;
    lock.Unlock();
    std::string reason = Ready();
    lock.Lock();
    ready_result_ = std::move(reason);
    Wake();
  }
}

void Server::Loop() {
  std::vector<Connection> conns;  // in the order they were accepted
  conns.reserve(kMaxConnections);
  bool check_asked = false;        // a readiness check runs for the kReady ones
  Clock::time_point accept_again;  // after running out of descriptors
  std::vector<pollfd> fds;
  const auto answer = [this](std::string_view line) { return Answer(line); };

  for (;;) {
    // 1. What to wait for, and until when.
    const auto now = Clock::now();
    const bool room =
        conns.size() < kMaxConnections || std::ranges::any_of(conns, [](const Connection& c) { return c.Evictable(); });
    const bool accepting = room && now >= accept_again;
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    Clock::time_point wake_at = accepting ? Clock::time_point::max() : accept_again;
    for (const Connection& c : conns) {
      short events = 0;
      if (c.state == Connection::State::kHead || c.state == Connection::State::kLinger) events = POLLIN;
      if (c.state == Connection::State::kWrite) events = POLLOUT;
      fds.push_back({events != 0 ? c.fd : -1, events, 0});
      wake_at = std::min(wake_at, c.deadline);
    }
    int timeout = -1;
    if (wake_at != Clock::time_point::max()) {
      timeout = static_cast<int>(
          std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count(), 0, 60'000));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }

    // 2. Stop, or a readiness result for the requests waiting for it.
    if (fds[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
      std::optional<std::string> reason;
      {
        syncx::MutexLock lock(ready_mu_);
        if (stopping_) break;
        reason.swap(ready_result_);
      }
      if (reason) {
        check_asked = false;
        for (Connection& c : conns) {
          if (c.state == Connection::State::kReady) c.Answer(Answer(c.request_line, *reason));
        }
      }
    }

    // 3. The connections that are ready, then those whose time is up.
    for (size_t i = 0; i < conns.size(); ++i) {
      Connection& c = conns[i];
      if (fds[i + 2].revents == 0) continue;
      switch (c.state) {
        case Connection::State::kHead: ReadHead(c, answer); break;
        case Connection::State::kWrite: break;
        case Connection::State::kLinger: Drain(c); break;
        default: break;
      }
      if (c.state == Connection::State::kWrite) WriteAnswer(c);
    }
    const auto after = Clock::now();
    for (Connection& c : conns) {
      if (c.state != Connection::State::kClosed && c.deadline <= after) c.Close();
    }

    // 4. New connections, each within the cap: past it, the oldest idle one
    //    makes room.
    if (fds[1].revents != 0) {
      for (size_t accepted = 0; accepted < kMaxConnections; ++accepted) {
        std::erase_if(conns, [](const Connection& c) { return c.state == Connection::State::kClosed; });
        auto oldest = std::ranges::find_if(conns, [](const Connection& c) { return c.Evictable(); });
        if (conns.size() >= kMaxConnections && oldest == conns.end()) break;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          // Out of descriptors: leave the connection in the backlog a while
          // instead of spinning on it.
          if (errno == EMFILE || errno == ENFILE) accept_again = Clock::now() + std::chrono::milliseconds(100);
          break;
        }
        if (conns.size() >= kMaxConnections) {
          oldest->Close();
          conns.erase(oldest);
        }
        Connection& c = conns.emplace_back();
        c.fd = fd;
        c.deadline = Clock::now() + kExchangeTime;
        ReadHead(c, answer);  // the request often comes with the connection
        if (c.state == Connection::State::kWrite) WriteAnswer(c);
      }
    }
    std::erase_if(conns, [](const Connection& c) { return c.state == Connection::State::kClosed; });

    // 5. One readiness check for every request that waits for one.
    if (!check_asked &&
        std::ranges::any_of(conns, [](const Connection& c) { return c.state == Connection::State::kReady; })) {
      check_asked = true;
      syncx::MutexLock lock(ready_mu_);
      ready_wanted_ = true;
      ready_cv_.NotifyOne();
    }
  }
  for (Connection& c : conns) c.Close();
}

std::string Server::Answer(std::string_view request_line, const std::string& reason) {
  auto request = ParseRequestLine(request_line);
  if (!request) return Response(400, "Bad Request", "text/plain", "bad request line\n");
  const auto [method, path] = *request;
  const bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) return Response(405, "Method Not Allowed", "text/plain", "GET only\n");
  if (path == "/metrics") return Response(200, "OK", kMetricsType, Exposition(), !head_only);
  if (path == "/healthz") {
    // Alive while the activation loop keeps its promise to go round again,
    // as the service manager's watchdog judges it: busy handlers do not
    // fail it, a stuck loop does.
    AliveCheck alive;
    {
      syncx::MutexLock lock(alive_mu_);
      alive = alive_;
    }
    if (alive && !alive()) {
      return Response(503, "Service Unavailable", "text/plain", "activation loop stalled\n", !head_only);
    }
    return Response(200, "OK", "text/plain", "ok\n", !head_only);
  }
  if (path == "/readyz") {
    return reason.empty() ? Response(200, "OK", "application/json", ReadyBody(reason), !head_only)
                          : Response(503, "Service Unavailable", "application/json", ReadyBody(reason), !head_only);
  }
  return Response(404, "Not Found", "text/plain", "not found\n", !head_only);
}

Server::~Server() { Stop(); }

void Server::SetAliveCheck(AliveCheck check) {
  syncx::MutexLock lock(alive_mu_);
  alive_ = std::move(check);
}

void Server::SetReadyCheck(ReadyCheck check) {
  syncx::MutexLock lock(check_mu_);
  check_ = std::move(check);
}

std::string Server::Ready() {
  syncx::MutexLock lock(check_mu_);
  if (!check_) return "starting";
  return check_();
}

void Server::Stop() {
  syncx::MutexLock lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  {
    syncx::MutexLock ready(ready_mu_);
    stopping_ = true;
    ready_closing_ = true;
  }
  ready_cv_.NotifyAll();
  if (wake_fd_ >= 0) Wake();
  if (loop_.joinable()) loop_.join();
  // No new connections from here on: readiness is gone for the scrapers.
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  if (ready_thread_.joinable()) ready_thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

}  // namespace metrics
