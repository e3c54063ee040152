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

// "replyTo": one address as a text, or a list of texts; written as a list,
// left out when empty.
struct TextOrList : json::OmitEmpty {
  json::Status Read(const json::Value& obj, std::string_view record, std::string_view key,
                    std::vector<std::string>& out) const {
    const json::Value* v = json::FindMemberFold(obj, key);
    if (v == nullptr) return {};
    if (v->is_string()) {
      out = {v->get<std::string>()};
      return {};
    }
    return json::DecodeField(*v, out, fmt::format("{}.{}", record, key));
  }
};

// A number or a switch where a text is read, as its JSON text: a whole-text
// placeholder of a number ("${alarmId}") renders as the number.
json::Status ScalarText(const json::Value& v, std::string& out, std::string_view where) {
  if (v.is_number() || v.is_boolean()) {
    out = v.dump();
    return {};
  }
  return json::DecodeField(v, out, where);
}

// "threadKey": a text, or a number or switch as its text.
struct ScalarTextField : json::OmitEmpty {
  json::Status Read(const json::Value& obj, std::string_view record, std::string_view key, std::string& out) const {
    const json::Value* v = json::FindMemberFold(obj, key);
    if (v == nullptr) return {};
    return ScalarText(*v, out, fmt::format("{}.{}", record, key));
  }
};

// "headers": name -> text, a number or switch as its text.
struct HeaderMap : json::OmitEmpty {
  json::Status Read(const json::Value& obj, std::string_view record, std::string_view key,
                    std::map<std::string, std::string>& out) const {
    const json::Value* v = json::FindMemberFold(obj, key);
    if (v == nullptr) return {};
    const std::string where = fmt::format("{}.{}", record, key);
    if (v->is_null()) {
      out.clear();
      return {};
    }
    if (!v->is_object()) return errors::Fail(json::TypeMismatch(*v, where, "map[string]string"));
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (auto s = ScalarText(it.value(), out[it.key()], where); !s) return s;
    }
    return {};
  }
};

}  // namespace

// The field lists, read and written in this order.

EMAIL_JSON_FIELDS(GenrealIDName) {
  v("id", r.ID);
  v("name", r.Name);
}

EMAIL_JSON_FIELDS(EmailAttachment) {
  v("name", r.Name);
  v("content", r.Content, json::kOmitEmpty);
  v("encoding", r.Encoding, json::kOmitEmpty);
  v("contentType", r.ContentType, json::kOmitEmpty);
  v("inline", r.Inline);
  v("contentId", r.ContentID, json::kOmitEmpty);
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
  v("text", r.Text, json::kOmitEmpty);
  v("attachments", r.Attachments, json::kOmitEmpty);
  v("replyTo", r.ReplyTo, TextOrList());
  v("headers", r.Headers, HeaderMap());
  v("priority", r.Priority, json::kOmitEmpty);
  v("threadKey", r.ThreadKey, ScalarTextField());
}

json::Status FromJson(const json::Value& v, GenrealIDName& out) {
  return json::ReadRecord(v, "entity.GenrealIDName", out);
}
json::OrderedValue ToJson(const GenrealIDName& in) { return json::WriteRecord(in); }

json::Status FromJson(const json::Value& v, EmailAttachment& out) {
  return json::ReadRecord(v, "entity.EmailAttachment", out);
}
json::OrderedValue ToJson(const EmailAttachment& in) { return json::WriteRecord(in); }

json::Status FromJson(const json::Value& v, EmailHandlerConfig& out) {
  return json::ReadRecord(v, "entity.EmailHandlerConfig", out);
}
json::OrderedValue ToJson(const EmailHandlerConfig& in) { return json::WriteRecord(in); }

}  // namespace entity
