// Fuzzes the message writer. Input: fields separated by NUL bytes: the
// subject, the sender, the recipients (any number), and last the HTML body;
// with two fields only the subject and the body.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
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
