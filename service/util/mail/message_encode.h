// The encodings the message writer is made of (message.h): header lines
// (message_header.cc) and part bodies (below), shared by the files of the
// writer and by nothing else.
//
// The body encoders write through a sink, so that one encoder both sizes a
// part (a Counter) and writes it (an Appender into the message's buffer,
// reserved once at the exact size): the composer never holds an encoded
// part apart from the message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mail {

inline constexpr size_t kMaxLine = 78;     // header lines, where white space allows
inline constexpr size_t kMaxQPLine = 76;   // quoted-printable body lines
inline constexpr size_t kBase64Line = 76;  // base64 body lines, without CRLF
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// ---- Sinks ----

struct Counter {
  size_t n = 0;
  void put(char) { ++n; }
  void put(std::string_view s) { n += s.size(); }
};

struct Appender {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(std::string_view s) { out.append(s); }
};

// The domain that identifiers made for a message from `from` stand at
// (message_content.cc): the domain of the address, else "localhost".
std::string IdDomain(std::string_view from);

// ---- Header lines (message_header.cc) ----

// Writes a header from its parts, joined by single spaces; a line is folded
// (CRLF before the space) where the next part would pass 78 characters.
std::string Fold(std::string_view name, const std::vector<std::string>& parts);

// Encoded words (Q, UTF-8) for `text`, the first at most `first_room` long
// and the rest at most `room` (both at most 75), never splitting a UTF-8
// character.
std::vector<std::string> EncodeWords(std::string_view text, size_t first_room, size_t room = 75);

// A header whose value is a token (a MIME type, "attachment") and
// parameters: `name: value; attr="text"; ...`, each parameter quoted when it
// is short printable ASCII, else as RFC 2231 continuations in UTF-8
// ("attr*0*=UTF-8''%E6%8A%A5; attr*1*=..."), or, with `rfc2047`, as encoded
// words inside the quotes (for the "name" parameter older readers take).
struct Param {
  std::string attribute;
  std::string value;
  bool rfc2047 = false;
};
std::string ParamHeader(std::string_view name, std::string_view value, const std::vector<Param>& params);

// Bytes of the UTF-8 sequence starting at s[i] (1 for a stray byte).
size_t SequenceLength(std::string_view s, size_t i);

// ---- Part bodies ----

// Feeds the bytes of a text part in canonical form (every line feed
// preceded by CR) to `sink`.
template <class Sink>
void Canonical(std::string_view text, Sink& sink) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) sink.put('\r');
    sink.put(text[i]);
  }
}

// Quoted-printable in text mode (message.h, EncodeQuotedPrintable).
template <class Sink>
void QuotedPrintable(std::string_view text, Sink& sink) {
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
        enc[1] = kHexDigits[c >> 4];
        enc[2] = kHexDigits[c & 0xf];
        n = 3;
      }
      // Keep room for the "=" of a soft break unless this ends the line.
      size_t limit = last ? kMaxQPLine : kMaxQPLine - 1;
      if (col + n > limit) {
        sink.put("=\r\n");
        col = 0;
      }
      sink.put(std::string_view(enc, n));
      col += n;
    }
    if (lf == std::string_view::npos) break;
    sink.put("\r\n");
    start = lf + 1;
  }
}

// Base64 of the bytes that `feed(emit)` hands to `emit` one at a time, in
// lines of 76 characters, each ending in CRLF.
template <class Feed, class Sink>
void Base64Lines(Feed feed, Sink& sink) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned int group = 0;
  int have = 0;
  size_t col = 0;
  auto out = [&](char c) {
    sink.put(c);
    if (++col == kBase64Line) {
      sink.put("\r\n");
      col = 0;
    }
  };
  struct Emit {
    unsigned int& group;
    int& have;
    decltype(out)& o;
    void put(char ch) {
      group = (group << 8) | static_cast<unsigned char>(ch);
      if (++have == 3) {
        o(kAlphabet[(group >> 18) & 63]);
        o(kAlphabet[(group >> 12) & 63]);
        o(kAlphabet[(group >> 6) & 63]);
        o(kAlphabet[group & 63]);
        group = 0;
        have = 0;
      }
    }
  } emit{group, have, out};
  feed(emit);
  if (have > 0) {
    group <<= 8 * (3 - have);
    out(kAlphabet[(group >> 18) & 63]);
    out(kAlphabet[(group >> 12) & 63]);
    out(have == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out('=');
  }
  if (col > 0) sink.put("\r\n");
}

// Base64 of `bytes` as they are.
template <class Sink>
void Base64Bytes(std::string_view bytes, Sink& sink) {
  Base64Lines(
      [&](auto& emit) {
        for (char c : bytes) emit.put(c);
      },
      sink);
}

// Base64 of a text part: its line feeds made CRLF first.
template <class Sink>
void Base64Text(std::string_view text, Sink& sink) {
  Base64Lines([&](auto& emit) { Canonical(text, emit); }, sink);
}

// Checked base64 text (CheckBase64) laid out again in lines of 76, the
// white space between its characters dropped: the same bytes, not decoded.
template <class Sink>
void Base64Relined(std::string_view base64, Sink& sink) {
  size_t col = 0;
  for (char c : base64) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    sink.put(c);
    if (++col == kBase64Line) {
      sink.put("\r\n");
      col = 0;
    }
  }
  if (col > 0) sink.put("\r\n");
}

}  // namespace mail
