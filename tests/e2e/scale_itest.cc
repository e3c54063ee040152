// The service under load and scaled out: a thousand jobs offered at once to
// one `email` process, and two processes sharing one gateway and one stack
// (over one Redis server and over the three-master Redis Cluster), one of
// which is then stopped while jobs flow. Every job must be answered exactly
// once and every completed job must have delivered exactly one message: a
// lost job, a job commanded twice (by one process, or by both) and a mail
// sent twice all show.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/redisdb/cluster.h"
#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using testing::Each;
using testing::Optional;
using testsupport::EmailStack;

constexpr char kProject[] = "load";

// Job key -> its marker "J<i>". The marker is the job's bpmnProcessId, so
// the service's log lines about the job name it, and it ends the subject of
// the job's mail.
using Jobs = std::map<int64_t, std::string>;

void Seed(EmailStack& s) {
  s.Project(kProject, s.smtp);
  s.platform.SetUsers(kProject, json::Value::parse(R"([{"id":"u1","email":"one@example.com"},
                                                      {"id":"u2","email":"two@example.com"}])"));
}

// Offers `n` jobs at once. With one retry, a failed job is not offered
// again, so any second command for a job is a duplicate.
Jobs Offer(EmailStack& s, int n) {
  static const std::string headers = testsupport::JobHeaders(
      R"({"title":"load ${mark}","content":"<p>job ${mark}</p>","users":[{"id":"u1"},{"id":"u2"}]})");
  Jobs jobs;
  for (int i = 0; i < n; ++i) {
    std::string mark = "J" + std::to_string(i);
    int64_t key = s.gateway.CreateJob({.bpmnProcessId = mark,
                                       .customHeaders = headers,
                                       .variables = R"({"#project":"load","mark":")" + mark + R"("})",
                                       .retries = 1});
    jobs.emplace(key, mark);
  }
  return jobs;
}

// Checks that every job was answered exactly once (those in `unanswered`
// not at all) and that the mails are exactly one per completed job.
void ExpectAnsweredOnce(EmailStack& s, const Jobs& jobs, const std::set<int64_t>& unanswered = {}) {
  std::map<std::string, int> expected_mails;
  std::map<std::string, int> failures;  // fail message -> jobs
  for (const Command& c : s.gateway.Commands()) {
    if (c.kind == Command::Kind::kComplete) {
      expected_mails[jobs.at(c.key)] = 1;
    } else {
      ++failures[c.errorMessage];
    }
  }
  std::map<int64_t, int> answers = testsupport::CommandsPerJob(s.gateway);
  for (const auto& [key, mark] : jobs) {
    EXPECT_EQ(answers[key], unanswered.contains(key) ? 0 : 1) << "commands for " << mark;
  }
  EXPECT_EQ(answers.size(), jobs.size()) << "commands for jobs never offered";
  // On a healthy stack nothing fails; the messages say why if something did.
  EXPECT_THAT(failures, testing::IsEmpty());

  std::map<std::string, int> mails;
  for (const auto& mark : testsupport::SubjectMarkers(s.smtp.WaitForMessages(expected_mails.size(), 60s), "J")) {
    ++mails[mark];
  }
  EXPECT_EQ(mails, expected_mails) << "mails per job marker (\"\": a mail without one)";
}

// Waits until every job has been answered, then checks them.
void ExpectEachJobOnce(EmailStack& s, const Jobs& jobs) {
  ASSERT_TRUE(s.gateway.WaitForCommands(jobs.size(), 600s))
      << s.gateway.Commands().size() << " of " << jobs.size() << " jobs answered";
  std::this_thread::sleep_for(1s);  // a second command, if any, would show now
  ExpectAnsweredOnce(s, jobs);
}

