#include "service/metrics/server.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <httplib.h>

#include "service/metrics/metrics.h"
#include "service/util/json/json.h"

namespace metrics {
namespace {

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// Connections accepted and not yet served, at most.
constexpr int kMaxPending = 16;

// Two threads serve the accepted connections. Once kMaxPending are waiting,
// the next one is served on the accepting thread itself, which accepts
// nothing meanwhile: a flood of connections waits in the kernel's backlog
// instead of holding ever more descriptors here (the job path needs its own
// for Redis, MongoDB, the platform and SMTP).
class BoundedPool : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    if (pending_.load() >= kMaxPending) {
      fn();
      return;
    }
    ++pending_;
    pool_.enqueue([this, fn = std::move(fn)] {
      fn();
      --pending_;
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::atomic<int> pending_{0};
  httplib::ThreadPool pool_{2};
};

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
  std::unique_ptr<Server> s(new Server());
  s->http_ = std::make_unique<httplib::Server>();
  httplib::Server& http = *s->http_;
  http.new_task_queue = [] { return new BoundedPool(); };
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  http.set_keep_alive_timeout(5);
  http.set_payload_max_length(4096);
  // SO_REUSEADDR only. The library's default adds SO_REUSEPORT, with which a
  // second process could bind the same port and take half of the scrapes,
  // and a port already taken would not fail start-up.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  http.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Exposition(), std::string(kMetricsType));
  });
  http.Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });
  Server* self = s.get();
  http.Get("/readyz", [self](const httplib::Request&, httplib::Response& res) {
    std::string reason = self->Ready();
    res.status = reason.empty() ? 200 : 503;
    res.set_content(ReadyBody(reason), "application/json");
  });

  errno = 0;
  if (!http.bind_to_port(address.host, address.port)) {
    int err = errno;
    return errors::Failf("cannot listen on {}:{}: {}", address.host, address.port,
                         err != 0 ? std::strerror(err) : "address not available");
  }
  s->thread_ = std::thread([self] { self->http_->listen_after_bind(); });
  // Stop only takes effect on a running server: wait (briefly) until it is.
  for (int i = 0; i < 1000 && !http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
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
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace metrics
