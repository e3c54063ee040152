// The gateway double as an engine would behave, seen through a raw stub:
// long polling, reservations that end, retries, rejected commands, pushed
// jobs, tenants, extended reservations and partitions.
#include "tools/gateway/double.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "proto/gateway.grpc.pb.h"
#include "service/util/sync/mutex.h"

namespace {

using namespace std::chrono_literals;
namespace gp = gateway_protocol;

// Drives the gateway double over a real gRPC channel and checks both what a worker would receive
// and what the double recorded. The helpers make one blocking call apiece, while OpenStream reads
// a pushed stream on its own thread so that a test can create jobs meanwhile. Tests create jobs
// directly on `gateway_`, reserve them by poll or push, then send commands for the keys they got.
// Many steps depend on earlier reservations still holding or having run out, so timeouts, sleeps
// and the order of calls belong to what is tested.
class Double : public testing::Test {
 protected:
  Double() : stub_(gp::Gateway::NewStub(grpc::CreateChannel(gateway_.address(), grpc::InsecureChannelCredentials()))) {}

  // One activation; the keys it delivered.
  std::vector<int64_t> Activate(int64_t request_timeout_ms, int64_t timeout_ms = 60000, int max = 32,
                                const std::vector<std::string>& tenants = {}) {
    grpc::ClientContext ctx;
    // Bounds a poll that never answers: the call then ends with an error and the check on Finish
    // fails instead of the test hanging. It must stay above the longest request timeout used here,
    // 5000 ms.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    gp::ActivateJobsRequest req;
    req.set_type("email");
    req.set_worker("w");
    req.set_timeout(timeout_ms);
    req.set_maxjobstoactivate(max);
    req.set_requesttimeout(request_timeout_ms);
    for (const auto& t : tenants) req.add_tenantids(t);
    auto reader = stub_->ActivateJobs(&ctx, req);
    gp::ActivateJobsResponse resp;
    std::vector<int64_t> keys;
    while (reader->Read(&resp)) {
      for (const auto& j : resp.jobs()) keys.push_back(j.key());
    }
    // A poll that finds nothing still ends with OK, so an empty result means no jobs and not a
    // failed call.
    EXPECT_TRUE(reader->Finish().ok());
    return keys;
  }

  // Sets no retry back-off, so the field is 0 and a job failed with retries left can be offered
  // again at once.
  grpc::Status Fail(int64_t key, int retries) {
    grpc::ClientContext ctx;
    gp::FailJobRequest req;
    req.set_jobkey(key);
    req.set_retries(retries);
    req.set_errormessage("boom");
    gp::FailJobResponse resp;
    return stub_->FailJob(&ctx, req, &resp);
  }

  grpc::Status Complete(int64_t key, const std::string& variables) {
    grpc::ClientContext ctx;
    gp::CompleteJobRequest req;
    req.set_jobkey(key);
    req.set_variables(variables);
    gp::CompleteJobResponse resp;
    return stub_->CompleteJob(&ctx, req, &resp);
  }

  grpc::Status Extend(int64_t key, int64_t timeout_ms) {
    grpc::ClientContext ctx;
    gp::UpdateJobTimeoutRequest req;
    req.set_jobkey(key);
    req.set_timeout(timeout_ms);
    gp::UpdateJobTimeoutResponse resp;
    return stub_->UpdateJobTimeout(&ctx, req, &resp);
  }

