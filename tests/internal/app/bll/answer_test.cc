// How a job answers the engine: the back-off of its fail commands, and a
// delivered job that is completed however often the gateway fails it and
// never failed.
#include "internal/app/bll/answer.h"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// An engine client that answers from a script and records what it got.
class Scripted : public zeebe::JobClient {
 public:
  std::deque<errors::Status> completes;  // answers in turn; then success
  int complete_calls = 0;
  std::vector<std::chrono::milliseconds> fails;  // back-offs sent

  errors::Status CompleteJob(int64_t, const std::string&) override {
    ++complete_calls;
    // An empty script means success, so a case lists only its failures: two `unavailable` entries
    // make the third call succeed, hence 3 calls.
    if (completes.empty()) return {};
    errors::Status s = completes.front();
    completes.pop_front();
    return s;
  }
  // Succeeds on each call and keeps only the back-off, so `fails` shows both how many fail
  // commands got through and what wait each carried.
  errors::Status FailJob(int64_t, int32_t, const std::string&, std::chrono::milliseconds backoff) override {
    fails.push_back(backoff);
    return {};
  }
};

// The deadline is an absolute time in epoch milliseconds on the system clock, so `in` starts to
// run down as soon as the job is built.
zeebe::Job JobDueIn(std::chrono::milliseconds in) {
  zeebe::Job job;
  job.set_key(42);
  job.set_bpmnprocessid("alarm");
  job.set_deadline(
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() + in).time_since_epoch())
          .count());
  return job;
}

TEST(JobAnswer, FailCommandsCarryTheLongestBackoffAsked) {
  struct Case {
    // `sent` is the largest of the other three: 7000, 42000 and 0 ms give 42000, and 0, 1500 and
    // 3000 give 3000.
    std::chrono::milliseconds configured, least, asked, sent;
  };
  for (const Case& c : std::vector<Case>{{0ms, 0ms, 0ms, 0ms},
                                         {7000ms, 0ms, 0ms, 7000ms},
                                         {7000ms, 42000ms, 0ms, 42000ms},
                                         {0ms, 1500ms, 3000ms, 3000ms}}) {
    Scripted engine;
    const zeebe::Job job = JobDueIn(300s);
    bll::JobAnswer answer(engine, job, c.configured);
    answer.AtLeast(c.least);
    ASSERT_TRUE(answer.FailJob(42, 2, "boom", c.asked));
    EXPECT_THAT(engine.fails, testing::ElementsAre(c.sent));
  }
}

TEST(JobAnswer, ADeliveredJobIsCompletedAgainAndNeverFailed) {
  const errors::Status unavailable = errors::Fail("rpc error: code = Unavailable desc = gone");
  // The `errors::Rejected` wrapper sets this apart from `unavailable`: after a delivery, a plain
  // error is tried again and a rejected one ends the attempts at once.
  const errors::Status rejected = errors::Fail(errors::Rejected("rpc error: code = NotFound desc = no job"));
  struct Case {
    std::string name;
    bool delivered;
    std::deque<errors::Status> answers;
    std::chrono::milliseconds due;
    bool ok;
    // -1 skips the count, since how many attempts fit into 1800 ms depends on timing. That case
    // scripts 100 failures so that the deadline ends the attempts before the script runs out and
    // answers success.
    int calls;
  };
  const std::vector<Case> cases = {
      {"not delivered: one attempt", false, {unavailable}, 300s, false, 1},
      {"lost twice, then taken", true, {unavailable, unavailable}, 300s, true, 3},
      {"refused for good: no second attempt", true, {rejected}, 300s, false, 1},
      {"the activation deadline ends the attempts", true, std::deque<errors::Status>(100, unavailable), 1800ms, false,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted engine;
    engine.completes = c.answers;
    const zeebe::Job job = JobDueIn(c.due);
    bll::JobAnswer answer(engine, job, 5s);
    // Has to come before `CompleteJob`: the mark is what turns its single attempt into repeated
    // ones and makes the later `FailJob` send nothing.
    if (c.delivered) answer.Delivered("<1@example.com>");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(answer.CompleteJob(42, "{}").has_value(), c.ok);
    if (c.calls >= 0) {
      EXPECT_EQ(engine.complete_calls, c.calls);
    }
    // Leaves the 1800 ms case about a second to spare; the cases due in 300 s must finish well
    // before their deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // Reports success in both situations, so only the engine's record tells them apart: no fail
    // command after a delivery, even if completing failed, and one otherwise.
    ASSERT_TRUE(answer.FailJob(42, 2, "发请求错误", 0ms));
    EXPECT_EQ(engine.fails.size(), c.delivered ? 0u : 1u);
  }
}

}  // namespace
