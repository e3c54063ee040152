// Which OAuth 2.0 client an SMTP account logs in with, if any.
//
// An account's client comes from one of two places, in this order:
//
//   1. its settings record: the email object's "oauth2" member (endpoint,
//      client id and secret, scope, refresh token). Platform users write
//      records, so a record names no key file and no subject (the JWT-bearer
//      grant acts for a mailbox and is the operator's alone), and its
//      endpoint must be https:, or http: on a loopback address (local
//      set-ups; a warning line at first use), on a host that
//      smtp.oauth2TokenHosts allows when that list is set;
//   2. the configuration's smtp.oauth2 list: the first entry whose host is
//      the account's SMTP host and whose fromDomain is the sender's domain
//      (empty: any). A JWT-bearer entry without a subject acts for the
//      sender.
//
// Neither: the account logs in with its password, as before. No error text
// holds a secret. The functions are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/errors/error.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/mail/server.h"
#include "service/util/mail/smtp.h"
#include "service/util/oauth/credentials.h"
#include "service/util/oauth/source.h"

namespace bll {

// One smtp.oauth2 entry, its files read at start-up.
struct MailboxClient {
  std::string host;         // lower case
  std::string from_domain;  // lower case; empty: any
  oauth::Credentials credentials = {};
};

// The mailboxes' OAuth settings (smtp.oauth2, smtp.oauth2TokenHosts).
struct MailboxOAuth {
  std::vector<MailboxClient> clients;
  std::vector<std::string> token_hosts;  // lower case; empty: any host
};

struct AccountClient {
  oauth::Credentials credentials = {};
  bool from_record = false;
  bool plaintext = false;  // an http: endpoint (loopback, record) or configured
};

// The client of the account `server` (its host, its login as the sender,
// and in `oauth` the client its record names), or none. Error: the
// record's "oauth2" breaks a rule above ("settings oauth2: ...").
errors::Result<std::optional<AccountClient>> FindAccountClient(const mail::Server& account, const MailboxOAuth& oauth);

// Readies `server` for its login under `auth`: with a mechanism that uses a
// token and an account that has a client, an access token from `tokens` on
// it (Server::token, and its credential set's digest as Server::token_key);
// the client goes to `used` for a refusal to drop. Otherwise nothing
// changes. Errors: the client's rules above, or no token could be had
// ("smtp: no access token for the account: ...").
errors::Status PrepareLogin(mail::Server& server, mail::AuthMechanism auth, const MailboxOAuth& oauth,
                            oauth::Source& tokens, std::optional<oauth::Credentials>& used);

// Rotated refresh tokens kept in Redis (oauth::RefreshStore), each call
// bounded by 5 s.
std::shared_ptr<oauth::RefreshStore> RedisRefreshStore(std::shared_ptr<redisdb::Client> redis);

}  // namespace bll