  // Must be declared before `stub_`: members are constructed in this order, and the stub's channel
  // needs the gateway's address.
  gatewaydouble::Gateway gateway_;
  std::unique_ptr<gp::Gateway::Stub> stub_;
};

// One open StreamActivatedJobs call, read on a thread of its own.
class OpenStream {
 public:
  OpenStream(gp::Gateway::Stub& stub, std::vector<std::string> tenants = {}, int64_t timeout_ms = 60000) {
    gp::StreamActivatedJobsRequest req;
    req.set_type("email");
    req.set_worker("streamer");
    req.set_timeout(timeout_ms);
    for (auto& t : tenants) req.add_tenantids(t);
    reader_ = stub.StreamActivatedJobs(&ctx_, req);
    // Started last, once `reader_` is set, because the thread uses it without the lock. The lambda
    // holds `this`, so the object must stay in place until the join.
    reading_ = std::thread([this] {
      gp::ActivatedJob job;
      // Read blocks outside `mu_`; the lock is taken just to store a job, so Wait and Ended can
      // run while the stream is idle.
      while (reader_->Read(&job)) {
        syncx::MutexLock lock(mu_);
        jobs_.push_back(job);
        cv_.NotifyAll();
      }
      grpc::Status st = reader_->Finish();
      syncx::MutexLock lock(mu_);
      status_ = st;
      ended_ = true;
      cv_.NotifyAll();
    });
  }
  ~OpenStream() {
    // Cancelling makes a blocked Read return false, which lets the thread finish. Without it the
    // join would wait for as long as the gateway kept the stream open.
    ctx_.TryCancel();
    reading_.join();
  }
  // Waits until n jobs have come, or the stream ended; the jobs so far.
  std::vector<gp::ActivatedJob> Wait(size_t n, std::chrono::milliseconds timeout = 5s) {
    syncx::MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (jobs_.size() < n && !ended_ && cv_.WaitUntil(mu_, until)) {
    }
    return jobs_;
  }
  // The stream's status once it has ended (within `timeout`).
  std::optional<grpc::Status> Ended(std::chrono::milliseconds timeout = 5s) {
    syncx::MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && cv_.WaitUntil(mu_, until)) {
    }
    // An empty result means the stream was still open at the timeout, which keeps that case apart
    // from an end with any status.
    if (!ended_) return std::nullopt;
    return status_;
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<gp::ActivatedJob>> reader_;
  syncx::Mutex mu_;
  syncx::CondVar cv_;
  std::vector<gp::ActivatedJob> jobs_ EMAIL_GUARDED_BY(mu_);
  bool ended_ EMAIL_GUARDED_BY(mu_) = false;
  grpc::Status status_ EMAIL_GUARDED_BY(mu_);
  std::thread reading_;
};

TEST_F(Double, LongPollingAnswersWhenAJobAppearsOrEndsEmpty) {
  EXPECT_TRUE(Activate(-1).empty());  // no long polling: answered at once

  // The job is created about 200 ms into a 5000 ms poll. An answer within 3 s shows that the job's
  // arrival ended the poll, not its timeout.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    gateway_.CreateJob({});
  });
  auto start = std::chrono::steady_clock::now();
  auto keys = Activate(5000);
  later.join();
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  EXPECT_TRUE(Activate(100).empty());  // the job is reserved
}

