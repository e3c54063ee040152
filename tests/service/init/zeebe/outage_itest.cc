// The job worker through an outage of the gateway: the double is stopped for
// 40 seconds and started again on the same port while the worker runs.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/init/zeebe/worker.h"
#include "service/init/zeebe/zeebe.h"
#include "tests/support/stderr.h"
#include "tools/gateway/double.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Gateway;
using testsupport::Count;
using Clock = std::chrono::steady_clock;

// The call in flight when the gateway stops ends as Unavailable or as
// Canceled, whichever the shutdown reaches first; both are failed attempts.
const std::string kLine = "zeebe: failed to activate jobs for worker default: rpc error: code = ";

TEST(Outage, ActivationBacksOffAndJobsFlowSoonAfterTheGatewayReturns) {
  testsupport::StderrCapture capture;
  auto gateway = std::make_unique<Gateway>();
  const int port = gateway->port();
  auto r = zeebe::NewZeebe({gateway->address(), true});
  ASSERT_TRUE(r) << r.error().message();
  std::atomic<int> handled = 0;
  auto worker = r->first->NewJobWorker({.type = "email"}, [&](zeebe::JobClient& c, const zeebe::Job& job) {
    EXPECT_TRUE(c.CompleteJob(job.key(), "{}"));
    ++handled;
  });
  gateway->CreateJob({});
  ASSERT_TRUE(gateway->WaitForCommands(1, 10s));
  ASSERT_EQ(Count(capture.Text(), kLine), 0u) << capture.Text();

  // Polling every 100 ms would write about 400 lines in 40 s. Waits of 0.1,
  // 0.2, 0.4 ... 6.4 s, then 10 s (less up to a tenth) write about ten, and
  // in the second half of the outage one every 9 to 10 s.
  gateway.reset();
  std::this_thread::sleep_for(20s);
  size_t first_half = Count(capture.Text(), kLine);
  std::this_thread::sleep_for(20s);
  size_t whole = Count(capture.Text(), kLine);
  EXPECT_GE(first_half, 5u);
  EXPECT_LE(whole, 14u);
  EXPECT_GE(whole - first_half, 1u) << "each failed attempt still writes its line";
  EXPECT_LE(whole - first_half, 3u);

  // Back on the same port: the channel reconnects within its capped pause
  // and the next activation takes the waiting job.
  gateway = std::make_unique<Gateway>(port);
  auto back = Clock::now();
  // A command needs the connection, and fails at once while it is down:
  // after a 40 s outage the channel connects again within a few seconds
  // (left to itself, gRPC would wait up to two minutes between attempts).
  bool connected = false;
  while (!connected && Clock::now() - back < 20s) {
    auto s = r->first->CompleteJob(1, "{}");
    connected = s || s.error().message().find("code = Unavailable") == std::string::npos;
    if (!connected) std::this_thread::sleep_for(50ms);
  }
  auto reconnected = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
  EXPECT_TRUE(connected);
  EXPECT_LT(reconnected, 4s);
  fmt::print("connected again {} ms after the gateway's return\n", reconnected.count());
  gateway->CreateJob({});
  ASSERT_TRUE(gateway->WaitForCommands(1, 20s));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
  EXPECT_LT(took, 15s);
  fmt::print("the first job after the gateway's return was completed after {} ms\n", took.count());

  // A success ends the back-off: no lines while the gateway is there, and
  // the next outage starts again at 100 ms (lines at about 0, 0.1, 0.3 and
  // 0.7 s), not at 10 s.
  size_t before = Count(capture.Text(), kLine);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Count(capture.Text(), kLine), before);
  gateway.reset();
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(Count(capture.Text(), kLine) - before, 3u);

  // Closing during the outage ends at once.
  auto closing = Clock::now();
  worker->Close();
  EXPECT_LT(Clock::now() - closing, 2s);
  EXPECT_EQ(handled, 2);
}

// A long back-off does not delay the gateway's return: a wait after an
// attempt that found no connection ends once the channel connects again.
// Here the waits are 3, 6, then 12 s; the gateway comes back just after the
// third attempt, and the job it holds is done within the channel's
// reconnect pause, not 12 s later.
TEST(Outage, TheGatewaysReturnCutsTheBackOffShort) {
  testsupport::StderrCapture capture;
  auto gateway = std::make_unique<Gateway>();
  const int port = gateway->port();
  auto r = zeebe::NewZeebe({gateway->address(), true});
  ASSERT_TRUE(r) << r.error().message();
  auto worker = r->first->NewJobWorker(
      {.type = "email", .poll_interval = 3s, .max_retry_delay = 30s},
      [&](zeebe::JobClient& c, const zeebe::Job& job) { EXPECT_TRUE(c.CompleteJob(job.key(), "{}")); });
  gateway->CreateJob({});
  ASSERT_TRUE(gateway->WaitForCommands(1, 10s));

  gateway.reset();
  const auto down = Clock::now();
  while (Count(capture.Text(), kLine) < 3 && Clock::now() - down < 20s) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Count(capture.Text(), kLine), 3u) << capture.Text();

  gateway = std::make_unique<Gateway>(port);
  const auto back = Clock::now();
  gateway->CreateJob({});
  ASSERT_TRUE(gateway->WaitForCommands(1, 20s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
  EXPECT_LT(took, 6s) << "the third wait (12 s) ran out before the job was taken";
  EXPECT_EQ(Count(capture.Text(), kLine), 3u) << "no attempt failed after the return";
  fmt::print("the job waiting at the returned gateway was done after {} ms\n", took.count());
  worker->Close();
}

}  // namespace
