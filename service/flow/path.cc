#include "service/flow/path.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <unordered_map>
#include <vector>

namespace flow {
namespace {

constexpr size_t kNpos = std::string_view::npos;

// Paths with more keys than this find nothing. It bounds the recursion of
// the walker (one frame per key) whatever the document's nesting.
constexpr size_t kMaxKeys = 1024;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// s[i] is '"'. Returns the index just past the closing quote, or kNpos when
// the string is not closed.
size_t ScanString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNpos;
}

// The end of the value starting at s[i] (no leading space), or kNpos when it
// is truncated. Objects and arrays are matched bracket by bracket without
// recursion, so any nesting depth is fine.
size_t ScanValue(std::string_view s, size_t i) {
  if (i >= s.size()) return kNpos;
  char c = s[i];
  if (c == '"') return ScanString(s, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = ScanString(s, i);
        if (i == kNpos) return kNpos;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return kNpos;
  }
  size_t start = i;
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ':') ++i;
  return i == start ? kNpos : i;
}

// Four hex digits at s[i..i+4), or -1.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// The content of a JSON string literal (without its quotes), unescaped. A
// lone surrogate becomes U+FFFD; an unknown escape keeps its character.
std::string Unescape(std::string_view s) {
  if (s.find('\\') == kNpos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t cp = Hex4(s, i + 1);
        if (cp < 0) {
          out += 'u';
          break;
        }
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          int32_t lo = -1;
          if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') lo = Hex4(s, i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        json::AppendUtf8(out, static_cast<uint32_t>(cp));
        break;
      }
      default: out += e;  // '"', '\\', '/' and anything unknown
    }
  }
  return out;
}

// One key of a path. `text` is the key with its backslash escapes removed;
// `wild[i]` tells whether text[i] is an unescaped "*" or "?".
struct Key {
  std::string text;
  std::vector<bool> wild;
  bool has_wild = false;
  bool escaped = false;  // some character was escaped

  bool IsCount() const { return text == "#" && !escaped; }
};

std::vector<Key> SplitPath(std::string_view path) {
  std::vector<Key> keys(1);
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    Key& k = keys.back();
    if (c == '\\') {
      if (++i < path.size()) {
        k.text += path[i];
        k.wild.push_back(false);
      }
      k.escaped = true;
    } else if (c == '.') {
      keys.emplace_back();
    } else {
      bool w = c == '*' || c == '?';
      k.text += c;
      k.wild.push_back(w);
      k.has_wild = k.has_wild || w;
    }
  }
  return keys;
}

