// Cutting a text to a number of bytes, for what outside input can make
// large and a reader takes whole: log lines, the fail message a job's
// command carries. One rule and one marker for all of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace formatx {

// `text` itself when it holds at most `limit` bytes. Otherwise its
// beginning, cut before a UTF-8 character rather than inside one, followed
// by the marker "...(N bytes cut)" (N: the bytes left out), `limit` bytes at
// most in all (a limit smaller than the marker gives the marker alone). The
// result points into `text` or into `storage`. Valid UTF-8 in, valid UTF-8
// out.
std::string_view BoundText(std::string_view text, size_t limit, std::string& storage);

}  // namespace formatx
