/*
 * Converts between json::Value and libbson documents in both directions. Writing starts in ToBson
 * or ToBsonArray, which hand each member to Append; Append writes scalars itself and recurses
 * through AppendDocument and AppendArray for containers, and the first failure travels back up and
 * discards the whole document. Reading starts in FromBson, where DocumentOf walks a document and
 * ValueOf turns each element into a value, calling DocumentOf again for nested ones. Kinds JSON
 * lacks pass through one-member extended-JSON objects, so the names Append recognises and the
 * shapes ValueOf produces have to stay in step.
 */
#include "service/init/mongodb/bson.h"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace mongodb {
namespace {

// Members of the top-level document count as depth 1, so a value at depth 101 is refused, scalar
// or not. The limit also bounds the recursion of Append.
constexpr int kMaxDepth = 100;

// Extended-JSON names read through libbson's own parser: the kinds that have
// no member of their own in Value.
constexpr std::array<std::string_view, 12> kOtherExtended = {
    "$binary", "$numberDecimal", "$timestamp", "$regularExpression", "$minKey",       "$maxKey",
    "$symbol", "$code",          "$undefined", "$dbPointer",         "$numberDouble", "$numberInt"};

// Accepts both letter cases. Append relies on this check before it calls
// bson_oid_init_from_string, which expects exactly 24 hex digits.
bool IsHex24(const json::Value& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 24) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Leaves `out` untouched on failure. Because strtoll does the reading, leading white space and a
// plus sign are accepted.
bool IsNumberLong(const json::Value& v, int64_t& out) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a stale value would make a good number
  // look out of range.
  errno = 0;
  long long n = std::strtoll(s.c_str(), &end, 10);
  // The end pointer must reach the end of the text: "12x" stops after 2 of 3 characters and is
  // refused, as is text with no digits at all.
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  out = n;
  return true;
}

// Declared ahead because Append and the two container writers call each other.
errors::Status Append(bson_t* dst, std::string_view key, const json::Value& v, int depth);

errors::Status AppendDocument(bson_t* dst, std::string_view key, const json::Value& obj, int depth) {
  bson_t child;
  if (!bson_append_document_begin(dst, key.data(), static_cast<int>(key.size()), &child)) {
    return errors::Fail("mongodb: document too large");
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (auto s = Append(&child, it.key(), it.value(), depth + 1); !s) {
      // Once begun, the child writes through its parent's buffer, so it is closed on the failure
      // path too before the parent is used or destroyed.
      bson_append_document_end(dst, &child);
      return s;
    }
  }
  bson_append_document_end(dst, &child);
  return {};
}

// A BSON array is a document whose names are the decimal positions "0", "1", "2", so the elements
// are numbered here in order.
errors::Status AppendArray(bson_t* dst, std::string_view key, const json::Value& arr, int depth) {
  bson_t child;
  if (!bson_append_array_begin(dst, key.data(), static_cast<int>(key.size()), &child)) {
    return errors::Fail("mongodb: document too large");
  }
  size_t i = 0;
  for (const auto& e : arr) {
    std::string k = std::to_string(i++);
    if (auto s = Append(&child, k, e, depth + 1); !s) {
      bson_append_array_end(dst, &child);
      return s;
    }
  }
  bson_append_array_end(dst, &child);
  return {};
}

// One of the kinds in kOtherExtended, parsed by libbson.
errors::Status AppendExtended(bson_t* dst, std::string_view key, const json::Value& v) {
  // libbson's parser reads whole documents, so the value is wrapped under a placeholder name:
  // {"$numberDecimal": "1.5"} becomes {"v": {"$numberDecimal": "1.5"}}. The element found under
  // "v" is then copied to `dst` under the real key.
  auto text = json::Value{{"v", v}}.dump();
  bson_error_t err;
  Bson parsed(
      bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &err));
  if (!parsed) return errors::Fail(err.message);
  bson_iter_t it;
  if (!bson_iter_init_find(&it, parsed.get(), "v")) return errors::Fail("mongodb: unreadable extended JSON");
  bson_append_value(dst, key.data(), static_cast<int>(key.size()), bson_iter_value(&it));
  return {};
}

