// The decoder's fast path (reader.h).
#include "service/util/json/reader.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::detail {
namespace {

using Object = Value::object_t;
using Array = Value::array_t;

// Length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), or 0.
size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t n = static_cast<size_t>(end - p);
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One reading. Every member returns false as soon as the text leaves what
// this path reads; the caller then hands the text to the library's parser.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Read(Value& out);

 private:
  // An open container. A member's value goes into its slot in the object's
  // map (map nodes never move); an array's elements gather at the end of
  // elements_ until it closes, and the array then goes to `slot` (null: it
  // is itself an element of the array around it).
  struct Frame {
    Object* object;  // null for an array
    size_t start;    // array: index of its first element in elements_
    Value* slot;     // array: where it goes when it closes
  };

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  Value& Put(Value* slot, Value&& v) {
    if (slot != nullptr) {
      *slot = std::move(v);
      return *slot;
    }
    return elements_.emplace_back(std::move(v));
  }
  bool Scalar(Value* slot);
  bool Literal(std::string_view word, Value* slot, Value&& v) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    Put(slot, std::move(v));
    return true;
  }
  bool Member(Object* object, Value*& slot);
  void CloseArray();
  bool String(std::string_view& out);
  bool Plain();
  bool Escape();
  bool Hex4(uint32_t& cp);
  bool Number(Value* slot);

  const char* p_;
  const char* const end_;
  std::vector<Frame> frames_;
  std::vector<Value> elements_;
  std::string buffer_;  // the unescaped text of a string that holds escapes
};

bool Reader::Read(Value& out) {
  Value* slot = &out;  // where the next value goes (null: elements_)
  SkipSpace();
  for (;;) {
    // A value is due at p_.
    if (p_ == end_) return false;
    if (*p_ == '{' || *p_ == '[') {
      if (frames_.size() >= static_cast<size_t>(kMaxNesting)) return false;
      const bool object = *p_ == '{';
      ++p_;
      SkipSpace();
      if (object) {
        Object* map = Put(slot, Value(Value::value_t::object)).get_ptr<Object*>();
        frames_.push_back({map, 0, nullptr});
        if (p_ != end_ && *p_ == '"') {
          if (!Member(map, slot)) return false;
          continue;
        }
        if (p_ == end_ || *p_ != '}') return false;
      } else {
        frames_.push_back({nullptr, elements_.size(), slot});
        if (p_ == end_) return false;
        if (*p_ != ']') {
          slot = nullptr;
          continue;
        }
      }
      // An empty container: its closing bracket is read below.
    } else if (!Scalar(slot)) {
      return false;
    }
    // After a value: close what ends here, up to the next value.
    for (;;) {
      SkipSpace();
      if (frames_.empty()) return p_ == end_;
      if (p_ == end_) return false;
      const char c = *p_++;
      Frame& top = frames_.back();
      if (top.object != nullptr) {
        if (c == ',') {
          SkipSpace();
          if (!Member(top.object, slot)) return false;
          break;
        }
        if (c != '}') return false;
        frames_.pop_back();
      } else {
        if (c == ',') {
          SkipSpace();
          slot = nullptr;
          break;
        }
        if (c != ']') return false;
        CloseArray();
      }
    }
  }
}

bool Reader::Scalar(Value* slot) {
  switch (*p_) {
    case '"': {
      std::string_view s;
      if (!String(s)) return false;
      Put(slot, Value(s));
      return true;
    }
    case 't': return Literal("true", slot, Value(true));
    case 'f': return Literal("false", slot, Value(false));
    case 'n': return Literal("null", slot, Value(nullptr));
    default: return Number(slot);
  }
}

// At a member's key: reads it and the colon, and points `slot` at the
// member's value. A repeated key reuses its member, so the last value wins.
bool Reader::Member(Object* object, Value*& slot) {
  if (p_ == end_ || *p_ != '"') return false;
  std::string_view key;
  if (!String(key)) return false;
  // Members usually come in order (the encoder writes them so): the hint
  // then makes each insertion constant time.
  auto it = object->emplace_hint(object->end(), std::piecewise_construct, std::forward_as_tuple(key),
                                 std::forward_as_tuple());
  slot = &it->second;
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  SkipSpace();
  return true;
}

void Reader::CloseArray() {
  const Frame frame = frames_.back();
  frames_.pop_back();
  Value array(Value::value_t::array);
  Array& elements = *array.get_ptr<Array*>();
  elements.reserve(elements_.size() - frame.start);
  for (size_t i = frame.start; i < elements_.size(); ++i) elements.push_back(std::move(elements_[i]));
  elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(frame.start), elements_.end());
  Put(frame.slot, std::move(array));
}

