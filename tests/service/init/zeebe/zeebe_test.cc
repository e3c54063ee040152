// The engine client against the gateway double: settings from configuration
// and environment, commands, the worker's activation policy and its close.
#include "service/init/zeebe/zeebe.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "service/init/zeebe/worker.h"
#include "tests/service/init/zeebe/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/stderr.h"
#include "tools/gateway/double.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using gatewaydouble::Gateway;
using gatewaydouble::JobSpec;
using gatewaydouble::JobState;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::Count;
using testsupport::StderrCapture;
using zeebetest::Gate;

// One row of the settings table: `config` and `env` go into ResolveSettings, the remaining members
// are what must come out. `env` stands for the complete environment, so a name missing from it
// counts as not set.
struct EnvCase {
  const char* name;
  config::Zeebe config;
  std::map<std::string, std::string> env;
  std::string address;
  bool plaintext;
  std::string ca;
  long keep_alive_ms;
};

TEST(ResolveSettings, EnvironmentOverridesConfiguration) {
  const EnvCase cases[] = {
      {"configuration only", {"gw:1", true}, {}, "gw:1", true, "", 45000},
      {"insecure true", {"gw:1", false}, {{"ZEEBE_INSECURE_CONNECTION", "true"}}, "gw:1", true, "", 45000},
      {"insecure other value means TLS",
       {"gw:1", true},
       {{"ZEEBE_INSECURE_CONNECTION", "yes"}},
       "gw:1",
       false,
       "",
       45000},
      {"address wins over host and port",
       {"gw:1", true},
       {{"ZEEBE_ADDRESS", "a:2"}, {"ZEEBE_HOST", "h"}, {"ZEEBE_PORT", "3"}},
       "a:2",
       true,
       "",
       45000},
      {"host alone", {"gw:1", true}, {{"ZEEBE_HOST", "h"}}, "h:26500", true, "", 45000},
      {"port alone", {"gw:1", true}, {{"ZEEBE_PORT", "3"}}, "127.0.0.1:3", true, "", 45000},
      {"ca file and keep-alive",
       {"gw:1", false},
       {{"ZEEBE_CA_CERTIFICATE_PATH", "/ca.pem"}, {"ZEEBE_KEEP_ALIVE", "5000"}},
       "gw:1",
       false,
       "/ca.pem",
       5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup is handed in as a function, so a row needs no change to the process environment.
    // A missing name yields an empty string, which ResolveSettings has to treat as not set.
    auto s = zeebe::ResolveSettings(c.config, [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->address, c.address);
    EXPECT_EQ(s->plaintext, c.plaintext);
    EXPECT_EQ(s->ca_certificate_path, c.ca);
    EXPECT_EQ(s->keep_alive.count(), c.keep_alive_ms);
  }
}

TEST(ResolveSettings, RefusesWhatItCannotHonour) {
  // One variable per case, so that `env.begin()->first` below is the name of the setting that
  // caused the refusal.
  const std::map<std::string, std::string> cases[] = {
      {{"ZEEBE_KEEP_ALIVE", "45s"}},
      {{"ZEEBE_KEEP_ALIVE", "-1"}},
      {{"ZEEBE_CLIENT_ID", "id"}},
      {{"ZEEBE_CLIENT_SECRET", "secret"}},
  };
  for (const auto& env : cases) {
    auto s = zeebe::ResolveSettings({"gw:1", true}, [&](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    });
    ASSERT_FALSE(s) << env.begin()->first;
    // Twelve characters keep the shared part of the names: ZEEBE_CLIENT_ID and ZEEBE_CLIENT_SECRET
    // both become ZEEBE_CLIENT, so the message may name either one, while ZEEBE_KEEP_ALIVE becomes
    // ZEEBE_KEEP_A.
    EXPECT_THAT(s.error().message(), HasSubstr(env.begin()->first.substr(0, 12)));
  }
}

TEST(NewZeebe, MissingCaFileFailsStartUp) {
  // NewZeebe takes no lookup function and reads the real process environment. The variable is
  // removed again before the first ASSERT, because a failed ASSERT returns at once and would leave
  // it set for later tests in this process.
  setenv("ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem", 1);
  auto r = zeebe::NewZeebe({"127.0.0.1:1", false});
  unsetenv("ZEEBE_CA_CERTIFICATE_PATH");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("创建流程引擎客户端错误: open /nonexistent/ca.pem: No such file or directory"));
}

TEST(NewZeebe, AbsentGatewayDoesNotFailAndCommandsReportRpcErrors) {
  // Nothing listens on the port, yet creating the client must succeed: the missing gateway shows
  // up in the first command, as an RPC error.
  auto r = zeebe::NewZeebe({fmt::format("127.0.0.1:{}", testsupport::FreePort()), true});
  ASSERT_TRUE(r) << r.error().message();
  // The pair holds the shared client and its clean-up function. The copy in `client` keeps the
  // object alive after `close()`, so it can still be asked whether it was open.
  auto [client, close] = *r;
  auto s = client->CompleteJob(1, "{}");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("rpc error: code = Unavailable desc = "));
  close();
  EXPECT_FALSE(client->Close());  // the clean-up closed it
}

