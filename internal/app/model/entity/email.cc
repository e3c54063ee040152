#include "internal/app/model/entity/email.h"

#include "service/util/json/record.h"

namespace entity {

json::Status FromJson(const json::Value& v, GenrealIDName& out) {
  return json::RecordReader(v, "entity.GenrealIDName").Field("id", out.ID).Field("name", out.Name).status();
}

// Found by argument-dependent lookup when a list of pairs is decoded.
json::Status DecodeField(const json::Value& v, GenrealIDName& out, std::string_view) {
  if (v.is_null()) return {};
  return FromJson(v, out);
}

json::OrderedValue ToJson(const GenrealIDName& in) {
  json::OrderedValue v = json::OrderedValue::object();
  v["id"] = in.ID;
  v["name"] = in.Name;
  return v;
}

namespace {

json::Status DecodeQuery(const json::Value& v, json::Value& out) {
  // A map from text to any value: an object, or null for none.
  if (v.is_null()) {
    out = nullptr;
    return {};
  }
  if (!v.is_object()) {
    return errors::Fail(json::TypeMismatch(v, "entity.EmailHandlerConfig.query", "map[string]interface {}"));
  }
  if (!out.is_object()) out = json::Value::object();
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = it.value();
  return {};
}

json::OrderedValue List(const std::vector<GenrealIDName>& items) {
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& item : items) list.push_back(ToJson(item));
  return list;
}

}  // namespace

json::Status FromJson(const json::Value& v, EmailHandlerConfig& out) {
  json::RecordReader r(v, "entity.EmailHandlerConfig");
  r.Field("content", out.Content)
      .Field("title", out.Title)
      .Field("users", out.Users)
      .Field("department", out.Department)
      .Field("role", out.Role)
      .Field("sendTo", out.SendTo)
      .Field("selectType", out.SelectTyp);
  if (!r.status()) return r.status();
  if (v.is_object()) {
    if (const json::Value* q = json::FindMemberFold(v, "query")) return DecodeQuery(*q, out.Query);
  }
  return {};
}

json::OrderedValue ToJson(const EmailHandlerConfig& in) {
  json::OrderedValue v = json::OrderedValue::object();
  v["content"] = in.Content;
  v["title"] = in.Title;
  v["users"] = List(in.Users);
  v["department"] = List(in.Department);
  v["role"] = List(in.Role);
  v["sendTo"] = in.SendTo;
  v["selectType"] = in.SelectTyp;
  v["query"] = json::OrderedValue(in.Query);
  return v;
}

}  // namespace entity
