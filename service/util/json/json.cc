/*
 * Turns value trees into JSON text by one recursive walk that appends to a single string. The
 * compact and indented entry points differ only in the Layout they pass down, and the templates
 * let sorted and insertion-ordered values share the walk. Strings and doubles go through public
 * helpers that the one-pass canonical writer also calls, so a change to either alters both paths
 * alike. An unsupported value ends the walk with an error, and the text written so far is dropped.
 * No state outlives a call.
 */
#include "service/util/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "service/util/json/utf8.h"
#include "service/util/timex/timex.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Object ids and dates read from MongoDB are carried as {"$oid": "<hex>"}
// and {"$date": <milliseconds>} (see service/init/mongodb/bson.h); they are
// written as the id's hex text and as an RFC 3339 text.
template <class J>
bool MongoScalarTextOf(const J& v, std::string& text) {
  // The size test also keeps begin() from being dereferenced on an empty object. An object with a
  // second member beside "$oid" or "$date" is encoded as an ordinary object.
  if (!v.is_object() || v.size() != 1) return false;
  auto it = v.begin();
  const auto& inner = it.value();
  if (it.key() == "$oid" && inner.is_string()) {
    const auto& hex = inner.template get_ref<const std::string&>();
    // Text that is not exactly 24 hex digits is no object id, so the object is written out with
    // its braces and key.
    if (hex.size() != 24 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    text = hex;
    return true;
  }
  if (it.key() == "$date" && (inner.is_number_integer() || inner.is_number_unsigned())) {
    // Milliseconds as they are: a count of nanoseconds (Time) overflows
    // beyond the years 1677-2262, which a stored date may well pass.
    text = timeutil::FormatRFC3339Millis(inner.template get<int64_t>());
    return true;
  }
  return false;
}

// On false, out is untouched, so the caller can go on to write the value as a plain object.
template <class J>
bool AppendMongoScalar(const J& v, std::string& out) {
  std::string text;
  if (!MongoScalarTextOf(v, text)) return false;
  AppendQuoted(out, text);
  return true;
}

// How one encoding lays out its text.
struct Layout {
  // Both are views: the caller's strings must outlive the encoding.
  std::string_view prefix, indent;
  bool pretty = false;
  Html html = Html::kEscape;
};

// Recurses once per nesting level; depth is the level of v itself, so its members are laid out at
// depth + 1 and its closing bracket at depth. On failure out keeps a partial text, which the
// caller must discard.
template <class J>
Status Encode(const J& v, std::string& out, const Layout& layout, int depth) {
  const bool pretty = layout.pretty;
  auto newline = [&](int level) {
    out += '\n';
    out += layout.prefix;
    for (int i = 0; i < level; ++i) out += layout.indent;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; return {};
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return {};
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return {};
    // Kept apart from the signed case because values above the int64_t maximum, such as
    // 18446744073709551615, would turn negative there.
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return {};
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      if (!AppendFloat(out, d)) {
        std::string shown;
        if (std::isnan(d)) {
          shown = "NaN";
        } else {
          shown = d > 0 ? "+Inf" : "-Inf";
        }
        return errors::Failf("json: unsupported value: {}", shown);
      }
      return {};
    }
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>(), layout.html);
      return {};
    case nlohmann::json::value_t::binary: return errors::Fail("json: unsupported type: binary");
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        if (auto s = Encode(e, out, layout, depth + 1); !s) return s;
      }
      // If first is still true, no element was written and the brackets stay together. With a
      // two-space indent, [1] becomes "[", a line "  1", then "]" back at this level.
      if (pretty && !first) newline(depth);
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      // Tested before the brace is written, so nothing has to be taken back when the object turns
      // out to be a scalar.
      if (AppendMongoScalar(v, out)) return {};
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        AppendQuoted(out, it.key(), layout.html);
        out += pretty ? ": " : ":";
        if (auto s = Encode(it.value(), out, layout, depth + 1); !s) return s;
      }
      if (pretty && !first) newline(depth);
      out += '}';
      return {};
    }
  }
  return {};
}

template <class J>
Result<std::string> MarshalImpl(const J& v, const Layout& layout) {
  std::string out;
  if (auto s = Encode(v, out, layout, 0); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace

bool MongoScalarText(const Value& v, std::string& text) { return MongoScalarTextOf(v, text); }

// Copies valid multi-byte sequences whole and decides on escapes only for ASCII, the two
// separators and broken bytes. Object keys pass through here as well as string values.
void AppendQuoted(std::string& out, std::string_view s, Html html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          if (html == Html::kEscape) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = detail::Utf8SequenceLength(s, i);
    // Zero means no valid sequence starts here. Only one byte is skipped, so a valid character
    // right after a broken byte survives, and each broken byte gets its own replacement.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR break JavaScript
    // string literals; escape them like the other unsafe characters.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask above accepts the last bytes 0xA8 and 0xA9; their low bit picks the code point,
      // so E2 80 A9 gives 0x2028 + 1 = 0x2029.
      AppendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
      i += 3;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    size_t n = detail::Utf8SequenceLength(s, i);
    if (n == 0) {
      // The raw three bytes of U+FFFD, not the six-character escape AppendQuoted writes, since
      // this result is plain text and not a JSON literal.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Nothing is appended when it returns false, so the caller can report the value without cleaning
// up out.
bool AppendFloat(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) return false;
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded because it lies below 1e-6 and would otherwise come out as "0e+00". The upper
  // bound also keeps the positional form short enough for buf.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, r.ptr - buf);
  if (exponent) {
    // "1e-07" -> "1e-7": a two-digit exponent with a leading zero loses it.
    size_t n = text.size();
    // For "1e-07", n is 5: the first three characters "1e-" are kept, then the final 7. Positive
    // exponents start at 21 here and have no leading zero; in "1e-100" the 'e' stands one place
    // earlier, so the test fails and the text is kept whole.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return true;
    }
  }
  out.append(text);
  return true;
}

Result<std::string> Marshal(const Value& v, Html html) { return MarshalImpl(v, Layout{"", "", false, html}); }
Result<std::string> Marshal(const OrderedValue& v) { return MarshalImpl(v, Layout{}); }

Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent, Html html) {
  return MarshalImpl(v, Layout{prefix, indent, true, html});
}
Result<std::string> MarshalIndent(const OrderedValue& v, std::string_view prefix, std::string_view indent) {
  return MarshalImpl(v, Layout{prefix, indent, true});
}

// Signed, unsigned and floating numbers share one name, since JSON text does not tell them apart;
// binary and discarded values fall to "value".
std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::null: return "null";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace json
