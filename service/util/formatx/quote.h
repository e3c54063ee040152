// Double-quoted text with escapes, as "%q" shows a text in messages:
// quotes, backslashes and control characters escaped; printable non-ASCII
// characters kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace formatx {

void AppendQuoted(std::string& out, std::string_view s);

inline std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace formatx
