// Fuzzes the reader of Redis replies. Input: the bytes a server sends. Fed
// whole and one byte at a time, the reader comes to the same replies and the
// same error, within bounds small enough for inputs to pass them; every
// reply it returns, written out again, reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/redisdb/reader.h"
#include "tests/support/resp.h"

namespace {

constexpr redisdb::ReplyLimits kLimits{.max_bytes = 4096, .max_elements = 64, .max_depth = 8};

// The replies read (written out again) and the error, if any.
std::vector<std::string> Read(std::string_view in, size_t step) {
  redisdb::ReplyReader reader(kLimits);
  std::vector<std::string> out;
  for (size_t off = 0; off < in.size(); off += step) {
    reader.Feed(in.substr(off, step));
    for (;;) {
      auto r = reader.Next();
      if (!r) {
        out.push_back("error: " + r.error().message());
        return out;
      }
      if (!*r) break;
      out.push_back(testsupport::ReplyBytes(**r));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> whole = Read(in, in.size() + 1);
  if (Read(in, 1) != whole) std::abort();
  for (const auto& r : whole) {
    if (r.starts_with("error: ")) continue;
    // Written out again a reply is never longer than it came, so it fits.
    std::vector<std::string> again = Read(r, r.size() + 1);
    if (again.size() != 1 || again[0] != r) std::abort();
  }
  return 0;
}
