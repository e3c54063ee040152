/*
 * Turns one job's rendered configuration into a sent email. HandleEmail drives the steps in order:
 * decode the configuration, load the sender account, build a user filter, ask the platform for
 * addresses, compose the message and deliver it. Each step returns a Result, and the first error
 * ends the job with nothing after it run. The configuration is changed along the way: UserFilter
 * stores the resolved query in it, and ComposeMessage fills in the title and takes the content
 * out.
 */
#include "internal/app/bll/handler.h"

#include <fmt/format.h>

#include "internal/app/bll/account.h"
#include "internal/app/bll/delivery.h"
#include "internal/app/bll/filter.h"
#include "internal/app/bll/parts.h"
#include "internal/app/bll/users.h"
#include "service/flow/flow.h"
#include "service/flow/template.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/json/record.h"
#include "service/util/secrets/secrets.h"

namespace bll {

namespace {

constexpr std::string_view kUntitled = "无题";
// Users and addresses a debug line shows of a recipient list.
constexpr size_t kUsersLogged = 20;

// "{Content:... Title:... Users:[{ID:a Name:b}] ...}": the record with its
// field names, as the debug line shows it.
std::string Describe(const entity::EmailHandlerConfig& c) {
  auto list = [](const std::vector<entity::GenrealIDName>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      out += fmt::format("{}{{ID:{} Name:{}}}", i ? " " : "", items[i].ID, items[i].Name);
    }
    return out + "]";
  };
  // Secrets are masked before the query becomes text, since the result goes to the log.
  std::string query = c.Query.is_null() ? "map[]" : flow::FormatLogValue(MaskSecrets(c.Query));
  return fmt::format("{{Content:{} Title:{} Users:{} Department:{} Role:{} SendTo:{} SelectTyp:{} Query:{}}}",
                     c.Content, c.Title, list(c.Users), list(c.Department), list(c.Role), c.SendTo, c.SelectTyp, query);
}

// Leaves the HTML body out; only the envelope and header values are shown.
std::string Describe(const mail::Message& m, int64_t job_key) {
  auto list = [](const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
    return out + "]";
  };
  return fmt::format("{{JobKey:{} MessageID:{} From:{} To:{} Cc:{} Subject:{} Date:{}}}", job_key, m.message_id, m.from,
                     list(m.to), list(m.cc), m.subject, mail::FormatDate(m.date));
}

// Step 3, range-filter mode: the stored query turned into the filter.
errors::Result<json::Value> RangeFilter(const json::Value& query, timeutil::Time now) {
  auto filter = NormalizeQuery(query);
  if (!filter) return filter;
  // Needs the normalized filter: the creation times are looked for at its top level and under
  // "$or", a key that is stored with the "@#$" prefix until NormalizeQuery has run.
  RewriteCreateTimes(*filter, now);
  return filter;
}

// Step 3, listed users: {"_id": {"$in": [ids in order]}}.
json::Value ListedUsersFilter(const std::vector<entity::GenrealIDName>& users) {
  // Users with the ids u1 and u2 give {"_id": {"$in": ["u1", "u2"]}}. Names play no part.
  json::Value ids = json::Value::array();
  for (const auto& u : users) ids.push_back(u.ID);
  return json::Value{{"_id", json::Value{{"$in", std::move(ids)}}}};
}

}  // namespace

// The delivery may be null; the account is then loaded without a mirror read beforehand.
errors::Status HandleEmail(const EmailServices& services, JobDelivery* delivery, const ctx::Context& ctx,
                           int64_t job_key, const std::string& project_id, const json::Value& data) {
  // 1. The configuration.
  auto config = DecodeConfig(data);
  if (!config) return std::unexpected(config.error());

  // 2. The sender account, read even when no email follows.
  auto account =
      LoadAccount(services, ctx, project_id, delivery != nullptr ? delivery->SettingsMirror(project_id) : nullptr);
  if (!account) return std::unexpected(account.error());

  // 3. Whom to ask the platform for.
  auto filter = UserFilter(*config, services.Now());
  if (!filter) return std::unexpected(filter.error());
  // No filter means nobody was selected: the job succeeds and sends nothing. Since the account was
  // loaded first, a broken account still fails such a job.
  if (!*filter) return {};

  // 4. Their addresses.
  auto addresses = FindAddresses(services, ctx, project_id, std::move(**filter));
  if (!addresses) return std::unexpected(addresses.error());

  // 5. The email.
  auto message =
      ComposeMessage(*config, account->username, std::move(*addresses), services.Now(), services.Mail.encoding);
  if (!message) return std::unexpected(message.error());
  if (auto s = AddParts(*config, services.Mail, project_id, *message); !s) return s;
  return SendMessage(services, delivery, *account, std::move(*message), job_key);
}

errors::Result<entity::EmailHandlerConfig> DecodeConfig(const json::Value& data) {
  entity::EmailHandlerConfig config;
  if (auto s = json::CopyByJson(&config, data.is_null() ? nullptr : &data); !s) {
    return errors::Failf("转换格式错误: {}", s.error().message());
  }
  // The level is tested first so that the text, which can be long, is built only when it will be
  // written.
  if (logger::GetLevel() >= logger::kDebug) logger::Debugf("settings:{}\n", Describe(config));
  return config;
}

// The mirror is null when there is no delivery, or when its mirror was read for another project or
// not at all.
errors::Result<mail::Server> LoadAccount(const EmailServices& services, const ctx::Context& ctx,
                                         const std::string& project_id, const redisdb::Reply* mirror) {
  return ReadAccount(services.LoadAccount, ctx, project_id, mirror);
}

