// The texts of the SMTP dialogue that the client reads and writes besides
// single commands: the extensions an EHLO reply announces, and the message
// as DATA carries it. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

// The extensions announced in a server's EHLO reply.
struct Capabilities {
  bool starttls = false;
  bool pipelining = false;
  std::vector<std::string> auth;  // mechanisms, upper case
  // SIZE: the largest message the server takes, 0 when it announces SIZE
  // without a limit; none when it does not announce SIZE.
  std::optional<uint64_t> size;

  bool Offers(std::string_view mechanism) const;
};

// The extensions of an EHLO reply, given as its lines' texts after their
// codes: the lines after the first (which names the server), each a keyword
// and its parameters. "AUTH=..." is the form some older servers announce
// AUTH in; a SIZE limit that is no number (or does not fit) reads as none.
Capabilities ParseCapabilities(const std::vector<std::string>& ehlo);

// The message as DATA carries it: CRLF line endings, a leading "." doubled,
// the terminating "." line. `*added` counts the doubled dots.
std::string DotStuffed(std::string_view data, size_t* added);

}  // namespace mail
