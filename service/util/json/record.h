// Decoding JSON objects into typed records, and CopyByJson.
//
// A record type T opts in by providing, in its own namespace,
//   json::Status FromJson(const json::Value& v, T& out);      // decoding
//   json::OrderedValue ToJson(const T& in);                    // encoding
// Both are derived from one field list, spelled once beside the record
// (the macro opens `VisitFields(r, v)` for a record r of type Email):
//   EMAIL_JSON_FIELDS(Email) {
//     v("host", r.Host);
//     v("to", r.To, json::kNullWhenEmpty);  // how, when not the plain rule
//   }
//   json::Status FromJson(const json::Value& v, Email& out) { return json::ReadRecord(v, "Email", out); }
//   json::OrderedValue ToJson(const Email& in) { return json::WriteRecord(in); }
// Decoding goes through a RecordReader, which matches object keys to field
// names without regard to letter case (an exact match wins), ignores keys the
// record lacks, leaves fields without a key unchanged, stops at the first
// error, and reports a value of the wrong kind as
//   json: cannot unmarshal <kind> into field <Record>.<key> of type <type>
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "service/util/json/json.h"

namespace json {

// Finds the member of `obj` named `key` without regard to ASCII case; an
// exact match is preferred. Null when absent or when `obj` is no object.
const Value* FindMemberFold(const Value& obj, std::string_view key);

std::string TypeMismatch(const Value& v, std::string_view where, std::string_view type);

// Decoders for field types. `where` names the field in error texts.
Status DecodeField(const Value& v, std::string& out, std::string_view where);
Status DecodeField(const Value& v, bool& out, std::string_view where);
Status DecodeField(const Value& v, double& out, std::string_view where);
Status DecodeField(const Value& v, Value& out, std::string_view where);
Status DecodeField(const Value& v, std::vector<std::string>& out, std::string_view where);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Status DecodeField(const Value& v, I& out, std::string_view where) {
  if (v.is_null()) return {};
  std::string_view type =
      std::is_signed_v<I> ? (sizeof(I) == 8 ? "int64" : "int") : (sizeof(I) == 8 ? "uint64" : "uint");
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(u);
        return {};
      }
    } else {
      int64_t i = v.get<int64_t>();
      if (i >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
          (i < 0 || static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
        out = static_cast<I>(i);
        return {};
      }
    }
    return errors::Fail(TypeMismatch(v, where, type));
  }
  if (v.is_number_float()) {
    // The range is checked before converting: converting a double outside
    // the target's range is undefined. Bounds are powers of two, exact as
    // doubles: [-2^digits, 2^digits) for signed types, [0, 2^digits) else.
    double d = v.get<double>();
    const double upper = std::ldexp(1.0, std::numeric_limits<I>::digits);
    const double lower = std::is_signed_v<I> ? -upper : 0.0;
    if (std::isfinite(d) && d == std::trunc(d) && d >= lower && d < upper) {
      out = static_cast<I>(d);
      return {};
    }
  }
  return errors::Fail(TypeMismatch(v, where, type));
}

// Nested records: any type with a FromJson found by argument-dependent lookup.
// Declared before the containers, so that lists and maps of records find it.
template <class T>
  requires requires(const Value& v, T& t) {
    { FromJson(v, t) } -> std::same_as<Status>;
  }
Status DecodeField(const Value& v, T& out, std::string_view) {
  if (v.is_null()) return {};
  return FromJson(v, out);
}

template <class T>
Status DecodeField(const Value& v, std::optional<T>& out, std::string_view where) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto s = DecodeField(v, inner, where); !s) return s;
  out = std::move(inner);
  return {};
}

