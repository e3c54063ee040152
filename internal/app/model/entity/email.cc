/*
 * Converts the email configuration records to and from JSON. One field list per record drives both
 * directions, so a member added there is read and written alike. The query member has its own
 * reader, which merges instead of replacing.
 */
#include "internal/app/model/entity/email.h"

#include "service/util/json/record.h"

namespace entity {
namespace {

// "query": a map from text to any value, merged into the record's map; null
// clears it.
struct QueryMap : json::PlainField {
  json::Status Read(const json::Value& obj, std::string_view record, std::string_view key, json::Value& out) const {
    const json::Value* v = json::FindMemberFold(obj, key);
    // An absent key leaves the field as it was, unlike an explicit null.
    if (v == nullptr) return {};
    if (v->is_null()) {
      out = nullptr;
      return {};
    }
    // Checked before `out` is touched, so a wrong kind leaves the old map intact.
    if (!v->is_object()) {
      return errors::Fail(json::TypeMismatch(*v, fmt::format("{}.{}", record, key), "map[string]interface {}"));
    }
    // Keys already in the map survive unless named again: {"a":1,"b":2} read with {"b":3} becomes
    // {"a":1,"b":3}.
    if (!out.is_object()) out = json::Value::object();
    for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = it.value();
    return {};
  }
};

}  // namespace

// The field lists, read and written in this order.

EMAIL_JSON_FIELDS(GenrealIDName) {
  v("id", r.ID);
  v("name", r.Name);
}

EMAIL_JSON_FIELDS(EmailHandlerConfig) {
  v("content", r.Content);
  v("title", r.Title);
  v("users", r.Users);
  v("department", r.Department);
  v("role", r.Role);
  v("sendTo", r.SendTo);
  v("selectType", r.SelectTyp);
  v("query", r.Query, QueryMap());
}

json::Status FromJson(const json::Value& v, GenrealIDName& out) {
  return json::ReadRecord(v, "entity.GenrealIDName", out);
}
json::OrderedValue ToJson(const GenrealIDName& in) { return json::WriteRecord(in); }

json::Status FromJson(const json::Value& v, EmailHandlerConfig& out) {
  return json::ReadRecord(v, "entity.EmailHandlerConfig", out);
}
json::OrderedValue ToJson(const EmailHandlerConfig& in) { return json::WriteRecord(in); }

}  // namespace entity