errors::Status Append(bson_t* dst, std::string_view key, const json::Value& v, int depth) {
  if (depth > kMaxDepth) return errors::Fail("mongodb: document nested too deeply");
  // BSON stores names as NUL-terminated strings, so a name with a NUL inside cannot be
  // represented.
  if (key.find('\0') != std::string_view::npos) {
    return errors::Fail("mongodb: member name contains a NUL byte");
  }
  const int klen = static_cast<int>(key.size());
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded: bson_append_null(dst, key.data(), klen); return {};
    case json::Value::value_t::boolean: bson_append_bool(dst, key.data(), klen, v.get<bool>()); return {};
    case json::Value::value_t::number_integer: {
      int64_t n = v.get<int64_t>();
      // The narrowest type that holds the number is chosen: 2147483647 is written as int32,
      // 2147483648 as int64.
      if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
        bson_append_int32(dst, key.data(), klen, static_cast<int32_t>(n));
      } else {
        bson_append_int64(dst, key.data(), klen, n);
      }
      return {};
    }
    case json::Value::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // BSON has no plain unsigned 64-bit integer. Refusing here keeps the casts below from
      // turning a large count into a negative one.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return errors::Failf("{} overflows int64", u);
      }
      if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        bson_append_int32(dst, key.data(), klen, static_cast<int32_t>(u));
      } else {
        bson_append_int64(dst, key.data(), klen, static_cast<int64_t>(u));
      }
      return {};
    }
    case json::Value::value_t::number_float: bson_append_double(dst, key.data(), klen, v.get<double>()); return {};
    case json::Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      bson_append_utf8(dst, key.data(), klen, s.data(), static_cast<int>(s.size()));
      return {};
    }
    case json::Value::value_t::binary: {
      const auto& b = v.get_binary();
      bson_append_binary(dst, key.data(), klen, BSON_SUBTYPE_BINARY, b.data(), static_cast<uint32_t>(b.size()));
      return {};
    }
    case json::Value::value_t::array: return AppendArray(dst, key, v, depth);
    case json::Value::value_t::object: {
      // Only an object with exactly one member can be extended JSON. One whose value has the wrong
      // form, such as {"$oid": "abc"}, falls through and is written as an ordinary document.
      if (v.size() == 1) {
        const auto& name = v.begin().key();
        const auto& inner = v.begin().value();
        if (name == "$oid" && IsHex24(inner)) {
          bson_oid_t oid;
          bson_oid_init_from_string(&oid, inner.get_ref<const std::string&>().c_str());
          bson_append_oid(dst, key.data(), klen, &oid);
          return {};
        }
        // A millisecond count beyond int64 is not shortened here: written as
        // a plain member it is refused like any such number.
        const bool fits_int64 = inner.is_number_integer() &&
                                (!inner.is_number_unsigned() ||
                                 inner.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
        if (name == "$date" && fits_int64) {
          bson_append_date_time(dst, key.data(), klen, inner.get<int64_t>());
          return {};
        }
        int64_t n = 0;
        if (name == "$numberLong" && IsNumberLong(inner, n)) {
          bson_append_int64(dst, key.data(), klen, n);
          return {};
        }
        for (auto ext : kOtherExtended) {
          // The whole object is passed on, not just `inner`, since the parser needs the name to
          // know the kind.
          if (name == ext) return AppendExtended(dst, key, v);
        }
      }
      return AppendDocument(dst, key, v, depth);
    }
  }
  return {};
}

json::Value ValueOf(const bson_iter_t* it);

// Returns an empty container when the bytes cannot be opened as BSON. The bson_t only borrows
// `data`, so there is nothing to destroy, and the bytes must stay valid during the walk.
json::Value DocumentOf(const uint8_t* data, uint32_t len, bool array) {
  json::Value out = array ? json::Value::array() : json::Value::object();
  bson_t doc;
  if (!bson_init_static(&doc, data, len)) return out;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return out;
  while (bson_iter_next(&it)) {
    if (array) {
      out.push_back(ValueOf(&it));
    } else {
      // BSON allows a name to occur twice; the later value then replaces the earlier one.
      out[std::string(bson_iter_key(&it), bson_iter_key_len(&it))] = ValueOf(&it);
    }
  }
  return out;
}

