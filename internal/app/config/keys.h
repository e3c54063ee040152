// The keys of the configuration file, described once: name, type, default,
// bounds and a one-line meaning for each key the worker reads, in the order
// the operators' documents list them.
//
// What is built from this table, by `config-keys --write` (tools/configkeys)
// and checked by the test of the same name that CI runs:
//   - the CONFIGURATION list of deploy/man/email.8 (written from it);
//   - docs/configuration.md's key table, which has a row naming each key
//     (its longer explanations stay hand-written there) and no other;
//   - conf/app.yaml, which holds each key and none the table lacks;
//   - TimeoutStopSec= of deploy/systemd/email.service, from the code's own
//     bounds (app::StopBound, internal/app/steps.h).
// Adding a key: a field in its section (service/config/config.h, and
// internal/app/config/fields.h), a row here, a row in docs/configuration.md
// and a line in conf/app.yaml; `config-keys --write` then writes the man page.
//
// The numeric bounds the start-up checks enforce (internal/app) are the
// constants below, so that the documents and the checks cannot disagree.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace config {

// Bounds of numeric keys, enforced at start-up.
inline constexpr int64_t kMostHandlerThreads = 256;   // zeebe.handlerThreads: 64 MiB of stack each
inline constexpr int64_t kMostJobsActive = 4096;      // zeebe.maxJobsActive: jobs held in memory
inline constexpr int64_t kMostRetryBackoff = 604800;  // zeebe.retryBackoff: a week, in seconds
inline constexpr int64_t kMostPerSecond = 1'000'000;  // smtp.maxPerSecond: turns a microsecond apart
inline constexpr int64_t kMostConnections = 1024;     // smtp.maxConnections: sockets of one process

struct KeyDoc {
  std::string_view name;      // as the file writes it: "smtp.maxPerSecond"
  std::string_view type;      // "integer", "boolean", "text", "seconds", "list of ports", ...
  std::string_view fallback;  // the default, as the file would write it ("" for none: empty)
  int64_t least = 0;          // the bounds of a number, when `most` > 0
  int64_t most = 0;
  std::string_view meaning;  // one line
};

// Every key the worker reads.
std::span<const KeyDoc> Keys();

// Keys that are read and printed (printConfig) but used by nothing, and
// whole sections of that kind: allowed in a file, not documented one by one.
std::span<const std::string_view> UnusedKeys();
std::span<const std::string_view> UnusedSections();

}  // namespace config
