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
// `EmailServices` (services.h) is what the handler reaches beyond its own
// job, shared by the job threads; the job's own delivery state (guard.h)
// comes beside it, and everything else the handler touches belongs to the
// one job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/bll/services.h"
#include "internal/app/model/entity/email.h"
#include "service/errors/error.h"
#include "service/util/ctx/context.h"
#include "service/util/json/json.h"
#include "service/util/mail/message.h"
#include "service/util/mail/smtp.h"
#include "service/util/timex/timex.h"

namespace bll {

struct JobDelivery;  // guard.h

// Runs the handler's steps for job `job_key`, whose delivery state is
// `delivery` (null outside a job, as in tests: no sent record, no
// deadline).
errors::Status HandleEmail(const EmailServices& services, JobDelivery* delivery, const ctx::Context& ctx,
                           int64_t job_key, const std::string& project_id, const json::Value& data);

// The steps of HandleEmail, in order, each with the error text the job
// fails with. The offline preview (cmd/email-preview) runs the same steps
// and stops short of SendMessage.

// 1. The rendered configuration as an EmailHandlerConfig
//    ("转换格式错误: ...").
errors::Result<entity::EmailHandlerConfig> DecodeConfig(const json::Value& data);

// 2. The project's SMTP account (account.h): its server and login, which is
//    also the sender address ("获取系统配置缓存失败:...").
//    `mirror`: the settings mirror as the job read it already, if it did.
errors::Result<mail::Server> LoadAccount(const EmailServices& services, const ctx::Context& ctx,
                                         const std::string& project_id, const redisdb::Reply* mirror = nullptr);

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

// 5b. Sends `message` (taken, not copied) for job `job_key` with the
//     account over SMTP, as delivery.h says ("通过邮件发送报警信息失败:...").
errors::Status SendMessage(const EmailServices& services, JobDelivery* delivery, const mail::Server& account,
                           mail::Message message, int64_t job_key);

// A copy of `record` for a log line: the values of members with a secret's
// name (secrets::IsSecretName) are masked, at any depth.
json::Value MaskSecrets(const json::Value& record);

}  // namespace bll
