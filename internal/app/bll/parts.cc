/*
 * Moves a job's optional message settings into a message that already has its HTML body and
 * sender, then has the whole message checked. Values are moved, so the configuration is spent
 * afterwards. A refusal returns at once and leaves the message partly filled, so the caller must
 * not send it after an error.
 */
#include "internal/app/bll/parts.h"

#include <fmt/format.h>

#include "service/flow/template.h"
#include "service/util/formatx/quote.h"

namespace bll {

namespace {

// The most of a refused value an error shows.
constexpr size_t kShown = 100;

errors::Status Refused(std::string_view what) { return errors::Failf("{}{}", kPartsError, what); }

}  // namespace

errors::Status AddParts(entity::EmailHandlerConfig& config, const MailSettings& settings, const std::string& project_id,
                        mail::Message& message) {
  if (!config.Text.empty()) {
    flow::ReplaceAll(config.Text, "\\n", "\n");
    message.text = std::move(config.Text);
  } else if (settings.text_from_html) {
    message.text = mail::TextFromHtml(message.html);
  }
  message.reply_to = std::move(config.ReplyTo);
  for (auto& [name, value] : config.Headers) message.headers.push_back({.name = name, .value = std::move(value)});
  if (!config.Priority.empty()) {
    auto priority = mail::ParsePriority(config.Priority);
    if (!priority) {
      return Refused(
          fmt::format("priority {}: {}", formatx::QuoteAtMost(config.Priority, kShown), priority.error().message()));
    }
    message.priority = *priority;
  }
  if (!config.ThreadKey.empty()) message.thread_id = mail::ThreadId(project_id, config.ThreadKey, message.from);
  message.auto_submitted = settings.auto_submitted;
  // The index goes into the error texts and counts from zero: the third attachment is reported as
  // attachments[2].
  for (size_t i = 0; i < config.Attachments.size(); ++i) {
    entity::EmailAttachment& a = config.Attachments[i];
    // Just an absent content is refused here; an empty string that is present passes this test.
    if (!a.Content) return Refused(fmt::format("attachments[{}].content: required", i));
    bool base64 = false;
    if (a.Encoding == "base64") {
      // An empty encoding means the same as "text". The content is passed on undecoded, with the
      // flag telling which form it has.
      base64 = true;
    } else if (!a.Encoding.empty() && a.Encoding != "text") {
      return Refused(fmt::format("attachments[{}].encoding {}: not one of text, base64", i,
                                 formatx::QuoteAtMost(a.Encoding, kShown)));
    }
    message.attachments.push_back({.name = std::move(a.Name),
                                   .content = std::move(*a.Content),
                                   .base64 = base64,
                                   .content_type = std::move(a.ContentType),
                                   .inline_part = a.Inline,
                                   .content_id = std::move(a.ContentID)});
  }
  // The elements have been moved from, so they are dropped and not left behind as hollow entries.
  config.Attachments.clear();
  // Runs last because it has to see the headers, attachments and other parts together.
  if (auto s = mail::CheckMessage(message); !s) return Refused(s.error().message());
  return {};
}

}  // namespace bll