// At an opening quote: reads the string; `out` views the text itself when
// the string holds no escape, else buffer_.
bool Reader::String(std::string_view& out) {
  const char* start = ++p_;
  if (!Plain()) return false;
  if (p_ == end_) return false;
  if (*p_ == '"') {
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }
  buffer_.assign(start, p_);
  for (;;) {
    if (*p_ != '\\' || !Escape()) return false;  // a control character, or a bad escape
    const char* run = p_;
    if (!Plain()) return false;
    buffer_.append(run, p_);
    if (p_ == end_) return false;
    if (*p_ == '"') {
      ++p_;
      out = buffer_;
      return true;
    }
  }
}

// Moves p_ past plain text: printable ASCII other than '"' and '\', and
// valid UTF-8 sequences. False at invalid UTF-8.
bool Reader::Plain() {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: a quote, a backslash, a control character
    // or a byte of a multi-byte sequence (negative as a signed byte) stops.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p_ += 16;
    }
#endif
    while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x80) return true;
    auto* u = reinterpret_cast<const unsigned char*>(p_);
    size_t n = Utf8Length(u, reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) return false;
    p_ += n;
  }
}

bool Reader::Hex4(uint32_t& cp) {
  if (end_ - p_ < 4) return false;
  cp = 0;
  for (int k = 0; k < 4; ++k) {
    int d = HexDigit(p_[k]);
    if (d < 0) return false;
    cp = cp * 16 + static_cast<uint32_t>(d);
  }
  p_ += 4;
  return true;
}

// At a backslash: appends what the escape stands for to buffer_. A
// surrogate escape without its partner is left to the library's parser
// (Unmarshal reads it as U+FFFD).
bool Reader::Escape() {
  if (end_ - p_ < 2) return false;
  const char e = p_[1];
  p_ += 2;
  switch (e) {
    case '"': buffer_ += '"'; return true;
    case '\\': buffer_ += '\\'; return true;
    case '/': buffer_ += '/'; return true;
    case 'b': buffer_ += '\b'; return true;
    case 'f': buffer_ += '\f'; return true;
    case 'n': buffer_ += '\n'; return true;
    case 'r': buffer_ += '\r'; return true;
    case 't': buffer_ += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  uint32_t cp = 0;
  if (!Hex4(cp)) return false;
  if (cp >= 0xDC00 && cp < 0xE000) return false;
  if (cp >= 0xD800 && cp < 0xDC00) {
    uint32_t low = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    if (!Hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  AppendUtf8(buffer_, cp);
  return true;
}

// A number, of the kind the library's parser gives it: a non-negative
// integer that fits is unsigned, a negative one that fits is signed,
// anything else is the correctly rounded double (as strtod reads it).
bool Reader::Number(Value* slot) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  const char* digits = p_;
  if (p_ == end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  } else {
    return false;
  }
  const size_t count = static_cast<size_t>(p_ - digits);
  bool integral = true;
  if (p_ != end_ && *p_ == '.') {
    const char* fraction = ++p_;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
    if (p_ == fraction) return false;
    integral = false;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const char* exponent = p_;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
    if (p_ == exponent) return false;
    integral = false;
  }
  if (integral && count <= 20) {
    uint64_t u = 0;
    bool overflow = false;
    for (const char* d = digits; d != digits + count && !overflow; ++d) {
      overflow = __builtin_mul_overflow(u, 10u, &u) || __builtin_add_overflow(u, static_cast<unsigned>(*d - '0'), &u);
    }
    if (!overflow && !negative) {
      Put(slot, Value(u));
      return true;
    }
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (!overflow && u <= kMinMagnitude) {
      Put(slot, Value(u == kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(u)));
      return true;
    }
  }
  // Beyond the range of a double, or rounding to zero: the library's
  // parser decides (an error, or zero).
  double d = 0;
  auto [end, ec] = std::from_chars(start, p_, d);
  if (ec != std::errc() || end != p_) return false;
  Put(slot, Value(d));
  return true;
}

}  // namespace

}  // namespace json::detail

namespace json {

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace json

namespace json::detail {

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  return Utf8Length(begin + i, begin + s.size());
}

bool ReadFast(std::string_view text, Value& out) {
  Reader reader(text);
  if (reader.Read(out)) return true;
  out = nullptr;
  return false;
}

}  // namespace json::detail
