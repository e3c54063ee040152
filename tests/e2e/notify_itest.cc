// The worker under a service manager: a notify socket of the test's own
// stands in for systemd's (NOTIFY_SOCKET), and it must hear READY=1 once
// start-up has connected everything, keep-alives while every job handler
// is stuck (WATCHDOG_USEC), STOPPING=1 as soon as SIGTERM starts the
// shut-down, and no READY=1 from a start-up that fails.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

class NotifySocket {
 public:
  NotifySocket() : path_(dir_.path() / "notify") {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error(std::string("notify socket: ") + std::strerror(errno));
    }
  }
  ~NotifySocket() { close(fd_); }
  std::string path() const { return path_.string(); }

  // The next datagram within `wait`; nothing when none came.
  std::optional<std::string> Next(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Reads until `want` arrives (true) or `wait` passes; what came before it
  // is added to `before`.
  bool WaitFor(const std::string& want, std::chrono::milliseconds wait, std::vector<std::string>* before = nullptr) {
    for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto got = Next(std::max(left, 1ms));
      if (!got) continue;
      if (*got == want) return true;
      if (before) before->push_back(*got);
    }
    return false;
  }

  // How many `want` datagrams arrive within `wait`.
  int Count(const std::string& want, std::chrono::milliseconds wait) {
    int n = 0;
    for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (auto got = Next(std::max(left, 1ms)); got && *got == want) ++n;
    }
    return n;
  }

 private:
  testsupport::TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST(Notify, ReadyKeepAlivesWhileTheHandlersAreStuckAndStopping) {
  NotifySocket notify;
  testsupport::StackOptions options;
  // Keep-alives every half second; a mail server that greets and then never
  // answers again, so that each job's handler waits out its 60 s exchange.
  options.env = {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "1000000"}};
  options.smtp.stall = true;
  testsupport::EmailStack s(options);

  std::vector<std::string> before_ready;
  ASSERT_TRUE(notify.WaitFor("READY=1", 60s, &before_ready)) << s.service->Stderr();
  EXPECT_TRUE(before_ready.empty()) << before_ready.front();
  ASSERT_TRUE(s.gateway.WaitForActivations(1, 10s));

  // Twelve jobs: every handler thread is stuck in its mail, and with more
  // than 10 jobs in hand the activation loop makes no call, it only goes
  // round. The keep-alives must outlast the longest an activation call may
  // take (25 s), so that they are seen to come from the loop's turns.
  s.Project("p-notify", s.smtp);
  s.platform.SetUsers("p-notify", json::Value::parse(R"([{"id": "u1", "email": "one@example.com"}])"));
  std::vector<int64_t> keys;
  for (int i = 0; i < 12; ++i) {
    keys.push_back(
        s.gateway.CreateJob({.customHeaders = testsupport::JobHeaders(R"({"title":"t","users":[{"id":"u1"}]})"),
                             .variables = R"({"#project":"p-notify"})"}));
  }
  auto all_in_hand = [&] {
    return std::ranges::all_of(keys,
                               [&](int64_t k) { return s.gateway.State(k) == gatewaydouble::JobState::kActivated; });
  };
  for (auto end = std::chrono::steady_clock::now() + 30s; !all_in_hand() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(all_in_hand()) << s.service->Stderr();
  const size_t activations = s.gateway.Activations().size();
  EXPECT_GE(notify.Count("WATCHDOG=1", 27s), 40);
  EXPECT_GE(notify.Count("WATCHDOG=1", 3s), 3) << "keep-alives go on while every handler is stuck";
  EXPECT_EQ(s.gateway.Activations().size(), activations) << "the loop went round without activating";
  EXPECT_TRUE(s.gateway.Commands().empty()) << "the handlers were stuck all along";

  s.service->Signal(SIGTERM);
  std::vector<std::string> before_stopping;
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 10s, &before_stopping));
  for (const auto& m : before_stopping) EXPECT_EQ(m, "WATCHDOG=1");
  // The worker waits for the running jobs, and the keep-alives go on.
  EXPECT_TRUE(s.service->Running());
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 5s));
  EXPECT_FALSE(notify.WaitFor("READY=1", 1s));

  // The mail server goes away: the running jobs fail at once, and the
  // worker ends.
  s.smtp.Stop();
  EXPECT_EQ(s.service->Wait(30s), 0) << s.service->Stderr();
}

TEST(Notify, NoReadyWhenStartUpFails) {
  NotifySocket notify;
  testsupport::TempDir dir;
  // Redis where nothing listens: start-up fails after MongoDB connected.
  dir.Write("app.yaml", testsupport::ServiceConfig{.redis = "redis:\n  addrs: 127.0.0.1:" +
                                                            std::to_string(testsupport::FreePort()) + "\n"}
                            .Yaml());
  Process p = testsupport::StartEmail({"-c", "./app.yaml"}, dir.path(),
                                      {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "1000000"}});
  ASSERT_EQ(p.Wait(60s), 1) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Redis客户端Ping错误"), std::string::npos) << p.Stderr();
  EXPECT_EQ(notify.Next(100ms), std::nullopt);
}

}  // namespace
