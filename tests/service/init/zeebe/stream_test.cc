// The worker's job stream against the gateway double: pushed jobs beside
// polling, streams that break, gateways without the call, flow control,
// tenants, shut-down, and reservations extended at the start check.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "service/init/zeebe/worker.h"
#include "service/init/zeebe/zeebe.h"
#include "service/metrics/metrics.h"
#include "tests/service/init/zeebe/fixtures.h"
#include "tests/support/stderr.h"
#include "tools/gateway/double.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Call;
using gatewaydouble::Gateway;
using gatewaydouble::JobState;
using testsupport::Count;
using testsupport::StderrCapture;

// Every job the handler saw, with how often.
class Seen {
 public:
  zeebe::JobHandler Completing() {
    return [this](zeebe::JobClient& c, const zeebe::Job& job) {
      {
        std::lock_guard lock(mu_);
        ++times_[job.key()];
        deadlines_[job.key()] = job.deadline();
      }
      EXPECT_TRUE(c.CompleteJob(job.key(), "{}"));
    };
  }
  std::map<int64_t, int> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  int64_t Deadline(int64_t key) const {
    std::lock_guard lock(mu_);
    return deadlines_.at(key);
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, int> times_;
  std::map<int64_t, int64_t> deadlines_;
};

class Streaming : public zeebetest::WithGateway {
 protected:
  zeebe::WorkerOptions Options() {
    zeebe::WorkerOptions o;
    o.type = "email";
    o.stream = true;
    o.poll_interval = 50ms;
    o.max_retry_delay = 400ms;
    return o;
  }
  // The jobs the double handed out by polling and by pushing.
  std::pair<std::set<int64_t>, std::set<int64_t>> PolledAndPushed() const {
    std::set<int64_t> polled, pushed;
    for (const auto& a : gateway_.Activations()) polled.insert(a.keys.begin(), a.keys.end());
    for (const auto& s : gateway_.Streams()) pushed.insert(s.keys.begin(), s.keys.end());
    return {polled, pushed};
  }
};

TEST_F(Streaming, JobsMadeWhileTheStreamIsOpenArePushedAndOlderOnesArePolled) {
  metrics::Enable("test");
  const std::string before_metrics = metrics::Exposition();
  std::set<int64_t> older;
  for (int i = 0; i < 3; ++i) older.insert(gateway_.CreateJob({}));
  Seen seen;
  auto worker = client_->NewJobWorker(Options(), seen.Completing());
  ASSERT_TRUE(gateway_.WaitForOpenStreams(1, 5s));
  std::set<int64_t> newer;
  for (int i = 0; i < 5; ++i) newer.insert(gateway_.CreateJob({}));
  ASSERT_TRUE(gateway_.WaitForCommands(8, 10s));
  worker->Close();

  auto stream = gateway_.Streams().front();
  EXPECT_EQ(stream.type, "email");
  EXPECT_EQ(stream.worker, "default");
  EXPECT_EQ(stream.timeout, 300000);
  EXPECT_TRUE(stream.tenantIds.empty());
  auto [polled, pushed] = PolledAndPushed();
  EXPECT_EQ(pushed, newer);
  for (int64_t key : older) EXPECT_TRUE(polled.count(key)) << key;
  for (const auto& [key, times] : seen.Times()) EXPECT_EQ(times, 1) << key;
  EXPECT_EQ(seen.Times().size(), 8u);
  EXPECT_TRUE(gateway_.Refused().empty());
  // Pushed jobs are counted apart from polled ones.
  const std::string text = metrics::Exposition();
  EXPECT_NE(text.find("email_jobs_pushed_total 5"), std::string::npos) << text;
  EXPECT_NE(before_metrics.find("email_jobs_activated_total 0"), std::string::npos);
  EXPECT_NE(text.find("email_jobs_activated_total 3"), std::string::npos) << text;
}

// Streams broken again and again while jobs keep coming: each is opened
// again, every job runs exactly once, and each break is one line.
TEST_F(Streaming, BrokenStreamsAreOpenedAgainAndNoJobIsLostOrDoubled) {
  StderrCapture capture;
  Seen seen;
  auto worker = client_->NewJobWorker(Options(), seen.Completing());
  ASSERT_TRUE(gateway_.WaitForOpenStreams(1, 5s));
  constexpr int kBreaks = 4, kJobs = 60;
  std::thread making([&] {
    for (int i = 0; i < kJobs; ++i) {
      gateway_.CreateJob({});
      std::this_thread::sleep_for(10ms);
    }
  });
  for (int b = 0; b < kBreaks; ++b) {
    std::this_thread::sleep_for(100ms);
    gateway_.BreakStreams();
  }
  making.join();
  ASSERT_TRUE(gateway_.WaitForCommands(kJobs, 15s)) << gateway_.Commands().size();
  ASSERT_TRUE(gateway_.WaitForOpenStreams(1, 5s));
  worker->Close();

  EXPECT_EQ(seen.Times().size(), size_t{kJobs});
  for (const auto& [key, times] : seen.Times()) EXPECT_EQ(times, 1) << key;
  EXPECT_TRUE(gateway_.Refused().empty());
  EXPECT_GE(gateway_.Streams().size(), size_t{kBreaks + 1});
  auto [polled, pushed] = PolledAndPushed();
  EXPECT_FALSE(pushed.empty());
  EXPECT_EQ(Count(capture.Text(),
                  "zeebe: job stream of worker default ended: rpc error: code = Unavailable desc = the stream was "
                  "broken; it is opened again\"\n"),
            size_t{kBreaks})
      << capture.Text();
}

TEST_F(Streaming, AGatewayWithoutTheStreamServesTheWorkerByPollingSaidOnce) {
  StderrCapture capture;
  gateway_.SetCallError(Call::kStreamActivatedJobs, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                        "Method not found: gateway_protocol.Gateway/StreamActivatedJobs");
  Seen seen;
  auto worker = client_->NewJobWorker(Options(), seen.Completing());
  for (int i = 0; i < 5; ++i) {
    gateway_.CreateJob({});
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(gateway_.WaitForCommands(5, 10s));
  worker->Close();
  EXPECT_EQ(seen.Times().size(), 5u);
  EXPECT_EQ(Count(capture.Text(), "StreamActivatedJobs"), 1u) << capture.Text();
  EXPECT_EQ(Count(capture.Text(),
                  "zeebe: the gateway does not offer StreamActivatedJobs (an engine before 8.3): worker default "
                  "activates jobs by polling alone\"\n"),
            1u);
}

// While the jobs in hand are at the most, the stream is not read: gRPC's
// flow control and the engine's not-ready stream leave the rest of the
// jobs with the engine (for polling, once there is room), instead of
// reserved for this worker.
TEST_F(Streaming, AFullWorkerStopsReadingTheStreamAndTheEngineKeepsTheRest) {
  zeebetest::Gate gate;
  auto o = Options();
  o.max_jobs_active = 2;
  o.concurrency = 1;
  auto worker = client_->NewJobWorker(o, [&](zeebe::JobClient& c, const zeebe::Job& j) { gate.Handle(c, j); });
  ASSERT_TRUE(gateway_.WaitForOpenStreams(1, 5s));
  // Jobs large enough that a few fill the stream's flow-control window.
  const std::string variables = R"({"pad":")" + std::string(60 << 10, 'x') + R"("})";
  constexpr int kJobs = 40;
  std::vector<int64_t> keys;
  for (int i = 0; i < kJobs; ++i) {
    keys.push_back(gateway_.CreateJob({.variables = variables}));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(gate.WaitRunning(1));
  int left = 0;
  for (int64_t key : keys) left += gateway_.State(key) == JobState::kActivatable;
  EXPECT_GE(left, kJobs / 2) << "most jobs stay with the engine while the worker is full";

  gate.Open();
  ASSERT_TRUE(gateway_.WaitForCommands(kJobs, 20s)) << gateway_.Commands().size();
  worker->Close();
  EXPECT_TRUE(gateway_.Refused().empty());
}

TEST_F(Streaming, TenantsAreNamedInBothRequestsAndOnlyTheirJobsCome) {
  auto o = Options();
  o.tenant_ids = {"t1", "t2"};
  Seen seen;
  int64_t polled_t1 = gateway_.CreateJob({.tenantId = "t1"});
  auto worker = client_->NewJobWorker(o, seen.Completing());
  ASSERT_TRUE(gateway_.WaitForOpenStreams(1, 5s));
  int64_t pushed_t2 = gateway_.CreateJob({.tenantId = "t2"});
  int64_t other = gateway_.CreateJob({.tenantId = "t3"});
  int64_t plain = gateway_.CreateJob({});
  ASSERT_TRUE(gateway_.WaitForCommands(2, 10s));
  std::this_thread::sleep_for(300ms);
  worker->Close();
  const std::vector<std::string> want{"t1", "t2"};
  EXPECT_EQ(gateway_.Streams().front().tenantIds, want);
  ASSERT_FALSE(gateway_.Activations().empty());
  for (const auto& a : gateway_.Activations()) EXPECT_EQ(a.tenantIds, want);
  auto [polled, pushed] = PolledAndPushed();
  EXPECT_EQ(polled, std::set<int64_t>{polled_t1});
  EXPECT_EQ(pushed, std::set<int64_t>{pushed_t2});
  EXPECT_EQ(gateway_.State(other), JobState::kActivatable);
  EXPECT_EQ(gateway_.State(plain), JobState::kActivatable);
}

TEST_F(Streaming, CloseEndsTheStreamFirstThenFinishesTheJobsInHand) {
  zeebetest::Gate gate;
  auto worker = client_->NewJobWorker(Options(), [&](zeebe::JobClient& c, const zeebe::Job& j) { gate.Handle(c, j); });
  ASSERT_TRUE(gateway_.WaitForOpenStreams(1, 5s));
  int64_t running = gateway_.CreateJob({});
  ASSERT_TRUE(gate.WaitRunning(1));
  std::thread closer([&] { worker->Close(); });
  for (int i = 0; i < 100 && gateway_.Streams().front().open; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(gateway_.Streams().front().open) << "the stream ends while the job still runs";
  int64_t late = gateway_.CreateJob({});
  gate.Open();
  closer.join();
  EXPECT_EQ(gateway_.State(running), JobState::kCompleted);
  EXPECT_EQ(gateway_.State(late), JobState::kActivatable) << "nothing is pushed to a worker that is going";
}

// With extend_timeout, a job whose reservation is too near to start is
// reserved again through UpdateJobTimeout and run with its new deadline; a
// gateway that cannot or will not extend leaves it dropped, as without.
// Waits until `needle` has been written n times.
bool WaitForLines(const StderrCapture& capture, const std::string& needle, size_t n,
                  std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (Count(capture.Text(), needle) < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ExtendAtStart, AJobTooNearItsDeadlineIsExtendedOrDroppedAsBefore) {
  struct Case {
    const char* name;
    int refusal;  // the gRPC code UpdateJobTimeout answers with; 0: it extends
    bool started;
  } cases[] = {
      {"the gateway extends", 0, true},
      {"an engine before 8.4", static_cast<int>(grpc::StatusCode::UNIMPLEMENTED), false},
      {"the extension refused", static_cast<int>(grpc::StatusCode::NOT_FOUND), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    Gateway gateway;
    if (c.refusal != 0) gateway.SetCallError(Call::kUpdateJobTimeout, c.refusal, "no");
    auto r = zeebe::NewZeebe({gateway.address(), true});
    ASSERT_TRUE(r);
    const int64_t near = gateway.CreateJob({.reservation = 2s});
    const int64_t second = gateway.CreateJob({.reservation = 2s});
    Seen seen;
    zeebe::WorkerOptions o;
    o.type = "email";
    o.min_time_left = 4s;
    o.extend_timeout = true;
    // Deadlines are whole milliseconds of the epoch.
    const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    auto worker = r->first->NewJobWorker(o, seen.Completing());
    if (c.started) {
      ASSERT_TRUE(gateway.WaitForCommands(2, 10s));
    } else {
      ASSERT_TRUE(WaitForLines(capture, "dropped without a command", 2, 10s)) << capture.Text();
    }
    worker->Close();
    EXPECT_EQ(seen.Times().count(near), c.started ? 1u : 0u);
    EXPECT_EQ(gateway.State(near), c.started ? JobState::kCompleted : JobState::kActivated);
    if (c.started) {
      // Asked for the send's bound and a second; the handler sees that.
      ASSERT_EQ(gateway.Extensions().size(), 2u);
      EXPECT_EQ(gateway.Extensions()[0].timeout, 5000);
      const auto deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(seen.Deadline(near)));
      EXPECT_GE(deadline, before + 5s);
      EXPECT_LE(deadline, std::chrono::system_clock::now() + 5s);
    } else {
      EXPECT_TRUE(gateway.Extensions().empty());
      EXPECT_EQ(Count(capture.Text(), "dropped without a command"), 2u) << capture.Text();
    }
    // The warning itself; a later job's drop line may quote the short answer
    // the client gives while it remembers the gateway lacks the call.
    const size_t unimplemented = Count(capture.Text(), "does not offer UpdateJobTimeout (an engine before 8.4)");
    EXPECT_EQ(unimplemented, c.refusal == static_cast<int>(grpc::StatusCode::UNIMPLEMENTED) ? 1u : 0u)
        << "said once for " << second << " too";
  }
}

}  // namespace