TEST_F(Double, ReservationsEndAndFailedJobsComeBackWhileRetriesLast) {
  int64_t a = gateway_.CreateJob({});
  int64_t b = gateway_.CreateJob({});
  // A maximum of 1 leaves b for the next poll. That one reserves b for 60 s, so when a's 300 ms
  // run out, the 2000 ms poll can find a alone.
  EXPECT_EQ(Activate(-1, /*timeout_ms=*/300, /*max=*/1), std::vector<int64_t>{a});
  EXPECT_EQ(Activate(-1), std::vector<int64_t>{b});
  EXPECT_EQ(Activate(2000), std::vector<int64_t>{a}) << "offered again once its reservation ended";

  EXPECT_TRUE(Fail(a, 1).ok());
  EXPECT_EQ(Activate(-1, 60000, 1), std::vector<int64_t>{a});
  // With no retries left the job becomes an incident, and the poll below comes back empty because
  // b is still reserved.
  EXPECT_TRUE(Fail(a, 0).ok());
  EXPECT_EQ(gateway_.State(a), gatewaydouble::JobState::kIncident);
  EXPECT_TRUE(Activate(-1).empty());

  // Variables that are no object are turned down without ending the reservation, so the next
  // completion of b succeeds. This attempt appears neither in Commands() nor in Refused().
  EXPECT_EQ(Complete(b, "[1]").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(Complete(b, R"({"x":1})").ok());
  EXPECT_EQ(Complete(b, "{}").error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(Complete(12345, "{}").error_code(), grpc::StatusCode::NOT_FOUND);
  // The three accepted commands are the two failures of a and one completion of b, which puts the
  // completion at index 2.
  ASSERT_EQ(gateway_.Commands().size(), 3u);
  EXPECT_EQ(gateway_.Commands()[2].variables, R"({"x":1})");

  // Commands for jobs that are not activated are kept apart, so that a
  // second command for a job shows.
  EXPECT_EQ(Fail(b, 2).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  auto refused = gateway_.Refused();
  // In order: the repeated completion of b, the completion of unknown key 12345, and the failure
  // of b after it was completed.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].key, b);
  EXPECT_EQ(refused[0].kind, gatewaydouble::Command::Kind::kComplete);
  EXPECT_EQ(refused[1].key, 12345);
  EXPECT_EQ(refused[2].kind, gatewaydouble::Command::Kind::kFail);
  EXPECT_EQ(refused[2].retries, 2);
  EXPECT_EQ(gateway_.Commands().size(), 3u);
}

TEST_F(Double, StreamsArePushedTheJobsMadeWhileTheyAreOpenOfTheirTenants) {
  int64_t before = gateway_.CreateJob({});
  // 45 s differs from the 60 s default, so the reservation checked below can only have come from
  // this stream's request.
  OpenStream plain(*stub_, {}, 45000);
  // Jobs created before the stream is registered would not be pushed. Waiting here also fixes
  // `plain` as the first entry of Streams().
  ASSERT_TRUE(gateway_.WaitForOpenStreams(1, 5s));  // the first of the calls
  OpenStream tenants(*stub_, {"t1", "t2"});
  ASSERT_TRUE(gateway_.WaitForOpenStreams(2, 5s));

  int64_t ours = gateway_.CreateJob({});
  int64_t t2 = gateway_.CreateJob({.tenantId = "t2"});
  int64_t t3 = gateway_.CreateJob({.tenantId = "t3"});  // no stream serves t3
  auto pushed = plain.Wait(1);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].key(), ours);
  EXPECT_EQ(pushed[0].worker(), "streamer");
  EXPECT_EQ(pushed[0].tenantid(), "<default>");
  // Reserved for the stream's own timeout.
  auto left = *gateway_.ReservedUntil(ours) - std::chrono::steady_clock::now();
  EXPECT_GT(left, 40s);
  EXPECT_LE(left, 45s);
  auto of_tenants = tenants.Wait(1);
  ASSERT_EQ(of_tenants.size(), 1u);
  EXPECT_EQ(of_tenants[0].key(), t2);
  EXPECT_EQ(of_tenants[0].tenantid(), "t2");

  // What was there before the streams, and what no stream serves, is polled.
  EXPECT_EQ(Activate(-1, /*timeout_ms=*/100), std::vector<int64_t>{before});
  EXPECT_EQ(gateway_.State(t3), gatewaydouble::JobState::kActivatable);
  auto streams = gateway_.Streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].tenantIds, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(streams[0].keys, std::vector<int64_t>{ours});

  // A job failed with retries left and no back-off is pushed again.
  EXPECT_TRUE(Fail(ours, 2).ok());
  ASSERT_EQ(plain.Wait(2).size(), 2u);
  EXPECT_EQ(plain.Wait(2)[1].key(), ours);
  EXPECT_EQ(plain.Wait(2)[1].retries(), 2);

  // A reservation that a poll finds ended: the job is pushed, not polled.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(Activate(-1).empty());
  ASSERT_EQ(plain.Wait(3).size(), 3u);
  EXPECT_EQ(plain.Wait(3)[2].key(), before);
}

TEST_F(Double, PollsHonourTenants) {
  int64_t t1 = gateway_.CreateJob({.tenantId = "t1"});
  int64_t plain = gateway_.CreateJob({});
  // There is room for 10 jobs, so it is the tenant and not the maximum that keeps the other job
  // out.
  EXPECT_EQ(Activate(-1, 60000, 10, {"t1"}), std::vector<int64_t>{t1});
  EXPECT_EQ(gateway_.Activations().back().tenantIds, std::vector<std::string>{"t1"});
  EXPECT_EQ(Activate(-1), std::vector<int64_t>{plain}) << "no tenant named: the default tenant's";
}