// gRPC refuses messages above 4 MiB unless told otherwise; a job of that
// size used to vanish without a line and return every five minutes.
TEST(NewZeebe, JobsBeyondTheDefaultMessageSizeArrive) {
  Gateway gateway;
  auto r = zeebe::NewZeebe({gateway.address(), true});
  ASSERT_TRUE(r) << r.error().message();
  // 5 << 20 is 5242880 filler bytes, and the JSON around them adds 8, well above the 4194304 bytes
  // of 4 MiB.
  const std::string variables = R"({"v":")" + std::string(size_t{5} << 20, 'x') + R"("})";
  int64_t key = gateway.CreateJob({.variables = variables});
  std::atomic<size_t> seen{0};
  auto worker = r->first->NewJobWorker({.type = "email"}, [&](zeebe::JobClient& c, const zeebe::Job& job) {
    seen = job.variables().size();
    // Sending the same variables back makes the command as large as the job, so the sending
    // direction is exercised too.
    EXPECT_TRUE(c.CompleteJob(job.key(), job.variables()));
  });
  ASSERT_TRUE(gateway.WaitForCommands(1, 10s));
  worker->Close();
  EXPECT_EQ(seen.load(), variables.size());
  EXPECT_EQ(gateway.State(key), JobState::kCompleted);
}

TEST(NewZeebe, ResponsesBeyondTheReceiveLimitAreReported) {
  Gateway gateway;
  auto r = zeebe::NewZeebeClient(
      zeebe::Settings{.address = gateway.address(), .plaintext = true, .max_receive_bytes = 1 << 20});
  ASSERT_TRUE(r) << r.error().message();
  gateway.CreateJob({.variables = R"({"v":")" + std::string(size_t{2} << 20, 'x') + R"("})"});
  testing::internal::CaptureStderr();
  std::atomic<bool> handled{false};
  auto worker =
      r->first->NewJobWorker({.type = "email"}, [&](zeebe::JobClient&, const zeebe::Job&) { handled = true; });
  // The second activation starts once the first has ended with the refusal.
  bool again = gateway.WaitForActivations(2, 10s);
  worker->Close();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again);
  EXPECT_FALSE(handled.load());
  EXPECT_THAT(
      err, testing::MatchesRegex("time=[^ ]+ level=error msg=\"zeebe: worker default refused an activation response "
                                 "of [0-9]+ bytes, larger than the receive limit of 1048576 bytes; its jobs return "
                                 "after their activation timeout: rpc error: code = ResourceExhausted desc = .*\"\n"));
}

using WithGateway = zeebetest::WithGateway;

