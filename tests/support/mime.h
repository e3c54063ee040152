// A second reader of the messages we write: Python's `email` package with
// its default policy, which knows nothing of our writer. `ParseMime` hands
// it a whole message (as composed, or as a server delivered it) and returns
// what a mail client would see: the headers, decoded, each line's length
// checked, and every leaf part with its place in the tree, type, name,
// content id and decoded content.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct MimePart {
  // The content types from the top down to this part, joined by " > ":
  // "multipart/mixed > multipart/alternative > text/plain".
  std::string path;
  std::string type;         // "text/plain"
  std::string disposition;  // "attachment", "inline" or ""
  std::string filename;     // as the reader decodes it (RFC 2231 / 2047)
  std::string content_id;   // with its angle brackets, as written
  std::string encoding;     // Content-Transfer-Encoding
  std::string bytes;        // the content, transfer encoding undone
  std::string text;         // text parts: the content decoded by its charset
};

struct MimeMessage {
  std::vector<std::pair<std::string, std::string>> headers;  // top level, decoded and unfolded
  std::vector<MimePart> parts;                               // the leaves, in order
  std::vector<std::string> defects;                          // what the reader complained about
  size_t longest_line = 0;                                   // of the whole message, without CRLF
  size_t longest_header_line = 0;                            // of any header section, any part's too
  std::string Header(const std::string& name) const;         // first of that name (any case), "" if none
  size_t Count(const std::string& name) const;
};

MimeMessage ParseMime(const std::string& message);

}  // namespace testsupport
