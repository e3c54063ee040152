#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "service/util/json/json.h"
#include "service/util/oauth/grant.h"

namespace {

using oauth::Credentials;

constexpr char kSecret[] = "s3cret+/=&value";

Credentials Client() {
  return Credentials{.token_url = "https://login.example/tenant/oauth2/v2.0/token",
                     .client_id = "app-1",
                     .client_secret = kSecret,
                     .scope = "https://outlook.office365.com/.default"};
}

// The form's fields, decoded.
std::map<std::string, std::string> Fields(const std::string& form) {
  std::map<std::string, std::string> out;
  size_t p = 0;
  while (p <= form.size()) {
    size_t amp = form.find('&', p);
    std::string pair = form.substr(p, amp == std::string::npos ? std::string::npos : amp - p);
    size_t eq = pair.find('=');
    std::string value;
    for (size_t i = eq + 1; i < pair.size(); ++i) {
      if (pair[i] == '%') {
        value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        value += pair[i];
      }
    }
    out[pair.substr(0, eq)] = value;
    if (amp == std::string::npos) break;
    p = amp + 1;
  }
  return out;
}

std::string Unbase64Url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n) - (s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0));
  return out;
}

TEST(FormBody, EachGrantPostsTheFieldsItDefines) {
  const auto now = std::chrono::system_clock::now();
  Credentials cc = Client();
  cc.audience = "zeebe-api";
  auto form = oauth::FormBody(cc, now);
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(Fields(*form), (std::map<std::string, std::string>{{"grant_type", "client_credentials"},
                                                               {"client_id", "app-1"},
                                                               {"client_secret", kSecret},
                                                               {"audience", "zeebe-api"},
                                                               {"scope", "https://outlook.office365.com/.default"}}));
  EXPECT_EQ(form->find("+/=&value"), std::string::npos) << "the secret is percent-encoded";

  Credentials rt = Client();
  rt.client_secret = "";
  rt.refresh_token = "rt-1";
  form = oauth::FormBody(rt, now);
  ASSERT_TRUE(form);
  EXPECT_EQ(Fields(*form), (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                               {"refresh_token", "rt-1"},
                                                               {"client_id", "app-1"},
                                                               {"scope", "https://outlook.office365.com/.default"}}));
}

