// The lexical layer shared by the decoder's fast path (reader.cc) and the
// canonical writer (canonical.cc): white space, strings with their escapes
// and UTF-8, and numbers of the kinds the library's parser gives. Each scan
// returns false as soon as the text leaves what the fast paths read; their
// callers then hand the whole text to the library's parser, which gives the
// value or the error with its exact words.
//
// Internal to service/util/json. Not thread-safe: one Lexer reads one text.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "service/util/json/json.h"
#include "service/util/json/utf8.h"

namespace json::detail {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number as the library's parser reads it: a non-negative integer that
// fits in 64 bits is unsigned, a negative one that fits is signed, anything
// else is the correctly rounded double (as strtod reads it).
struct Number {
  enum Kind { kUnsigned, kSigned, kDouble } kind = kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::string_view text;  // as written
};

class Lexer {
 protected:
  explicit Lexer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // At `word`'s first letter: moves past it; false when the text differs.
  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }
  // At an opening quote: reads the string; `out` views the text itself
  // when the string holds no escape (then `escaped` is false), else buffer_.
  // With kWatch, also sets attention_ (see Plain).
  template <bool kWatch = false>
  bool String(std::string_view& out, bool& escaped);
  bool String(std::string_view& out) {
    bool escaped = false;
    return String(out, escaped);
  }
  // At a number's first character ('-' or a digit, else false).
  bool ScanNumber(Number& out);

  const char* p_;
  const char* const end_;
  std::string buffer_;  // the unescaped text of a string that holds escapes
  bool attention_ = false;

 private:
  template <bool kWatch>
  bool Plain();
  bool Escape();
  bool Hex4(uint32_t& cp);
};

template <bool kWatch>
bool Lexer::String(std::string_view& out, bool& escaped) {
  const char* start = ++p_;
  if (!Plain<kWatch>()) return false;
  if (p_ == end_) return false;
  if (*p_ == '"') {
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    escaped = false;
    return true;
  }
  escaped = true;
  buffer_.assign(start, p_);
  for (;;) {
    if (*p_ != '\\' || !Escape()) return false;  // a control character, or a bad escape
    const char* run = p_;
    if (!Plain<kWatch>()) return false;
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
// valid UTF-8 sequences. False at invalid UTF-8. With kWatch, sets
// attention_ when the text holds a character that the encoder escapes
// ('<', '>', '&', U+2028, U+2029).
template <bool kWatch>
bool Lexer::Plain() {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && (!kWatch || (c != '<' && c != '>' && c != '&'));
    return t;
  }();
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: a quote, a backslash, a control character
    // or a byte of a multi-byte sequence (negative as a signed byte) stops,
    // and with kWatch a markup character.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
      if constexpr (kWatch) {
        stop = _mm_or_si128(stop, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                            _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                               _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
      }
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p_ += 16;
    }
#endif
    while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) return true;
    const auto c = static_cast<unsigned char>(*p_);
    if constexpr (kWatch) {
      if (c == '<' || c == '>' || c == '&') {
        attention_ = true;
        ++p_;
        continue;
      }
    }
    if (c < 0x80) return true;
    auto* u = reinterpret_cast<const unsigned char*>(p_);
    size_t n = Utf8Length(u, reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) return false;
    if constexpr (kWatch) {
      if (n == 3 && u[0] == 0xE2 && u[1] == 0x80 && (u[2] & 0xFE) == 0xA8) attention_ = true;
    }
    p_ += n;
  }
}

inline bool Lexer::Hex4(uint32_t& cp) {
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
inline bool Lexer::Escape() {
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

inline bool Lexer::ScanNumber(Number& out) {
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
      out = {Number::kUnsigned, u, 0, 0, {start, p_}};
      return true;
    }
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (!overflow && u <= kMinMagnitude) {
      out = {Number::kSigned, 0, u == kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(u), 0, {start, p_}};
      return true;
    }
  }
  // Beyond the range of a double, or rounding to zero: the library's
  // parser decides (an error, or zero).
  double d = 0;
  auto [end, ec] = std::from_chars(start, p_, d);
  if (ec != std::errc() || end != p_) return false;
  out = {Number::kDouble, 0, 0, d, {start, p_}};
  return true;
}

}  // namespace json::detail
