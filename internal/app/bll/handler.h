// The email handler: one job's rendered configuration in, one HTML email out.
//
// The steps, in order (each failure ends the job with its text):
//   1. decode the configuration into an EmailHandlerConfig;
//   2. load the project's SMTP account from its settings, through the cache;
//   3. build the user filter: the stored query with its relative creation
//      times (range-filter mode), or the listed users' ids; with no listed
//      users the job is done and no email is sent;
//   4. ask the platform for those users and collect their e-mail addresses,
//      in the platform's order;
//   5. compose the message, with a Message-ID of its own, and send it over
//      SMTP as the smtp section of the configuration says (by default
//      implicit TLS, AUTH PLAIN); the debug line of a sent message names the
//      job's key and the Message-ID, so a delivered mail leads to its job.
// The handler never adds result variables to the job.
//
// `EmailServices` is what the handler reaches beyond its own job: the
// business object binds it to the settings cache and the API client. All of
// it must be safe to call from several job threads at once; everything else
// the handler touches belongs to the one job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/model/entity/email.h"
#include "service/api/client.h"
#include "service/errors/error.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/ctx/context.h"
#include "service/util/json/json.h"
#include "service/util/mail/message.h"
#include "service/util/mail/pool.h"
#include "service/util/mail/smtp.h"
#include "service/util/timex/timex.h"

namespace bll {

// The sender account of a project: the "email" section of its settings.
struct EmailAccount {
  std::string Host;
  int64_t Port = 0;
  std::string From;      // sender address, "Cc" and login name
  std::string Password;  // never logged
};

// How messages are written and sent: the smtp section of the
// configuration, checked at start-up. The defaults are the client's.
struct MailSettings {
  mail::Options smtp;  // STARTTLS ports, AUTH mechanism, EHLO name
  mail::TransferEncoding encoding = mail::TransferEncoding::kQuotedPrintable;
  bool reuse_connections = false;  // smtp.reuseConnections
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
};

struct JobDelivery;

struct EmailServices {
  // The project's settings through the cache, bounded by the job context.
  std::function<errors::Result<EmailAccount>(const ctx::Context& ctx, const std::string& project_id)> LoadAccount;
  // The platform's user query (FindUserQuery), bounded by the job context:
  // the answer's body goes to `result` (nothing when it has none).
  std::function<errors::Status(const ctx::Context& ctx, api::Headers& headers, const json::Value& query,
                               api::Target result)>
      FindUsers;
  // The clock behind relative creation times and the "Date" header.
  std::function<timeutil::Time()> Now = [] { return std::chrono::system_clock::now(); };
  mail::Limits Smtp;
  MailSettings Mail;
  // The SMTP connections of the process (pool.h), kept between messages
  // with smtp.reuseConnections; none: each message on a connection of its
  // own, through mail::Send.
  std::shared_ptr<mail::Pool> Connections;
  // The sent records and the sending turns (delivery.h); null: neither is
  // kept, as in the preview.
  redisdb::Client* Redis = nullptr;
  // The job's own delivery state; null outside a job.
  JobDelivery* Job = nullptr;
};

// Runs the handler's steps for job `job_key`.
errors::Status HandleEmail(const EmailServices& services, const ctx::Context& ctx, int64_t job_key,
                           const std::string& project_id, const json::Value& data);

// The steps of HandleEmail, in order, each with the error text the job
// fails with. The offline preview (cmd/email-preview) runs the same steps
// and stops short of SendMessage.

// 1. The rendered configuration as an EmailHandlerConfig
//    ("转换格式错误: ...").
errors::Result<entity::EmailHandlerConfig> DecodeConfig(const json::Value& data);

// 2. The project's sender account ("获取系统配置缓存失败:...").
errors::Result<EmailAccount> LoadAccount(const EmailServices& services, const ctx::Context& ctx,
                                         const std::string& project_id);

// 3. The user filter: the stored query with its relative creation times
//    resolved at `now` (range-filter mode; `config.Query` then holds the
//    filter), or the listed users' ids. No value when no user is listed:
//    the job then ends without an email.
errors::Result<std::optional<json::Value>> UserFilter(entity::EmailHandlerConfig& config, timeutil::Time now);

// The user query sent to the platform for `filter`: the filter and the
// projection of each user's id and e-mail address.
json::Value UserQuery(json::Value filter);

// 4. The addresses of the users that `filter` selects, asked of the
//    platform (the API client's error, unchanged), read as UserList
//    (users.h) reads them: of each user only the id and the address are
//    kept, whatever the size of the answer.
errors::Result<std::vector<std::string>> FindAddresses(const EmailServices& services, const ctx::Context& ctx,
                                                       const std::string& project_id, json::Value filter);

// 5a. The message: the subject ("无题" when empty) and the body (the two
//     characters backslash and "n" become "<br>") of `config`, which is
//     changed in place, from `from` (also "Cc") to `addresses`, dated `now`,
//     with a new Message-ID at the domain of `from` and the body in
//     `encoding`. Fails only when no random Message-ID can be made
//     ("通过邮件发送报警信息失败:...").
errors::Result<mail::Message> ComposeMessage(entity::EmailHandlerConfig& config, const std::string& from,
                                             std::vector<std::string> addresses, timeutil::Time now,
                                             mail::TransferEncoding encoding);

// 5b. Sends `message` for job `job_key` with the account over SMTP, as
//     delivery.h says ("通过邮件发送报警信息失败:...").
errors::Status SendMessage(const EmailServices& services, const EmailAccount& account, const mail::Message& message,
                           int64_t job_key);

// A copy of `record` for a log line: the values of members with a secret's
// name (secrets::IsSecretName) are masked, at any depth.
json::Value MaskSecrets(const json::Value& record);

}  // namespace bll