TEST_F(WithGateway, FailJobSendsRetriesMinusOneAndReportsSendErrors) {
  std::map<int64_t, int> expected;  // job key -> retries the fail command must carry
  // The expected values are 2, 0 and -1: a job that arrives with 0 retries is sent on with -1, not
  // held at zero.
  for (int retries : {3, 1, 0}) expected[gateway_.CreateJob({.retries = retries})] = retries - 1;
  auto worker = client_->NewJobWorker({.type = "email"}, [&](zeebe::JobClient& c, const zeebe::Job& job) {
    EXPECT_TRUE(zeebe::FailJob(c, job, "处理结果错误,{}", "boom"));
  });
  ASSERT_TRUE(gateway_.WaitForCommands(3, 5s));
  worker->Close();
  std::map<int64_t, int> first;  // a job with retries left comes back; keep each job's first failure
  for (const auto& c : gateway_.Commands()) {
    EXPECT_EQ(c.kind, Command::Kind::kFail);
    EXPECT_EQ(c.errorMessage, "处理结果错误,boom");
    // `emplace` leaves an existing key alone. The job created with 3 retries is recorded with 2,
    // and a later failure with a lower count does not replace that.
    first.emplace(c.key, c.retries);
  }
  EXPECT_EQ(first, expected);

  // Set after the worker has closed, so the refused command is the one this test sends itself.
  gateway_.SetCommandError(static_cast<int>(grpc::StatusCode::NOT_FOUND), "no such job");
  // A job built by hand is enough, as the error text takes its key from the job and the refusal
  // comes from the gateway whatever the key.
  zeebe::Job job;
  job.set_key(42);
  job.set_retries(1);
  auto s = zeebe::FailJob(*client_, job, "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "fail job 42: rpc error: code = NotFound desc = no such job");
}

TEST_F(WithGateway, ActivatesAgainOnlyAtThresholdAskingForWhatIsFree) {
  // More than the 32 one activation may ask for, so 8 jobs remain for the second.
  for (int i = 0; i < 40; ++i) gateway_.CreateJob({});
  Gate gate;
  auto worker =
      client_->NewJobWorker({.type = "email"}, [&](zeebe::JobClient& c, const zeebe::Job& j) { gate.Handle(c, j); });
  EXPECT_EQ(worker->threshold(), 10);
  ASSERT_TRUE(gate.WaitRunning(4));
  ASSERT_TRUE(gateway_.WaitForActivations(1, 1s));
  auto first = gateway_.Activations().front();
  EXPECT_EQ(first.type, "email");
  EXPECT_EQ(first.worker, "default");
  EXPECT_EQ(first.timeout, 300000);
  EXPECT_EQ(first.requestTimeout, 10000);
  EXPECT_EQ(first.maxJobsToActivate, 32);
  EXPECT_TRUE(first.fetchVariable.empty());

  // 32 in hand; after 21 finish, 11 remain: still above the threshold.
  gate.Release(21);
  ASSERT_TRUE(gate.WaitFinished(21));
  std::this_thread::sleep_for(400ms);  // several poll intervals
  EXPECT_EQ(gateway_.Activations().size(), 1u);

  // One more leaves 10 in hand: the next activation asks for 32 - 10.
  gate.Release(1);
  ASSERT_TRUE(gateway_.WaitForActivations(2, 2s));
  EXPECT_EQ(gateway_.Activations()[1].maxJobsToActivate, 22);

  // The second activation can bring 8 jobs at most, though it asks for 22; with the 32 from the
  // first that makes the 40 commands awaited.
  gate.Open();
  ASSERT_TRUE(gateway_.WaitForCommands(40, 10s));
  worker->Close();
}

// A gateway that hands out more jobs than it was asked for: the queue holds
// no more than the jobs in hand allow, so reading its answer waits while the
// handler threads take the jobs queued so far, and every job is done.
TEST_F(WithGateway, MoreJobsThanAskedForWaitForRoomAndAllAreDone) {
  // 12 is the 2 jobs the worker asks for plus the 10 extra, so the first activation can deliver
  // all of them, as `delivered` confirms below.
  for (int i = 0; i < 12; ++i) gateway_.CreateJob({});
  gateway_.SetOverdelivery(10);
  auto worker = client_->NewJobWorker({.type = "email", .max_jobs_active = 2, .concurrency = 2},
                                      [&](zeebe::JobClient& c, const zeebe::Job& j) {
                                        // Slow handlers make the answer arrive faster than jobs
                                        // are done, so the reader really runs out of room.
                                        std::this_thread::sleep_for(20ms);
                                        EXPECT_TRUE(c.CompleteJob(j.key(), "{}"));
                                      });
  EXPECT_TRUE(gateway_.WaitForCommands(12, 10s)) << gateway_.Commands().size() << " of 12 done";
  ASSERT_FALSE(gateway_.Activations().empty());
  EXPECT_EQ(gateway_.Activations().front().delivered, 12);
  worker->Close();
}

TEST_F(WithGateway, CloseFinishesRunningJobsAndDropsQueuedOnes) {
  std::vector<int64_t> keys;
  for (int i = 0; i < 9; ++i) keys.push_back(gateway_.CreateJob({}));
  Gate gate;
  auto worker =
      client_->NewJobWorker({.type = "email"}, [&](zeebe::JobClient& c, const zeebe::Job& j) { gate.Handle(c, j); });
  ASSERT_TRUE(gate.WaitRunning(4));  // four handler threads busy, five jobs queued

  // Close blocks until the held handlers return, and they wait for this thread to open the gate.
  // Called directly, it would deadlock.
  std::thread closer([&] { worker->Close(); });
  // Also gives Close time to take effect before the gate opens; otherwise the handlers could go on
  // to queued jobs and send more than four commands.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(gateway_.Commands().empty()) << "close must wait for the running jobs";
  gate.Open();
  closer.join();

  auto commands = gateway_.Commands();
  ASSERT_EQ(commands.size(), 4u);
  int completed = 0, reserved = 0;
  for (int64_t key : keys) {
    completed += gateway_.State(key) == JobState::kCompleted;
    reserved += gateway_.State(key) == JobState::kActivated;
  }
  EXPECT_EQ(completed, 4);
  EXPECT_EQ(reserved, 5);  // no command: they wait for their activation timeout
}

// A job starts only while its reservation leaves at least min_time_left;
// one whose deadline is nearer when a handler thread takes it gets no
// command, and the engine's next offer of it starts normally.
TEST_F(WithGateway, StartsAJobOnlyWhileItsDeadlineLeavesTimeEnough) {
  // An empty `reservation` leaves the job with the timeout the activation request carries. Against
  // the worker's `min_time_left` of 5 s, 20 s is enough and 3 s is not.
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> reservation;
    bool started;
  } cases[] = {
      {"the activation timeout of the request (300 s)", std::nullopt, true},
      {"ample", 20s, true},
      {"nearer than one job may take", 3s, false},
  };
  // Points into `cases`, which outlives the map, and is filled before the worker starts, so it can
  // be read without a lock.
  std::map<int64_t, const Case*> by_key;
  for (const Case& c : cases) by_key[gateway_.CreateJob({.reservation = c.reservation})] = &c;
  std::mutex mu;
  std::set<int64_t> started;
  auto worker =
      client_->NewJobWorker({.type = "email", .min_time_left = 5s}, [&](zeebe::JobClient& c, const zeebe::Job& job) {
        std::lock_guard lock(mu);
        started.insert(job.key());
        EXPECT_TRUE(c.CompleteJob(job.key(), "{}"));
      });
  ASSERT_TRUE(gateway_.WaitForCommands(2, 10s));
  // The too-near job has been offered again at least once meanwhile.
  const auto again = [&] {
    size_t offers = 0;
    for (const auto& a : gateway_.Activations()) {
      // Counts the offers of the job that must not start: the negated flag adds 1 for its key and
      // 0 for the other two.
      for (int64_t key : a.keys) offers += !by_key.at(key)->started;
    }
    return offers;
  };
  // Waits up to 100 x 100 ms = 10 s, as the 3 s reservation has to run out before the job can be
  // offered a second time.
  for (int i = 0; i < 100 && again() < 2; ++i) std::this_thread::sleep_for(100ms);
  // Once the worker is closed no handler runs, so `started` is read below without the mutex.
  worker->Close();
  EXPECT_GE(again(), 2u);
  for (const auto& [key, c] : by_key) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(started.count(key), c->started ? 1u : 0u);
    EXPECT_EQ(gateway_.State(key), c->started ? JobState::kCompleted : JobState::kActivated);
  }
  EXPECT_EQ(gateway_.Commands().size(), 2u);
  EXPECT_TRUE(gateway_.Refused().empty());
}

