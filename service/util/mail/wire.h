// The texts of the SMTP dialogue that the client reads and writes besides
// single commands: the extensions an EHLO reply announces, and the message
// as DATA carries it. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"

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

// The size of a message that SIZE speaks of: `data` with CRLF line endings
// (a line feed without its CR counts two), ending in a line break.
uint64_t MessageSize(std::string_view data);

// The bytes of a message that DATA carries, handed to `write` in pieces of
// at most kDataPiece bytes as they are made, so the message is never held
// twice: CRLF line endings, a "." that begins a line doubled, the
// terminating "." line. The first error of `write` ends it.
inline constexpr size_t kDataPiece = 64 * 1024;
template <class Write>
errors::Status WriteDotStuffed(std::string_view data, Write&& write) {
  std::string piece;
  piece.reserve(kDataPiece + 8);
  bool line_start = true;
  char last = 0;
  for (char c : data) {
    if (line_start && c == '.') piece.push_back('.');
    if (c == '\n' && last != '\r') piece.push_back('\r');
    piece.push_back(c);
    last = c;
    line_start = c == '\n';
    if (piece.size() >= kDataPiece) {
      if (auto s = write(std::string_view(piece)); !s) return s;
      piece.clear();
    }
  }
  if (!line_start) piece += "\r\n";
  piece += ".\r\n";
  return write(std::string_view(piece));
}

}  // namespace mail