template <class T>
Status DecodeField(const Value& v, std::vector<T>& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return errors::Fail(TypeMismatch(v, where, "array"));
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    if (auto s = DecodeField(e, item, where); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
Status DecodeField(const Value& v, std::map<std::string, T>& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return errors::Fail(TypeMismatch(v, where, "map"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    if (auto s = DecodeField(it.value(), item, where); !s) return s;
    out[it.key()] = std::move(item);
  }
  return {};
}

// Encoders for field types: the JSON form of each decoder's type.
inline OrderedValue EncodeField(const std::string& v) { return v; }
inline OrderedValue EncodeField(bool v) { return v; }
inline OrderedValue EncodeField(double v) { return v; }
inline OrderedValue EncodeField(const Value& v) { return OrderedValue(v); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
OrderedValue EncodeField(I v) {
  return v;
}
// Nested records: any type with a ToJson found by argument-dependent lookup.
template <class T>
  requires requires(const T& t) {
    { ToJson(t) } -> std::same_as<OrderedValue>;
  }
OrderedValue EncodeField(const T& v) {
  return ToJson(v);
}
template <class T>
OrderedValue EncodeField(const std::optional<T>& v);
template <class T>
OrderedValue EncodeField(const std::vector<T>& v);
template <class T>
OrderedValue EncodeField(const std::map<std::string, T>& v);

// Unset: null.
template <class T>
OrderedValue EncodeField(const std::optional<T>& v) {
  return v ? EncodeField(*v) : OrderedValue(nullptr);
}
// Always an array, also when empty.
template <class T>
OrderedValue EncodeField(const std::vector<T>& v) {
  OrderedValue out = OrderedValue::array();
  for (const auto& item : v) out.push_back(EncodeField(item));
  return out;
}
template <class T>
OrderedValue EncodeField(const std::map<std::string, T>& v) {
  OrderedValue out = OrderedValue::object();
  for (const auto& [key, item] : v) out[key] = EncodeField(item);
  return out;
}

// How a field is read and written. The plain rule: read the member named
// `key` without regard to case (DecodeField; absent leaves the field
// unchanged), write it under `key` (EncodeField). A record whose field
// differs passes a type with the same two members as the field's third
// argument in its field list.
struct PlainField {
  template <class T>
  Status Read(const Value& obj, std::string_view record, std::string_view key, T& out) const {
    const Value* member = FindMemberFold(obj, key);
    if (member == nullptr) return {};
    return DecodeField(*member, out, fmt::format("{}.{}", record, key));
  }
  template <class T>
  void Write(OrderedValue& obj, std::string_view key, const T& in) const {
    obj[std::string(key)] = EncodeField(in);
  }
};

// An empty list is written as null, like an absent one.
struct NullWhenEmpty : PlainField {
  template <class T>
  void Write(OrderedValue& obj, std::string_view key, const T& in) const {
    obj[std::string(key)] = in.empty() ? OrderedValue(nullptr) : EncodeField(in);
  }
};
inline constexpr NullWhenEmpty kNullWhenEmpty;

// Left out when unset (an optional), or when null or empty (a value, list
// or map); an empty text is written.
struct OmitEmpty : PlainField {
  template <class T>
  void Write(OrderedValue& obj, std::string_view key, const std::optional<T>& in) const {
    if (in) obj[std::string(key)] = EncodeField(*in);
  }
  template <class T>
  void Write(OrderedValue& obj, std::string_view key, const T& in) const {
    if (!in.empty()) obj[std::string(key)] = EncodeField(in);
  }
};
inline constexpr OmitEmpty kOmitEmpty;

// Reads the fields of one record from a JSON object. Stops at the first error.
class RecordReader {
 public:
  // `record` is the record's type name, used in error texts.
  RecordReader(const Value& v, std::string_view record) : v_(v), record_(record) {
    if (!v.is_object() && !v.is_null()) {
      status_ = errors::Fail(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v), record));
    }
  }

  // `how` reads the member when the plain rule does not fit (see
  // PlainField).
  template <class T, class How = PlainField>
  RecordReader& Field(std::string_view key, T& out, How how = {}) {
    if (!status_ || !v_.is_object()) return *this;
    status_ = how.Read(v_, record_, key, out);
    return *this;
  }

  Status status() const { return status_; }

 private:
  const Value& v_;
  std::string record_;
  Status status_;
};

// Writes one field of a field list: the plain rule, or `how`.
template <class T, class How = PlainField>
void WriteField(OrderedValue& obj, std::string_view key, const T& in, How how = {}) {
  how.Write(obj, key, in);
}

// The record's type for a field list: R is T, or const T when writing.
template <class R, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, T>;

// Opens the field list of record type T, in T's namespace: a body of
// v(key, r.Member) and v(key, r.Member, how) calls, one per field.
#define EMAIL_JSON_FIELDS(T)        \
  template <class R, class V>       \
    requires ::json::RecordOf<R, T> \
  void VisitFields(R& r, V&& v)

// Decodes a record through its field list, in list order: what FromJson
// of a record with a field list returns. `record` names the record in
// error texts.
template <class T>
Status ReadRecord(const Value& v, std::string_view record, T& out) {
  RecordReader reader(v, record);
  VisitFields(out, [&reader](std::string_view key, auto& member, auto... how) { reader.Field(key, member, how...); });
  return reader.status();
}

// Encodes a record through its field list, members in list order: what
// ToJson of a record with a field list returns.
template <class T>
OrderedValue WriteRecord(const T& in) {
  OrderedValue out = OrderedValue::object();
  VisitFields(in,
              [&out](std::string_view key, const auto& member, auto... how) { WriteField(out, key, member, how...); });
  return out;
}

// Decodes a JSON text into a record; `excerpt` as for Unmarshal.
template <class T>
Status UnmarshalInto(std::string_view text, T& out, Excerpt excerpt = Excerpt::kOmit) {
  auto v = Unmarshal(text, excerpt);
  if (!v) return std::unexpected(v.error());
  return DecodeField(*v, out, "");
}

inline Value ToValue(const Value& v) { return v; }
Value ToValue(const OrderedValue& v);
template <class T>
  requires requires(const T& t) { ToJson(t); }
Value ToValue(const T& t) {
  return ToValue(ToJson(t));
}

// Converts `src` into `dst` by encoding it as JSON and decoding the text.
// Fields of `dst` that the JSON does not mention keep their values.
template <class Dst, class Src>
Status CopyByJson(Dst* dst, const Src* src) {
  if (dst == nullptr) return errors::Fail("dst cannot be nil");
  if (src == nullptr) return errors::Fail("src cannot be nil");
  auto bytes = Marshal(ToValue(*src));
  if (!bytes) return errors::Failf("unable to marshal src: {}", bytes.error().message());
  if (auto s = UnmarshalInto(*bytes, *dst); !s) {
    return errors::Failf("unable to unmarshal into dst: {}", s.error().message());
  }
  return {};
}

}  // namespace json
