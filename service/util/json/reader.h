// The decoder's fast path: one pass over a JSON text that builds the Value
// directly, for the texts that are plainly well formed.
//
// Unmarshal (json.h) tries this first. It reads exactly the grammar of the
// library's parser and yields exactly the value that parser would (the same
// number kinds: non-negative integers that fit in 64 bits unsigned, negative
// ones that fit signed, every other number a correctly rounded double; the
// last of duplicate keys wins). Whatever it does not read itself it leaves,
// untouched, to the library's parser behind Unmarshal, which then gives the
// value or the error with its exact text and position: every syntax error, a
// byte-order mark, a lone surrogate escape (which Unmarshal reads as U+FFFD),
// a number beyond the range of a double or so small that it rounds to zero,
// and nesting beyond kMaxNesting. So the two paths cannot disagree on any
// text: the fast one only ever answers for texts both read the same way.
//
// Memory: the value itself, plus the elements of the arrays still open
// (moved into each array, at its exact size, when it closes) and one entry
// per open container. No second tree. Iterative, so the C++ stack does not
// grow with the nesting. Thread-safe; no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/util/json/json.h"

namespace json::detail {

// True when `text` was read into `out`; false when the text is left to the
// library's parser (`out` is then null again).
bool ReadFast(std::string_view text, Value& out);

// True when `text` was written into `out` as Marshal(Unmarshal(text))
// would write it (json.h: Canonical), without a tree; false when the text
// is left to the tree path (`out` then holds nothing of use).
bool WriteCanonical(std::string_view text, std::string& out);

}  // namespace json::detail
