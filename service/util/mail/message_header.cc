// Header lines of the message writer (message.h): folding, RFC 2047 encoded
// words, display names, MIME parameters in RFC 2231 form, and the names a
// job may give headers of its own.
#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "service/util/formatx/ascii.h"
#include "service/util/mail/address.h"
#include "service/util/mail/message.h"
#include "service/util/mail/message_encode.h"

namespace mail {

namespace {

constexpr size_t kMaxWord = 75;  // one encoded word
constexpr std::string_view kWordStart = "=?UTF-8?q?";
constexpr std::string_view kWordEnd = "?=";

// The Q form of one character; letters, digits and "!*+-/" stay as they
// are (allowed in every place an encoded word may stand), space is "_".
void AppendQ(std::string& out, std::string_view ch) {
  for (unsigned char c : ch) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
        c == '+' || c == '-' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('_');
    } else {
      out.push_back('=');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xf]);
    }
  }
}

std::vector<std::string> SplitSpaces(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t sp = s.find(' ', start);
    parts.emplace_back(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return parts;
}

// Plain text can stay as it is when it is printable ASCII, holds no "=?"
// that a reader could take for an encoded word, and every word can be
// folded to fit. A line is folded only before a word, so a word with the
// spaces after it (a run of spaces counts in full) must fit on a line of its
// own, and the first one, with any spaces before it, in `first_room`.
bool NeedsEncoding(std::string_view s, size_t first_room = kMaxLine - 1) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return true;
  }
  if (s.find("=?") != std::string_view::npos) return true;
  size_t unit = 0, room = first_room;
  bool first = true;
  for (const std::string& word : SplitSpaces(s)) {
    if (word.empty()) {
      ++unit;
    } else if (first) {
      unit += word.size();
      first = false;
    } else {
      unit = word.size();
      room = kMaxLine - 1;
    }
    if (unit > room) return true;
  }
  return false;
}

// The parts of a text, encoded when it needs to be; `first_room` is what is
// left of the line for the first part.
std::vector<std::string> TextParts(std::string_view s, size_t first_room) {
  if (s.empty()) return {};
  if (NeedsEncoding(s, first_room)) return EncodeWords(s, first_room);
  return SplitSpaces(s);
}

