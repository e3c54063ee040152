// E-mail addresses as they appear in headers and in the SMTP envelope.
//
// `ParseAddress` reads one address in the forms users write: a bare
// addr-spec ("a.b@example.com") or a name-addr ("张三 <a.b@example.com>",
// "\"Zhang, San\" <a.b@example.com>"). The addr-spec must be plain ASCII
// without control characters, so an address that carries a CR or LF (or any
// other control character) is refused rather than written anywhere.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace mail {

struct Address {
  std::string name;  // display name, unquoted and unescaped; may be empty
  std::string addr;  // the addr-spec as written on the wire (local@domain)
};

// Fails with `invalid address "<text>": <reason>` (the text quoted with
// escapes, so no control character reaches a log line).
errors::Result<Address> ParseAddress(std::string_view text);

}  // namespace mail
