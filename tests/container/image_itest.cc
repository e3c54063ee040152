// The container image (scripts/image) against the real peers: the image is
// built from this build tree's package, run by podman with the host's
// network, a read-only root file system and the configuration mounted at
// /etc/email/app.yaml as the chart mounts it (0440, group 101: the image's
// user by the number the chart assumes), and a job offered through the gateway double ends in
// a delivered mail and a complete command; the worker runs as the package's `email` user, logs to
// standard error (the container's log) and stops in order on SIGTERM.
//
// Needs root and podman (with mmdebstrap to build the image); skipped with
// the reason elsewhere. podman runs with deploy/podman/containers.conf
// (runc, cgroupfs, explicit limits).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/email_stack.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gatewaydouble::Command;
using testing::HasSubstr;
using testsupport::Process;
using testsupport::ProcessOptions;

constexpr char kSender[] = "alarm@example.com";
// The image's user email, by number (scripts/image; the chart's default).
constexpr gid_t kEmailGid = 101;

ProcessOptions PodmanOptions() {
  ProcessOptions o;
  o.env["CONTAINERS_CONF"] = testsupport::SourceDir() + "/deploy/podman/containers.conf";
  return o;
}

// Runs `argv` to its end (at most `wait`); its exit status, and its output
// in `out` when given.
int RunTool(std::vector<std::string> argv, std::chrono::seconds wait, std::string* out = nullptr) {
  Process p(std::move(argv), PodmanOptions());
  auto status = p.Wait(wait);
  if (out) *out = p.Stdout() + p.Stderr();
  return status.value_or(-1);
}

// The image, built once for the whole program from this build's package
// into a directory of its own, and removed from podman's storage at the end.
class Image : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_ = "needs root (mmdebstrap's root mode, podman's system storage)";
      return;
    }
    for (const char* tool : {"podman", "mmdebstrap", "cpack"}) {
      if (testsupport::Which(tool).empty()) {
        skip_ = std::string(tool) + " is not installed (scripts/setup installs it)";
        return;
      }
    }
    dir_ = new testsupport::TempDir();
    std::string out;
    // The package of this build tree, written into the scratch directory
    // (not build/package, which the package test rewrites).
    Process cpack({"/bin/sh", "-c",
                   "cd '" + std::string(EMAIL_BINARY_DIR) + "' && cpack --config CPackConfig.cmake -B '" +
                       dir_->path().string() + "' >'" + (dir_->path() / "cpack.log").string() + "' 2>&1"});
    if (cpack.Wait(300s) != 0) {
      error_ = "cpack failed";
      return;
    }
    fs::path deb;
    for (const auto& e : fs::directory_iterator(dir_->path())) {
      if (e.path().extension() == ".deb") deb = e.path();
    }
    tag_ = "localhost/email-test:" + std::to_string(getpid());
    if (RunTool({testsupport::SourceDir() + "/scripts/image", "--deb", deb.string(), "--tag", tag_}, 600s, &out) != 0) {
      error_ = "scripts/image failed:\n" + out;
      tag_.clear();
    }
  }
  static void TearDownTestSuite() {
    if (!tag_.empty()) RunTool({testsupport::Which("podman"), "rmi", "--force", tag_}, 60s);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(error_.empty()) << error_;
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline std::string skip_, error_, tag_;
};

int GetStatus(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  client.set_read_timeout(5);
  auto res = client.Get(path.c_str());
  return res ? res->status : -1;
}

TEST_F(Image, RunsAsTheEmailUserAndDeliversAJobOverTheHostNetwork) {
  testsupport::EmailPeers peers({.smtp = {.user = kSender}});
  peers.Project("p-image", peers.smtp);
  peers.platform.SetUsers("p-image", json::Value::parse(R"([{"id": "u1", "email": "one@example.com"}])"));

  const int metrics_port = testsupport::FreePort();
  testsupport::ServiceConfig config = peers.Config(4);
  config.extra = "metrics:\n  addr: 127.0.0.1:" + std::to_string(metrics_port) + "\n";
  testsupport::TempDir dir;
  const fs::path conf = dir.Write("app.yaml", config.Yaml());
  // As the chart mounts it: mode 0440, the group the worker runs with (its
  // fsGroup there), nothing for others.
  ASSERT_EQ(chown(conf.c_str(), 0, kEmailGid), 0);
  fs::permissions(conf, fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
  const char* ca = std::getenv("SSL_CERT_FILE");
  ASSERT_NE(ca, nullptr);

  const std::string name = "email-test-" + std::to_string(getpid());
  // However the test ends, the container goes (the Process only ends the
  // podman client).
  struct Remove {
    std::string name;
    ~Remove() { RunTool({testsupport::Which("podman"), "rm", "--force", "--time", "5", name}, 60s); }
  } remove{name};
  Process container(
      {testsupport::Which("podman"), "run", "--rm", "--read-only", "--name", name, "--network", "host", "-v",
       conf.string() + ":/etc/email/app.yaml:ro", "-v", std::string(ca) + ":/etc/email/test-ca.pem:ro", "-e",
       "SSL_CERT_FILE=/etc/email/test-ca.pem", tag_},
      PodmanOptions());

  // Ready: the gateway, Redis and MongoDB reached from inside the container.
  int ready = -1;
  for (auto end = std::chrono::steady_clock::now() + 60s; ready != 200 && std::chrono::steady_clock::now() < end;) {
    ready = GetStatus(metrics_port, "/readyz");
    if (ready != 200) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(ready, 200) << (container.Running() ? "running" : "ended") << "\n"
                        << container.Stdout() << container.Stderr();
  EXPECT_EQ(GetStatus(metrics_port, "/healthz"), 200);

  std::string user;
  EXPECT_EQ(RunTool({testsupport::Which("podman"), "exec", name, "id", "-un"}, 30s, &user), 0) << user;
  EXPECT_THAT(user, HasSubstr("email"));

  const int64_t key =
      peers.gateway.CreateJob({.bpmnProcessId = "alarm",
                               .elementId = "Task_mail",
                               .customHeaders = testsupport::JobHeaders(
                                   R"({"title":"from the image","content":"<p>hi</p>","users":[{"id":"u1"}]})"),
                               .variables = R"({"#project":"p-image"})",
                               .retries = 3});
  auto c = testsupport::WaitForCommand(peers.gateway, key, 30s);
  ASSERT_TRUE(c.has_value()) << container.Stderr();
  EXPECT_EQ(c->kind, Command::Kind::kComplete) << c->errorMessage;
  ASSERT_EQ(peers.smtp.Messages().size(), 1u);
  EXPECT_EQ(peers.smtp.Messages()[0].rcpt_tos[0], "one@example.com");

  // An orderly stop: SIGTERM through podman, the shut-down line on standard
  // error, exit status 0.
  EXPECT_EQ(RunTool({testsupport::Which("podman"), "stop", "--time", "30", name}, 60s), 0);
  EXPECT_EQ(container.Wait(30s), 0) << container.Stderr();
  EXPECT_THAT(container.Stderr(), HasSubstr("服务退出"));
}

}  // namespace
