#pragma once

// The program's version: shown by --version, in the start line and as the
// "version" field of context log entries.
inline constexpr const char* VERSION = "v3.0.14";
