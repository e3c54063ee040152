// The system settings record of one project (table "setting"), as the
// platform's services store it, with its sections.
//
// Plain values compared field by field. The email job reads only `Email`;
// the other sections belong to other services and are decoded and carried.
// The credentials in `Email`, `Wechat`, `Dingtalk` and `Sms` are the
// platform's data: held for one job, never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/util/json/record.h"

namespace entity {

// Pair reused as the list element in WarningFilter and Nodeconfig. A member added here or in
// another record of this header joins the defaulted == by itself, but is read and written only
// once the field list in setting.cc names it.
struct GeneralIDName {
  std::string ID;
  std::string Name;
  bool operator==(const GeneralIDName&) const = default;
};

// The SMTP account's OAuth 2.0 client, when it logs in with a token instead
// of its password (the "oauth2" member of the email object; absent: none).
// A refresh token selects the refresh-token grant, else client credentials.
struct EmailOAuth2 {
  std::string TokenURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string Scope;
  std::string RefreshToken;
  bool operator==(const EmailOAuth2&) const = default;
};

struct Email {
  std::string Host;
  int64_t Port = 0;
  std::string From;
  std::vector<std::string> To;
  std::string Password;
  std::optional<EmailOAuth2> OAuth2 = std::nullopt;
  bool operator==(const Email&) const = default;
};

struct WarningKind {
  std::string ID;
  std::string Name;
  bool Alert = false;
  bool Handle = false;
  bool operator==(const WarningKind&) const = default;
};

struct WarningFilter {
  std::string ID;
  std::string Name;
  std::vector<GeneralIDName> Model;
  std::vector<GeneralIDName> Node;
  bool operator==(const WarningFilter&) const = default;
};

struct WarningSetting {
  bool WarnTag = false;
  std::string Audio;
  // The entity:: prefix is needed because the member bears its type's name; an unqualified
  // WarningKind would change meaning inside the struct, which the language forbids.
  std::vector<entity::WarningKind> WarningKind;
  std::vector<entity::WarningFilter> WarningFilter;
  bool operator==(const WarningSetting&) const = default;
};

struct Wechat {
  std::string AppID;
  std::string Secret;
  bool operator==(const Wechat&) const = default;
};

struct Dingtalk {
  std::string AgentID;
  std::string AppKey;
  std::string AppSecret;
  bool operator==(const Dingtalk&) const = default;
};

// Same members as Dingtalk without AgentID, yet a separate type, so one account can't be passed
// where the other is expected.
struct Sms {
  std::string AppKey;
  std::string AppSecret;
  bool operator==(const Sms&) const = default;
};

struct RectptionLoginPage {
  std::string ID;
  bool ShowCode = false;
  bool operator==(const RectptionLoginPage&) const = default;
};

struct LoginDuration {
  int64_t Time = 0;
  bool operator==(const LoginDuration&) const = default;
};

struct LoginLimit {
  int64_t Count = 0;
  std::string Type;
  bool operator==(const LoginLimit&) const = default;
};

struct Nodeconfig {
  std::vector<GeneralIDName> Nodekind;
  bool operator==(const Nodeconfig&) const = default;
};

// Sections are held by value: copying a Setting copies them all, credentials included, and an
// absent section can't be told from one with default content. A default Setting has an Email with
// an empty Host, Port 0 and no recipients.
struct Setting {
  std::string ID;
  std::string Name;
  entity::WarningSetting Warning;
  entity::Email Email;
  entity::Wechat Wechat;
  std::string PropTag;
  bool OnlineCheck = false;
  entity::Dingtalk Dingtalk;
  entity::Sms Sms;
  entity::RectptionLoginPage Rectption_login_page;
  bool NotShowCode = false;
  bool NotShowCodeAdmin = false;
  entity::LoginDuration LoginDuration;
  entity::LoginLimit LoginLimit;
  // Written without entity::, LoginLimit would here name the member declared just above, not the
  // type.
  entity::LoginLimit LoginLimitAdmin;
  entity::Nodeconfig Nodeconfig;
  bool operator==(const Setting&) const = default;
};

json::Status FromJson(const json::Value& v, GeneralIDName& out);
json::Status FromJson(const json::Value& v, EmailOAuth2& out);
json::Status FromJson(const json::Value& v, Email& out);
json::Status FromJson(const json::Value& v, WarningKind& out);
json::Status FromJson(const json::Value& v, WarningFilter& out);
json::Status FromJson(const json::Value& v, WarningSetting& out);
json::Status FromJson(const json::Value& v, Wechat& out);
json::Status FromJson(const json::Value& v, Dingtalk& out);
json::Status FromJson(const json::Value& v, Sms& out);
json::Status FromJson(const json::Value& v, RectptionLoginPage& out);
json::Status FromJson(const json::Value& v, LoginDuration& out);
json::Status FromJson(const json::Value& v, LoginLimit& out);
json::Status FromJson(const json::Value& v, Nodeconfig& out);
json::Status FromJson(const json::Value& v, Setting& out);

json::OrderedValue ToJson(const GeneralIDName& in);
json::OrderedValue ToJson(const EmailOAuth2& in);
json::OrderedValue ToJson(const Email& in);
json::OrderedValue ToJson(const WarningKind& in);
json::OrderedValue ToJson(const WarningFilter& in);
json::OrderedValue ToJson(const WarningSetting& in);
json::OrderedValue ToJson(const Wechat& in);
json::OrderedValue ToJson(const Dingtalk& in);
json::OrderedValue ToJson(const Sms& in);
json::OrderedValue ToJson(const RectptionLoginPage& in);
json::OrderedValue ToJson(const LoginDuration& in);
json::OrderedValue ToJson(const LoginLimit& in);
json::OrderedValue ToJson(const Nodeconfig& in);
json::OrderedValue ToJson(const Setting& in);

}  // namespace entity
