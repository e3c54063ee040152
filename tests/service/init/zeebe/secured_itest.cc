// The engine client against a secured gateway: the double asks for a token
// on every call and checks it at a real authorization server (Hydra).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/init/zeebe/worker.h"
#include "service/init/zeebe/zeebe.h"
#include "tests/support/hydra.h"
#include "tests/support/stderr.h"
#include "tools/gateway/double.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Gateway;
using gatewaydouble::JobState;
using testsupport::Hydra;
using testsupport::HydraClient;

// Each test registers a client at its own Hydra, tells the gateway double to check tokens there,
// and only then creates the engine client from Secured and starts a worker. What happened is read
// from counters on both sides: calls with accepted or refused tokens at the gateway, token
// requests at Hydra. Handlers run while the test body goes on, so they report through atomics and
// the body waits with WaitFor. Workers are closed before final counts are compared.
constexpr char kSecret[] = "worker-secret-42";

// The id and audience must equal those Secured sends. The secret is a parameter so that a test can
// make the two sides disagree.
HydraClient WorkerClient(std::string secret = kSecret) {
  return {.id = "email-worker", .secret = std::move(secret), .audience = {"zeebe-api"}};
}

zeebe::Settings Secured(const Gateway& gw, const Hydra& hydra, std::string secret = kSecret) {
  zeebe::Settings s;
  s.address = gw.address();
  s.plaintext = true;
  s.oauth = oauth::Credentials{.token_url = hydra.token_url(),
                               .client_id = "email-worker",
                               .client_secret = std::move(secret),
                               .audience = "zeebe-api"};
  return s;
}

