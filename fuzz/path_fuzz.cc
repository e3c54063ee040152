// Fuzzes the path query. Input: a path, a line feed, then the document.
#include <charconv>
#include <cmath>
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
  // A number's text form reads back as the same number.
  if (r.kind == flow::PathResult::Kind::kNumber && std::isfinite(r.num)) {
    double back = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    if (ec != std::errc() || end != text.data() + text.size() || back != r.num) std::abort();
  }
  // The indexed document answers the same, also from its index.
  flow::Document indexed(doc);
  for (int i = 0; i < 2; ++i) {
    flow::PathResult again = indexed.Query(path);
    if (again.kind != r.kind || again.raw != r.raw || again.str != r.str) std::abort();
  }
  return 0;
}
