// Decoding JSON objects into typed records, and CopyByJson.
//
// A record type T opts in by providing, in its own namespace,
//   json::Status FromJson(const json::Value& v, T& out);      // decoding
//   json::OrderedValue ToJson(const T& in);                    // encoding
// FromJson is written with a RecordReader, which matches object keys to field
// names without regard to letter case (an exact match wins), ignores keys the
// record lacks, leaves fields without a key unchanged, and reports a value of
// the wrong kind as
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
  std::string_view type = std::is_signed_v<I> ? (sizeof(I) == 8 ? "int64" : "int") : (sizeof(I) == 8 ? "uint64" : "uint");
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

// Nested records: any type with a FromJson found by argument-dependent lookup.
template <class T>
  requires requires(const Value& v, T& t) {
    { FromJson(v, t) } -> std::same_as<Status>;
  }
Status DecodeField(const Value& v, T& out, std::string_view) {
  if (v.is_null()) return {};
  return FromJson(v, out);
}

// Reads the fields of one record from a JSON object. Stops at the first error.
class RecordReader {
 public:
  // `record` is the record's type name, used in error texts.
  RecordReader(const Value& v, std::string_view record) : v_(v), record_(record) {
    if (!v.is_object() && !v.is_null()) {
      status_ = errors::Fail(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v), record));
    }
  }

  template <class T>
  RecordReader& Field(std::string_view key, T& out) {
    if (!status_ || !v_.is_object()) return *this;
    if (const Value* member = FindMemberFold(v_, key)) {
      status_ = DecodeField(*member, out, fmt::format("{}.{}", record_, key));
    }
    return *this;
  }

  Status status() const { return status_; }

 private:
  const Value& v_;
  std::string record_;
  Status status_;
};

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