// The check is made when a handler thread takes the job, not when it
// arrives: a job whose reservation runs down while it waits in the queue is
// dropped, and runs when the engine offers it again.
TEST_F(WithGateway, DropsAJobWhoseDeadlineCameNearWhileItWaited) {
  const int64_t first = gateway_.CreateJob({});
  // 1.5 s is above the 1 s minimum, so a check made on arrival would let this job start. With a
  // single handler thread held by `first`, it has to wait in the queue instead.
  const int64_t waiting = gateway_.CreateJob({.reservation = 1500ms});
  Gate gate;
  auto worker = client_->NewJobWorker({.type = "email", .concurrency = 1, .min_time_left = 1s},
                                      [&](zeebe::JobClient& c, const zeebe::Job& j) { gate.Handle(c, j); });
  ASSERT_TRUE(gate.WaitRunning(1));
  std::this_thread::sleep_for(800ms);  // `waiting` has at most 0.7 s left now
  gate.Open();
  ASSERT_TRUE(gateway_.WaitForCommands(2, 15s));
  worker->Close();
  int offers = 0;
  for (const auto& a : gateway_.Activations())
    offers += static_cast<int>(std::count(a.keys.begin(), a.keys.end(), waiting));
  // One offer that was dropped and at least one that ran. The drop sent no command, which is why
  // the total below is still 2.
  EXPECT_GE(offers, 2);
  EXPECT_EQ(gateway_.State(first), JobState::kCompleted);
  EXPECT_EQ(gateway_.State(waiting), JobState::kCompleted);
  EXPECT_EQ(gateway_.Commands().size(), 2u);
}