TEST_F(Double, BrokenStreamsEndUnavailableAndTheirUnwrittenJobsAreOfferedAgain) {
  auto stream = std::make_unique<OpenStream>(*stub_);
  ASSERT_TRUE(gateway_.WaitForOpenStreams(1, 5s));
  int64_t a = gateway_.CreateJob({});
  // Makes sure that a was written before the break; a job still unwritten would go back to the
  // offer, as b does below.
  ASSERT_EQ(stream->Wait(1).size(), 1u);
  gateway_.BreakStreams();
  auto status = stream->Ended();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(gateway_.Streams()[0].open);
  EXPECT_EQ(gateway_.State(a), gatewaydouble::JobState::kActivated) << "a job written stays the reader's";

  // With the reservation of a push still to come when the stream breaks,
  // the job returns to the offer.
  gateway_.SetPartitions(1, 500ms);
  OpenStream again(*stub_);
  // The broken stream no longer counts as open, so a count of 1 means `again`.
  ASSERT_TRUE(gateway_.WaitForOpenStreams(1, 5s));
  int64_t b = gateway_.CreateJob({});
  // b is already marked as activated, though with the 500 ms turn it has not reached the reader
  // when the streams break.
  EXPECT_EQ(gateway_.State(b), gatewaydouble::JobState::kActivated);
  gateway_.BreakStreams();
  // Waiting for the end first makes the job list final, and Wait(1) then returns at once rather
  // than after 5 s.
  ASSERT_TRUE(again.Ended().has_value());
  EXPECT_TRUE(again.Wait(1).empty());
  EXPECT_EQ(gateway_.State(b), gatewaydouble::JobState::kActivatable);
}

TEST_F(Double, CallsCanAnswerAsAnOlderGatewayDoes) {
  gateway_.SetCallError(gatewaydouble::Call::kStreamActivatedJobs, int(grpc::StatusCode::UNIMPLEMENTED));
  gateway_.SetCallError(gatewaydouble::Call::kUpdateJobTimeout, int(grpc::StatusCode::UNIMPLEMENTED));
  OpenStream stream(*stub_);
  auto status = stream.Ended();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNIMPLEMENTED);
  int64_t key = gateway_.CreateJob({});
  EXPECT_EQ(Activate(-1), std::vector<int64_t>{key});
  EXPECT_EQ(Extend(key, 1000).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // 0 is gRPC's OK and clears the error. The job is still reserved by the poll above, so the
  // extension is accepted.
  gateway_.SetCallError(gatewaydouble::Call::kUpdateJobTimeout, 0);
  EXPECT_TRUE(Extend(key, 1000).ok());
}

TEST_F(Double, UpdateJobTimeoutSetsTheReservationFromNow) {
  int64_t key = gateway_.CreateJob({});
  ASSERT_EQ(Activate(-1, /*timeout_ms=*/200), std::vector<int64_t>{key});
  ASSERT_TRUE(Extend(key, 60000).ok());
  // Passes the first 200 ms timeout, so that only the extension can still be holding the job.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(Activate(-1).empty()) << "still reserved past its first timeout";
  auto left = *gateway_.ReservedUntil(key) - std::chrono::steady_clock::now();
  EXPECT_GT(left, 55s);
  ASSERT_EQ(gateway_.Extensions().size(), 1u);
  EXPECT_EQ(gateway_.Extensions()[0].timeout, 60000);

  // Shortened, it ends.
  ASSERT_TRUE(Extend(key, 1).ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Activate(-1), std::vector<int64_t>{key});

  EXPECT_EQ(Extend(key, 0).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(Extend(12345, 1000).error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_TRUE(Complete(key, "{}").ok());
  EXPECT_EQ(Extend(key, 1000).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // Counts the accepted extensions, 60000 and 1; the three rejected ones leave no entry.
  EXPECT_EQ(gateway_.Extensions().size(), 2u);
}

TEST_F(Double, OverPartitionsAPollFindsAJobOnlyWhenItsTurnComes) {
  constexpr auto kTurn = 100ms;
  gateway_.SetPartitions(4, kTurn);
  // Jobs go to partitions 0, 1, 2, 3 in turn; the first poll begins at 0.
  gateway_.CreateJob({.type = "other"});
  gateway_.CreateJob({.type = "other"});
  int64_t on_2 = gateway_.CreateJob({});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Activate(5000), std::vector<int64_t>{on_2});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3 * kTurn) << "partitions 0 and 1 first, then 2";
  EXPECT_LT(took, 3s);
}

}  // namespace
