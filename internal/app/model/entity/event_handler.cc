#include "internal/app/model/entity/event_handler.h"

#include "service/util/json/record.h"

namespace entity {

namespace {

constexpr std::string_view kRecord = "entity.EventHandlerMongo";

// The id member: a text, or an object id ({"$oid": hex}) read as its hex.
json::Status DecodeID(const json::Value& v, std::string& out, std::string_view where) {
  if (v.is_object() && v.size() == 1 && v.contains("$oid") && v["$oid"].is_string()) {
    out = v["$oid"].get<std::string>();
    return {};
  }
  return json::DecodeField(v, out, where);
}

}  // namespace

json::Status FromJson(const json::Value& v, EventHandlerMongo& out) {
  json::RecordReader reader(v, kRecord);
  reader.Field("handlerName", out.HandlerName).Field("event", out.Event).Field("type", out.Type);
  if (auto s = reader.status(); !s) return s;
  if (!v.is_object()) return {};
  if (auto settings = v.find("settings"); settings != v.end() && !settings->is_null()) {
    if (!settings->is_object()) {
      return errors::Fail(json::TypeMismatch(*settings, fmt::format("{}.settings", kRecord), "map[string]interface {}"));
    }
    out.Settings = *settings;
  }
  for (const char* key : {"_id", "id"}) {
    if (auto id = v.find(key); id != v.end()) return DecodeID(*id, out.ID, fmt::format("{}.{}", kRecord, key));
  }
  return {};
}

json::OrderedValue ToJson(const EventHandlerMongo& in) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = in.ID;
  out["handlerName"] = in.HandlerName;
  out["event"] = in.Event;
  out["settings"] = json::OrderedValue(in.Settings);
  out["type"] = in.Type;
  return out;
}

}  // namespace entity
