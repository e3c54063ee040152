/*
 * Has Python's email package read a message and turns its findings into C++ structs. The message
 * goes to the script as a temporary file and comes back as one JSON object on standard output,
 * with part contents in base64 because JSON strings cannot hold arbitrary bytes. Header look-ups
 * then work on the decoded list, which keeps repeated headers and their order.
 */
#include "tests/support/mime.h"

#include <strings.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace testsupport {

namespace {

// Prints one JSON object; bytes travel as base64 (Python's standard
// library both ways: the test decodes with it too).
constexpr const char* kScript = R"(
import base64, email, email.policy, json, sys
raw = open(sys.argv[1], "rb").read()
m = email.message_from_bytes(raw, policy=email.policy.default)
lines = raw.split(b"\r\n")
defects = [repr(d) for d in m.defects]
parts = []
longest_header = 0
def walk(p, path):
    global longest_header
    defects.extend(repr(d) for d in p.defects)
    path = path + [p.get_content_type()]
    if p.is_multipart():
        for c in p.iter_parts():
            walk(c, path)
        return
    data = p.get_payload(decode=True) or b""
    text = ""
    if p.get_content_maintype() == "text":
        text = p.get_content()
    parts.append({"path": " > ".join(path), "type": p.get_content_type(),
                  "disposition": p.get_content_disposition() or "", "filename": p.get_filename() or "",
                  "content_id": p.get("Content-ID", ""), "encoding": p.get("Content-Transfer-Encoding", ""),
                  "bytes": base64.b64encode(data).decode(), "text": text})
walk(m, [])
# Header sections: the message's, and each part's (the lines after a
# boundary line up to the first empty one).
in_header = True
for line in lines:
    if in_header:
        longest_header = max(longest_header, len(line))
        if line == b"":
            in_header = False
    elif line.startswith(b"--=_email."):
        in_header = not line.endswith(b"--")
print(json.dumps({"headers": [[k, str(v)] for k, v in m.items()], "parts": parts, "defects": defects,
                  "longest_line": max(len(l) for l in lines), "longest_header_line": longest_header}))
)";

// Collects six bits per character and emits a byte whenever eight are there. "SGk=" has the values
// 18, 6 and 36: after two, 1158 >> 4 is 72, "H"; after the third, 74148 >> 2, masked to eight
// bits, is 105, "i". The "=" is skipped like any character outside the alphabet, and the two bits
// left over are dropped.
std::string FromBase64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned int group = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;
    // Never cleared: used bits move up and out of the unsigned value, and the mask below hides
    // those still there.
    group = (group << 6) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string MimeMessage::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

// Tells a header that is present but empty from one that is missing, which Header cannot, and
// shows duplicates.
size_t MimeMessage::Count(const std::string& name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) n += strcasecmp(k.c_str(), name.c_str()) == 0;
  return n;
}

MimeMessage ParseMime(const std::string& message) {
  // Must outlive the process, which reads the file from this directory.
  TempDir dir;
  auto file = dir.Write("message.eml", message);
  Process p({"/usr/bin/python3", "-c", kScript, file.string()});
  // The script has to finish before its output is parsed. An exception in Python ends it with a
  // non-zero status, and its traceback goes into the error thrown here.
  if (p.Wait(std::chrono::seconds(60)) != 0) throw std::runtime_error("parsing the message failed: " + p.Stderr());
  auto v = nlohmann::json::parse(p.Stdout());
  MimeMessage out;
  for (const auto& h : v["headers"]) out.headers.emplace_back(h[0], h[1]);
  for (const auto& d : v["defects"]) out.defects.push_back(d);
  for (const auto& j : v["parts"]) {
    out.parts.push_back({.path = j["path"],
                         .type = j["type"],
                         .disposition = j["disposition"],
                         .filename = j["filename"],
                         .content_id = j["content_id"],
                         .encoding = j["encoding"],
                         .bytes = FromBase64(j["bytes"]),
                         .text = j["text"]});
  }
  // The script splits at CRLF only, so a bare LF does not end a line. Header sections of parts are
  // found by boundary lines that begin with "--=_email."; with other boundaries,
  // longest_header_line covers just the message's own headers.
  out.longest_line = v["longest_line"];
  out.longest_header_line = v["longest_header_line"];
  return out;
}

}  // namespace testsupport
