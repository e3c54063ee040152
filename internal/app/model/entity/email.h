// The email configuration of one job, as the job's rendered "config" header
// describes it.
//
// `EmailHandlerConfig` is decoded per job from the rendered configuration
// (json::CopyByJson) and owned by that job's handler, which changes it in
// place as it goes (title default, line breaks, normalised query). Keys are
// matched without regard to letter case; keys the record lacks are ignored;
// a value of the wrong JSON kind fails the decoding, also for fields the
// handler never reads ("department", "role", "sendTo").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/json/json.h"

namespace entity {

// An id/name pair chosen in the configuration form.
struct GenrealIDName {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

// One file of "attachments".
struct EmailAttachment {
  std::string Name = "";                    // "name" (required)
  std::optional<std::string> Content = {};  // "content" (required; may be empty)
  std::string Encoding = "";                // "encoding": "text" (the default) or "base64"
  std::string ContentType = "";             // "contentType"; empty: by the name's extension
  bool Inline = false;                      // "inline": shown in the HTML as cid:<contentId>
  std::string ContentID = "";               // "contentId" (required when inline)
};

struct EmailHandlerConfig {
  std::string Content;                    // "content": HTML body
  std::string Title;                      // "title": subject
  std::vector<GenrealIDName> Users;       // "users": recipients chosen one by one
  std::vector<GenrealIDName> Department;  // "department": accepted, not used
  std::vector<GenrealIDName> Role;        // "role": accepted, not used
  std::string SendTo;                     // "sendTo": accepted, not used
  std::string SelectTyp;                  // "selectType": "范围筛选" selects the stored query
  // "query": the stored user query; null when the configuration has none.
  json::Value Query;

  // The message beyond its HTML body; each empty when the job gives none
  // (the message is then the one HTML part it always was).
  std::string Text;                            // "text": the plain-text alternative
  std::vector<EmailAttachment> Attachments;    // "attachments"
  std::vector<std::string> ReplyTo;            // "replyTo": an address or a list of them
  std::map<std::string, std::string> Headers;  // "headers": name -> text (a number as its text)
  std::string Priority;                        // "priority": "high", "normal" or "low"
  std::string ThreadKey;                       // "threadKey": the mails of one key thread together
};

// The range-filter mode's selectType.
inline constexpr std::string_view kSelectTypeRange = "范围筛选";

json::Status FromJson(const json::Value& v, GenrealIDName& out);
json::OrderedValue ToJson(const GenrealIDName& in);
json::Status FromJson(const json::Value& v, EmailAttachment& out);
json::OrderedValue ToJson(const EmailAttachment& in);
json::Status FromJson(const json::Value& v, EmailHandlerConfig& out);
json::OrderedValue ToJson(const EmailHandlerConfig& in);

}  // namespace entity
