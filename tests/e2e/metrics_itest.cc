// The operators' listener of the real `email` binary against the real
// peers: counters follow the jobs, the exposition passes promtool, readiness
// follows Redis, hostile clients cost a bounded amount, and no port is
// opened when metrics.addr is absent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"
#include "tests/support/ferretdb.h"
#include "tests/support/redis.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using testing::HasSubstr;
using testsupport::EmailStack;
using testsupport::Process;

constexpr char kSender[] = "alarm@example.com";

// One GET on the listener; status -1 when nothing answered.
struct Answer {
  int status = -1;
  std::string body;
};
Answer Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  auto res = client.Get(path.c_str());
  if (!res) return {};
  return {res->status, res->body};
}

// Polls `path` until its status is `want` (or `wait` passes); the last answer.
Answer WaitForStatus(int port, const std::string& path, int want, std::chrono::seconds wait) {
  Answer a;
  for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
    a = Get(port, path);
    if (a.status == want) break;
    std::this_thread::sleep_for(100ms);
  }
  return a;
}

// The value of one series in an exposition, e.g.
// `email_jobs_failed_total{step="render"}`; -1 when absent.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// Inodes of the TCP sockets listening on this host.
std::set<std::string> ListeningInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f[10];
      for (auto& x : f) fields >> x;
      if (f[3] == "0A") out.insert(f[9]);  // state LISTEN; inode
    }
  }
  return out;
}

// The inodes of the sockets that process `pid` holds.
std::vector<std::string> SocketInodes(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) out.push_back(target.substr(8, target.size() - 9));
  }
  return out;
}

int Sockets(pid_t pid) { return static_cast<int>(SocketInodes(pid).size()); }

// How many listening TCP sockets process `pid` holds.
int ListeningSockets(pid_t pid) {
  std::set<std::string> listening = ListeningInodes();
  return static_cast<int>(
      std::ranges::count_if(SocketInodes(pid), [&](const auto& i) { return listening.contains(i); }));
}

struct Stack : EmailStack {
  // `metrics_port` 0: no metrics key at all.
  explicit Stack(int metrics_port)
      : EmailStack(4, {.user = kSender},
                   metrics_port == 0 ? "" : "metrics:\n  addr: 127.0.0.1:" + std::to_string(metrics_port) + "\n") {}

  // Offers one job and waits for the service's command about it.
  Command Run(const std::string& headers, const std::string& variables, int32_t retries = 1) {
    return RunJob({.customHeaders = headers, .variables = variables, .retries = retries});
  }
};

std::string ConfigHeader(const std::string& config) { return testsupport::JobHeaders(config); }

