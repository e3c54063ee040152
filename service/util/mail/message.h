// The text of one email: RFC 5322 headers and a MIME body in UTF-8.
//
// A message with only an HTML body is one text/html part, quoted-printable
// (or base64 where that is smaller, when asked). A plain-text alternative
// makes it multipart/alternative (text/plain first, the HTML second);
// inline parts (images the HTML shows as "cid:<contentId>") sit with the
// HTML in a multipart/related; other attachments make the whole a
// multipart/mixed. `Compose` builds that tree of parts once (message.cc)
// and writes it in one pass into a buffer of the exact size.
//
// Boundaries: every part's content is written quoted-printable or base64,
// and neither ever puts "=_" into a line (quoted-printable writes "=" only
// before two hex digits or a line break, base64 only as padding at a line's
// end); a part's header lines start with a field name or a space. A
// boundary "=_email.<kind>" therefore cannot start a line of any content,
// and the three kinds are no prefixes of each other.
//
// Header values that hold anything but printable ASCII (a Chinese subject, a
// CR or LF, a word too long to fold) are written as RFC 2047 encoded words
// (Q encoding, UTF-8), so no byte of a subject, name, address or header
// value can end the header line it belongs to and start another. Lines are
// folded so that none is longer than 78 characters where white space allows
// it; encoded words and quoted-printable lines always fit. A display name is
// written as atoms, as a quoted-string that fits a line, or else as encoded
// words; only an address longer than a line (at most 498 bytes, see
// address.h) makes a longer one, so no header line passes the 998 bytes
// mail allows. Attachment names are written as RFC 2231 "filename*"
// continuations when they are not short ASCII (and as encoded words in
// "name=" for older readers).
//
// What a job supplies (header names, attachment names, types and content
// ids, base64 content, reply-to addresses) is checked by `CheckMessage`
// before anything is sent; `Compose` writes what it is given and relies on
// that check.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"

namespace mail {

// The largest message composed, in bytes (64 MiB). The rendered job
// configuration is bounded at 16 MiB; the worst it makes today (an HTML
// body of Chinese text, which quoted-printable triples) stays under this,
// so no message sent before attachments existed is refused.
inline constexpr size_t kMaxMessageBytes = size_t{64} << 20;
// Attachments of one message at most.
inline constexpr size_t kMaxAttachments = 100;
// The longest attachment name, in bytes of UTF-8 (what file systems take).
inline constexpr size_t kMaxAttachmentName = 255;
// The longest content id: "Content-ID: <id>" then fits one line of 78.
inline constexpr size_t kMaxContentId = 64;
// Extra headers of one message at most, and the longest name of one: with
// ": " and the first encoded word it fits a line of 78.
inline constexpr size_t kMaxExtraHeaders = 100;
inline constexpr size_t kMaxHeaderName = 50;
// The longest value of such a header, in bytes of UTF-8 (4 KiB; encoded
// and folded, at most about 14 KiB of lines). Servers bound one header
// (Postfix keeps 100 KiB of it and drops the rest), so a longer value is
// refused rather than cut on the way.
inline constexpr size_t kMaxHeaderValue = 4096;
// Reply-To addresses of one message at most.
inline constexpr size_t kMaxReplyTo = 50;

enum class TransferEncoding {
  kQuotedPrintable,
  kAuto,  // quoted-printable or base64, whichever is shorter for the body
};

// "quoted-printable" or "auto", in any letter case.
errors::Result<TransferEncoding> ParseTransferEncoding(std::string_view text);

// One file that travels with the message, always base64.
struct Attachment {
  std::string name = "";  // the file name, no path (CheckMessage)
  // The bytes; with `base64`, their base64 text (line breaks and spaces
  // between the characters allowed), passed through without decoding.
  std::string content = "";
  bool base64 = false;
  // "type/subtype"; empty: ContentTypeFor(name).
  std::string content_type = "";
  // Shown inside the HTML as "cid:<content_id>" (multipart/related) rather
  // than listed as an attachment.
  bool inline_part = false;
  std::string content_id = "";  // without "<" and ">"; required when inline
};

enum class Priority {
  kUnset,  // no priority headers
  kHigh,   // X-Priority: 1, Importance: high
  kNormal,
  kLow,
};

// "high", "normal" or "low", in any letter case.
errors::Result<Priority> ParsePriority(std::string_view text);

// A header the job adds (CheckHeaderName says which names may be added).
struct ExtraHeader {
  std::string name = "";
  std::string value = "";  // any text; encoded and folded as a subject is
};

struct Message {
  std::string from;             // "From" (an address, no display name)
  std::vector<std::string> to;  // "To", in this order; may be empty
  std::vector<std::string> cc;  // "Cc"; none when empty
  // "To: undisclosed-recipients:;" instead of `to` (the recipients are in
  // the envelope only).
  bool undisclosed = false;
  // "X-Intended-To": whom the message was meant for, when it is redirected
  // elsewhere; none when empty.
  std::vector<std::string> intended_to;
  std::string subject;                         // "Subject"
  std::string html;                            // the body, text/html in UTF-8
  std::chrono::system_clock::time_point date;  // "Date"
  std::string message_id;                      // "Message-ID" (NewMessageId); empty: none
  TransferEncoding encoding = TransferEncoding::kQuotedPrintable;

