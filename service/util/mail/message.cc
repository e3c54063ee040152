#include "service/util/mail/message.h"

#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "service/util/formatx/ascii.h"
#include "service/util/mail/address.h"

namespace mail {

namespace {

constexpr size_t kMaxLine = 78;    // header lines
constexpr size_t kMaxWord = 75;    // one encoded word
constexpr size_t kMaxQPLine = 76;  // quoted-printable body lines
constexpr std::string_view kWordStart = "=?UTF-8?q?";
constexpr std::string_view kWordEnd = "?=";
constexpr char kHex[] = "0123456789ABCDEF";

// Writes a header from its parts, joined by single spaces; a line is folded
// (CRLF before the space) where the next part would pass 78 characters.
std::string Fold(std::string_view name, const std::vector<std::string>& parts) {
  std::string out(name);
  out += ":";
  size_t line = out.size();
  for (const std::string& part : parts) {
    if (!part.empty() && line + 1 + part.size() > kMaxLine && line > name.size() + 1) {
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

// Bytes of the UTF-8 sequence starting at s[i] (1 for a stray byte).
size_t SequenceLength(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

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
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
}

// Encoded words for `text`, each at most `first_room` long for the first and
// 75 for the rest, never splitting a UTF-8 character.
std::vector<std::string> EncodeWords(std::string_view text, size_t first_room) {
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
      room = kMaxWord;
    }
    word += ch;
    i += n;
  }
  word += kWordEnd;
  words.push_back(std::move(word));
  return words;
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

// Feeds the bytes of a text part in canonical form (every line feed
// preceded by CR) to `sink`.
template <class Sink>
void Canonical(std::string_view text, Sink&& sink) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) sink('\r');
    sink(text[i]);
  }
}

constexpr size_t kBase64LineInput = 57;  // bytes that make one 76-character line

// The length of EncodeBase64(text), without encoding it.
size_t Base64Length(std::string_view text) {
  size_t bytes = 0;
  Canonical(text, [&](char) { ++bytes; });
  size_t lines = (bytes + kBase64LineInput - 1) / kBase64LineInput;
  return (bytes + 2) / 3 * 4 + 2 * lines;
}

// A header value we made ourselves: printable ASCII without spaces, short
// enough for a header line of at most 998 ("Message-ID: " and the value;
// a domain may make it longer than 78, and it cannot be folded).
bool IsToken(std::string_view s) {
  if (s.empty() || s.size() > 998 - 12) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

errors::Result<TransferEncoding> ParseTransferEncoding(std::string_view text) {
  const std::string name = formatx::AsciiLower(text);
  if (name == "quoted-printable") return TransferEncoding::kQuotedPrintable;
  if (name == "auto") return TransferEncoding::kAuto;
  return errors::Fail("not one of quoted-printable, auto");
}

errors::Result<std::string> NewMessageId(std::string_view from) {
  unsigned char random[16];  // 128 bits
  if (RAND_bytes(random, sizeof random) != 1) return errors::Fail("message id: the random generator failed");
  std::string id = "<";
  for (unsigned char b : random) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  // A parsed address's domain is a dot-atom or a domain literal without a
  // backslash, both of which may stand right of the "@" of a message id.
  auto address = ParseAddress(from);
  id += '@';
  id += address ? std::string_view(address->addr).substr(address->addr.rfind('@') + 1) : "localhost";
  id += '>';
  return id;
}

std::string EncodeBase64(std::string_view text) {
  std::string out;
  out.reserve(Base64Length(text));
  unsigned char in[kBase64LineInput];
  unsigned char line[80];
  size_t n = 0;
  auto flush = [&] {
    int len = EVP_EncodeBlock(line, in, static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line), static_cast<size_t>(len));
    out += "\r\n";
    n = 0;
  };
  Canonical(text, [&](char c) {
    in[n++] = static_cast<unsigned char>(c);
    if (n == kBase64LineInput) flush();
  });
  if (n > 0) flush();
  return out;
}

std::string FormatDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 60,
                     offset % 60);
}

std::string EncodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t col = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      unsigned char c = line[i];
      bool last = i + 1 == line.size();
      char enc[3];
      size_t n;
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        enc[0] = static_cast<char>(c);
        n = 1;
      } else {
        enc[0] = '=';
        enc[1] = kHex[c >> 4];
        enc[2] = kHex[c & 0xf];
        n = 3;
      }
      // Keep room for the "=" of a soft break unless this ends the line.
      size_t limit = last ? kMaxQPLine : kMaxQPLine - 1;
      if (col + n > limit) {
        out += "=\r\n";
        col = 0;
      }
      out.append(enc, n);
      col += n;
    }
    if (lf == std::string_view::npos) break;
    out += "\r\n";
    start = lf + 1;
  }
  return out;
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

std::string Compose(const Message& m) {
  std::string out;
  out.reserve(m.html.size() + m.html.size() / 8 + 512);
  out += "Mime-Version: 1.0\r\n";
  out += "Date: " + FormatDate(m.date) + "\r\n";
  // Ours (NewMessageId); anything else that could not stand in a header
  // line as it is is left out rather than written.
  if (IsToken(m.message_id)) out += "Message-ID: " + m.message_id + "\r\n";
  out += AddressHeader("From", {m.from});
  out += m.undisclosed ? std::string("To: undisclosed-recipients:;\r\n") : AddressHeader("To", m.to);
  if (!m.cc.empty()) out += AddressHeader("Cc", m.cc);
  if (!m.intended_to.empty()) out += AddressHeader("X-Intended-To", m.intended_to);
  out += UnstructuredHeader("Subject", m.subject);
  out += "Content-Type: text/html; charset=UTF-8\r\n";
  std::string body = EncodeQuotedPrintable(m.html);
  // Quoted-printable triples every byte outside ASCII (each Chinese
  // character takes 9 bytes), base64 makes 4 of every 3.
  if (m.encoding == TransferEncoding::kAuto && Base64Length(m.html) < body.size()) {
    body = EncodeBase64(m.html);
    out += "Content-Transfer-Encoding: base64\r\n";
  } else {
    out += "Content-Transfer-Encoding: quoted-printable\r\n";
  }
  out += "\r\n";
  out += body;
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

}  // namespace mail
