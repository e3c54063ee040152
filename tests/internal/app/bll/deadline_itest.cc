// A paced job against its activation deadline, over a real Redis and a real
// SMTP server that takes 17 s to answer the end of data: the engine double
// below offers the job again the moment its deadline passes, as the engine
// may then hand it to another worker. The job's send must either end before
// that moment (sent once; the second offer completes from the sent record) or
// never begin (failed with a back-off; the second offer sends it once).
//
// The numbers: the exchange bound is 20 s and the connect bound 1 s, so one
// transaction may take 21 s from its turn; another instance holds the
// account's next two turns, so the job's turn comes 2 s after it starts.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/bll/delivery.h"
#include "internal/app/bll/guard.h"
#include "internal/app/bll/rate.h"
#include "tests/support/redis.h"
#include "tests/support/smtp.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::HasSubstr;

// Records what the job answered.
class Engine : public zeebe::JobClient {
 public:
  std::atomic<int> completes{0}, fails{0};
  errors::Status CompleteJob(int64_t, const std::string&) override {
    ++completes;
    return {};
  }
  errors::Status FailJob(int64_t, int32_t, const std::string&, std::chrono::milliseconds) override {
    ++fails;
    return {};
  }
};

zeebe::Job JobDueAt(system_clock::time_point deadline) {
  zeebe::Job job;
  job.set_key(91);
  job.set_processinstancekey(90);
  job.set_bpmnprocessid("alarm");
  job.set_variables(R"({"#project":"p"})");
  job.set_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count());
  return job;
}

// One offer of the job, run as the worker runs it: the sent record first,
// then the delivery, then the answer.
struct Attempt {
  Engine engine;
  errors::Status sent;
  bool from_record = false;
  std::chrono::milliseconds backoff{0};

  void Run(const bll::EmailServices& services, const mail::Server& server, const zeebe::Job& job) {
    bll::JobAnswer answer(engine, job, 0ms);
    bll::JobDelivery delivery = bll::BeginDelivery(services.Redis, ctx::Context::WithTimeout(10s), job, answer);
    from_record = bll::CompleteFromRecord(delivery, job);
    if (from_record) return;
    mail::Message m;
    m.from = server.username;
    m.to = {"a@example.com"};  // one transaction: no Cc
    m.subject = "temperature";
    m.html = "<p>high</p>";
    m.message_id = "<1@example.com>";
    sent = bll::Deliver(services, &delivery, server, m);
    backoff = answer.least();
    if (sent) {
      (void)answer.CompleteJob(job.key(), "{}");
    } else {
      (void)answer.FailJob(job.key(), 2, sent.error().message(), 0ms);
    }
  }
};

struct Outcome {
  Attempt first, second;
  size_t mails_at_reoffer = 0;
  size_t mail_commands_at_reoffer = 0;
  size_t mails = 0;
};

// The job with `deadline_in` left, offered again at its deadline.
void OfferTwice(std::chrono::milliseconds deadline_in, Outcome& out) {
  testsupport::RedisServer redis_server;
  auto redis = redis_server.Connect();
  testsupport::SmtpServer smtp({.data_delay_ms = 17'000});
  const mail::Server server{
      .host = "localhost", .port = smtp.port(), .username = smtp.options().user, .password = smtp.options().password};
  bll::EmailServices services;
  services.Redis = redis.get();
  services.Smtp = {.connect = 1s, .exchange = 20s};
  services.Mail.max_per_second = 1;
  services.Mail.max_recipients_per_message = 1;
  // Another instance has the next two turns.
  auto taken = bll::ReserveTurns(*redis, ctx::Context::WithTimeout(10s),
                                 bll::RateKey(server.host, server.port, server.username), 1, 2, 60s);
  EXPECT_TRUE(taken && taken->granted);

  const auto deadline = system_clock::now() + deadline_in;
  std::thread first([&] { out.first.Run(services, server, JobDueAt(deadline)); });
  std::this_thread::sleep_until(deadline);
  // The engine offers the job again: to this worker here, with a new
  // reservation.
  out.mails_at_reoffer = smtp.Messages().size();
  for (const std::string& c : smtp.Commands()) out.mail_commands_at_reoffer += c.starts_with("MAIL");
  out.second.Run(services, server, JobDueAt(system_clock::now() + 120s));
  first.join();
  out.mails = smtp.Messages().size();
}

TEST(Deadline, ASendThatJustFitsGoesOutOnceAndTheSecondOfferCompletesFromItsRecord) {
  // Turn at +2 s, whose transaction may end by +23 s: before the deadline.
  Outcome out;
  OfferTwice(23'600ms, out);
  ASSERT_TRUE(out.first.sent) << out.first.sent.error().message();
  EXPECT_EQ(out.first.engine.completes, 1);
  EXPECT_EQ(out.mails_at_reoffer, 1u);
  EXPECT_TRUE(out.second.from_record);
  EXPECT_EQ(out.second.engine.completes, 1);
  EXPECT_EQ(out.mails, 1u);
}

TEST(Deadline, ASendThatJustMissesNeverBeginsAndTheSecondOfferSendsItOnce) {
  // Turn at +2 s, whose transaction could end as late as +23 s: after the
  // deadline, so the job takes no turn and sends nothing.
  Outcome out;
  OfferTwice(18'400ms, out);
  ASSERT_FALSE(out.first.sent);
  EXPECT_THAT(out.first.sent.error().message(),
              HasSubstr("leave this job no turn before its activation deadline; its turns would begin in"));
  EXPECT_GE(out.first.backoff, 1500ms);  // at least the wait it would have needed
  EXPECT_EQ(out.first.engine.fails, 1);
  EXPECT_EQ(out.mail_commands_at_reoffer, 0u);
  EXPECT_EQ(out.mails_at_reoffer, 0u);
  ASSERT_TRUE(out.second.sent) << out.second.sent.error().message();
  EXPECT_FALSE(out.second.from_record);
  EXPECT_EQ(out.mails, 1u);
}

}  // namespace
