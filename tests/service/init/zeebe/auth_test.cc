// OAuth settings of the engine client: variables over keys, the audience's
// default, the secret from a file, and what is refused at start-up.
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "service/init/zeebe/zeebe.h"
#include "tests/support/process.h"

namespace {

// Fills config keys and a map that stands in for the process environment, resolves both into
// client settings and compares the OAuth part, or the error text, with what a table expects. The
// map is handed over as a lookup function, so no test has to set real variables. A name missing
// from the map reads as an empty string, which counts as not set: the key then decides.
errors::Result<zeebe::Settings> Resolve(const config::Zeebe& c, const std::map<std::string, std::string>& env) {
  return zeebe::ResolveSettings(c, [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// The keys stay the same and only the variables change. With none set, the audience is the
// gateway's host without its port: gateway.example:26500 gives gateway.example. For
// [fd00::1]:26500 the brackets go as well, leaving fd00::1.
TEST(ResolveOAuth, VariablesOverKeysAndTheAudienceDefault) {
  config::Zeebe keys;
  keys.GatewayAddress = "gateway.example:26500";
  keys.ClientId = "key-id";
  keys.ClientSecret = "key-secret";
  keys.AuthorizationServerUrl = "https://login.example/oauth/token";
  keys.TokenScope = "key-scope";
  struct Case {
    std::map<std::string, std::string> env;
    std::string id, secret, url, audience, scope;
  } cases[] = {
      {{}, "key-id", "key-secret", "https://login.example/oauth/token", "gateway.example", "key-scope"},
      {{{"ZEEBE_CLIENT_ID", "env-id"},
        {"ZEEBE_CLIENT_SECRET", "env-secret"},
        {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://127.0.0.1:4444/oauth2/token"},
        {"ZEEBE_TOKEN_AUDIENCE", "zeebe-api"},
        {"ZEEBE_TOKEN_SCOPE", "env-scope"}},
       "env-id",
       "env-secret",
       "http://127.0.0.1:4444/oauth2/token",
       "zeebe-api",
       "env-scope"},
      // The audience follows the gateway the variables name.
      {{{"ZEEBE_ADDRESS", "[fd00::1]:26500"}},
       "key-id",
       "key-secret",
       "https://login.example/oauth/token",
       "fd00::1",
       "key-scope"},
  };
  for (const auto& c : cases) {
    auto s = Resolve(keys, c.env);
    ASSERT_TRUE(s) << s.error().message();
    // The OAuth part is optional, so it is checked before the lines below reach into it.
    ASSERT_TRUE(s->oauth);
    EXPECT_EQ(s->oauth->client_id, c.id);
    EXPECT_EQ(s->oauth->client_secret, c.secret);
    EXPECT_EQ(s->oauth->token_url, c.url);
    EXPECT_EQ(s->oauth->audience, c.audience);
    EXPECT_EQ(s->oauth->scope, c.scope);
    EXPECT_EQ(s->oauth->grant(), oauth::Grant::kClientCredentials);
  }
  auto none = Resolve({"gw:1", true}, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->oauth) << "no OAuth unless asked for";
}

TEST(ResolveOAuth, SecretFromAFileAndIncompleteSetsRefused) {
  testsupport::TempDir dir;
  // The file ends in a newline that the secret expected below does not have.
  auto file = dir.Write("secret", "file-secret\n");
  ::chmod(file.c_str(), 0640);
  // Same content as the first file, only the mode differs: 0640 lets the group read and is
  // accepted, 0644 lets others read too and is refused.
  auto open = dir.Write("open", "file-secret\n");
  ::chmod(open.c_str(), 0644);

  config::Zeebe keys;
  keys.GatewayAddress = "gw:26500";
  keys.ClientId = "id";
  keys.AuthorizationServerUrl = "https://login.example/token";
  keys.ClientSecretFile = file.string();
  auto s = Resolve(keys, {});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->oauth->client_secret, "file-secret");

  // The first four cases start from empty keys, so the variables alone decide which setting is
  // reported as absent or malformed.
  struct Case {
    config::Zeebe keys;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{}, {{"ZEEBE_CLIENT_ID", "id"}}, "needs a client secret"},
      {{}, {{"ZEEBE_CLIENT_SECRET", "never-shown"}}, "needs a client id"},
      {{}, {{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_CLIENT_SECRET", "never-shown"}}, "needs the token endpoint"},
      {{},
       {{"ZEEBE_CLIENT_ID", "id"},
        {"ZEEBE_CLIENT_SECRET", "never-shown"},
        {"ZEEBE_AUTHORIZATION_SERVER_URL", "ftp://login.example/token"}},
       "not an http: or https: URL"},
      {[&] {
         // A copy, so that the file's path is the one difference from the keys accepted above.
         config::Zeebe k = keys;
         k.ClientSecretFile = open.string();
         return k;
       }(),
       {},
       "zeebe.clientSecretFile: secret file " + open.string() + ": readable by others"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.keys, c.env);
    ASSERT_FALSE(got) << c.error;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find("never-shown"), std::string::npos) << got.error().message();
  }
}

}  // namespace
