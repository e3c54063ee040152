#include "service/init/cache/entity/setting.h"

namespace entity {
namespace {

// An empty list is written as null, like an absent one.
template <class T>
json::OrderedValue List(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& i : items) {
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(i);
    } else {
      out.push_back(ToJson(i));
    }
  }
  return out;
}

}  // namespace

json::Status DecodeField(const json::Value& v, GeneralIDName& out, std::string_view) {
  return v.is_null() ? json::Status{} : FromJson(v, out);
}
json::Status DecodeField(const json::Value& v, WarningKind& out, std::string_view) {
  return v.is_null() ? json::Status{} : FromJson(v, out);
}
json::Status DecodeField(const json::Value& v, WarningFilter& out, std::string_view) {
  return v.is_null() ? json::Status{} : FromJson(v, out);
}

json::Status FromJson(const json::Value& v, GeneralIDName& out) {
  return json::RecordReader(v, "GeneralIDName").Field("id", out.ID).Field("name", out.Name).status();
}
json::Status FromJson(const json::Value& v, Email& out) {
  return json::RecordReader(v, "Email")
      .Field("host", out.Host)
      .Field("port", out.Port)
      .Field("from", out.From)
      .Field("to", out.To)
      .Field("password", out.Password)
      .status();
}
json::Status FromJson(const json::Value& v, WarningKind& out) {
  return json::RecordReader(v, "WarningKind")
      .Field("id", out.ID)
      .Field("name", out.Name)
      .Field("alert", out.Alert)
      .Field("handle", out.Handle)
      .status();
}
json::Status FromJson(const json::Value& v, WarningFilter& out) {
  return json::RecordReader(v, "WarningFilter")
      .Field("id", out.ID)
      .Field("name", out.Name)
      .Field("model", out.Model)
      .Field("node", out.Node)
      .status();
}
json::Status FromJson(const json::Value& v, WarningSetting& out) {
  return json::RecordReader(v, "WarningSetting")
      .Field("warnTag", out.WarnTag)
      .Field("audio", out.Audio)
      .Field("warningkind", out.WarningKind)
      .Field("warningfilter", out.WarningFilter)
      .status();
}
json::Status FromJson(const json::Value& v, Wechat& out) {
  return json::RecordReader(v, "Wechat").Field("appid", out.AppID).Field("secret", out.Secret).status();
}
json::Status FromJson(const json::Value& v, Dingtalk& out) {
  return json::RecordReader(v, "Dingtalk")
      .Field("agentid", out.AgentID)
      .Field("appKey", out.AppKey)
      .Field("appSecret", out.AppSecret)
      .status();
}
json::Status FromJson(const json::Value& v, Sms& out) {
  return json::RecordReader(v, "Sms").Field("appKey", out.AppKey).Field("appSecret", out.AppSecret).status();
}
json::Status FromJson(const json::Value& v, RectptionLoginPage& out) {
  return json::RecordReader(v, "RectptionLoginPage").Field("id", out.ID).Field("showCode", out.ShowCode).status();
}
json::Status FromJson(const json::Value& v, LoginDuration& out) {
  return json::RecordReader(v, "LoginDuration").Field("time", out.Time).status();
}
json::Status FromJson(const json::Value& v, LoginLimit& out) {
  return json::RecordReader(v, "LoginLimit").Field("count", out.Count).Field("type", out.Type).status();
}
json::Status FromJson(const json::Value& v, Nodeconfig& out) {
  return json::RecordReader(v, "Nodeconfig").Field("nodekind", out.Nodekind).status();
}
json::Status FromJson(const json::Value& v, Setting& out) {
  return json::RecordReader(v, "Setting")
      .Field("id", out.ID)
      .Field("name", out.Name)
      .Field("warning", out.Warning)
      .Field("email", out.Email)
      .Field("wechat", out.Wechat)
      .Field("propTag", out.PropTag)
      .Field("onlineCheck", out.OnlineCheck)
      .Field("dingtalk", out.Dingtalk)
      .Field("sms", out.Sms)
      .Field("rectption_login_page", out.Rectption_login_page)
      .Field("notShowCode", out.NotShowCode)
      .Field("notShowCodeAdmin", out.NotShowCodeAdmin)
      .Field("loginDuration", out.LoginDuration)
      .Field("loginLimit", out.LoginLimit)
      .Field("loginLimitAdmin", out.LoginLimitAdmin)
      .Field("nodeconfig", out.Nodeconfig)
      .status();
}

json::OrderedValue ToJson(const GeneralIDName& in) { return {{"id", in.ID}, {"name", in.Name}}; }
json::OrderedValue ToJson(const Email& in) {
  return {{"host", in.Host}, {"port", in.Port}, {"from", in.From}, {"to", List(in.To)}, {"password", in.Password}};
}
json::OrderedValue ToJson(const WarningKind& in) {
  return {{"id", in.ID}, {"name", in.Name}, {"alert", in.Alert}, {"handle", in.Handle}};
}
json::OrderedValue ToJson(const WarningFilter& in) {
  return {{"id", in.ID}, {"name", in.Name}, {"model", List(in.Model)}, {"node", List(in.Node)}};
}
json::OrderedValue ToJson(const WarningSetting& in) {
  return {{"warnTag", in.WarnTag},
          {"audio", in.Audio},
          {"warningkind", List(in.WarningKind)},
          {"warningfilter", List(in.WarningFilter)}};
}
json::OrderedValue ToJson(const Wechat& in) { return {{"appid", in.AppID}, {"secret", in.Secret}}; }
json::OrderedValue ToJson(const Dingtalk& in) {
  return {{"agentid", in.AgentID}, {"appKey", in.AppKey}, {"appSecret", in.AppSecret}};
}
json::OrderedValue ToJson(const Sms& in) { return {{"appKey", in.AppKey}, {"appSecret", in.AppSecret}}; }
json::OrderedValue ToJson(const RectptionLoginPage& in) { return {{"id", in.ID}, {"showCode", in.ShowCode}}; }
json::OrderedValue ToJson(const LoginDuration& in) { return {{"time", in.Time}}; }
json::OrderedValue ToJson(const LoginLimit& in) { return {{"count", in.Count}, {"type", in.Type}}; }
json::OrderedValue ToJson(const Nodeconfig& in) { return {{"nodekind", List(in.Nodekind)}}; }
json::OrderedValue ToJson(const Setting& in) {
  return {{"id", in.ID},
          {"name", in.Name},
          {"warning", ToJson(in.Warning)},
          {"email", ToJson(in.Email)},
          {"wechat", ToJson(in.Wechat)},
          {"propTag", in.PropTag},
          {"onlineCheck", in.OnlineCheck},
          {"dingtalk", ToJson(in.Dingtalk)},
          {"sms", ToJson(in.Sms)},
          {"rectption_login_page", ToJson(in.Rectption_login_page)},
          {"notShowCode", in.NotShowCode},
          {"notShowCodeAdmin", in.NotShowCodeAdmin},
          {"loginDuration", ToJson(in.LoginDuration)},
          {"loginLimit", ToJson(in.LoginLimit)},
          {"loginLimitAdmin", ToJson(in.LoginLimitAdmin)},
          {"nodeconfig", ToJson(in.Nodeconfig)}};
}

}  // namespace entity
