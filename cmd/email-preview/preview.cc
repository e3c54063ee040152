/*
 * Runs one email job up to the finished message text and returns a printable report, plus either
 * the data for the page or a failure text. Preview opens the worker's connections through Connect
 * when a service configuration is given, then hands flow::RunJob a lambda that reports the
 * rendered configuration and calls Handle. Handle goes from the decoded configuration through
 * sender and recipients to the composed message, appending report sections as it goes. A null
 * services pointer marks an offline run, and Handle branches on it for the account, the addresses
 * and the mail settings. Connections must outlive the job, because its render options and services
 * come from them.
 */
#include "cmd/email-preview/preview.h"

#include <exception>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "internal/app/bll/email.h"
#include "internal/app/bll/handler.h"
#include "internal/app/bll/parts.h"
#include "internal/app/config/config.h"
#include "internal/app/model/model/email.h"
#include "internal/app/steps.h"
#include "service/flow/flow.h"
#include "service/util/json/json.h"
#include "service/util/mail/message.h"

namespace preview {
namespace {

// The process name in the job's debug lines.
constexpr const char* kProcess = "email-preview";

// The configuration and the user query are printed for people to read, so
// "<p>" stays "<p>" rather than "\u003cp\u003e".
std::string Compact(const json::Value& v) {
  auto text = json::Marshal(v, json::Html::kKeep);
  // Fallback when Marshal fails: the replace handler puts U+FFFD in place of invalid UTF-8 instead
  // of throwing, so a bad string still prints.
  return text ? *text : v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Indentation grows with the square of the nesting, so a deeply nested
// configuration (rendering accepts 10,000 levels) is written compact.
constexpr int kMaxIndentedDepth = 32;

// Whether containers nest more than `levels` deep; scalars add no depth. With levels 1, [5] gives
// false, while [[5]] reaches its inner array at levels 0 and gives true. The descent stops there,
// so recursion is at most levels + 1 calls deep however deep the value is.
bool DeeperThan(const json::Value& v, int levels) {
  if (!v.is_structured()) return false;
  if (levels == 0) return true;
  for (const auto& child : v) {
    if (DeeperThan(child, levels - 1)) return true;
  }
  return false;
}

std::string Indented(const json::Value& v) {
  if (DeeperThan(v, kMaxIndentedDepth)) return Compact(v);
  auto text = json::MarshalIndent(v, "", "  ", json::Html::kKeep);
  return text ? *text : Compact(v);
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// The worker's connections, opened as its start-up opens them.
struct Connections {
  std::shared_ptr<bll::Email> email;
  // Whoever holds the Connections has to run this; Preview does so once the job has ended.
  cleanup::Func close;
};

errors::Result<Connections> Connect(const std::string& service_config) {
  // A configuration that cannot be loaded ends the program with the
  // worker's own fatal line and status 1.
  config::MustLoad({service_config});
  auto script = app::InitScript();
  if (!script) return std::unexpected(script.error());
  auto mail = app::InitSmtp();
  if (!mail) return std::unexpected(mail.error());
  cleanup::Stack stack;
  auto stores = app::OpenStores(stack);
  if (!stores) return std::unexpected(stores.error());
  // Has to come before bll::Email is built, which moves stores->API away.
  flow::RenderOptions render = app::InitRender(stores->API, std::move(*script));
  auto model = std::make_shared<model::Email>(stores->MongoDB, stores->RedisDB);
  auto email = std::make_shared<bll::Email>(nullptr, std::move(stores->API), std::move(model), std::move(render),
                                            bll::EmailOptions{.mail = std::move(*mail)});
  return Connections{std::move(email), stack.Release()};
}

// The email handler's steps up to the composed message; the sections they
// produce are appended to `report`, and what the page shows to `shown`.
errors::Status Handle(const bll::EmailServices* services, const ctx::Context& ctx, const std::string& project_id,
                      const json::Value& data, std::string& report, Shown& shown) {
  auto config = bll::DecodeConfig(data);
  if (!config) return std::unexpected(config.error());

  mail::Server account;
  std::string sender_note;
  if (services != nullptr) {
    auto loaded = bll::LoadAccount(*services, ctx, project_id);
    if (!loaded) return std::unexpected(loaded.error());
    account = std::move(*loaded);
    // Shows only whether a password is set: a non-empty one is replaced by the mask.
    sender_note = fmt::format("from the settings of project {}; SMTP server {}:{}, password {}", project_id,
                              account.host, account.port, account.password.empty() ? "(empty)" : config::kMask);
  } else {
    account.username = kPlaceholderSender;
    sender_note = "PLACEHOLDER: without -c the project's settings are not read";
  }

  // One instant serves both the recipient filter and the message date, so the two cannot disagree.
  const timeutil::Time now = std::chrono::system_clock::now();
  // Two layers: an outer error fails the job, while an empty inner optional means no users are
  // listed. The latter returns success with shown.sends still false, which makes the page show its
  // no-email banner.
  auto filter = bll::UserFilter(*config, now);
  if (!filter) return std::unexpected(filter.error());
  if (!*filter) {
    shown.recipients_note = "no users listed: the job completes without an email";
    report += "== recipients\n" + shown.recipients_note + "\n";
    return {};
  }
  // Taken now because FindAddresses below consumes the filter, and both branches print the query.
  const std::string query = Compact(bll::UserQuery(**filter));
  std::vector<std::string> addresses;
  if (services != nullptr) {
    auto found = bll::FindAddresses(*services, ctx, project_id, std::move(**filter));
    if (!found) return std::unexpected(found.error());
    addresses = std::move(*found);
    report += fmt::format("== recipients (asked of the platform)\nuser query: {}\naddresses: {}\n", query,
                          addresses.empty() ? "(none: only the sender gets the message, through Cc)" : Join(addresses));
    shown.recipients_note = addresses.empty() ? "no address found: only the sender gets the message, through Cc"
                                              : "the users' addresses, asked of the platform";
  } else {
    report +=
        fmt::format("== recipients (not resolved: without -c the platform is not asked)\nuser query: {}\n", query);
    shown.recipients_note = "NOT RESOLVED: without -c the platform is not asked; user query " + query;
    // Every selection type but the range one also gets the configured user ids listed, since
    // offline they cannot be turned into addresses.
    if (config->SelectTyp != entity::kSelectTypeRange) {
      std::vector<std::string> ids;
      for (const auto& user : config->Users) ids.push_back(user.ID);
      report += fmt::format("user ids: {}\n", Join(ids));
      shown.recipients_note += "; user ids " + Join(ids);
    }
  }
  report += fmt::format("== sender\n{} ({})\n", account.username, sender_note);

  // Offline the worker's default encoding; with -c the configured one.
  const bll::MailSettings settings = services != nullptr ? services->Mail : bll::MailSettings{};
  // Offline, `addresses` is still empty here, so the composed message carries no resolved
  // recipients.
  auto message = bll::ComposeMessage(*config, account.username, std::move(addresses), now, settings.encoding);
  if (!message) return std::unexpected(message.error());
  if (auto s = bll::AddParts(*config, settings, project_id, *message); !s) return s;
  // The parts as a reader sees them, before the message that encodes them.
  if (!message->text.empty()) report += "== text part\n" + message->text + "\n";
  if (!message->attachments.empty()) {
    report += "== attachments\n";
    for (const mail::Attachment& a : message->attachments) {
      // Base64 content is counted by its decoded size, other content by its length; content that
      // fails the base64 check counts as 0.
      const size_t bytes = a.base64 ? mail::CheckBase64(a.content).value_or(0) : a.content.size();
      report += fmt::format("{} ({}, {} bytes{})\n", a.name,
                            a.content_type.empty() ? mail::ContentTypeFor(a.name) : a.content_type, bytes,
                            a.inline_part ? ", inline as cid:" + a.content_id : "");
    }
  }
  // The text is composed before the message is moved into `shown`. That struct is marked as
  // sending only here, after every step that can fail.
  report += "== message (not sent)\n" + mail::Compose(*message);
  shown.sends = true;
  shown.sender_note = std::move(sender_note);
  shown.message = std::move(*message);
  return {};
}

}  // namespace

Output Preview(const Input& input) {
  Output out;
  std::optional<Connections> connections;
  if (input.service_config) {
    auto opened = Connect(*input.service_config);
    if (!opened) {
      out.failure = opened.error().message();
      return out;
    }
    connections = std::move(*opened);
  }
  std::optional<bll::EmailServices> services;
  // Stays empty offline, which becomes the null pointer Handle tests for.
  if (connections) services = connections->email->Services();
  // Offline: no platform, the default script options.
  const flow::RenderOptions offline;
  const flow::RenderOptions& render = connections ? connections->email->Render : offline;

  // Created after Connect, so time spent opening connections does not count against the job's
  // timeout.
  const auto ctx = flow::Context::WithTimeout(bll::kJobTimeout);
  std::string sections;
  Shown shown;
  // Rendered configuration goes straight into out.report, but Handle's sections are collected
  // apart and joined only on success. A job that fails in Handle therefore still reports its
  // configuration, without half-finished sections after it.
  flow::Handler handler = [&](int64_t, const std::string& project_id,
                              const json::Value& rendered) -> errors::Result<flow::HandlerResult> {
    // Masking applies to the printed copy alone; Handle gets the unmasked values.
    out.report += "== rendered configuration\n" + Indented(bll::MaskSecrets(rendered)) + "\n";
    if (auto s = Handle(services ? &*services : nullptr, ctx, project_id, rendered, sections, shown); !s) {
      return std::unexpected(s.error());
    }
    return flow::HandlerResult{};
  };
  errors::Status status;
  // Turning an exception into a status also lets the cancel and the connection cleanup below run
  // before the failure is returned.
  try {
    auto ran = flow::RunJob(ctx, render, /*job_key=*/0, kProcess, input.config_text, input.variables_text, "", handler);
    if (!ran) status = std::unexpected(ran.error());
  } catch (const std::exception& e) {
    // As the frame reports a fault below it.
    status = errors::Fail(e.what());
  }
  ctx.Cancel();
  if (connections) cleanup::Run(connections->close);
  if (!status) {
    out.failure = status.error().message();
    return out;
  }
  out.report += sections;
  out.shown = std::move(shown);
  return out;
}

}  // namespace preview
