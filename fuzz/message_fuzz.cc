// Fuzzes the message writer. Input: fields separated by NUL bytes: the
// subject, the sender, the recipients (any number), and last the HTML body;
// with two fields only the subject and the body. An input whose first byte
// is 0x01 fuzzes the parts instead (see Parts below).
//
// Whatever the fields hold, the message has CRLF line endings, exactly the
// writer's headers (no field can start a header of its own or end the
// header section), header lines within the 998 characters mail allows, a
// body in quoted-printable or base64 lines of at most 76 characters that
// decode to the body given (base64 only where it is the shorter), and a
// subject that unfolds and decodes to the one given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/mail/message.h"

namespace {

int Parts(std::string_view input);

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "=XX" escapes (upper-case hex only, as written); false on
// anything else after "=".
bool DecodeEscapes(std::string_view in, bool underscore_is_space, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '=') {
      if (i + 2 >= in.size()) return false;
      int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (underscore_is_space && in[i] == '_') {
      out.push_back(' ');
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

// The subject as a reader sees it: unfolded, encoded words decoded.
std::string ReadSubject(std::string_view value) {
  constexpr std::string_view kStart = "=?UTF-8?q?", kEnd = "?=";
  if (value.empty()) return "";
  if (value[0] != ' ') std::abort();
  value.remove_prefix(1);
  if (!value.starts_with(kStart)) return std::string(value);
  std::string out;
  for (std::string_view word : Split(value, ' ')) {
    if (!word.starts_with(kStart) || !word.ends_with(kEnd) || word.size() > 75) std::abort();
    word = word.substr(kStart.size(), word.size() - kStart.size() - kEnd.size());
    for (char c : word) {
      if (c == '?' || c == ' ' || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
        std::abort();
    }
    if (!DecodeEscapes(word, true, out)) std::abort();
  }
  return out;
}

std::string NormalizeBreaks(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// The body as base64 carries it: every line feed preceded by CR.
std::string Canonical(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  return out;
}

// Strict base64 of whole 4-letter groups, padding only at the end.
bool DecodeBase64(std::string_view in, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=');
    if (pad > 0 && i + 4 != in.size()) return false;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      if ((v[k] = value(in[i + k])) < 0) return false;
    }
    for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<char>(n));
  }
  return true;
}

int OnePart(std::string_view input) {
  auto fields = Split(input, '\0');
  if (fields.size() < 2) return 0;
  mail::Message m;
  m.subject = fields.front();
  m.html = fields.back();
  if (fields.size() >= 3) m.from = fields[1];
  for (size_t i = 2; i + 1 < fields.size(); ++i) (i % 2 == 0 ? m.to : m.cc).emplace_back(fields[i]);
  m.date = std::chrono::system_clock::time_point(std::chrono::seconds(1715738400));
  m.encoding = mail::TransferEncoding::kAuto;
  std::string out = mail::Compose(m);

  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) std::abort();
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) std::abort();
  }
  if (!out.ends_with("\r\n")) std::abort();

  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) std::abort();
  std::string_view head(out.data(), end), body(out.data() + end + 4, out.size() - end - 4);
  // The writer's headers in order; Cc only when there is someone to copy.
  std::vector<std::string_view> names = {"Mime-Version", "Date",    "From",         "To",
                                         "Cc",           "Subject", "Content-Type", "Content-Transfer-Encoding"};
  if (m.cc.empty()) std::erase(names, "Cc");
  size_t next = 0;
  std::string subject, encoding;
  bool in_subject = false;
  for (std::string_view line : Split(head, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > 998) std::abort();
    for (unsigned char c : line) {
      if (c > 0x7e || (c < 0x20 && c != '\t')) std::abort();  // headers are ASCII
    }
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (next == 0) std::abort();
      if (in_subject) subject += line;
      continue;
    }
    // A header of its own: it must be the next of the writer's.
    if (next == names.size()) std::abort();
    std::string_view name = names[next++];
    if (!line.starts_with(name) || line.substr(name.size(), 1) != ":") std::abort();
    in_subject = name == "Subject";
    if (in_subject) subject = line.substr(name.size() + 1);
    if (name == "Content-Transfer-Encoding") encoding = line.substr(name.size() + 1);
  }
  if (next != names.size()) std::abort();
  if (ReadSubject(subject) != m.subject) std::abort();

  m.encoding = mail::TransferEncoding::kQuotedPrintable;
  const size_t quoted_size = mail::Compose(m).size();
  if (encoding == " base64") {
    if (out.size() >= quoted_size) std::abort();  // chosen only when shorter
    std::string decoded;
    for (std::string_view line : Split(body, '\n')) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > 76) std::abort();
      if (!DecodeBase64(line, decoded)) std::abort();
    }
    if (decoded != Canonical(m.html)) std::abort();
    return 0;
  }
  if (encoding != " quoted-printable" || out.size() != quoted_size) std::abort();

  std::string decoded;
  std::vector<std::string_view> lines = Split(body, '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > 76) std::abort();
    for (unsigned char c : line) {
      if (c > 0x7e || (c < 0x20 && c != '\t')) std::abort();
    }
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) std::abort();
    bool soft = line.ends_with('=');
    if (soft) line.remove_suffix(1);
    if (!DecodeEscapes(line, false, decoded)) std::abort();
    if (!soft && i + 1 < lines.size()) decoded += '\n';
  }
  // The writer ends the message with a line break; the body given may not.
  std::string want = NormalizeBreaks(m.html);
  if (decoded != want && decoded != want + "\n") std::abort();
  return 0;
}

