// ASCII letter case, whatever the process's locale: for the words that are
// ASCII by definition (SMTP keywords and mechanism names, Redis commands,
// configuration keys and environment names, HTTP header names and media
// types, log level names). Every byte but A-Z and a-z is kept as it is.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace formatx {

inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

}  // namespace formatx