  // ---- Beyond the HTML body; empty: not written ----
  std::string text;                   // text/plain alternative in UTF-8, encoded as the HTML
  std::vector<std::string> reply_to;  // "Reply-To"
  // "In-Reply-To" and "References" (ThreadId), so that the mails of one
  // thread key group together.
  std::string thread_id;
  Priority priority = Priority::kUnset;
  bool auto_submitted = false;  // "Auto-Submitted: auto-generated"
  std::vector<ExtraHeader> headers;
  std::vector<Attachment> attachments;
};

// Checks what a job supplied, in this order: the extra headers (count,
// names, the length of each value), the Reply-To addresses (count, each
// one), the attachments (count, then each one's
// name, type, content id, base64 content; content ids unique), and the size
// of the whole message (ComposedSize, at most kMaxMessageBytes). The error
// names the item: `headers "Subject": written by the worker itself`,
// `attachments[1].content: not base64 (character 17)`.
errors::Status CheckMessage(const Message& m);

// The whole message with CRLF line endings, ready for the DATA command.
// No line starts with "." unless the HTML or text body starts a line with
// one (quoted-printable keeps it as it is).
std::string Compose(const Message& m);

// The length of Compose(m), without writing it.
size_t ComposedSize(const Message& m);

// A new message identifier, "<random@domain>": 128 bits from the
// cryptographic generator (RAND_bytes), in hex, at the domain of `from`
// (an address as ParseAddress reads it). A domain that cannot stand there
// (`from` is no address, or its domain literal holds a backslash) gives
// "localhost". Fails only when the generator does.
errors::Result<std::string> NewMessageId(std::string_view from);

// The identifier every mail of one thread refers to: "<hex@domain>", the
// hex being 128 bits of SHA-256 over the project and the key (so the same
// pair gives the same id in every job and every process, and another key
// another id), at the domain of `from` as NewMessageId takes it.
std::string ThreadId(std::string_view project, std::string_view key, std::string_view from);

// The type of a file by its name's extension (letter case ignored), from a
// built-in table of common ones; "application/octet-stream" for the rest.
std::string ContentTypeFor(std::string_view name);

// A name a job may give a header of its own: a field name (RFC 5322:
// printable ASCII but ":"), at most kMaxHeaderName long, and none the
// worker writes itself or that steers delivery (From, Sender, To, Cc, Bcc,
// Subject, Date, Message-ID, MIME-Version, Content-*, Resent-*, Reply-To,
// References, In-Reply-To, Received, Return-Path, X-Intended-To,
// Auto-Submitted, X-Priority, Importance; letter case ignored). The error
// gives the reason alone.
errors::Status CheckHeaderName(std::string_view name);

// The plain text a reader sees of `html`: tags removed, the text of
// scripts, styles and the head left out, white space collapsed as a browser
// does (kept inside <pre>), block elements and <br> as line breaks, list
// items on lines of their own ("- "), table cells apart (a tab between
// them), entities decoded, a link's target after its text ("text
// <https://...>") when the two differ, an image's alt text in brackets.
// Linear in the size of `html`.
std::string TextFromHtml(std::string_view html);

// RFC 5322 date-time in the local zone: "Wed, 15 May 2024 10:00:00 +0800".
std::string FormatDate(std::chrono::system_clock::time_point t);

// Quoted-printable in text mode: line feeds (with or without a CR before
// them) become CRLF line breaks; no encoded line is longer than 76.
std::string EncodeQuotedPrintable(std::string_view text);

// Base64 of `text` with its line feeds made CRLF (as a text part is
// encoded), in lines of 76 characters, each ending in CRLF.
std::string EncodeBase64(std::string_view text);

// Base64 of `bytes` as they are (an attachment's), in lines of 76
// characters, each ending in CRLF.
std::string EncodeBase64Bytes(std::string_view bytes);

// The number of bytes that the base64 text `text` decodes to; fails, with
// the position of the first offending character, when it is not base64:
// letters, digits, "+" and "/" in groups of four, "=" padding only at the
// end, white space (space, tab, CR, LF) between characters allowed.
errors::Result<size_t> CheckBase64(std::string_view text);

// One header line (folded, CRLF at the end) for an unstructured value such
// as a subject.
std::string UnstructuredHeader(std::string_view name, std::string_view value);

// One header line for a list of addresses, separated by ", ". A value that
// is no valid address is written as an encoded text (the send refuses it).
std::string AddressHeader(std::string_view name, const std::vector<std::string>& addresses);

}  // namespace mail