// ---- The parts ----
//
// Input (after the 0x01): fields separated by NUL bytes: the subject, the
// text, the HTML, then groups of three: a name, a content and a control
// byte whose bits say what the group is: 1 inline (content id "c<i>"), 2
// base64 (the harness passes the content's base64), 4 a header instead
// (name and value), 8 the type "application/x-fuzz". Whatever they hold,
// CheckMessage accepts or refuses without crashing; an accepted message is
// ComposedSize long, has CRLF line endings, lines within 998 and every
// header line (the message's and every part's) within 78, and parses:
// multipart bodies split at their boundaries into the leaves the writer
// promises (text, HTML, inline parts, other attachments, in that order),
// each decoding to what was given, each attachment's name read back from
// its Content-Disposition.

struct Entity {
  std::vector<std::pair<std::string, std::string>> headers;  // name, unfolded value
  std::string_view body;
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "";
  }
};

// Headers up to the first empty line, each line within 78; aborts on
// anything but a header or a continuation.
Entity ReadEntity(std::string_view text) {
  Entity e;
  size_t at = 0;
  while (true) {
    size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) std::abort();
    std::string_view line = text.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    if (line.size() > 78) std::abort();
    for (unsigned char c : line) {
      if (c > 0x7e || (c < 0x20 && c != '\t')) std::abort();
    }
    if (line[0] == ' ') {
      if (e.headers.empty()) std::abort();
      e.headers.back().second += line;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) std::abort();
    e.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  e.body = text.substr(at);
  return e;
}

// The value of parameter `attr` of a header value; none: "".
std::string Param(const std::string& value, const std::string& attr) {
  size_t at = value.find(" " + attr + "=\"");
  if (at == std::string::npos) return "";
  at += attr.size() + 3;
  return value.substr(at, value.find('"', at) - at);
}

// The file name of Content-Disposition: quoted, or RFC 2231 (one piece or
// continuations), percent escapes decoded.
std::string FileName(const std::string& disposition) {
  std::string quoted = Param(disposition, "filename");
  if (!quoted.empty()) return quoted;
  std::string encoded;
  if (size_t at = disposition.find(" filename*=UTF-8''"); at != std::string::npos) {
    at += 18;
    encoded = disposition.substr(at, disposition.find_first_of("; ", at) - at);
  } else {
    for (int i = 0;; ++i) {
      std::string key = " filename*" + std::to_string(i) + "*=" + (i == 0 ? "UTF-8''" : "");
      size_t at = disposition.find(key);
      if (at == std::string::npos) break;
      at += key.size();
      encoded += disposition.substr(at, disposition.find_first_of("; ", at) - at);
    }
  }
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      if (i + 2 >= encoded.size() || Hex(encoded[i + 1]) < 0 || Hex(encoded[i + 2]) < 0) std::abort();
      out.push_back(static_cast<char>(Hex(encoded[i + 1]) * 16 + Hex(encoded[i + 2])));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

struct Leaf {
  std::string type;
  std::string disposition;
  std::string bytes;
};

// Decodes a leaf's body as its Content-Transfer-Encoding says.
std::string DecodeBody(std::string_view body, const std::string& encoding) {
  std::string decoded;
  std::vector<std::string_view> lines = Split(body, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > 76) std::abort();
    if (encoding == " base64") {
      if (!DecodeBase64(line, decoded)) std::abort();
      continue;
    }
    if (encoding != " quoted-printable") std::abort();
    bool soft = line.ends_with('=');
    if (soft) line.remove_suffix(1);
    if (!DecodeEscapes(line, false, decoded)) std::abort();
    if (!soft && i + 1 < lines.size()) decoded += '\n';
  }
  return decoded;
}

