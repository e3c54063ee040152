// E-mail addresses as they appear in headers and in the SMTP envelope.
//
// `ParseAddress` reads one address in the forms users write: a bare
// addr-spec ("a.b@example.com") or a name-addr ("张三 <a.b@example.com>",
// "\"Zhang, San\" <a.b@example.com>"). The addr-spec must be plain ASCII
// without control characters, so an address that carries a CR or LF (or any
// other control character) is refused rather than written anywhere.
//
// Every address accepted here can be sent as it is: the addr-spec fits the
// longest envelope command that carries it ("MAIL FROM:<addr>" and CRLF, at
// most 512 bytes as SMTP allows a command line), and holds no "<", ">" or
// space, which are legal inside a quoted local part or a domain literal but
// would let a server that splits the envelope line naively read the rest of
// the address as extra parameters. Such addresses are refused, not quoted.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace mail {

// The longest addr-spec: 512 - len("MAIL FROM:<") - len(">\r\n").
inline constexpr size_t kMaxAddrSpec = 512 - 11 - 3;

struct Address {
  std::string name;  // display name, unquoted and unescaped; may be empty
  std::string addr;  // the addr-spec as written on the wire (local@domain)
};

// Fails with `invalid address "<text>": <reason>` (the text quoted with
// escapes, so no control character reaches a log line).
errors::Result<Address> ParseAddress(std::string_view text);

}  // namespace mail