// Has three outcomes: an error when the stored query cannot be normalized, an empty optional when
// no user is listed, and otherwise the filter. An empty optional is not an error, so callers have
// to test both layers.
errors::Result<std::optional<json::Value>> UserFilter(entity::EmailHandlerConfig& config, timeutil::Time now) {
  if (config.SelectTyp == entity::kSelectTypeRange) {
    auto range = RangeFilter(config.Query, now);
    if (!range) return std::unexpected(range.error());
    // Copied here because the next line moves the value into the result.
    config.Query = *range;
    return std::optional<json::Value>(std::move(*range));
  }
  // Every select type other than range ends up here and goes by the listed users alone; Department
  // and Role are not consulted.
  if (config.Users.empty()) {
    logger::Debugf("记录选择长度为0");
    return std::optional<json::Value>();
  }
  return std::optional<json::Value>(ListedUsersFilter(config.Users));
}

// The projection asks for the address and id alone, which keeps the answer small when a filter
// matches many users.
json::Value UserQuery(json::Value filter) {
  return json::Value{{"filter", std::move(filter)}, {"project", json::Value{{"email", 1}, {"id", 1}}}};
}

errors::Result<std::vector<std::string>> FindAddresses(const EmailServices& services, const ctx::Context& ctx,
                                                       const std::string& project_id, json::Value filter) {
  const json::Value query = UserQuery(std::move(filter));
  api::Headers headers{{"x-request-project", project_id}};
  UserList users;
  errors::Status read = services.FindUsers(ctx, headers, query, &users);
  // The call can succeed while the list it filled holds an error of its own, so both are checked.
  // The list's status counts only once the call itself went well.
  if (read) read = users.status();
  if (!read) {
    logger::Errorf("查询用户列表失败:{}", read.error().message());
    return std::unexpected(read.error());
  }
  // The records kept are ids and addresses only; a few of them show the
  // answer's shape without writing the whole of it.
  if (logger::GetLevel() >= logger::kDebug) logger::Debugf("userInfoListRaw:{}\n", users.Describe(kUsersLogged));
  return users.Addresses();
}

errors::Result<mail::Message> ComposeMessage(entity::EmailHandlerConfig& config, const std::string& from,
                                             std::vector<std::string> addresses, timeutil::Time now,
                                             mail::TransferEncoding encoding) {
  // Written back to the configuration, so the debug line below and the subject show the same
  // title.
  if (config.Title.empty()) config.Title = kUntitled;
  // In one pass: replacing in place moves the rest of the text each time,
  // which a 16 MiB content of "\n" pairs turns into hours.
  flow::ReplaceAll(config.Content, "\\n", "<br>");
  if (logger::GetLevel() >= logger::kDebug) {
    json::Value emails = json::Value::array();
    // At most 20 addresses are shown: a list of 25 gives the first 20 and then "...(25 in all)".
    for (size_t i = 0; i < addresses.size() && i < kUsersLogged; ++i) emails.push_back(addresses[i]);
    if (addresses.size() > kUsersLogged) emails.push_back(fmt::format("...({} in all)", addresses.size()));
    const json::Value received{{"emails", std::move(emails)}, {"title", config.Title}, {"content", config.Content}};
    logger::Debugf("receivedDataMap:{}", flow::LogValue{received});
  }
  // Has to stay above the move of the content into the message.
  logger::Debugf("邮件content:{}", config.Content);

  mail::Message message;
  message.from = from;
  message.to = std::move(addresses);
  // The sender is copied on each message, whoever the recipients are.
  message.cc = {from};
  message.subject = config.Title;
  // Moved to spare a copy of a large body; config.Content must not be read after this, although
  // the caller goes on using the configuration for AddParts.
  message.html = std::move(config.Content);
  message.date = now;
  message.encoding = encoding;
  auto id = mail::NewMessageId(from);
  if (!id) return errors::Failf("通过邮件发送报警信息失败:{}", id.error().message());
  message.message_id = std::move(*id);
  return message;
}

errors::Status SendMessage(const EmailServices& services, JobDelivery* delivery, const mail::Server& account,
                           mail::Message message, int64_t job_key) {
  // Its line is made before the message goes to the delivery.
  const std::string shown = logger::GetLevel() >= logger::kDebug ? Describe(message, job_key) : "";
  // Errors get the same prefix as a failed Message-ID in ComposeMessage, so both read alike in the
  // job's failure.
  if (auto sent = Deliver(services, delivery, account, std::move(message)); !sent) {
    return errors::Failf("通过邮件发送报警信息失败:{}", sent.error().message());
  }
  // An empty text means that debug logging was off when the line was to be made.
  if (!shown.empty()) logger::Debugf("通过邮件发送报警信息成功:{}", shown);
  return {};
}

// Works on a copy and goes through arrays and objects at any depth. A value under a secret name is
// replaced whole, even when it is an object or a list. Null stays null, so the log still shows
// that the field was not set. Only key names decide: a secret inside an ordinary text is not
// found.
json::Value MaskSecrets(const json::Value& record) {
  if (record.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : record) out.push_back(MaskSecrets(e));
    return out;
  }
  if (!record.is_object()) return record;
  json::Value out = json::Value::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    const bool masked = secrets::IsSecretName(it.key()) && !it.value().is_null();
    out[it.key()] = masked ? json::Value(secrets::kMask) : MaskSecrets(it.value());
  }
  return out;
}

}  // namespace bll