void Walk(const Entity& e, std::vector<Leaf>& leaves) {
  const std::string type = e.Header("Content-Type");
  if (type.starts_with(" multipart/")) {
    const std::string boundary = Param(type, "boundary");
    if (boundary.empty()) std::abort();
    const std::string delimiter = "--" + boundary + "\r\n", close = "\r\n--" + boundary + "--\r\n";
    if (!e.body.starts_with(delimiter)) std::abort();
    size_t end = e.body.find(close);
    if (end == std::string_view::npos) std::abort();
    std::string_view inside = e.body.substr(delimiter.size(), end + 2 - delimiter.size());
    const std::string between = "\r\n--" + boundary + "\r\n";
    size_t at = 0;
    while (at < inside.size()) {
      size_t next = inside.find(between, at);
      std::string_view part = inside.substr(at, next == std::string_view::npos ? inside.size() - 2 - at : next - at);
      std::string with_end(part);
      with_end += "\r\n";
      Walk(ReadEntity(with_end), leaves);
      if (next == std::string_view::npos) break;
      at = next + between.size();
    }
    return;
  }
  std::string body(e.body);
  Leaf leaf{.type = type, .disposition = e.Header("Content-Disposition"), .bytes = {}};
  leaf.bytes = DecodeBody(body, e.Header("Content-Transfer-Encoding"));
  leaves.push_back(std::move(leaf));
}

int Parts(std::string_view input) {
  auto fields = Split(input, '\0');
  if (fields.size() < 3) return 0;
  mail::Message m;
  m.from = "sender@example.com";
  m.to = {"a@example.com"};
  m.message_id = "<1@example.com>";
  m.date = std::chrono::system_clock::time_point(std::chrono::seconds(1715738400));
  m.subject = fields[0];
  m.text = fields[1];
  m.html = fields[2];
  m.encoding = fields[2].size() % 2 ? mail::TransferEncoding::kAuto : mail::TransferEncoding::kQuotedPrintable;
  std::vector<std::string> raw;  // each attachment's bytes
  for (size_t i = 3; i + 1 < fields.size(); i += 3) {
    const unsigned char control = i + 2 < fields.size() && !fields[i + 2].empty() ? fields[i + 2][0] : 0;
    if (control & 4) {
      m.headers.push_back({.name = std::string(fields[i]), .value = std::string(fields[i + 1])});
      continue;
    }
    mail::Attachment a{.name = std::string(fields[i]), .content = std::string(fields[i + 1])};
    raw.push_back(a.content);
    if (control & 2) {
      a.content = mail::EncodeBase64Bytes(a.content);
      a.base64 = true;
    }
    if (control & 1) {
      a.inline_part = true;
      a.content_id = "c" + std::to_string(m.attachments.size());
    }
    if (control & 8) a.content_type = "application/x-fuzz";
    m.attachments.push_back(std::move(a));
  }
  if (!mail::CheckMessage(m)) return 0;
  const std::string out = mail::Compose(m);
  if (out.size() != mail::ComposedSize(m)) std::abort();
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) std::abort();
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) std::abort();
  }
  for (std::string_view line : Split(out, '\n')) {
    if (line.size() > 999) std::abort();
  }
  const Entity top = ReadEntity(out);
  if (ReadSubject(top.Header("Subject")) != m.subject) std::abort();
  // The extra headers come right after the subject, in order, each
  // decoding to its value.
  size_t subject = 0;
  while (subject < top.headers.size() && top.headers[subject].first != "Subject") ++subject;
  if (subject + m.headers.size() >= top.headers.size()) std::abort();
  for (size_t i = 0; i < m.headers.size(); ++i) {
    const auto& [name, value] = top.headers[subject + 1 + i];
    if (name != m.headers[i].name || ReadSubject(value) != m.headers[i].value) std::abort();
  }
  std::vector<Leaf> leaves;
  Walk(top, leaves);

  // The leaves the writer promises, in order.
  std::vector<size_t> order;  // attachments: inline ones first
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    if (m.attachments[i].inline_part) order.push_back(i);
  }
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    if (!m.attachments[i].inline_part) order.push_back(i);
  }
  size_t at = 0;
  auto text_leaf = [&](const std::string& want_type, const std::string& text) {
    if (at >= leaves.size() || !leaves[at].type.starts_with(want_type)) std::abort();
    const std::string& got = leaves[at].bytes;
    // Base64 carries the canonical form; quoted-printable reads as LF
    // lines, and the final line break of a part that is the whole message
    // is the writer's own or the text's.
    const std::string canon = Canonical(text), plain = NormalizeBreaks(text);
    const bool whole = leaves.size() == 1;
    if (got != canon && got != plain && !(whole && (got + "\n" == plain || got == plain + "\n"))) std::abort();
    ++at;
  };
  if (!m.text.empty()) text_leaf(" text/plain; charset=UTF-8", m.text);
  text_leaf(" text/html; charset=UTF-8", m.html);
  for (size_t i : order) {
    if (at >= leaves.size()) std::abort();
    const Leaf& leaf = leaves[at++];
    if (leaf.bytes != raw[i]) std::abort();
    if (FileName(leaf.disposition) != m.attachments[i].name) std::abort();
  }
  if (at != leaves.size()) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && input[0] == '\x01') return Parts(input.substr(1));
  return OnePart(input);
}
