// The text of one HTML email: RFC 5322 headers and one text/html part in
// UTF-8, quoted-printable (or base64 where that is smaller, when asked).
//
// Header values that hold anything but printable ASCII (a Chinese subject, a
// CR or LF, a word too long to fold) are written as RFC 2047 encoded words
// (Q encoding, UTF-8), so no byte of a subject, name or address can end the
// header line it belongs to and start another. Lines are folded so that none
// is longer than 78 characters where white space allows it; encoded words and
// quoted-printable lines always fit. A display name is written as atoms, as
// a quoted-string that fits a line, or else as encoded words; only an
// address longer than a line (at most 498 bytes, see address.h) makes a
// longer one, so no header line passes the 998 bytes mail allows.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"

namespace mail {

enum class TransferEncoding {
  kQuotedPrintable,
  kAuto,  // quoted-printable or base64, whichever is shorter for the body
};

// "quoted-printable" or "auto", in any letter case.
errors::Result<TransferEncoding> ParseTransferEncoding(std::string_view text);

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
};

// The whole message with CRLF line endings, ready for the DATA command.
std::string Compose(const Message& m);

// A new message identifier, "<random@domain>": 128 bits from the
// cryptographic generator (RAND_bytes), in hex, at the domain of `from`
// (an address as ParseAddress reads it). A domain that cannot stand there
// (`from` is no address, or its domain literal holds a backslash) gives
// "localhost". Fails only when the generator does.
errors::Result<std::string> NewMessageId(std::string_view from);

// RFC 5322 date-time in the local zone: "Wed, 15 May 2024 10:00:00 +0800".
std::string FormatDate(std::chrono::system_clock::time_point t);

// Quoted-printable in text mode: line feeds (with or without a CR before
// them) become CRLF line breaks; no encoded line is longer than 76.
std::string EncodeQuotedPrintable(std::string_view text);

// Base64 of `text` with its line feeds made CRLF (as a text part is
// encoded), in lines of 76 characters, each ending in CRLF.
std::string EncodeBase64(std::string_view text);

// One header line (folded, CRLF at the end) for an unstructured value such
// as a subject.
std::string UnstructuredHeader(std::string_view name, std::string_view value);

// One header line for a list of addresses, separated by ", ". A value that
// is no valid address is written as an encoded text (the send refuses it).
std::string AddressHeader(std::string_view name, const std::vector<std::string>& addresses);

}  // namespace mail
