// What every email job reaches beyond itself: the services that start-up
// binds once (the settings cache, the platform's user query, the clock,
// the SMTP client's settings and connections, Redis) and shares between
// the job threads for the life of the process.
//
// Everything here is safe to use from several job threads at once: the
// functions are bound to thread-safe clients, the settings are only read,
// the pool is thread-safe. What belongs to one job (its delivery state,
// guard.h) is passed beside the services, never stored in them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/app/bll/oauth.h"
#include "service/api/client.h"
#include "service/errors/error.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/ctx/context.h"
#include "service/util/json/json.h"
#include "service/util/mail/message.h"
#include "service/util/mail/pool.h"
#include "service/util/mail/smtp.h"
#include "service/util/oauth/source.h"
#include "service/util/timex/timex.h"

namespace bll {

// How messages are written and sent: the smtp section of the
// configuration, checked at start-up. The defaults are the client's.
struct MailSettings {
  mail::Options smtp;  // STARTTLS ports, AUTH mechanism, EHLO name
  mail::TransferEncoding encoding = mail::TransferEncoding::kQuotedPrintable;
  bool reuse_connections = false;  // smtp.reuseConnections
  int max_connections = 64;        // smtp.maxConnections
  // How a message reaches its recipients (delivery.h).
  bool hide_recipients = false;            // "To: undisclosed-recipients:;"
  int64_t max_recipients_per_message = 0;  // per transaction; 0: all in one
  std::string redirect_to = "";            // staging: everything to this address alone
  int64_t max_per_second = 0;              // per SMTP account, over every instance; 0: no limit
  // What every message carries (parts.h).
  bool text_from_html = false;  // smtp.textFromHtml: a text part from the HTML when the job gives none
  bool auto_submitted = false;  // smtp.autoSubmitted: "Auto-Submitted: auto-generated"
  // smtp.returnMessageIds: the job completes with {"messageIds": [...]}.
  bool return_message_ids = false;
  // smtp.oauth2, smtp.oauth2TokenHosts (oauth.h).
  MailboxOAuth oauth = {};
};

// A project's SMTP account (account.h): its server and login; the login is
// also the sender address and "Cc". `mirror`, when not null, is the reply of
// the project's settings mirror that the job has read already (JobDelivery).
using AccountSource = std::function<errors::Result<mail::Server>(const ctx::Context& ctx, const std::string& project_id,
                                                                 const redisdb::Reply* mirror)>;

struct EmailServices {
  // The project's SMTP account through the settings cache, bounded by the
  // job context.
  AccountSource LoadAccount;
  // The platform's user query (FindUserQuery), bounded by the job context:
  // the answer's body goes to `result` (nothing when it has none).
  std::function<errors::Status(const ctx::Context& ctx, api::Headers& headers, const json::Value& query,
                               api::Target result)>
      FindUsers;
  // The clock behind relative creation times and the "Date" header.
  std::function<timeutil::Time()> Now = [] { return std::chrono::system_clock::now(); };
  mail::Limits Smtp;
  MailSettings Mail;
  // The SMTP sessions of the process (pool.h), kept between messages with
  // smtp.reuseConnections; none: each message on a connection of its own.
  std::shared_ptr<mail::Pool> Connections;
  // The sent records and the sending turns (guard.h, rate.h); null:
  // neither is kept, as in the preview.
  redisdb::Client* Redis = nullptr;
  // The mailboxes' access tokens (oauth.h); none: a source of the
  // process's own, its refresh tokens kept in memory only.
  std::shared_ptr<oauth::Source> Tokens;
};

}  // namespace bll
