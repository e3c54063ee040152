/*
 * Checks which OAuth client a mail account logs in with, without any network traffic. A settings
 * record is mapped to a mail::Server by bll::AccountServer, and FindAccountClient then takes the
 * client from that record, else from the first configured entry that fits the host and the
 * sender's domain. Its result has two levels: an error, or a success that may be empty, which
 * means login by password. Both levels have to be tested before the client is read. The first test
 * covers the order of choice, the second what a record is refused for.
 */
#include "internal/app/bll/oauth.h"

#include "internal/app/bll/account.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using bll::FindAccountClient;
using bll::MailboxOAuth;

// The account as the settings record holds it, mapped as the job maps it.
mail::Server Account(std::optional<entity::EmailOAuth2> oauth2 = std::nullopt) {
  // Host and sender domain contain capitals while the configured entries are in lower case, so a
  // match shows that case is ignored.
  return bll::AccountServer(entity::Email{.Host = "SMTP.Office365.com",
                                          .Port = 587,
                                          .From = "alerts@Contoso.com",
                                          .To = {},
                                          .Password = "",
                                          .OAuth2 = std::move(oauth2)});
}

// Complete apart from the refresh token; the refusal cases below blank one field at a time.
entity::EmailOAuth2 Record(std::string url) {
  return {.TokenURL = std::move(url),
          .ClientID = "app",
          .ClientSecret = "record-secret-1",
          .Scope = "https://outlook.office365.com/.default",
          .RefreshToken = ""};
}

// The order matters, as the first fitting entry wins. An empty from_domain fits every sender, so
// the entry for fabrikam.com has to stand before the general one for the same host. The last entry
// has a private key in place of a secret, which selects the JWT bearer grant.
MailboxOAuth Configured() {
  MailboxOAuth c;
  c.clients = {
      {.host = "smtp.office365.com",
       .from_domain = "fabrikam.com",
       .credentials = {.token_url = "https://login.microsoftonline.com/fabrikam/oauth2/v2.0/token",
                       .client_id = "fabrikam-app",
                       .client_secret = "s1"}},
      {.host = "smtp.office365.com",
       .from_domain = "",
       .credentials = {.token_url = "https://login.microsoftonline.com/contoso/oauth2/v2.0/token",
                       .client_id = "contoso-app",
                       .client_secret = "s2"}},
      {.host = "smtp.gmail.com",
       .from_domain = "",
       .credentials = {.token_url = "https://oauth2.googleapis.com/token",
                       .client_id = "sa@project.iam.gserviceaccount.com",
                       .private_key = "PEM"}},
  };
  return c;
}

TEST(FindAccountClient, TheRecordFirstThenTheFirstMatchingEntryElseThePassword) {
  // The account's host also fits a configured entry, so from_record shows that the record takes
  // precedence.
  auto record =
      FindAccountClient(Account(Record("https://login.microsoftonline.com/t/oauth2/v2.0/token")), Configured());
  ASSERT_TRUE(record && *record) << (record ? "none" : record.error().message());
  EXPECT_TRUE((*record)->from_record);
  EXPECT_EQ((*record)->credentials.client_id, "app");
  EXPECT_EQ((*record)->credentials.grant(), oauth::Grant::kClientCredentials);

  // The sender's domain picks among entries of one host; host and domain
  // match without regard to case.
  auto configured = FindAccountClient(Account(), Configured());
  ASSERT_TRUE(configured && *configured);
  EXPECT_FALSE((*configured)->from_record);
  // The fabrikam.com entry fits the host but not the sender at Contoso.com, so the search goes on
  // to the next one.
  EXPECT_EQ((*configured)->credentials.client_id, "contoso-app");

  // A service account acts for the sender unless a subject is configured.
  mail::Server gmail = Account();
  gmail.host = "smtp.gmail.com";
  auto jwt = FindAccountClient(gmail, Configured());
  ASSERT_TRUE(jwt && *jwt);
  EXPECT_EQ((*jwt)->credentials.grant(), oauth::Grant::kJwtBearer);
  // The entry sets no subject, so the sender's address is used, in its original spelling.
  EXPECT_EQ((*jwt)->credentials.subject, "alerts@Contoso.com");

  mail::Server other = Account();
  other.host = "mail.example.net";
  auto none = FindAccountClient(other, Configured());
  // No match is a success without a client, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no OAuth: the password, as before";
}

TEST(FindAccountClient, WhatARecordMayNotName) {
  MailboxOAuth restricted;
  restricted.token_hosts = {"login.microsoftonline.com"};
  struct Case {
    entity::EmailOAuth2 record;
    MailboxOAuth oauth;
    std::string error;  // empty: taken
  } cases[] = {
      {Record("https://login.microsoftonline.com/t/oauth2/v2.0/token"), restricted, ""},
      {Record("https://evil.example/token"), restricted,
       "settings oauth2: token endpoint host \"evil.example\" is not among smtp.oauth2TokenHosts"},
      {Record("http://login.example/token"), {}, "is http: on a host that is not loopback"},
      {Record("http://127.0.0.1:4444/oauth2/token"), {}, ""},
      {Record("ftp://login.example/token"), {}, "not an http: or https: URL"},
      {[] {
         // Without a secret and without a refresh token the record is refused; the next case adds
         // a refresh token, and the missing secret is then accepted.
         auto r = Record("https://login.example/token");
         r.ClientSecret = "";
         return r;
       }(),
       {},
       "no clientSecret"},
      {[] {
         auto r = Record("https://login.example/token");
         r.ClientSecret = "";
         r.RefreshToken = "rt";
         return r;
       }(),
       {},
       ""},
      {[] {
         auto r = Record("https://login.example/token");
         r.ClientID = "";
         return r;
       }(),
       {},
       "no clientId"},
      {Record(""), {}, "no tokenUrl"},
  };
  for (const auto& c : cases) {
    auto got = FindAccountClient(Account(c.record), c.oauth);
    if (c.error.empty()) {
      ASSERT_TRUE(got && *got) << c.record.TokenURL << (got ? "" : got.error().message());
      // Plain http is accepted for the loopback address alone, and the client is then marked as
      // plaintext.
      EXPECT_EQ((*got)->plaintext, c.record.TokenURL.starts_with("http:"));
      continue;
    }
    ASSERT_FALSE(got) << c.record.TokenURL;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    // The record's secret must not show up in a refusal, whatever the reason for it.
    EXPECT_EQ(got.error().message().find("record-secret-1"), std::string::npos);
  }
}

}  // namespace