// Length of the UTF-8 character starting at s[i]; 1 for a stray byte.
size_t RuneLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Glob match of `name` against the key: "*" any run, "?" one character.
// Greedy with one backtrack point, so linear in practice and O(n*m) at worst.
bool Match(const Key& key, std::string_view name) {
  if (!key.has_wild) return key.text == name;
  const std::string& p = key.text;
  size_t pi = 0, ni = 0;
  size_t star_p = kNpos, star_n = 0;
  while (ni < name.size()) {
    if (pi < p.size() && key.wild[pi] && p[pi] == '*') {
      star_p = pi++;
      star_n = ni;
    } else if (pi < p.size() && key.wild[pi] && p[pi] == '?') {
      ++pi;
      ni += RuneLength(name, ni);
    } else if (pi < p.size() && !key.wild[pi] && p[pi] == name[ni]) {
      ++pi;
      ++ni;
    } else if (star_p != kNpos) {
      pi = star_p + 1;
      star_n += RuneLength(name, star_n);
      ni = star_n;
    } else {
      return false;
    }
  }
  while (pi < p.size() && key.wild[pi] && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool IsDigits(std::string_view s, bool allow_minus) {
  if (allow_minus && !s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Fills `out` with the value whose text is raw. False for text that is no
// JSON value.
bool Describe(std::string_view raw, PathResult& out) {
  using Kind = PathResult::Kind;
  out = PathResult{};
  char c = raw[0];
  if (c == '"') {
    if (raw.size() < 2) return false;
    out.kind = Kind::kString;
    out.str = Unescape(raw.substr(1, raw.size() - 2));
  } else if (c == '{' || c == '[') {
    out.kind = Kind::kJSON;
  } else if (raw == "true") {
    out.kind = Kind::kTrue;
  } else if (raw == "false") {
    out.kind = Kind::kFalse;
  } else if (raw == "null") {
    out.kind = Kind::kNull;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    double d = 0;
    auto r = std::from_chars(raw.data(), raw.data() + raw.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the largest double: an infinity; below the smallest: zero
      // (strtod tells which, and rounds a value among the subnormals).
      d = std::strtod(std::string(raw.substr(0, r.ptr - raw.data())).c_str(), nullptr);
    } else if (r.ec != std::errc()) {
      return false;
    }
    out.kind = Kind::kNumber;
    out.num = d;
  } else {
    return false;
  }
  out.raw = std::string(raw);
  return true;
}

}  // namespace

// Offsets of the members and elements of the objects and arrays that
// lookups have reached, by the offset of the object or array.
struct DocumentIndex {
  std::unordered_map<size_t, std::unordered_map<std::string, size_t>> objects;
  std::unordered_map<size_t, std::vector<size_t>> arrays;
};

namespace {

// Calls fn(name, value_start) for each member of the object at doc[pos]
// until it returns false or the object ends (or turns out malformed).
// `name` is the raw (still escaped) member name.
template <class Fn>
void ForEachMember(std::string_view doc, size_t pos, Fn fn) {
  size_t i = SkipSpace(doc, pos + 1);
  while (i < doc.size() && doc[i] == '"') {
    size_t key_end = ScanString(doc, i);
    if (key_end == kNpos) return;
    std::string_view raw_key = doc.substr(i + 1, key_end - i - 2);
    i = SkipSpace(doc, key_end);
    if (i >= doc.size() || doc[i] != ':') return;
    i = SkipSpace(doc, i + 1);
    size_t value_end = ScanValue(doc, i);
    if (value_end == kNpos) return;
    if (!fn(raw_key, i)) return;
    i = SkipSpace(doc, value_end);
    if (i >= doc.size() || doc[i] != ',') return;
    i = SkipSpace(doc, i + 1);
  }
}

bool Find(std::string_view doc, size_t pos, std::span<const Key> keys, DocumentIndex* index, PathResult& out);

bool FindInObject(std::string_view doc, size_t pos, std::span<const Key> keys, DocumentIndex* index, PathResult& out) {
  const Key& key = keys[0];
  if (index != nullptr && !key.has_wild) {
    auto [it, added] = index->objects.try_emplace(pos);
    if (added) {
      ForEachMember(doc, pos, [&](std::string_view raw_key, size_t value) {
        // The first of several members of one name is the one found.
        if (raw_key.find('\\') == kNpos) {
          it->second.try_emplace(std::string(raw_key), value);
        } else {
          it->second.try_emplace(Unescape(raw_key), value);
        }
        return true;
      });
    }
    auto member = it->second.find(key.text);
    return member != it->second.end() && Find(doc, member->second, keys.subspan(1), index, out);
  }
  // The first member whose name matches is taken, whether or not the rest
  // of the path leads anywhere through it.
  bool found = false;
  ForEachMember(doc, pos, [&](std::string_view raw_key, size_t value) {
    bool match = raw_key.find('\\') == kNpos ? Match(key, raw_key) : Match(key, Unescape(raw_key));
    if (!match) return true;
    found = Find(doc, value, keys.subspan(1), index, out);
    return false;
  });
  return found;
}

// Calls fn(start) for each element of the array at doc[pos] until it
// returns false.
template <class Fn>
void ForEachElement(std::string_view doc, size_t pos, Fn fn) {
  size_t i = SkipSpace(doc, pos + 1);
  if (i < doc.size() && doc[i] == ']') return;
  while (i < doc.size()) {
    size_t end = ScanValue(doc, i);
    if (end == kNpos) return;
    if (!fn(i)) return;
    i = SkipSpace(doc, end);
    if (i >= doc.size() || doc[i] != ',') return;
    i = SkipSpace(doc, i + 1);
  }
}

bool FindInArray(std::string_view doc, size_t pos, std::span<const Key> keys, DocumentIndex* index, PathResult& out) {
  const Key& key = keys[0];
  if (key.IsCount()) {
    if (keys.size() == 1) {
      size_t n = 0;
      ForEachElement(doc, pos, [&](size_t) {
        ++n;
        return true;
      });
      out = PathResult{};
      out.kind = PathResult::Kind::kNumber;
      out.raw = std::to_string(n);
      out.num = static_cast<double>(n);
      return true;
    }
    std::string raw = "[";
    ForEachElement(doc, pos, [&](size_t start) {
      PathResult r;
      if (Find(doc, start, keys.subspan(1), index, r)) {
        if (raw.size() > 1) raw += ',';
        raw += r.raw;
      }
      return true;
    });
    raw += ']';
    out = PathResult{};
    out.kind = PathResult::Kind::kJSON;
    out.raw = std::move(raw);
    return true;
  }
  if (!IsDigits(key.text, false)) return false;
  size_t element = 0;
  auto r = std::from_chars(key.text.data(), key.text.data() + key.text.size(), element);
  if (r.ec != std::errc()) return false;
  if (index != nullptr) {
    auto [it, added] = index->arrays.try_emplace(pos);
    if (added) {
      ForEachElement(doc, pos, [&](size_t start) {
        it->second.push_back(start);
        return true;
      });
    }
    return element < it->second.size() && Find(doc, it->second[element], keys.subspan(1), index, out);
  }
  bool found = false;
  size_t n = 0;
  ForEachElement(doc, pos, [&](size_t start) {
    if (n++ < element) return true;
    found = Find(doc, start, keys.subspan(1), index, out);
    return false;
  });
  return found;
}

bool Find(std::string_view doc, size_t pos, std::span<const Key> keys, DocumentIndex* index, PathResult& out) {
  pos = SkipSpace(doc, pos);
  if (pos >= doc.size()) return false;
  if (keys.empty()) {
    size_t end = ScanValue(doc, pos);
    if (end == kNpos) return false;
    return Describe(doc.substr(pos, end - pos), out);
  }
  switch (doc[pos]) {
    case '{': return FindInObject(doc, pos, keys, index, out);
    case '[': return FindInArray(doc, pos, keys, index, out);
    default: return false;
  }
}

// Writes d as the shortest decimal that reads back as d, in positional
// notation (no exponent): the shortest digits, then as many zeros as the
// exponent asks for (1e23 gives 1 and 23 zeros, not the double's exact
// value 99999999999999991611392).
std::string PlainFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // [-]d[.ddd]e(+|-)xx
  size_t e = sci.find('e');
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.digits * 10^(exp + 1).
  int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

json::Value PathResult::Typed() const {
  switch (kind) {
    case Kind::kNull: return nullptr;
    case Kind::kFalse: return false;
    case Kind::kTrue: return true;
    case Kind::kString: return str;
    case Kind::kNumber: {
      // An integer keeps its exact value when it fits in 64 bits.
      if (IsDigits(raw, true)) {
        const char* b = raw.data();
        const char* e = b + raw.size();
        int64_t i = 0;
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return i;
        uint64_t u = 0;
        if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return u;
      }
      return num;
    }
    case Kind::kJSON: {
      auto v = json::Unmarshal(raw);
      return v ? std::move(*v) : json::Value(nullptr);
    }
  }
  return nullptr;
}

std::string PathResult::Text() const {
  switch (kind) {
    case Kind::kNull: return "";
    case Kind::kFalse: return "false";
    case Kind::kTrue: return "true";
    case Kind::kString: return str;
    case Kind::kNumber: return IsDigits(raw, true) ? raw : PlainFloat(num);
    case Kind::kJSON: return raw;
  }
  return "";
}

namespace {

PathResult QueryWith(std::string_view document, std::string_view path, DocumentIndex* index) {
  PathResult out;
  std::vector<Key> keys = SplitPath(path);
  if (keys.size() > kMaxKeys) return out;
  if (!Find(document, 0, keys, index, out)) return PathResult{};
  return out;
}

}  // namespace

PathResult Query(std::string_view document, std::string_view path) { return QueryWith(document, path, nullptr); }

Document::Document(std::string_view text) : text_(text), index_(std::make_unique<DocumentIndex>()) {}
Document::~Document() = default;

PathResult Document::Query(std::string_view path) const { return QueryWith(text_, path, index_.get()); }

}  // namespace flow