bool IsAtomText(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
              std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// `name` as a quoted-string, quotes and backslashes escaped.
std::string Quoted(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// The parts of one address as the header shows it. A display name is
// written as atoms, as one quoted-string, or else as encoded words, whichever
// comes first that keeps every part within a line; the address itself is
// one part of at most 500 bytes ("<" addr-spec ">"), so no header line
// passes the 998 bytes mail allows.
std::vector<std::string> AddressParts(std::string_view value, size_t first_room) {
  auto parsed = ParseAddress(value);
  if (!parsed) return TextParts(value, first_room);
  std::vector<std::string> parts;
  const std::string& name = parsed->name;
  if (!name.empty()) {
    const bool plain = !NeedsEncoding(name, first_room);
    if (plain && IsAtomText(name)) {
      parts = SplitSpaces(name);
    } else if (std::string quoted = Quoted(name); plain && quoted.size() <= first_room) {
      // A quoted-string is one part, never folded: it must fit where it
      // starts.
      parts.push_back(std::move(quoted));
    } else {
      parts = EncodeWords(name, first_room);
    }
    parts.push_back("<" + parsed->addr + ">");
  } else {
    parts.push_back(parsed->addr);
  }
  return parts;
}

// A parameter value that may stand in quotes as it is: printable ASCII
// without quote or backslash, and nothing a reader would take for an
// encoded word (many decode those inside quotes too).
bool IsPlainParam(std::string_view s) {
  return s.find("=?") == std::string_view::npos &&
         std::ranges::all_of(s, [](unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

// RFC 2231 attribute-char: kept as it is in an extended value.
bool IsAttributeChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The parts of one parameter. A part holds at most 76 characters, so with
// the ";" after it and the space before it a folded line stays within 78.
std::vector<std::string> ParamParts(const Param& p) {
  constexpr size_t kRoom = kMaxLine - 2;
  std::string plain = fmt::format("{}=\"{}\"", p.attribute, p.value);
  if (IsPlainParam(p.value) && plain.size() <= kRoom - 1) return {std::move(plain)};
  if (p.rfc2047) {
    // name="=?UTF-8?q?...?= =?UTF-8?q?...?=": quote, then words that fit.
    const size_t prefix = p.attribute.size() + 2;
    std::vector<std::string> words = EncodeWords(p.value, kRoom - 2 - prefix, kMaxWord - 2);
    words.front().insert(0, p.attribute + "=\"");
    words.back() += '"';
    return words;
  }
  // attr*0*=UTF-8''%E6%8A%A5; attr*1*=%E5%91%8A...: whole characters in
  // each piece, percent-encoded but for attribute-chars.
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i < p.value.size();) {
    const size_t n = SequenceLength(p.value, i);
    std::string ch;
    for (size_t k = 0; k < n; ++k) {
      unsigned char c = p.value[i + k];
      if (IsAttributeChar(c)) {
        ch.push_back(static_cast<char>(c));
      } else {
        ch += '%';
        ch += kHexDigits[c >> 4];
        ch += kHexDigits[c & 0xf];
      }
    }
    // "attr*NN*=" and, on the first piece, "UTF-8''".
    const size_t head = p.attribute.size() + 6 + (pieces.empty() ? 7 : 0);
    if (!piece.empty() && head + piece.size() + ch.size() > kRoom - 1) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
    piece += ch;
    i += n;
  }
  pieces.push_back(std::move(piece));
  std::vector<std::string> parts;
  if (pieces.size() == 1) {
    parts.push_back(fmt::format("{}*=UTF-8''{}", p.attribute, pieces[0]));
    return parts;
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    parts.push_back(fmt::format("{}*{}*={}{}{}", p.attribute, i, i == 0 ? "UTF-8''" : "", pieces[i],
                                i + 1 < pieces.size() ? ";" : ""));
  }
  return parts;
}

}  // namespace

std::string Fold(std::string_view name, const std::vector<std::string>& parts) {
  std::string out(name);
  out += ":";
  size_t line = out.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // A part and the spaces after it (empty parts: a run of spaces) stay
    // on one line: no fold can come between them.
    size_t spaces = 0;
    while (i + 1 + spaces < parts.size() && parts[i + 1 + spaces].empty()) ++spaces;
    if (!part.empty() && line + 1 + part.size() + spaces > kMaxLine && line > name.size() + 1) {
      out += "\r\n";
      line = 0;
    }
    out += ' ';
    out += part;
    line += 1 + part.size();
  }
  out += "\r\n";
  return out;
}

size_t SequenceLength(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

std::vector<std::string> EncodeWords(std::string_view text, size_t first_room, size_t room_after) {
  std::vector<std::string> words;
  std::string word(kWordStart);
  size_t room = std::min(first_room, kMaxWord);
  std::string ch;
  for (size_t i = 0; i < text.size();) {
    size_t n = SequenceLength(text, i);
    ch.clear();
    AppendQ(ch, text.substr(i, n));
    if (word.size() > kWordStart.size() && word.size() + ch.size() + kWordEnd.size() > room) {
      word += kWordEnd;
      words.push_back(std::move(word));
      word = std::string(kWordStart);
      room = std::min(room_after, kMaxWord);
    }
    word += ch;
    i += n;
  }
  word += kWordEnd;
  words.push_back(std::move(word));
  return words;
}

std::string ParamHeader(std::string_view name, std::string_view value, const std::vector<Param>& params) {
  std::vector<std::string> parts{std::string(value)};
  for (const Param& p : params) {
    parts.back() += ';';
    for (std::string& part : ParamParts(p)) parts.push_back(std::move(part));
  }
  return Fold(name, parts);
}

std::string UnstructuredHeader(std::string_view name, std::string_view value) {
  return Fold(name, TextParts(value, kMaxLine - name.size() - 2));
}

std::string AddressHeader(std::string_view name, const std::vector<std::string>& addresses) {
  std::vector<std::string> parts;
  for (const std::string& address : addresses) {
    size_t room = parts.empty() ? kMaxLine - name.size() - 2 : kMaxLine - 1;
    std::vector<std::string> one = AddressParts(address, room);
    if (one.empty()) continue;  // an empty text shows nothing, nor a comma
    if (!parts.empty()) parts.back() += ",";
    for (auto& p : one) parts.push_back(std::move(p));
  }
  return Fold(name, parts);
}

errors::Status CheckHeaderName(std::string_view name) {
  if (name.empty()) return errors::Fail("not a header name: empty");
  for (unsigned char c : name) {
    if (c < 33 || c > 126 || c == ':') {
      return errors::Fail("not a header name: only printable ASCII but \":\" may stand in one");
    }
  }
  if (name.size() > kMaxHeaderName) {
    return errors::Failf("not a header name here: longer than {} characters", kMaxHeaderName);
  }
  // Written by the worker itself, or read by servers to route, trace or
  // answer the message.
  static constexpr std::array<std::string_view, 18> kReserved = {
      "from",          "sender",         "to",         "cc",         "bcc",         "subject",  "date",
      "message-id",    "mime-version",   "reply-to",   "references", "in-reply-to", "received", "return-path",
      "x-intended-to", "auto-submitted", "x-priority", "importance"};
  const std::string lower = formatx::AsciiLower(name);
  if (std::ranges::find(kReserved, lower) != kReserved.end() || lower.starts_with("content-") ||
      lower.starts_with("resent-")) {
    return errors::Fail("written by the worker itself or used in delivery, so a job cannot set it");
  }
  return {};
}

}  // namespace mail
