// The message writer (message.h): the tree of parts, built once from the
// Message, sized, then written into one buffer of that size.
#include "service/util/mail/message.h"

#include <cctype>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "service/util/formatx/ascii.h"
#include "service/util/formatx/quote.h"
#include "service/util/mail/address.h"
#include "service/util/mail/message_encode.h"

namespace mail {

namespace {

// The most of a refused value an error shows.
constexpr size_t kShown = 100;

// One MIME entity: its header lines and either content in one of the
// transfer encodings or other entities between boundaries.
struct Part {
  enum class Body {
    kMultipart,
    kQuotedPrintable,  // a text, quoted-printable
    kBase64Text,       // a text, line feeds made CRLF, base64
    kBase64Bytes,      // bytes as they are, base64
    kBase64Relined,    // checked base64 text, laid out in lines of 76
  };
  std::string headers = "";  // each line ending in CRLF
  Body body = Body::kMultipart;
  std::string_view content = {};
  std::string boundary = "";
  std::vector<Part> children = {};
};

template <class Sink>
void WriteContent(const Part& p, Sink& sink) {
  switch (p.body) {
    case Part::Body::kQuotedPrintable: QuotedPrintable(p.content, sink); break;
    case Part::Body::kBase64Text: Base64Text(p.content, sink); break;
    case Part::Body::kBase64Bytes: Base64Bytes(p.content, sink); break;
    case Part::Body::kBase64Relined: Base64Relined(p.content, sink); break;
    case Part::Body::kMultipart:
      // Every delimiter follows a line break (the CRLF before "--" belongs
      // to it); a part whose content ends in one keeps it.
      for (const Part& child : p.children) {
        sink.put("--");
        sink.put(p.boundary);
        sink.put("\r\n");
        sink.put(child.headers);
        sink.put("\r\n");
        WriteContent(child, sink);
        sink.put("\r\n");
      }
      sink.put("--");
      sink.put(p.boundary);
      sink.put("--\r\n");
      break;
  }
}

// The part of a text body: text/<subtype> in UTF-8, quoted-printable, or
// base64 when `encoding` allows it and that is shorter (quoted-printable
// triples every byte outside ASCII, so each Chinese character takes 9
// bytes; base64 makes 4 of every 3).
Part TextPart(std::string_view text, std::string_view subtype, TransferEncoding encoding) {
  Part p{.headers = fmt::format("Content-Type: text/{}; charset=UTF-8\r\n", subtype),
         .body = Part::Body::kQuotedPrintable,
         .content = text};
  if (encoding == TransferEncoding::kAuto) {
    Counter qp, b64;
    QuotedPrintable(text, qp);
    Base64Text(text, b64);
    if (b64.n < qp.n) p.body = Part::Body::kBase64Text;
  }
  p.headers += p.body == Part::Body::kBase64Text ? "Content-Transfer-Encoding: base64\r\n"
                                                 : "Content-Transfer-Encoding: quoted-printable\r\n";
  return p;
}

Part AttachmentPart(const Attachment& a) {
  const std::string type = a.content_type.empty() ? ContentTypeFor(a.name) : a.content_type;
  std::vector<Param> type_params;
  // A text given as it is travels in UTF-8.
  if (!a.base64 && type.starts_with("text/")) type_params.push_back({.attribute = "charset", .value = "UTF-8"});
  type_params.push_back({.attribute = "name", .value = a.name, .rfc2047 = true});
  Part p{.headers = ParamHeader("Content-Type", type, type_params),
         .body = a.base64 ? Part::Body::kBase64Relined : Part::Body::kBase64Bytes,
         .content = a.content};
  p.headers += ParamHeader("Content-Disposition", a.inline_part ? "inline" : "attachment",
                           {{.attribute = "filename", .value = a.name}});
  if (!a.content_id.empty()) p.headers += "Content-ID: <" + a.content_id + ">\r\n";
  p.headers += "Content-Transfer-Encoding: base64\r\n";
  return p;
}

// `kind` holds no other kind as a prefix, so no delimiter of an outer part
// reads as one of an inner part's.
Part Multipart(std::string_view kind, std::vector<Part> children, std::vector<Param> params = {}) {
  Part p{.boundary = fmt::format("=_email.{}", kind), .children = std::move(children)};
  params.push_back({.attribute = "boundary", .value = p.boundary});
  p.headers = ParamHeader("Content-Type", fmt::format("multipart/{}", kind), params);
  return p;
}

// The body's tree: the HTML; with inline parts, a multipart/related of it
// and them; with a text, a multipart/alternative of the text and that; with
// other attachments, a multipart/mixed of all that and them.
Part BuildBody(const Message& m) {
  Part body = TextPart(m.html, "html", m.encoding);
  std::vector<Part> inline_parts, attached;
  for (const Attachment& a : m.attachments) (a.inline_part ? inline_parts : attached).push_back(AttachmentPart(a));
  if (!inline_parts.empty()) {
    inline_parts.insert(inline_parts.begin(), std::move(body));
    body = Multipart("related", std::move(inline_parts), {{.attribute = "type", .value = "text/html"}});
  }
  if (!m.text.empty()) {
    std::vector<Part> alternatives;
    alternatives.push_back(TextPart(m.text, "plain", m.encoding));
    alternatives.push_back(std::move(body));
    body = Multipart("alternative", std::move(alternatives));
  }
  if (!attached.empty()) {
    attached.insert(attached.begin(), std::move(body));
    body = Multipart("mixed", std::move(attached));
  }
  return body;
}

// A header value we made ourselves: printable ASCII without spaces, short
// enough for a header line of at most 998 ("Message-ID: " and the value;
// a domain may make it longer than 78, and it cannot be folded).
bool IsToken(std::string_view s, size_t name_size = 12) {
  if (s.empty() || s.size() > 998 - name_size) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// The message's own header lines, in the order they are written.
std::string MessageHeaders(const Message& m) {
  std::string out = "Mime-Version: 1.0\r\n";
  out += "Date: " + FormatDate(m.date) + "\r\n";
  // Ours (NewMessageId); anything else that could not stand in a header
  // line as it is is left out rather than written.
  if (IsToken(m.message_id)) out += "Message-ID: " + m.message_id + "\r\n";
  out += AddressHeader("From", {m.from});
  out += m.undisclosed ? std::string("To: undisclosed-recipients:;\r\n") : AddressHeader("To", m.to);
  if (!m.cc.empty()) out += AddressHeader("Cc", m.cc);
  if (!m.intended_to.empty()) out += AddressHeader("X-Intended-To", m.intended_to);
  out += UnstructuredHeader("Subject", m.subject);
  if (!m.reply_to.empty()) out += AddressHeader("Reply-To", m.reply_to);
  if (IsToken(m.thread_id, 13)) {
    out += "In-Reply-To: " + m.thread_id + "\r\n";
    out += "References: " + m.thread_id + "\r\n";
  }
  switch (m.priority) {
    case Priority::kUnset: break;
    case Priority::kHigh: out += "X-Priority: 1\r\nImportance: high\r\n"; break;
    case Priority::kNormal: out += "X-Priority: 3\r\nImportance: normal\r\n"; break;
    case Priority::kLow: out += "X-Priority: 5\r\nImportance: low\r\n"; break;
  }
  if (m.auto_submitted) out += "Auto-Submitted: auto-generated\r\n";
  for (const ExtraHeader& h : m.headers) out += UnstructuredHeader(h.name, h.value);
  return out;
}

// The message in `sink`: its headers, the body's headers, the body. A
// message of one part that does not end in a line break gets one: only a
// quoted-printable text can (base64 lines and boundaries end in one).
template <class Sink>
void WriteMessage(const std::string& headers, const Part& body, Sink& sink) {
  sink.put(headers);
  sink.put(body.headers);
  sink.put("\r\n");
  WriteContent(body, sink);
  if (body.body == Part::Body::kQuotedPrintable && !body.content.empty() && body.content.back() != '\n') {
    sink.put("\r\n");
  }
}

bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string::npos;
}

errors::Status CheckContentType(std::string_view type) {
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) {
    return errors::Fail("not a MIME type (type/subtype, such as image/png)");
  }
  for (size_t i = 0; i < type.size(); ++i) {
    if (i != slash && !IsTokenChar(type[i])) {
      return errors::Fail("not a MIME type: type/subtype only, without parameters, spaces or quotes");
    }
  }
  return {};
}

errors::Status CheckContentId(std::string_view id) {
  if (id.size() > kMaxContentId) return errors::Failf("longer than {} characters", kMaxContentId);
  for (unsigned char c : id) {
    const bool ok = std::isalnum(c) ||
                    std::string_view("!#$%&'*+-/=?^_`{|}~.@").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return errors::Fail("letters, digits and !#$%&'*+-/=?^_`{|}~.@ only (no \"<\", \">\" or space)");
  }
  return {};
}

// A file name without a path that can be written in every header form.
errors::Status CheckName(std::string_view name) {
  if (name.empty()) return errors::Fail("required");
  if (name.size() > kMaxAttachmentName) return errors::Failf("longer than {} bytes", kMaxAttachmentName);
  for (size_t i = 0; i < name.size();) {
    const size_t n = SequenceLength(name, i);
    const unsigned char c = name[i];
    if (n == 1 && c >= 0x80) return errors::Fail("not UTF-8");
    if (c < 0x20 || c == 0x7f) return errors::Fail("holds a control character");
    if (c == '/' || c == '\\') return errors::Fail("holds a path separator: a name, not a path");
    if (c == '"') return errors::Fail("holds a quote");
    i += n;
  }
  if (name.front() == '.') return errors::Fail("begins with a dot");
  return {};
}

errors::Status CheckAttachment(const Attachment& a) {
  const auto field = [](std::string_view key, std::string_view value, const errors::Error& e) {
    return errors::Failf("{} {}: {}", key, formatx::QuoteAtMost(value, kShown), e.message());
  };
  if (auto s = CheckName(a.name); !s) return field("name", a.name, s.error());
  if (!a.content_type.empty()) {
    if (auto s = CheckContentType(a.content_type); !s) return field("contentType", a.content_type, s.error());
  }
  if (a.inline_part && a.content_id.empty()) return errors::Fail("contentId: required for an inline attachment");
  if (!a.content_id.empty()) {
    if (auto s = CheckContentId(a.content_id); !s) return field("contentId", a.content_id, s.error());
  }
  if (a.base64) {
    if (auto s = CheckBase64(a.content); !s) return errors::Failf("content: {}", s.error().message());
  }
  return {};
}

// What `write` writes, in a buffer reserved once at its size (a first pass
// counts it).
template <class Write>
std::string Exactly(Write write) {
  Counter size;
  write(size);
  std::string out;
  out.reserve(size.n);
  Appender sink{out};
  write(sink);
  return out;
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
    id.push_back(kHexDigits[b >> 4]);
    id.push_back(kHexDigits[b & 0xf]);
  }
  return id + "@" + IdDomain(from) + ">";
}