json::Value ValueOf(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: return bson_iter_double(it);
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bool array = bson_iter_type(it) == BSON_TYPE_ARRAY;
      if (array) {
        bson_iter_array(it, &len, &data);
      } else {
        bson_iter_document(it, &len, &data);
      }
      return DocumentOf(data, len, array);
    }
    case BSON_TYPE_OID: {
      // Room for 24 digits and the terminating NUL that bson_oid_to_string writes.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      return json::Value{{"$oid", std::string(hex, 24)}};
    }
    case BSON_TYPE_BOOL: return bson_iter_bool(it);
    case BSON_TYPE_DATE_TIME: return json::Value{{"$date", bson_iter_date_time(it)}};
    case BSON_TYPE_NULL: return nullptr;
    // Widened so that both integer kinds give the same JSON number type; Append picks the width
    // again from the value.
    case BSON_TYPE_INT32: return static_cast<int64_t>(bson_iter_int32(it));
    case BSON_TYPE_INT64: return bson_iter_int64(it);
    default: {
      // The kinds without a member of their own: libbson's canonical
      // extended JSON of a one-member document, taken apart again.
      bson_t one = BSON_INITIALIZER;
      bson_append_value(&one, "v", 1, bson_iter_value(const_cast<bson_iter_t*>(it)));
      size_t len = 0;
      char* text = bson_as_canonical_extended_json(&one, &len);
      // The text is an allocation of its own, so the document can go first; the text is released
      // with bson_free once parsed.
      bson_destroy(&one);
      if (text == nullptr) return nullptr;
      json::Value parsed = json::Value::parse(std::string_view(text, len), nullptr, false);
      bson_free(text);
      // Parsing runs without exceptions and reports bad text as a discarded value, which becomes
      // null here.
      if (parsed.is_discarded() || !parsed.contains("v")) return nullptr;
      return parsed["v"];
    }
  }
}

}  // namespace

errors::Result<Bson> ToBson(const json::Value& object) {
  if (!object.is_object()) {
    return errors::Failf("mongodb: cannot write {} as a document", json::KindName(object));
  }
  Bson doc(bson_new());
  for (auto it = object.begin(); it != object.end(); ++it) {
    // A failure returns at once, and the half-built document is freed by its owner `doc`.
    if (auto s = Append(doc.get(), it.key(), it.value(), 1); !s) return std::unexpected(s.error());
  }
  return doc;
}

// The result is a bson_t with the names "0", "1" and so on, the same layout AppendArray gives a
// nested array.
errors::Result<Bson> ToBsonArray(const json::Value& array) {
  if (!array.is_array()) {
    return errors::Failf("mongodb: cannot write {} as an array", json::KindName(array));
  }
  Bson doc(bson_new());
  size_t i = 0;
  for (const auto& e : array) {
    if (auto s = Append(doc.get(), std::to_string(i++), e, 1); !s) return std::unexpected(s.error());
  }
  return doc;
}

json::Value FromBson(const bson_t* doc) { return DocumentOf(bson_get_data(doc), doc->len, false); }

// The text is not checked here. Anything but 24 hex digits is later written by Append as a plain
// document rather than an object id.
json::Value ObjectID(const std::string& hex) { return json::Value{{"$oid", hex}}; }

json::Value NewObjectID() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return ObjectID(std::string(hex, 24));
}

json::Value Date(int64_t millis) { return json::Value{{"$date", millis}}; }

// Applies the same test as Append, so a non-empty result is a value that would be written as an
// object id.
std::string ObjectIDHex(const json::Value& v) {
  if (v.is_object() && v.size() == 1 && v.begin().key() == "$oid" && IsHex24(v.begin().value())) {
    return v.begin().value().get<std::string>();
  }
  return {};
}

}  // namespace mongodb