TEST(Worker, ReportsActivationErrorsUntilTheGatewayAppears) {
  StderrCapture capture;
  // Picked before any gateway exists, so that one can appear later at the address the client
  // already uses.
  int port = testsupport::FreePort();
  auto r = zeebe::NewZeebe({fmt::format("127.0.0.1:{}", port), true});
  ASSERT_TRUE(r);
  std::atomic<int> handled = 0;
  auto worker = r->first->NewJobWorker({.type = "email"}, [&](zeebe::JobClient& c, const zeebe::Job& job) {
    EXPECT_TRUE(c.CompleteJob(job.key(), "{}"));
    ++handled;
  });
  // With waits of 0.1 s, 0.2 s and so on, attempts fall at about 0, 0.1 and 0.3 s, so two lines
  // are a cautious minimum for 500 ms.
  std::this_thread::sleep_for(500ms);
  const std::string line = "zeebe: failed to activate jobs for worker default: rpc error: code = Unavailable desc = ";
  EXPECT_GE(Count(capture.Text(), line), 2u) << capture.Text();

  Gateway gateway(port);
  gateway.CreateJob({});
  ASSERT_TRUE(gateway.WaitForCommands(1, 15s));
  // Counted after the job is done, so lines written while the channel was still reconnecting do
  // not matter; from here on the count must stand still.
  size_t errors_then = Count(capture.Text(), line);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(capture.Text(), line), errors_then);
  worker->Close();
  EXPECT_EQ(handled, 1);
}

}  // namespace