// Waits until `n` activations are open at once. An instance keeps one open
// while it has room, so with `n` instances polling, jobs offered now are
// shared among them at once.
bool WaitForOpenPolls(const gatewaydouble::Gateway& gateway, int n) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    int open = 0;
    for (const auto& a : gateway.Activations()) open += a.delivered < 0;
    if (open >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Each job is handled by exactly one process, and every process handled
// some: the debug log of the process that ran a job names its marker.
void ExpectSharedOnce(const std::vector<std::string>& logs, const Jobs& jobs) {
  std::vector<int> handled(logs.size());
  for (const auto& [key, mark] : jobs) {
    int owners = 0;
    for (size_t i = 0; i < logs.size(); ++i) {
      if (logs[i].find("[" + mark + "]") != std::string::npos) {
        ++owners;
        ++handled[i];
      }
    }
    EXPECT_EQ(owners, 1) << mark << " handled by " << owners << " processes";
  }
  for (size_t i = 0; i < handled.size(); ++i) std::cout << "instance " << i << " handled " << handled[i] << " jobs\n";
  EXPECT_THAT(handled, Each(testing::Gt(0)));
}

TEST(Burst, AThousandJobsAtOnceAreEachAnsweredOnceWithOneMail) {
  EmailStack s({.log_level = 4});
  Seed(s);
  auto start = std::chrono::steady_clock::now();
  Jobs jobs = Offer(s, 1000);
  bool drained = s.gateway.WaitForCommands(jobs.size(), 600s);
  double drain_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rss = testsupport::PeakRssMiB(s.service->pid());
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  // Figures for the record, not bounds: the machine may be busy.
  RecordProperty("drain_seconds", fmt::format("{:.1f}", drain_s));
  RecordProperty("peak_rss_mib", fmt::format("{:.1f}", rss));
  std::cout << fmt::format("1000 jobs drained in {:.1f} s; peak RSS {:.1f} MiB; load average {:.2f}\n", drain_s, rss,
                           load[0]);
  ASSERT_TRUE(drained);
  ExpectEachJobOnce(s, jobs);
  EXPECT_THAT(s.StopServices(), Each(Optional(0)));
}

// Parameter: over the three-master Redis Cluster rather than one server.
class ScaleOut : public ::testing::TestWithParam<bool> {};

TEST_P(ScaleOut, TwoInstancesShareTheJobsAndEachJobIsHandledOnce) {
  EmailStack s({.log_level = 5, .redis_cluster = GetParam(), .instances = 2});
  Seed(s);
  ASSERT_TRUE(WaitForOpenPolls(s.gateway, 2)) << "both instances polling";
  Jobs jobs = Offer(s, 200);
  ExpectEachJobOnce(s, jobs);
  // Both read the settings through the one mirror that the shared Redis
  // holds (on a cluster, on the node of its slot).
  std::string mirror = std::string(kProject) + "/setting";
  EXPECT_EQ(s.cluster ? s.cluster->Cli(s.cluster->NodeOfSlot(redisdb::KeySlot(mirror)), {"HEXISTS", mirror, "system"})
                      : s.redis.Cli({"HEXISTS", mirror, "system"}),
            "1\n");
  EXPECT_THAT(s.StopServices(), Each(Optional(0)));
  std::vector<std::string> logs;
  for (const auto* p : s.Services()) logs.push_back(p->Stderr());
  ExpectSharedOnce(logs, jobs);
}

INSTANTIATE_TEST_SUITE_P(Redis, ScaleOut, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cluster" : "Single"; });

// One instance stopped while jobs flow: it answers every job it had started
// before it exits, gives up those still waiting in its queue without a
// command (the engine offers them again when their activation timeout
// ends), and the other instance answers all the rest. No job is answered
// twice.
TEST(ScaleOutStop, AnInstanceStoppedMidRunAnswersWhatItStartedAndTheOtherTheRest) {
  EmailStack s({.log_level = 5, .instances = 2});
  Seed(s);
  ASSERT_TRUE(WaitForOpenPolls(s.gateway, 2)) << "both instances polling";
  Jobs jobs = Offer(s, 400);
  ASSERT_TRUE(s.gateway.WaitForCommands(40, 120s));
  s.service->Signal(SIGTERM);
  ASSERT_EQ(s.service->Wait(60s), std::optional<int>(0));
  std::map<int64_t, int> at_exit = testsupport::CommandsPerJob(s.gateway);

  // The job -> the caller of the activation that last handed it out.
  auto peers = [&] {
    std::map<int64_t, std::string> out;
    for (const auto& a : s.gateway.Activations()) {
      for (int64_t key : a.keys) out[key] = a.peer;
    }
    return out;
  };
  // The stopped instance's connection: the one that delivered the jobs its
  // log shows it started.
  std::string log = s.service->Stderr();
  std::set<std::string> stopped_peers;
  int started = 0;
  for (const auto& [key, mark] : jobs) {
    if (log.find("[" + mark + "] 头数据") == std::string::npos) continue;
    ++started;
    EXPECT_EQ(at_exit[key], 1) << mark << ", started by the stopped instance, answered before it exited";
    stopped_peers.insert(peers()[key]);
  }
  EXPECT_GT(started, 0);

  // Done when every job is answered or was left in the stopped one's queue.
  std::set<int64_t> dropped;
  auto rest_answered = [&] {
    std::map<int64_t, int> answers = testsupport::CommandsPerJob(s.gateway);
    std::map<int64_t, std::string> peer_of = peers();
    dropped.clear();
    for (const auto& [key, mark] : jobs) {
      if (answers.contains(key)) continue;
      if (!peer_of.contains(key) || !stopped_peers.contains(peer_of[key])) return false;
      dropped.insert(key);
    }
    return true;
  };
  for (auto until = std::chrono::steady_clock::now() + 600s; !rest_answered();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << s.gateway.Commands().size() << " jobs answered";
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1s);  // a second command, if any, would show now
  std::cout << started << " jobs started by the stopped instance, " << dropped.size() << " left in its queue\n";
  EXPECT_LE(dropped.size(), 32u);
  for (int64_t key : dropped) EXPECT_EQ(s.gateway.State(key), gatewaydouble::JobState::kActivated);
  ExpectAnsweredOnce(s, jobs, dropped);
}

}  // namespace
