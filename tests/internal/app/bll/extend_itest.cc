// A job whose sending-rate turn comes too late for its activation deadline,
// with zeebe.extendJobTimeout: over a real Redis, aiosmtpd and the gateway
// double, the engine is asked for the wait and the send's bound, and the
// message goes out once; a gateway that cannot or will not extend leaves
// the job failing with a back-off as without the key, nothing sent.
#include "internal/app/bll/extend.h"

#include <grpcpp/grpcpp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/bll/delivery.h"
#include "internal/app/bll/rate.h"
#include "tests/support/redis.h"
#include "tests/support/smtp.h"
#include "tools/gateway/double.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

ctx::Context Ctx() { return ctx::Context::WithTimeout(10s); }

// Job `key` of `gateway`, activated through `client` for `timeout`.
zeebe::Job Activate(zeebe::Client& client, std::chrono::milliseconds timeout) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  gateway_protocol::ActivateJobsRequest req;
  req.set_type("email");
  req.set_worker("w");
  req.set_timeout(timeout.count());
  req.set_maxjobstoactivate(1);
  req.set_requesttimeout(-1);
  auto reader = client.Stub()->ActivateJobs(&ctx, req);
  gateway_protocol::ActivateJobsResponse resp;
  zeebe::Job job;
  while (reader->Read(&resp)) {
    if (resp.jobs_size() > 0) job = resp.jobs(0);
  }
  EXPECT_TRUE(reader->Finish().ok());
  return job;
}

TEST(ExtendAtTurn, AThrottledJobIsExtendedAndSentOnceOrFailsAsBefore) {
  struct Case {
    const char* name;
    int refusal;  // the gRPC code UpdateJobTimeout answers with; 0: it extends
  } cases[] = {
      {"the gateway extends", 0},
      {"an engine before 8.4", static_cast<int>(grpc::StatusCode::UNIMPLEMENTED)},
      {"the extension refused", static_cast<int>(grpc::StatusCode::NOT_FOUND)},
  };
  testsupport::RedisServer redis;
  auto rc = redis.Connect();
  testsupport::SmtpServer smtp;
  const mail::Server account{
      .host = "localhost", .port = smtp.port(), .username = smtp.options().user, .password = smtp.options().password};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gatewaydouble::Gateway gateway;
    if (c.refusal != 0) gateway.SetCallError(gatewaydouble::Call::kUpdateJobTimeout, c.refusal, "no");
    auto built = zeebe::NewZeebe({gateway.address(), true});
    ASSERT_TRUE(built);
    zeebe::Client& client = *built->first;
    const int64_t key = gateway.CreateJob({});
    const zeebe::Job job = Activate(client, 10s);
    ASSERT_EQ(job.key(), key);

    // Other instances hold the next 2 s of turns at 10 a second: with 10 s
    // left, the turn and one send's bound do not fit.
    auto taken = bll::ReserveTurns(*rc, Ctx(), bll::RateKey(account.host, account.port, account.username), 10, 20, 60s);
    ASSERT_TRUE(taken && taken->granted);
    bll::JobAnswer answer(client, job, 0ms);
    bll::JobDelivery delivery = bll::BeginDelivery(rc.get(), Ctx(), job, answer);
    bll::AllowExtension(delivery, client, key, 300s);
    bll::EmailServices services;
    services.Redis = rc.get();
    services.Mail.max_per_second = 10;
    mail::Message m;
    m.from = account.username;
    m.to = {"a@example.com"};
    m.subject = c.name;
    const size_t mails_before = smtp.Messages().size();

    auto sent = bll::Deliver(services, &delivery, account, m);
    if (c.refusal == 0) {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_TRUE(answer.delivered());
      EXPECT_EQ(smtp.Messages().size(), mails_before + 1);
      // Asked once, for the wait and the send's bound (70 s) and a second.
      ASSERT_EQ(gateway.Extensions().size(), 1u);
      EXPECT_NEAR(static_cast<double>(gateway.Extensions()[0].timeout), 73000, 1500);
      EXPECT_GT(*gateway.ReservedUntil(key), std::chrono::steady_clock::now() + 60s);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_THAT(sent.error().message(), HasSubstr("leave this job no turn before its activation deadline"));
      EXPECT_THAT(sent.error().message(), HasSubstr("its deadline could not be moved"));
      EXPECT_FALSE(answer.delivered());
      EXPECT_GE(answer.least(), 1s) << "the fail command asks the engine to wait for the turn";
      EXPECT_TRUE(gateway.Extensions().empty());
      EXPECT_EQ(smtp.Messages().size(), mails_before);
    }
  }
}

}  // namespace
