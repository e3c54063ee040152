// Bounds on reading the configuration file.
//
// The file is written by operators, who make mistakes, so reading it must
// end quickly and in little memory whatever it holds: only regular files are
// read (a FIFO or a device such as /dev/zero would block or never end), the
// file's size is bounded, and so is the document it parses into, after YAML
// aliases are expanded (a dozen lines of nested aliases otherwise expand to
// gigabytes, and an alias inside itself never ends). A configuration file
// is a few kilobytes; these bounds are far above any real one. Exceeding a
// bound fails loading with the fatal configuration line.
#pragma once

#include <cstddef>

namespace config {

// Largest configuration file read, in bytes (256 KiB).
inline constexpr size_t kMaxFileBytes = size_t{256} << 10;

// Deepest nesting of maps and lists in the parsed document. Flat formats
// count every dotted part of a key as one level.
inline constexpr int kMaxDepth = 64;

// Most values (maps, lists and scalars) in the parsed document, aliases
// expanded.
inline constexpr size_t kMaxValues = 100'000;

// Most bytes of keys and texts in the parsed document, aliases expanded
// (4 MiB).
inline constexpr size_t kMaxTextBytes = size_t{4} << 20;

}  // namespace config
