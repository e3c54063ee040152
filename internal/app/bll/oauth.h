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
// Neither: the account logs in with its password, as before. Functions of
// their arguments; no error text holds a secret.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/errors/error.h"
#include "service/init/cache/entity/setting.h"
#include "service/util/oauth/credentials.h"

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

// The account's client, or none. Error: the record's "oauth2" breaks a rule
// above ("settings oauth2: ...").
errors::Result<std::optional<AccountClient>> FindAccountClient(const entity::Email& account, const MailboxOAuth& oauth);

}  // namespace bll
