// Fuzzes one reader of the configuration file formats, named by
// CONFIG_TYPE at compile time. Whatever the file holds, reading ends with a
// document within the bounds of limits.h or with an error.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/app/config/formats.h"
#include "internal/app/config/limits.h"
#include "service/util/json/json.h"

namespace {

struct Walk {
  size_t values = 0;
  size_t text_bytes = 0;
  int depth = 0;
};

void Measure(const json::Value& v, int depth, Walk& w) {
  ++w.values;
  if (depth > w.depth) w.depth = depth;
  if (v.is_string()) w.text_bytes += v.get_ref<const std::string&>().size();
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      // Keys are lower-cased.
      for (char c : key) {
        if (std::isupper(static_cast<unsigned char>(c))) std::abort();
      }
      w.text_bytes += key.size();
      Measure(item, depth + 1, w);
    }
  } else if (v.is_array()) {
    for (const auto& item : v) Measure(item, depth + 1, w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > config::kMaxFileBytes) return 0;  // larger files are refused before reading
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = config::ParseConfigText(CONFIG_TYPE, text);
  if (!doc) return 0;
  Walk w;
  Measure(*doc, 0, w);
  if (w.depth > config::kMaxDepth + 1 || w.values > config::kMaxValues + 1 || w.text_bytes > config::kMaxTextBytes) {
    std::abort();
  }
  (void)json::Marshal(*doc);
  return 0;
}
