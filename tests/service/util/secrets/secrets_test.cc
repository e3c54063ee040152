#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/util/secrets/secrets.h"

namespace {

TEST(IsSecretName, OneRuleForFieldsMembersAndOptions) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      // The configuration's fields.
      {"Password", true},
      {"SigningKey", true},
      {"Username", false},
      {"Addr", false},
      // Options of a MongoDB URI.
      {"tlsCertificateKeyFilePassword", true},
      {"sslPEMKeyPassword", true},
      {"AWS_SESSION_TOKEN", true},
      {"appName", false},
      // Members of job records.
      {"smtpPassword", true},
      {"passwd", true},
      {"db_pwd", true},
      {"clientSecret", true},
      {"Authorization", true},
      {"accessToken", true},
      {"email", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::IsSecretName(c.name), c.secret) << c.name;
}

TEST(MaskURI, UserInfoAndPasswordLikeOptionsInEveryForm) {
  struct Case {
    std::string uri;
    std::string want;
  } cases[] = {
      {"mongodb://admin:pw@db:27017/iot", "mongodb://******:******@db:27017/iot"},
      {"mongodb+srv://admin@cluster.example/iot", "mongodb+srv://******@cluster.example/iot"},
      {"admin:pw@db:27017", "******:******@db:27017"},
      {"admin:pw@db1,db2/iot?replicaSet=rs", "******:******@db1,db2/iot?replicaSet=rs"},
      {"mongodb://u:p@ss/w?rd@db/iot", "mongodb://******:******@db/iot"},
      {"mongodb://db/iot?tls=true&tlsCertificateKeyFilePassword=s3cret&appName=a",
       "mongodb://db/iot?tls=true&tlsCertificateKeyFilePassword=******&appName=a"},
      // An "@" in an option value reads as the end of a user-info: too much is masked, never too little.
      {"mongodb://db/?tlsCertificateKeyFilePassword=s3cret&appName=a@b", "mongodb://******@b"},
      {"mongodb://u:p@db/?sslPEMKeyPassword=x;authSource=admin",
       "mongodb://******:******@db/?sslPEMKeyPassword=******;authSource=admin"},
      {"mongodb://db/?authMechanism=MONGODB-AWS&authMechanismProperties=SERVICE_NAME:m,AWS_SESSION_TOKEN:t0k",
       "mongodb://db/?authMechanism=MONGODB-AWS&authMechanismProperties=SERVICE_NAME:m,AWS_SESSION_TOKEN:******"},
      {"mongodb://db:27017/iot", "mongodb://db:27017/iot"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::MaskURI(c.uri), c.want) << c.uri;
}

TEST(URISecrets, UserInfoUserAndPasswordAsWrittenAndDecodedLongestFirst) {
  struct Case {
    std::string uri;
    std::vector<std::string> want;
  } cases[] = {
      {"mongodb://u%40x:p%3Aw@db/iot", {"u%40x:p%3Aw", "p%3Aw", "u%40x", "p:w", "u@x"}},
      // Without a scheme; a password holding "@" ends at the last one.
      {"admin:a@b@db", {"admin:a@b", "admin", "a@b"}},
      // A user without a password; "%zz" is no escape and stays.
      {"mongodb://us%zz@db", {"us%zz"}},
      {"mongodb://db:27017/iot", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::URISecrets(c.uri), c.want) << c.uri;
}

TEST(Scrub, EveryOccurrenceOfEverySecretWhole) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"each occurrence", "auth pw failed for pw", {"pw"}, "auth ****** failed for ******"},
      {"a secret holding another is masked whole", "login hunter2", {"hunter2", "hunter"}, "login ******"},
      // The search goes on after each mask: a secret the mask holds cannot
      // make it loop or mask the mask again.
      {"a secret inside the mask", "a*b**", {"*"}, "a******b************"},
      {"no secrets", "plain", {}, "plain"},
      {"an empty secret changes nothing", "plain", {""}, "plain"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ordered = c.secrets;
    secrets::LongestFirst(ordered);
    EXPECT_EQ(secrets::Scrub(c.text, ordered), c.want) << c.what;
  }
  EXPECT_EQ(secrets::Scrub("WRONGPASS *", std::string_view("*")), "WRONGPASS ******");
}

}  // namespace
