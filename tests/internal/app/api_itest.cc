// InitAPIClient: the client built from the configuration's API section over
// the Redis client reaches the configured host with the project's token.
#include <gtest/gtest.h>

#include "internal/app/config/config.h"
#include "internal/app/steps.h"
#include "tests/support/api_peers.h"
#include "tests/support/process.h"

namespace {

TEST(InitAPIClient, UsesTheApiSectionAndTheRedisTokens) {
  testsupport::ApiPeers peers;
  peers.SetToken("p9", "tok-from-redis");
  testsupport::TempDir dir;
  auto file =
      dir.Write("app.yaml", "flowTypeName: email\napi:\n  host: " + peers.platform().host() + "\n  timeout: 0\n");
  config::MustLoad({file.string()});
  ASSERT_EQ(config::C().API.Host, peers.platform().host());

  auto client = app::InitAPIClient(peers.redis_ptr());
  api::Headers h{{"x-request-project", "p9"}};
  json::Value result;
  ASSERT_TRUE(client->FindUserById(ctx::Context::Background(), h, "u1", &result));
  auto reqs = peers.platform().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/core/user/u1");  // scheme "http" by default
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok-from-redis");
  EXPECT_EQ(reqs[0].Header("request-type"), "service");
}

}  // namespace