TEST(Metrics, CountersFollowTheJobsAndPassPromtool) {
  const int port = testsupport::FreePort();
  Stack s(port);
  ASSERT_EQ(WaitForStatus(port, "/healthz", 200, 30s).status, 200) << s.service->Stderr();
  EXPECT_EQ(ListeningSockets(s.service->pid()), 1);

  s.Project("p-ok", s.smtp);
  s.Project("p-bad", s.smtp, "wrong-password");
  const auto users = json::Value::parse(R"([{"id": "u1", "email": "one@example.com"}])");
  s.platform.SetUsers("p-ok", users);
  s.platform.SetUsers("p-bad", users);
  const std::string mail = R"({"title":"t","users":[{"id":"u1"}]})";

  // Run one after another, so that the settings reads are a read-through,
  // then a hit, then another project's read-through.
  struct Job {
    std::string name;
    std::string headers;
    std::string variables;
    bool completes;
  } jobs[] = {
      {"script", ConfigHeader(R"({"title":"n = {# ${n} + 1 #}","users":[{"id":"u1"}]})"),
       R"({"#project":"p-ok","n":41})", true},
      {"settings hit", ConfigHeader(mail), R"({"#project":"p-ok"})", true},
      {"header", "{}", R"({"#project":"p-ok"})", false},
      {"variables", ConfigHeader(mail), "[1]", false},
      {"project", ConfigHeader(mail), R"({"n":1})", false},
      {"config", ConfigHeader("{not json"), R"({"#project":"p-ok"})", false},
      {"render", ConfigHeader(R"({"title":"{# ${n}.nope() #}"})"), R"({"#project":"p-ok","n":1})", false},
      {"handler", ConfigHeader(mail), R"({"#project":"p-bad"})", false},
  };
  for (const Job& j : jobs) {
    Command c = s.Run(j.headers, j.variables);
    EXPECT_EQ(c.kind == Command::Kind::kComplete, j.completes) << j.name << ": " << c.errorMessage;
  }

  // A job's counters move just after its command: wait for the last one.
  std::string text;
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
    text = Get(port, "/metrics").body;
    if (Sample(text, "email_job_duration_seconds_count") == std::size(jobs)) break;
    std::this_thread::sleep_for(100ms);
  }
  struct Want {
    std::string series;
    double value;
  } wants[] = {
      {R"(email_build_info{version="v3.0.14"})", 1},
      {"email_jobs_activated_total", 8},
      {"email_activation_errors_total", 0},
      {"email_jobs_completed_total", 2},
      {R"(email_jobs_failed_total{step="header"})", 1},
      {R"(email_jobs_failed_total{step="variables"})", 1},
      {R"(email_jobs_failed_total{step="project"})", 1},
      {R"(email_jobs_failed_total{step="config"})", 1},
      {R"(email_jobs_failed_total{step="render"})", 1},
      {R"(email_jobs_failed_total{step="handler"})", 1},
      {R"(email_jobs_failed_total{step="complete"})", 0},
      {"email_job_duration_seconds_count", 8},
      {"email_messages_sent_total", 2},
      {"email_smtp_failures_total", 1},
      {"email_smtp_exchange_seconds_count", 3},
      {R"(email_script_evaluations_total{result="ok"})", 1},
      {R"(email_script_evaluations_total{result="error"})", 1},
      {"email_script_evaluation_seconds_count", 2},
      {R"(email_settings_reads_total{result="read_through"})", 2},
      {R"(email_settings_reads_total{result="hit"})", 1},
      {R"(email_settings_reads_total{result="error"})", 0},
      {R"(email_api_requests_total{code="2xx"})", 3},
      {R"(email_api_requests_total{code="4xx"})", 0},
      {R"(email_api_requests_total{code="5xx"})", 0},
      {R"(email_api_requests_total{code="error"})", 0},
  };
  for (const Want& w : wants) EXPECT_EQ(Sample(text, w.series), w.value) << w.series << "\n" << text;
  EXPECT_EQ(s.smtp.Messages().size(), 2u);

  const std::string promtool = testsupport::FindProgram("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus): exposition not linted";
  testsupport::TempDir dir;
  auto file = dir.Write("metrics.txt", text);
  Process check({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, file.string()});
  ASSERT_EQ(check.Wait(30s), 0) << check.Stdout() << check.Stderr();
}

TEST(Metrics, ReadinessFallsWhileRedisIsDownAndReturnsWithIt) {
  const int port = testsupport::FreePort();
  Stack s(port);
  ASSERT_EQ(WaitForStatus(port, "/healthz", 200, 30s).status, 200) << s.service->Stderr();
  Answer ready = WaitForStatus(port, "/readyz", 200, 30s);
  ASSERT_EQ(ready.status, 200) << ready.body << s.service->Stderr();
  EXPECT_EQ(ready.body, "{\"ready\":true}\n");

  s.redis.Kill();
  Answer down = WaitForStatus(port, "/readyz", 503, 30s);
  ASSERT_EQ(down.status, 503) << down.body;
  auto reason = json::Value::parse(down.body);
  EXPECT_EQ(reason["ready"], false);
  EXPECT_THAT(reason["reason"].get<std::string>(), testing::StartsWith("redis: ")) << down.body;
  EXPECT_EQ(std::count(down.body.begin(), down.body.end(), '\n'), 1) << down.body;
  EXPECT_THAT(down.body, testing::Not(HasSubstr(s.redis.password())));
  // The process still serves.
  EXPECT_EQ(Get(port, "/healthz").status, 200);

  // The same server again, on the same port.
  testsupport::TempDir dir;
  Process again({testsupport::FindProgram("redis-server"), "--port", std::to_string(s.redis.port()), "--bind",
                 "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir.path().string(), "--requirepass",
                 s.redis.password()});
  ASSERT_TRUE(testsupport::WaitForPort(s.redis.port(), 10s)) << again.Stderr();
  Answer back = WaitForStatus(port, "/readyz", 200, 30s);
  EXPECT_EQ(back.status, 200) << back.body;
}

// At shut-down the listener closes while a job is still running: the
// worker waits for the job, the endpoints are gone already.
TEST(Metrics, ListenerClosesBeforeTheWorkerStops) {
  const int port = testsupport::FreePort();
  Stack s(port);
  ASSERT_EQ(WaitForStatus(port, "/readyz", 200, 30s).status, 200) << s.service->Stderr();
  s.Project("p-stop", s.smtp);
  s.platform.SetUsers("p-stop", json::Value::parse(R"([{"id": "u1", "email": "one@example.com"}])"));
  s.gateway.HoldCommands();
  const int64_t key = s.gateway.CreateJob({.customHeaders = ConfigHeader(R"({"title":"t","users":[{"id":"u1"}]})"),
                                           .variables = R"({"#project":"p-stop"})"});
  ASSERT_TRUE(s.gateway.WaitForHeld(1, 30s)) << s.service->Stderr();

  s.service->Signal(SIGTERM);
  Answer gone = WaitForStatus(port, "/healthz", -1, 15s);
  EXPECT_EQ(gone.status, -1);
  EXPECT_TRUE(s.service->Running());  // the worker still waits for the job
  s.gateway.StopHolding();
  EXPECT_EQ(s.service->Wait(30s), 0);
  ASSERT_EQ(s.gateway.Commands().size(), 1u);
  EXPECT_EQ(s.gateway.Commands()[0].key, key);
  EXPECT_EQ(s.gateway.Commands()[0].kind, Command::Kind::kComplete);
}

// The service over the shared storage peers, with no gateway where its
// configuration points, listening on 127.0.0.1:`port`.
std::unique_ptr<Process> StartWithoutGateway(const testsupport::TempDir& dir, int port) {
  dir.Write("app.yaml",
            testsupport::ServiceConfig{.gateway = "127.0.0.1:" + std::to_string(testsupport::FreePort()),
                                       .extra = "metrics:\n  addr: 127.0.0.1:" + std::to_string(port) + "\n"}
                .Yaml());
  return std::make_unique<Process>(testsupport::EmailArgs({"-c", "./app.yaml"}),
                                   testsupport::ProgramOptions(dir.path()));
}

// With the gateway absent, readiness names it and activation errors count,
// while the storage peers answer.
TEST(Metrics, ReadinessNamesAnUnreachableGateway) {
  testsupport::TempDir dir;
  const int port = testsupport::FreePort();
  auto started = StartWithoutGateway(dir, port);
  Process& p = *started;
  ASSERT_EQ(WaitForStatus(port, "/healthz", 200, 30s).status, 200) << p.Stderr();
  // "starting" gives way to the gateway's reason once the worker runs.
  Answer a;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    a = Get(port, "/readyz");
    if (a.body.find("gateway: ") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "{\"ready\":false,\"reason\":\"gateway: the last activation call did not reach it\"}\n");
  EXPECT_GE(Sample(Get(port, "/metrics").body, "email_activation_errors_total"), 1);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0);
}

// Clients that connect and say nothing cost the service a bounded number of
// descriptors, and it serves again once they leave.
TEST(Metrics, IdleConnectionsAreBounded) {
  testsupport::TempDir dir;
  const int port = testsupport::FreePort();
  auto p = StartWithoutGateway(dir, port);
  ASSERT_EQ(WaitForStatus(port, "/healthz", 200, 30s).status, 200) << p->Stderr();
  const int before = Sockets(p->pid());
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    // Not waiting for the connection: once the service stops accepting,
    // the kernel's backlog fills and further attempts stay pending.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  EXPECT_LT(Sockets(p->pid()) - before, 30);
  for (int fd : idle) close(fd);
  EXPECT_EQ(WaitForStatus(port, "/healthz", 200, 30s).status, 200);
}

// A raw connection to the listener: sends `request` (as much of it as the
// listener takes) and returns everything it answers until it closes.
std::string Exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect: " + std::string(std::strerror(errno));
  }
  timeval wait{30, 0};  // far beyond the listener's own bound
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener stopped reading and closed
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

// Whatever a client sends, one connection costs the listener a bounded head
// and a bounded time, and it keeps serving: an endless head is refused, a
// head that never ends is dropped, other methods and paths are refused.
TEST(Metrics, RequestsAreBoundedWhateverTheClientSends) {
  testsupport::TempDir dir;
  const int port = testsupport::FreePort();
  auto p = StartWithoutGateway(dir, port);
  ASSERT_EQ(WaitForStatus(port, "/healthz", 200, 30s).status, 200) << p->Stderr();

  std::string flood = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  while (flood.size() < (1u << 20)) flood += "X-Filler: " + std::string(1000, 'v') + "\r\n";
  EXPECT_THAT(Exchange(port, flood), testing::StartsWith("HTTP/1.1 431 "));
  EXPECT_EQ(Exchange(port, "GET /healthz HTTP/1.1\r\nHost: x\r\n"), "");  // the head never ends

  struct Case {
    std::string request, status_line;
  } cases[] = {
      {"POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"\x16\x03\x01 garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /healthz?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Exchange(port, c.request), testing::StartsWith(c.status_line + "\r\n")) << c.request;
  }
  EXPECT_EQ(Get(port, "/healthz").status, 200);
}

TEST(Metrics, NoListenerWithoutTheKey) {
  Stack s(0);
  ASSERT_TRUE(s.gateway.WaitForActivations(1, 30s)) << s.service->Stderr();
  EXPECT_EQ(ListeningSockets(s.service->pid()), 0);
}

TEST(Metrics, BadAddressEndsStartUpWithOneErrorLine) {
  testsupport::TempDir dir;
  // Held open so that binding it fails; this server even allows sharing the
  // port (SO_REUSEPORT), which the service must not do.
  httplib::Server taken;
  const int taken_port = taken.bind_to_any_port("127.0.0.1");
  struct Case {
    std::string addr;
    std::string message;
  } cases[] = {
      {"9464", "want host:port"},
      {":9464", "no host: name the address to listen on"},
      {"127.0.0.1:0", "bad port"},
      {"127.0.0.1:65536", "bad port"},
      {"127.0.0.1:94x", "bad port"},
      {"::1:9464", "an IPv6 address goes in brackets"},
      {"127.0.0.1:" + std::to_string(taken_port),
       "cannot listen on 127.0.0.1:" + std::to_string(taken_port) + ": Address already in use"},
      {"192.0.2.1:9464", "cannot listen on 192.0.2.1:9464"},  // not an address of this host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    dir.Write("app.yaml", "flowTypeName: email\nlog:\n  level: 4\nmetrics:\n  addr: \"" + c.addr + "\"\n");
    Process p = testsupport::StartEmail({"-c", "./app.yaml"}, dir.path());
    ASSERT_EQ(p.Wait(20s), 1);
    const std::string err = p.Stderr();
    EXPECT_THAT(err, HasSubstr("level=error msg=\"metrics.addr \\\"" + c.addr + "\\\": " + c.message)) << err;
    EXPECT_EQ(err.find("level=error"), err.rfind("level=error")) << err;
  }
}

}  // namespace
