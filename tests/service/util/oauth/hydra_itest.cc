// The token source against a real authorization server (ORY Hydra).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "service/util/oauth/grant.h"
#include "service/util/oauth/source.h"
#include "tests/support/hydra.h"

namespace {

using oauth::Credentials;
using testsupport::Hydra;
using testsupport::HydraClient;

struct MemoryStore : oauth::RefreshStore {
  std::mutex mu;
  std::map<std::string, std::string> kept;
  errors::Result<std::optional<std::string>> Load(const std::string& key) override {
    std::lock_guard lock(mu);
    auto it = kept.find(key);
    return it == kept.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  errors::Status Save(const std::string& key, const std::string& token, std::chrono::seconds) override {
    std::lock_guard lock(mu);
    kept[key] = token;
    return {};
  }
};

nlohmann::json Introspected(Hydra& hydra, const std::string& token) {
  return nlohmann::json::parse(hydra.Introspect(token));
}

class HydraTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hydra_ = new Hydra(); }
  static void TearDownTestSuite() {
    delete hydra_;
    hydra_ = nullptr;
  }
  static Hydra* hydra_;
};
Hydra* HydraTest::hydra_ = nullptr;

TEST_F(HydraTest, ClientCredentialsWithAudienceAndAWrongSecretRefused) {
  hydra_->CreateClient({.id = "engine-worker", .secret = "engine-secret-1", .audience = {"zeebe-api"}});
  Credentials c{.token_url = hydra_->token_url(),
                .client_id = "engine-worker",
                .client_secret = "engine-secret-1",
                .scope = "smtp",
                .audience = "zeebe-api"};
  auto answer = oauth::Exchange(c);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_GT(answer->expires_in.count(), 3500);
  auto seen = Introspected(*hydra_, answer->access_token);
  EXPECT_EQ(seen["active"], true);
  EXPECT_EQ(seen["client_id"], "engine-worker");
  EXPECT_EQ(seen["aud"], nlohmann::json::array({"zeebe-api"}));

  c.client_secret = "wrong-secret-9";
  answer = oauth::Exchange(c);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().IsRejected());
  const std::string& text = answer.error().message();
  EXPECT_NE(text.find("refused the request (HTTP 401): invalid_client"), std::string::npos) << text;
  EXPECT_EQ(text.find("wrong-secret-9"), std::string::npos) << text;
}

TEST_F(HydraTest, ARotatedRefreshTokenCarriesOverToTheNextProcess) {
  HydraClient client{.id = "mailbox-user",
                     .secret = "mailbox-secret-1",
                     .grant_types = {"authorization_code", "refresh_token"},
                     .scope = "smtp offline_access"};
  hydra_->CreateClient(client);
  const std::string configured = hydra_->RefreshTokenFor(client, "user@example.com", "smtp");
  Credentials c{.token_url = hydra_->token_url(),
                .client_id = client.id,
                .client_secret = client.secret,
                .scope = "smtp offline_access",
                .refresh_token = configured};
  auto store = std::make_shared<MemoryStore>();
  std::string first;
  {
    oauth::Source process{oauth::SourceOptions{.store = store}};
    auto t = process.Get(c);
    ASSERT_TRUE(t) << t.error().message();
    first = t->value;
    EXPECT_EQ(Introspected(*hydra_, first)["sub"], "user@example.com");
  }
  ASSERT_EQ(store->kept.size(), 1u);
  EXPECT_NE(store->kept.begin()->second, configured) << "Hydra rotates refresh tokens";
  // The next process (the same configuration) starts from the rotated
  // token; the configured one was used once and would now revoke the chain.
  oauth::Source restarted{oauth::SourceOptions{.store = store}};
  auto t = restarted.Get(c);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_NE(t->value, first);
  EXPECT_EQ(Introspected(*hydra_, t->value)["active"], true);
}

TEST_F(HydraTest, JwtBearerAssertionOfATrustedIssuer) {
  hydra_->CreateClient({.id = "assertion-client",
                        .secret = "assertion-secret-1",
                        .grant_types = {"urn:ietf:params:oauth:grant-type:jwt-bearer"},
                        .scope = "smtp"});
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  auto bytes = [](const BIGNUM* b) {
    std::string s(static_cast<size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
    return oauth::Base64Url(s);
  };
  hydra_->TrustIssuer("assertion-client", "alerts@example.com", "smtp", bytes(n), bytes(e));
  BN_free(n);
  BN_free(e);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* pem = nullptr;
  long len = BIO_get_mem_data(bio, &pem);
  Credentials c{.token_url = hydra_->token_url(),
                .client_id = "assertion-client",
                .client_secret = "assertion-secret-1",
                .scope = "smtp",
                .private_key = std::string(pem, static_cast<size_t>(len)),
                .subject = "alerts@example.com"};
  BIO_free(bio);
  EVP_PKEY_free(key);
  auto answer = oauth::Exchange(c);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(Introspected(*hydra_, answer->access_token)["sub"], "alerts@example.com");

  // A subject the issuer was not trusted for is refused.
  c.subject = "someone-else@example.com";
  answer = oauth::Exchange(c);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().IsRejected()) << answer.error().message();
}

TEST(HydraOutage, TheEndpointDownThenBack) {
  Hydra hydra;
  HydraClient client{.id = "outage-client", .secret = "outage-secret-1"};
  hydra.CreateClient(client);
  Credentials c{.token_url = hydra.token_url(), .client_id = client.id, .client_secret = client.secret};
  oauth::Source source;
  ASSERT_TRUE(source.Get(c));
  source.Drop(c, source.Get(c)->value);
  hydra.Stop();
  auto down = source.Get(c);
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().IsRejected());
  EXPECT_NE(down.error().message().find("token endpoint " + hydra.token_url()), std::string::npos)
      << down.error().message();
  hydra.Start();
  hydra.CreateClient(client);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the renewal pause after a failure
  auto back = source.Get(c);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Introspected(hydra, back->value)["active"], true);
}

}  // namespace
