#include "service/init/cache/entity/setting.h"

namespace entity {

// The field lists: one per record, read and written in this order. Lists
// are written as null when empty, as the platform's services write them.

EMAIL_JSON_FIELDS(GeneralIDName) {
  v("id", r.ID);
  v("name", r.Name);
}

EMAIL_JSON_FIELDS(EmailOAuth2) {
  v("tokenUrl", r.TokenURL);
  v("clientId", r.ClientID);
  v("clientSecret", r.ClientSecret);
  v("scope", r.Scope);
  v("refreshToken", r.RefreshToken);
}

EMAIL_JSON_FIELDS(Email) {
  v("host", r.Host);
  v("port", r.Port);
  v("from", r.From);
  v("to", r.To, json::kNullWhenEmpty);
  v("password", r.Password);
  v("oauth2", r.OAuth2, json::kOmitEmpty);
}

EMAIL_JSON_FIELDS(WarningKind) {
  v("id", r.ID);
  v("name", r.Name);
  v("alert", r.Alert);
  v("handle", r.Handle);
}

EMAIL_JSON_FIELDS(WarningFilter) {
  v("id", r.ID);
  v("name", r.Name);
  v("model", r.Model, json::kNullWhenEmpty);
  v("node", r.Node, json::kNullWhenEmpty);
}

EMAIL_JSON_FIELDS(WarningSetting) {
  v("warnTag", r.WarnTag);
  v("audio", r.Audio);
  // Lower case throughout, unlike warnTag above. Reading through cache::GetAllToOne ignores case,
  // so a slip here would show only in what is written.
  v("warningkind", r.WarningKind, json::kNullWhenEmpty);
  v("warningfilter", r.WarningFilter, json::kNullWhenEmpty);
}

EMAIL_JSON_FIELDS(Wechat) {
  v("appid", r.AppID);
  v("secret", r.Secret);
}

EMAIL_JSON_FIELDS(Dingtalk) {
  v("agentid", r.AgentID);
  v("appKey", r.AppKey);
  v("appSecret", r.AppSecret);
}

EMAIL_JSON_FIELDS(Sms) {
  v("appKey", r.AppKey);
  v("appSecret", r.AppSecret);
}

EMAIL_JSON_FIELDS(RectptionLoginPage) {
  v("id", r.ID);
  v("showCode", r.ShowCode);
}

EMAIL_JSON_FIELDS(LoginDuration) { v("time", r.Time); }

EMAIL_JSON_FIELDS(LoginLimit) {
  v("count", r.Count);
  v("type", r.Type);
}

// The list sits inside an object of its own: a default Nodeconfig is written as {"nodekind":
// null}, not as a bare null.
EMAIL_JSON_FIELDS(Nodeconfig) { v("nodekind", r.Nodekind, json::kNullWhenEmpty); }

// Sections follow their own lists above, so a key changed there changes the stored setting too.
EMAIL_JSON_FIELDS(Setting) {
  v("id", r.ID);
  v("name", r.Name);
  v("warning", r.Warning);
  v("email", r.Email);
  v("wechat", r.Wechat);
  v("propTag", r.PropTag);
  v("onlineCheck", r.OnlineCheck);
  v("dingtalk", r.Dingtalk);
  v("sms", r.Sms);
  v("rectption_login_page", r.Rectption_login_page);
  v("notShowCode", r.NotShowCode);
  v("notShowCodeAdmin", r.NotShowCodeAdmin);
  v("loginDuration", r.LoginDuration);
  // loginLimit and loginLimitAdmin share the LoginLimit list, so a field added to it appears under
  // both keys.
  v("loginLimit", r.LoginLimit);
  v("loginLimitAdmin", r.LoginLimitAdmin);
  v("nodeconfig", r.Nodeconfig);
}

json::Status FromJson(const json::Value& v, GeneralIDName& out) { return json::ReadRecord(v, "GeneralIDName", out); }
json::Status FromJson(const json::Value& v, EmailOAuth2& out) { return json::ReadRecord(v, "EmailOAuth2", out); }
json::Status FromJson(const json::Value& v, Email& out) { return json::ReadRecord(v, "Email", out); }
json::Status FromJson(const json::Value& v, WarningKind& out) { return json::ReadRecord(v, "WarningKind", out); }
json::Status FromJson(const json::Value& v, WarningFilter& out) { return json::ReadRecord(v, "WarningFilter", out); }
json::Status FromJson(const json::Value& v, WarningSetting& out) { return json::ReadRecord(v, "WarningSetting", out); }
json::Status FromJson(const json::Value& v, Wechat& out) { return json::ReadRecord(v, "Wechat", out); }
json::Status FromJson(const json::Value& v, Dingtalk& out) { return json::ReadRecord(v, "Dingtalk", out); }
json::Status FromJson(const json::Value& v, Sms& out) { return json::ReadRecord(v, "Sms", out); }
json::Status FromJson(const json::Value& v, RectptionLoginPage& out) {
  return json::ReadRecord(v, "RectptionLoginPage", out);
}
json::Status FromJson(const json::Value& v, LoginDuration& out) { return json::ReadRecord(v, "LoginDuration", out); }
json::Status FromJson(const json::Value& v, LoginLimit& out) { return json::ReadRecord(v, "LoginLimit", out); }
json::Status FromJson(const json::Value& v, Nodeconfig& out) { return json::ReadRecord(v, "Nodeconfig", out); }
json::Status FromJson(const json::Value& v, Setting& out) { return json::ReadRecord(v, "Setting", out); }

json::OrderedValue ToJson(const GeneralIDName& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const EmailOAuth2& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const Email& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const WarningKind& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const WarningFilter& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const WarningSetting& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const Wechat& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const Dingtalk& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const Sms& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const RectptionLoginPage& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const LoginDuration& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const LoginLimit& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const Nodeconfig& in) { return json::WriteRecord(in); }
json::OrderedValue ToJson(const Setting& in) { return json::WriteRecord(in); }

}  // namespace entity
