// UTF-8 sequences as the codec checks them: shared by the encoder
// (json.cc), the decoder's fast path and the canonical writer (lexer.h).
// Pure functions; internal to service/util/json.
#pragma once

#include <cstddef>
#include <string_view>

namespace json::detail {

// Length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), or 0.
inline size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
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

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid
// (overlong forms, surrogates and code points beyond U+10FFFF are invalid).
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  return Utf8Length(begin + i, begin + s.size());
}

}  // namespace json::detail
