// Fuzzes the JSON codec: whatever the decoder accepts, the encoder writes,
// and what it writes reads back to the same value; the canonical writer
// gives exactly the encoder's text of the decoded value, or the decoder's
// error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/util/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Unmarshal(text);
  auto canonical = json::Canonical(text);
  if (!v) {
    if (canonical || canonical.error().message() != v.error().message()) std::abort();
    return 0;
  }
  auto out = json::Marshal(*v);
  if (!out) std::abort();  // a decoded value is always encodable
  if (!canonical || *canonical != *out) std::abort();
  auto back = json::Unmarshal(*out);
  if (!back) std::abort();
  // Invalid UTF-8 inside texts is written as U+FFFD, so only valid input
  // reads back as the same value.
  if (json::ValidUtf8(text) == text && *back != *v) std::abort();
  // The text is stable from the second encoding on: the first may differ
  // only where the decoder reads the text back as another kind of number
  // of the same value ("-0", written for the double -0.0, reads as the
  // integer 0).
  auto again = json::Marshal(*back);
  if (!again) std::abort();
  auto third = json::Unmarshal(*again);
  if (!third || *third != *back || json::Marshal(*third) != *again) std::abort();
  auto indented = json::MarshalIndent(*v, "", "\t");
  if (!indented) std::abort();
  auto from_indented = json::Unmarshal(*indented);
  if (!from_indented || *from_indented != *back) std::abort();
  // The text printed for people (markup kept as written) reads back to the
  // same value too.
  auto for_people = json::MarshalIndent(*v, "", "\t", json::Html::kKeep);
  if (!for_people) std::abort();
  auto from_people = json::Unmarshal(*for_people);
  if (!from_people || *from_people != *back) std::abort();
  return 0;
}
