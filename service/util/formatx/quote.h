// Double-quoted text with escapes, as "%q" shows a text in messages:
// quotes, backslashes and control characters escaped; printable non-ASCII
// characters kept as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/util/formatx/cut.h"

namespace formatx {

void AppendQuoted(std::string& out, std::string_view s);

inline std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// Quote of `s` cut first to `limit` bytes (BoundText), for values from
// outside that an error names: a wrong name of ten megabytes is shown by its
// beginning.
inline std::string QuoteAtMost(std::string_view s, size_t limit) {
  std::string storage;
  return Quote(BoundText(s, limit, storage));
}

}  // namespace formatx