// The condition is tried before the clock is read, so it runs at least once even with a timeout of
// zero. A false result can come somewhat late, by a 20 ms sleep and the time the condition itself
// takes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(SecuredGateway, TokensOfTwentySecondsOverAMinuteAreRenewedAheadAndNoCallIsRefused) {
  Hydra hydra({.access_token_ttl = "20s"});
  hydra.CreateClient(WorkerClient());
  Gateway gw;
  gw.RequireTokens(hydra.introspection_url(), "zeebe-api");
  // Captures from before the client exists, so that warnings written while it is being created are
  // in the text too.
  testsupport::StderrCapture stderr_capture;
  auto r = zeebe::NewZeebeClient(Secured(gw, hydra));
  ASSERT_TRUE(r) << r.error().message();
  std::atomic<int> completed{0};
  auto worker = r->first->NewJobWorker({.type = "email"}, [&](zeebe::JobClient& c, const zeebe::Job& job) {
    // Counts a job only once the gateway has accepted its completion, so a refused call would
    // leave the total short.
    if (c.CompleteJob(job.key(), "{}")) ++completed;
  });
  // A job every half second for 65 s: activations and completions carry
  // tokens across three renewals.
  const auto start = std::chrono::steady_clock::now();
  int created = 0;
  while (std::chrono::steady_clock::now() - start < 65s) {
    gw.CreateJob({});
    ++created;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(WaitFor([&] { return completed == created; }, 10s)) << completed << " of " << created;
  worker->Close();
  EXPECT_EQ(gw.RefusedTokenCalls(), 0);
  // About 130 jobs are created, so this asks for more than 260 calls with a token, against the
  // handful of token requests allowed below.
  EXPECT_GT(gw.TokenCalls(), 2 * created);
  // Renewed when 4 s are left: a token every 16 s, not one per call.
  EXPECT_GE(gw.TokensSeen().size(), 4u);
  // Tokens fetched at about 0, 16, 32, 48 and 64 s make five; the bounds leave one to either side.
  EXPECT_LE(hydra.TokenRequests(), 6);
  // The argument picks requests by HTTP status: every token request was answered with 200.
  EXPECT_EQ(hydra.TokenRequests(200), hydra.TokenRequests());
  const std::string log = stderr_capture.Text();
  EXPECT_NE(log.find("the token endpoint " + hydra.token_url() + " is plain http"), std::string::npos) << log;
  EXPECT_NE(log.find("is reached in plain text: its access tokens travel unencrypted"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  for (const auto& token : gw.TokensSeen()) EXPECT_EQ(log.find(token), std::string::npos);
}

TEST(SecuredGateway, ARefusedTokenIsReplacedAndTheCallMadeOnceMore) {
  Hydra hydra;
  hydra.CreateClient(WorkerClient());
  Gateway gw;
  gw.RequireTokens(hydra.introspection_url(), "zeebe-api");
  auto r = zeebe::NewZeebeClient(Secured(gw, hydra));
  ASSERT_TRUE(r) << r.error().message();
  auto client = r->first;
  struct Case {
    const char* name;
    int refuse;
    bool ok;
  } cases[] = {
      {"one refusal: retried with a new token", 1, true},
      {"refused twice: the retry is the only one", 2, false},
  };
  for (const auto& c : cases) {
    int64_t key = gw.CreateJob({});
    std::atomic<int> done{0};
    // The handler counts the job but does not complete it, so the job stays activated for the
    // direct CompleteJob below.
    auto worker = client->NewJobWorker({.type = "email"}, [&](zeebe::JobClient&, const zeebe::Job&) { ++done; });
    ASSERT_TRUE(WaitFor([&] { return done == 1; }, 10s)) << c.name;
    // The worker's next poll has passed its token check and waits: once the
    // worker is closed, no call of its is left to meet the refusals below.
    ASSERT_TRUE(WaitFor(
        [&] {
          auto polls = gw.Activations();
          return !polls.empty() && polls.back().delivered == -1;
        },
        10s))
        << c.name;
    worker->Close();
    // Hydra and the gateway serve both cases and their counters run on, so each case compares
    // differences. Taken after the close, they cover the one CompleteJob alone.
    const int before = hydra.TokenRequests();
    const int refused_before = gw.RefusedTokenCalls();
    // With 1, the first call is refused and the retry with a new token passes. With 2, the retry
    // is refused as well and the error reaches the caller; a third attempt would have succeeded,
    // so the failure shows that none was made.
    gw.RefuseValidTokens(c.refuse);
    auto st = client->CompleteJob(key, "{}");
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_NE(st.error().message().find("Unauthenticated"), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(gw.RefusedTokenCalls() - refused_before, c.refuse) << c.name;
    EXPECT_EQ(hydra.TokenRequests() - before, 1) << c.name << ": one new token for the one retry";
    EXPECT_EQ(gw.State(key), c.ok ? JobState::kCompleted : JobState::kActivated) << c.name;
    // Clears refusals that were not used up, which would otherwise hit the next case's worker.
    gw.RefuseValidTokens(0);
  }
}

TEST(SecuredGateway, AWrongSecretBacksOffLikeAnOutageAndRecovers) {
  Hydra hydra;
  hydra.CreateClient(WorkerClient("the-right-secret"));
  Gateway gw;
  gw.RequireTokens(hydra.introspection_url(), "zeebe-api");
  testsupport::StderrCapture stderr_capture;
  auto r = zeebe::NewZeebeClient(Secured(gw, hydra, "a-wrong-secret"));
  // A wrong secret does not fail the creation of the client; it shows when the worker needs a
  // token.
  ASSERT_TRUE(r) << r.error().message();
  gw.CreateJob({});
  std::atomic<int> completed{0};
  auto worker = r->first->NewJobWorker({.type = "email"}, [&](zeebe::JobClient& c, const zeebe::Job& job) {
    if (c.CompleteJob(job.key(), "{}")) ++completed;
  });
  std::this_thread::sleep_for(3500ms);
  // Backing off from 100 ms, doubling: about 6 attempts in 3.5 s, not 35.
  const int refused = hydra.TokenRequests(401);
  // Attempts fall at about 0, 0.1, 0.3, 0.7, 1.5 and 3.1 s; the bounds allow for slow answers and
  // shortened waits.
  EXPECT_GE(refused, 3);
  EXPECT_LE(refused, 8);
  EXPECT_EQ(gw.TokenCalls(), 0) << "no call without a token";
  // The operator fixes the secret at the authorization server's side.
  hydra.UpdateClient(WorkerClient("a-wrong-secret"));
  // Nothing is restarted: the worker's own next attempt, due at about 6.3 s, has to find the
  // secret accepted and take the job created before it started.
  ASSERT_TRUE(WaitFor([&] { return completed == 1; }, 15s));
  worker->Close();
  const std::string log = stderr_capture.Text();
  // One line per refused attempt, the attempts after the pause included.
  EXPECT_EQ(testsupport::Count(log, "zeebe: failed to activate jobs for worker default: "),
            static_cast<size_t>(hydra.TokenRequests(401)))
      << log;
  EXPECT_NE(log.find("no access token for the gateway: token endpoint " + hydra.token_url() +
                     " refused the request (HTTP 401): invalid_client"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("a-wrong-secret"), std::string::npos);
  EXPECT_EQ(log.find("the-right-secret"), std::string::npos);
}

}  // namespace

namespace {

TEST(SecuredGateway, AJobStreamCarriesATokenAndARefusedOneIsReplacedWhenItOpensAgain) {
  Hydra hydra;
  hydra.CreateClient(WorkerClient());
  Gateway gw;
  gw.RequireTokens(hydra.introspection_url(), "zeebe-api");
  auto r = zeebe::NewZeebeClient(Secured(gw, hydra));
  ASSERT_TRUE(r) << r.error().message();
  std::atomic<int> completed{0};
  auto worker =
      r->first->NewJobWorker({.type = "email", .stream = true}, [&](zeebe::JobClient& c, const zeebe::Job& job) {
        if (c.CompleteJob(job.key(), "{}")) ++completed;
      });
  // The job is created only once the stream is open, so that the gateway can push it instead of
  // leaving it to a poll.
  ASSERT_TRUE(gw.WaitForOpenStreams(1, 10s));
  const int64_t first = gw.CreateJob({});
  ASSERT_TRUE(WaitFor([&] { return completed == 1; }, 10s));
  // Looks for the key among the jobs of each stream the gateway lists. A completed job alone would
  // not prove that it came by stream.
  auto pushed = [&](int64_t key) {
    for (const auto& s : gw.Streams()) {
      if (std::find(s.keys.begin(), s.keys.end(), key) != s.keys.end()) return true;
    }
    return false;
  };
  EXPECT_TRUE(pushed(first));

  // The gateway restarts its streams and refuses the token the worker
  // comes back with: the stream is opened again with a new token.
  const size_t tokens = gw.TokensSeen().size();
  // Set before the streams break; the other way round, the worker could be back with its old token
  // before the refusal is in place.
  gw.RefuseValidTokens(1);
  gw.BreakStreams();
  ASSERT_TRUE(WaitFor(
      [&] {
        // One snapshot serves both the emptiness check and back(). The refusal must be spent and
        // the latest stream open, since a refusal alone would also hold before the stream is
        // opened again.
        auto streams = gw.Streams();
        return gw.RefusedTokenCalls() == 1 && !streams.empty() && streams.back().open;
      },
      15s));
  // A token the gateway had not seen before the break has arrived, so the old one was not simply
  // sent again.
  EXPECT_GT(gw.TokensSeen().size(), tokens);
  gw.CreateJob({});
  ASSERT_TRUE(WaitFor([&] { return completed == 2; }, 10s));
  worker->Close();
}

}  // namespace
