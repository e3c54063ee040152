// The gateway double as an engine would behave, seen through a raw stub:
// long polling, reservations that end, retries, and rejected commands.
#include "tools/gateway/double.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "proto/gateway.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
namespace gp = gateway_protocol;

class Double : public testing::Test {
 protected:
  Double() : stub_(gp::Gateway::NewStub(grpc::CreateChannel(gateway_.address(), grpc::InsecureChannelCredentials()))) {}

  // One activation; the keys it delivered.
  std::vector<int64_t> Activate(int64_t request_timeout_ms, int64_t timeout_ms = 60000, int max = 32) {
    grpc::ClientContext ctx;
    // Longer than the longest request timeout used below (5 s), so an empty long poll ends with OK
    // and only a hanging call hits this deadline.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    gp::ActivateJobsRequest req;
    req.set_type("email");
    req.set_worker("w");
    req.set_timeout(timeout_ms);
    req.set_maxjobstoactivate(max);
    req.set_requesttimeout(request_timeout_ms);
    auto reader = stub_->ActivateJobs(&ctx, req);
    gp::ActivateJobsResponse resp;
    std::vector<int64_t> keys;
    while (reader->Read(&resp)) {
      for (const auto& j : resp.jobs()) keys.push_back(j.key());
    }
    EXPECT_TRUE(reader->Finish().ok());
    return keys;
  }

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

  // Declared before the stub, because the constructor builds the stub's channel from this
  // gateway's address.
  gatewaydouble::Gateway gateway_;
  std::unique_ptr<gp::Gateway::Stub> stub_;
};

TEST_F(Double, LongPollingAnswersWhenAJobAppearsOrEndsEmpty) {
  EXPECT_TRUE(Activate(-1).empty());  // no long polling: answered at once

  // The job appears 200 ms into the poll below. The 3 s bound lies between that and the 5 s
  // request timeout, so it tells a wake-up from a poll that ran out.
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
  // Jobs go out in key order, so a maximum of 1 takes `a` alone. Its reservation lasts 300 ms and
  // that of `b` 60 s, so the 2 s poll can only get `a`.
  EXPECT_EQ(Activate(-1, /*timeout_ms=*/300, /*max=*/1), std::vector<int64_t>{a});
  EXPECT_EQ(Activate(-1), std::vector<int64_t>{b});
  EXPECT_EQ(Activate(2000), std::vector<int64_t>{a}) << "offered again once its reservation ended";

  // With a retry left and no backoff the job is offered again at once; with none left it becomes
  // an incident and stays out of later polls.
  EXPECT_TRUE(Fail(a, 1).ok());
  EXPECT_EQ(Activate(-1, 60000, 1), std::vector<int64_t>{a});
  EXPECT_TRUE(Fail(a, 0).ok());
  EXPECT_EQ(gateway_.State(a), gatewaydouble::JobState::kIncident);
  EXPECT_TRUE(Activate(-1).empty());

  // The array is rejected without touching the job, so `b` can still be completed. The repeat then
  // meets a completed job, and 12345 lies far below the keys the double hands out.
  EXPECT_EQ(Complete(b, "[1]").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(Complete(b, R"({"x":1})").ok());
  EXPECT_EQ(Complete(b, "{}").error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(Complete(12345, "{}").error_code(), grpc::StatusCode::NOT_FOUND);
  // Two failures of `a` and one completion of `b`; the completion with bad variables is in neither
  // list.
  ASSERT_EQ(gateway_.Commands().size(), 3u);
  EXPECT_EQ(gateway_.Commands()[2].variables, R"({"x":1})");

  // Commands for jobs that are not activated are kept apart, so that a
  // second command for a job shows.
  EXPECT_EQ(Fail(b, 2).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  auto refused = gateway_.Refused();
  // In order: the repeated completion of `b`, the unknown key, and the failure just sent.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].key, b);
  EXPECT_EQ(refused[0].kind, gatewaydouble::Command::Kind::kComplete);
  EXPECT_EQ(refused[1].key, 12345);
  EXPECT_EQ(refused[2].kind, gatewaydouble::Command::Kind::kFail);
  EXPECT_EQ(refused[2].retries, 2);
  EXPECT_EQ(gateway_.Commands().size(), 3u);
}

}  // namespace