errors::Status CheckMessage(const Message& m) {
  if (m.headers.size() > kMaxExtraHeaders) {
    return errors::Failf("headers: {} of them, more than the {} a message may carry", m.headers.size(),
                         kMaxExtraHeaders);
  }
  for (const ExtraHeader& h : m.headers) {
    if (auto s = CheckHeaderName(h.name); !s) {
      return errors::Failf("headers {}: {}", formatx::QuoteAtMost(h.name, kShown), s.error().message());
    }
    if (h.value.size() > kMaxHeaderValue) {
      return errors::Failf("headers {}: a value of {} bytes, more than the {} a header may hold",
                           formatx::QuoteAtMost(h.name, kShown), h.value.size(), kMaxHeaderValue);
    }
  }
  if (m.reply_to.size() > kMaxReplyTo) {
    return errors::Failf("replyTo: {} addresses, more than the {} a message may carry", m.reply_to.size(), kMaxReplyTo);
  }
  for (const std::string& r : m.reply_to) {
    if (auto a = ParseAddress(r); !a) return errors::Failf("replyTo: {}", a.error().message());
  }
  if (m.attachments.size() > kMaxAttachments) {
    return errors::Failf("attachments: {} of them, more than the {} a message may carry", m.attachments.size(),
                         kMaxAttachments);
  }
  std::set<std::string_view> ids;
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    const Attachment& a = m.attachments[i];
    if (auto s = CheckAttachment(a); !s) return errors::Failf("attachments[{}].{}", i, s.error().message());
    if (!a.content_id.empty() && !ids.insert(a.content_id).second) {
      return errors::Failf("attachments[{}].contentId {}: given to an earlier attachment too", i,
                           formatx::QuoteAtMost(a.content_id, kShown));
    }
  }
  if (const size_t size = ComposedSize(m); size > kMaxMessageBytes) {
    return errors::Failf("the message would be {} bytes, more than the {} bytes a message may have", size,
                         kMaxMessageBytes);
  }
  return {};
}

size_t ComposedSize(const Message& m) {
  Counter size;
  WriteMessage(MessageHeaders(m), BuildBody(m), size);
  return size.n;
}

std::string Compose(const Message& m) {
  const std::string headers = MessageHeaders(m);
  const Part body = BuildBody(m);
  return Exactly([&](auto& sink) { WriteMessage(headers, body, sink); });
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
  return Exactly([&](auto& sink) { QuotedPrintable(text, sink); });
}

std::string EncodeBase64(std::string_view text) {
  return Exactly([&](auto& sink) { Base64Text(text, sink); });
}

std::string EncodeBase64Bytes(std::string_view bytes) {
  return Exactly([&](auto& sink) { Base64Bytes(bytes, sink); });
}

}  // namespace mail