TEST(FormBody, JwtBearerSignsAnAssertionTheKeysPublicHalfVerifies) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* pem = nullptr;
  long len = BIO_get_mem_data(bio, &pem);
  Credentials c{.token_url = "https://oauth2.googleapis.com/token",
                .client_id = "sender@project.iam.gserviceaccount.com",
                .scope = "https://mail.google.com/",
                .private_key = std::string(pem, static_cast<size_t>(len)),
                .subject = "alerts@example.com"};
  BIO_free(bio);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto form = oauth::FormBody(c, now);
  ASSERT_TRUE(form) << form.error().message();
  auto fields = Fields(*form);
  EXPECT_EQ(fields["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  EXPECT_EQ(fields.count("client_secret"), 0u) << "a service account sends no secret";
  const std::string jwt = fields["assertion"];
  size_t dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  ASSERT_NE(dot1, dot2);
  auto header = json::Unmarshal(Unbase64Url(jwt.substr(0, dot1)));
  auto claims = json::Unmarshal(Unbase64Url(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  ASSERT_TRUE(header && claims);
  EXPECT_EQ((*header)["alg"], "RS256");
  EXPECT_EQ((*claims)["iss"], c.client_id);
  EXPECT_EQ((*claims)["sub"], "alerts@example.com");
  EXPECT_EQ((*claims)["aud"], c.token_url);
  EXPECT_EQ((*claims)["scope"], "https://mail.google.com/");
  EXPECT_EQ((*claims)["iat"], 1'800'000'000);
  EXPECT_EQ((*claims)["exp"], 1'800'000'300);
  EXPECT_EQ((*claims)["jti"].get<std::string>().size(), 32u);

  const std::string input = jwt.substr(0, dot2), sig = Unbase64Url(jwt.substr(dot2 + 1));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);

  c.private_key = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
  form = oauth::FormBody(c, now);
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message(), "JWT-bearer assertion: the private key is not a PEM private key");
}

TEST(DecodeAnswer, StrictAndNeverQuotingASecret) {
  const Credentials c = Client();
  struct Case {
    long status;
    std::string body;
    bool ok;
    bool refused;
    std::string text;  // part of the error, or the token
  } cases[] = {
      {200, R"({"access_token":"tok-1","token_type":"Bearer","expires_in":3599})", true, false, "tok-1"},
      {200, R"({"access_token":"tok-1","token_type":"bearer","expires_in":"3599"})", true, false, "tok-1"},
      {200, R"({"access_token":"tok-1","token_type":"Bearer"})", true, false, "tok-1"},
      {200, R"({"access_token":"tok 1","token_type":"Bearer"})", false, false, "other than visible ASCII"},
      {200, "{\"access_token\":\"tok\\u00e91\",\"token_type\":\"Bearer\"}", false, false, "other than visible ASCII"},
      {200, R"({"access_token":"","token_type":"Bearer"})", false, false, "without an access_token"},
      {200, R"({"access_token":"tok-1"})", false, false, "without a token_type"},
      {200, R"({"access_token":"tok-1","token_type":"mac"})", false, false, "not Bearer"},
      {200, R"({"access_token":"tok-1","token_type":"Bearer","expires_in":-5})", false, false, "expires_in"},
      {200, R"({"access_token":"tok-1","token_type":"Bearer","expires_in":1.5})", false, false, "expires_in"},
      {200, R"({"access_token":"tok-1","token_type":"Bearer"} trailing)", false, false, "not JSON"},
      {200, "<html>ok</html>", false, false, "not JSON"},
      {200, R"(["tok-1"])", false, false, "not an object"},
      {401,
       std::string(R"({"error":"invalid_client","error_description":"bad secret )") + kSecret +
           R"( for client\u0000"})",
       false, true, "refused the request (HTTP 401): invalid_client: bad secret ****** for client?"},
      {400, R"({"error":"invalid_grant"})", false, true, "(HTTP 400): invalid_grant"},
      {403, "Forbidden", false, true, "(HTTP 403)"},
      {503, R"({"error":"temporarily_unavailable"})", false, false, "answered HTTP 503"},
  };
  for (const auto& tc : cases) {
    auto got = oauth::DecodeAnswer(c, tc.status, tc.body);
    ASSERT_EQ(got.has_value(), tc.ok) << tc.body;
    if (got) {
      EXPECT_EQ(got->access_token, tc.text);
      continue;
    }
    const std::string& text = got.error().message();
    EXPECT_EQ(got.error().IsRejected(), tc.refused) << text;
    EXPECT_NE(text.find(tc.text), std::string::npos) << text;
    EXPECT_NE(text.find("token endpoint https://login.example/tenant/oauth2/v2.0/token"), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-1"), std::string::npos) << "no token quoted: " << text;
    EXPECT_EQ(text.find("tok 1"), std::string::npos) << "no token quoted: " << text;
  }
  auto rotated = oauth::DecodeAnswer(
      c, 200, R"({"access_token":"a","token_type":"bearer","expires_in":90000,"refresh_token":"r2","scope":"x"})");
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->refresh_token, "r2");
  EXPECT_EQ(rotated->expires_in, oauth::kMostLifetime);
}

TEST(CheckEndpoint, SchemesHostsAndLoopback) {
  struct Case {
    std::string url;
    bool ok;
    bool plaintext;
    bool loopback;
    std::string host;
  } cases[] = {
      {"https://login.microsoftonline.com/t/oauth2/v2.0/token", true, false, false, "login.microsoftonline.com"},
      {"http://127.0.0.1:4444/oauth2/token", true, true, true, "127.0.0.1"},
      {"http://[::1]:4444/oauth2/token", true, true, true, "::1"},
      {"http://LocalHost/token", true, true, true, "localhost"},
      {"http://127.example.com/token", true, true, false, "127.example.com"},
      {"https://user:pw@host/token", false, false, false, ""},
      {"ftp://host/token", false, false, false, ""},
      {"https:///token", false, false, false, ""},
      {"https://host/token#x", false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto got = oauth::CheckEndpoint(c.url);
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    if (!got) {
      EXPECT_EQ(got.error().message().find("pw"), std::string::npos) << got.error().message();
      continue;
    }
    EXPECT_EQ(got->plaintext, c.plaintext) << c.url;
    EXPECT_EQ(got->loopback, c.loopback) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
  }
}

TEST(Credentials, DigestTellsEveryFieldApart) {
  const Credentials base = Client();
  const std::string d = base.Digest();
  EXPECT_EQ(d, Client().Digest());
  EXPECT_EQ(d.size(), 64u);
  for (std::string Credentials::*field :
       {&Credentials::token_url, &Credentials::client_id, &Credentials::client_secret, &Credentials::scope,
        &Credentials::audience, &Credentials::refresh_token, &Credentials::private_key, &Credentials::subject}) {
    Credentials other = base;
    other.*field += "x";
    EXPECT_NE(other.Digest(), d);
  }
  // Length prefixes: moving a character from one field to the next changes it.
  Credentials a = base, b = base;
  a.client_id = "ab";
  a.client_secret = "c";
  b.client_id = "a";
  b.client_secret = "bc";
  EXPECT_NE(a.Digest(), b.Digest());
}

}  // namespace
