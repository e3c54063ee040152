// Reading a secret from a file at start-up.
//
// Operators keep secrets out of the configuration file by naming a file that
// holds one: a systemd credential ($CREDENTIALS_DIRECTORY/name), a secret
// mounted into a container, a key file. Every "...File" key of the
// configuration is read by ReadFile, once, before anything connects:
//
//   - The path may be a symbolic link (Kubernetes mounts secrets through
//     links); what counts is the file it points to.
//   - That file must be a regular file that others than its owner and group
//     cannot read (mode o-r): a secret readable by every user of the machine
//     is a secret no longer, and the worker refuses to start rather than use
//     it.
//   - Trailing line ends ("\n", "\r\n") are removed, since editors and
//     `echo` add one; nothing else is. An empty secret is refused.
//   - At most kMaxFileSize bytes; a larger file is refused unread.
//
// No error text quotes the file's content. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace secrets {

// The largest secret file read: far above any password, token or private
// key, far below what could exhaust memory.
inline constexpr size_t kMaxFileSize = 1 << 20;

// The secret held in the file at `path`, without trailing line ends.
// Errors name the path and the reason: missing or unreadable, not a regular
// file, readable by others (with its mode), larger than kMaxFileSize, empty.
errors::Result<std::string> ReadFile(std::string_view path);

}  // namespace secrets
