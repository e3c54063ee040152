// Fuzzes the path query. Input: a path, a line feed, then the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/input.h"
#include "service/flow/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = SplitFirstLine(data, size);
  if (!parts) return 0;
  auto [path, doc] = *parts;

  flow::PathResult r = flow::Query(doc, path);
  json::Value typed = r.Typed();
  std::string text = r.Text();
  if (!r.Exists() && (!typed.is_null() || !text.empty())) std::abort();
  if (r.kind == flow::PathResult::Kind::kString && typed != text) std::abort();
  // Without "#" (element counts and mapped arrays) a result is a piece of
  // the document itself.
  if (r.Exists() && path.find('#') == std::string_view::npos && doc.find(r.raw) == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
