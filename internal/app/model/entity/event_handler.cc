#include "internal/app/model/entity/event_handler.h"

#include "service/util/json/record.h"

namespace entity {
namespace {

// The id: a stored document's "_id" or the JSON form's "id" (the key, "_id"
// first), matched exactly; a text, or an object id ({"$oid": hex}) read as
// its hex.
struct StoredID : json::PlainField {
  json::Status Read(const json::Value& obj, std::string_view record, std::string_view key, std::string& out) const {
    for (const std::string& name : {"_" + std::string(key), std::string(key)}) {
      auto id = obj.find(name);
      if (id == obj.end()) continue;
      if (id->is_object() && id->size() == 1 && id->contains("$oid") && (*id)["$oid"].is_string()) {
        out = (*id)["$oid"].get<std::string>();
        return {};
      }
      return json::DecodeField(*id, out, fmt::format("{}.{}", record, name));
    }
    return {};
  }
};

// A member matched exactly that must hold an object; null leaves the field
// as it is.
struct StoredObject : json::PlainField {
  json::Status Read(const json::Value& obj, std::string_view record, std::string_view key, json::Value& out) const {
    auto member = obj.find(std::string(key));
    if (member == obj.end() || member->is_null()) return {};
    if (!member->is_object()) {
      return errors::Fail(json::TypeMismatch(*member, fmt::format("{}.{}", record, key), "map[string]interface {}"));
    }
    out = *member;
    return {};
  }
};

}  // namespace

// The field list, read and written in this order.
EMAIL_JSON_FIELDS(EventHandlerMongo) {
  v("id", r.ID, StoredID());
  v("handlerName", r.HandlerName);
  v("event", r.Event);
  v("settings", r.Settings, StoredObject());
  v("type", r.Type);
}

json::Status FromJson(const json::Value& v, EventHandlerMongo& out) {
  return json::ReadRecord(v, "entity.EventHandlerMongo", out);
}

json::OrderedValue ToJson(const EventHandlerMongo& in) { return json::WriteRecord(in); }

}  // namespace entity
