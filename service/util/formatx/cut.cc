#include "service/util/formatx/cut.h"

#include <fmt/format.h>

namespace formatx {

std::string_view BoundText(std::string_view text, size_t limit, std::string& storage) {
  if (text.size() <= limit) return text;
  // N has at most as many digits as the whole text's size.
  const size_t marker = fmt::formatted_size("...({} bytes cut)", text.size());
  size_t keep = limit > marker ? limit - marker : 0;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;  // a continuation byte
  storage.assign(text.substr(0, keep));
  storage += fmt::format("...({} bytes cut)", text.size() - keep);
  return storage;
}

}  // namespace formatx
