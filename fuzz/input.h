// Splits a fuzzer input into its first line and the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

inline std::optional<std::pair<std::string_view, std::string_view>> SplitFirstLine(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  return std::pair{input.substr(0, nl), input.substr(nl + 1)};
}
