/*
 * Decoding here means turning one already parsed JSON value into a plain C++ type. FindMemberFold
 * picks the member, and the DecodeField overload chosen by the field's type checks the value's
 * kind before it assigns. A wrong kind goes through TypeMismatch into a failed Status. ToValue
 * brings an ordered tree into the Value form that these decoders take.
 */
#include "service/util/json/record.h"

#include <strings.h>

namespace json {

const Value* FindMemberFold(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact lookup comes first: with members "ID" and "id", asking for "id" must not return "ID"
  // just because iteration meets it earlier.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // Equal sizes are required first, since strncasecmp bounded by k.size() would otherwise read
    // past a shorter key.
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &it.value();
  }
  return nullptr;
}

Value ToValue(const OrderedValue& v) {
  switch (v.type()) {
    case OrderedValue::value_t::object: {
      Value out = Value::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ToValue(it.value());
      return out;
    }
    case OrderedValue::value_t::array: {
      Value out = Value::array();
      for (const auto& e : v) out.push_back(ToValue(e));
      return out;
    }
    case OrderedValue::value_t::string: return v.get<std::string>();
    case OrderedValue::value_t::boolean: return v.get<bool>();
    case OrderedValue::value_t::number_integer: return v.get<int64_t>();
    case OrderedValue::value_t::number_unsigned: return v.get<uint64_t>();
    case OrderedValue::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

std::string TypeMismatch(const Value& v, std::string_view where, std::string_view type) {
  if (where.empty()) return fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v), type);
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), where, type);
}

Status DecodeField(const Value& v, std::string& out, std::string_view where) {
  // Null counts as success and leaves `out` as it was, so a default set beforehand survives; the
  // list decoder below clears instead.
  if (v.is_null()) return {};
  // An object id or date read from MongoDB decodes as the text the encoder
  // writes for it, as if the record had gone through JSON text.
  if (MongoScalarText(v, out)) return {};
  if (!v.is_string()) return errors::Fail(TypeMismatch(v, where, "string"));
  out = v.get<std::string>();
  return {};
}

Status DecodeField(const Value& v, bool& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return errors::Fail(TypeMismatch(v, where, "bool"));
  out = v.get<bool>();
  return {};
}

Status DecodeField(const Value& v, double& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_number()) return errors::Fail(TypeMismatch(v, where, "float64"));
  out = v.get<double>();
  return {};
}

Status DecodeField(const Value& v, Value& out, std::string_view) {
  out = v;
  return {};
}

Status DecodeField(const Value& v, std::vector<std::string>& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return errors::Fail(TypeMismatch(v, where, "[]string"));
  // Elements gather aside, so a bad one in the middle leaves `out` with its old contents.
  std::vector<std::string> items;
  for (const auto& e : v) {
    // A null element becomes an empty string, keeping positions: ["a", null] gives "a" and "".
    if (!e.is_string() && !e.is_null()) return errors::Fail(TypeMismatch(e, where, "string"));
    items.push_back(e.is_null() ? std::string() : e.get<std::string>());
  }
  out = std::move(items);
  return {};
}

}  // namespace json
