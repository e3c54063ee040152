// What a job adds to its message beyond the subject and the HTML body: the
// configuration keys "text", "attachments", "replyTo", "headers",
// "priority" and "threadKey", and the smtp settings that shape every
// message (smtp.textFromHtml, smtp.autoSubmitted).
//
// `AddParts` moves them from the decoded configuration into the message of
// step 5a and checks the whole (mail::CheckMessage), so that a name, type,
// header or base64 text that cannot be sent fails the job before anything
// is sent, with a text that names it:
//   "邮件配置错误: attachments[0].content: not base64: ..."
// A job that uses none of the keys, under the default settings, gets the
// message it always did.
//
// Functions of the job's own thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/app/bll/services.h"
#include "internal/app/model/entity/email.h"
#include "service/errors/error.h"
#include "service/util/mail/message.h"

namespace bll {

// The beginning of the text a job fails with when its message keys cannot
// be sent.
inline constexpr std::string_view kPartsError = "邮件配置错误: ";

// Adds the parts of `config` (moved out of it) to `message`, whose `html`
// and `from` are set; `project_id` and the thread key make the thread id.
// The text alternative: "text" with its escape texts "\n" (a backslash and
// "n", as in the body) made line feeds; without one, with
// `settings.text_from_html`, the text the HTML reads as.
errors::Status AddParts(entity::EmailHandlerConfig& config, const MailSettings& settings, const std::string& project_id,
                        mail::Message& message);

}  // namespace bll
