// Fuzzes the template scanner and rendering. Input: the variables document
// on the first line, then the template text (which may span lines). Script
// blocks run too, under short limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/input.h"
#include "service/flow/template.h"

namespace {

constexpr std::string_view kFallbackDoc =
    R"({"#project":"p1","a":2,"n":null,"o":{"k":[1,"x${a}",{"z":"@#$"}]},"s":"t@#$x","t":"${a}"})";

void CheckMatches(std::string_view text, const flow::Marker& m) {
  size_t end = 0;
  for (const auto& match : flow::FindAll(text, m)) {
    size_t at = static_cast<size_t>(match.text.data() - text.data());
    if (at < end) std::abort();  // overlapping or out of order
    if (match.body.empty() || match.body.find('\n') != std::string_view::npos) std::abort();
    if (!match.text.starts_with(m.open) || !match.text.ends_with(m.close)) std::abort();
    if (match.text.size() != m.open.size() + match.body.size() + m.close.size()) std::abort();
    // The first closing text after the body's first character ends it.
    if (match.body.substr(1).find(m.close) != std::string_view::npos) std::abort();
    end = at + match.text.size();
  }
}

// No platform; scripts under short limits.
const flow::RenderOptions& Options() {
  static const flow::RenderOptions options{
      .script = {.timeout = std::chrono::milliseconds(100), .memory_bytes = size_t{16} << 20}};
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = SplitFirstLine(data, size);
  if (!parts) return 0;
  auto [doc, text] = *parts;
  if (!json::Unmarshal(doc)) doc = kFallbackDoc;

  for (const auto* m : {&flow::kReg, &flow::kRegTemplate, &flow::kRegScripts, &flow::kRegJS}) CheckMatches(text, *m);

  auto ctx = flow::Context::Background();
  auto vars = flow::TemplateVariable(ctx, Options(), text, doc);
  if (vars && flow::FindAll(text, flow::kReg).empty() && flow::FindAll(text, flow::kRegTemplate).empty() &&
      *vars != json::Value(text)) {
    std::abort();  // a text without placeholders comes back unchanged
  }
  json::Value node = json::Value::object();
  node[std::string(text)] = std::string(text);
  auto rendered = flow::ConvertVariable(ctx, Options(), doc, std::move(node));
  if (rendered) (void)json::Marshal(*rendered);
  return 0;
}
