// The preview as a page to look at: one self-contained HTML file that shows
// the subject, sender, recipients and date of the message, and its body as
// a mail client shows it.
//
// Beside the body it shows the text part, when the message has one, as
// text, and lists the attachments (name, type and size); inline images are
// shown in the body where it refers to them ("cid:<contentId>"), turned
// into data: URLs.
//
// The body is HTML that a process model wrote, so the page treats it as
// untrusted: it is shown inside an <iframe> whose document is the body
// itself (srcdoc) with an empty sandbox attribute (no script, no form, no
// plugin, no navigation of the page, an origin of its own), and the page
// carries a content security policy that loads nothing from anywhere:
// default-src 'none', inline styles allowed, images only from data: URLs.
// The framed document inherits that policy, so a remote image, style
// sheet, font or frame in the body is never fetched. Every header value is
// written as escaped text, and the body is escaped for the srcdoc attribute.
//
// `WritePageFile` writes the page atomically: a temporary file beside the
// target receives it, is flushed to disk and then renamed onto the target,
// so a reader never sees half a page; on any failure the temporary file is
// removed and the target left as it was. An existing target must be a
// regular file (not a directory, device, FIFO or symbolic link); it is
// replaced whole. Memory stays bounded: the escaped body is written in
// pieces, never held whole (with inline images, the body with their data:
// URLs is made once).
//
// Pure functions of their arguments and the file system; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"
#include "service/util/mail/message.h"

namespace preview {

// What the page shows, as the preview found it.
struct Shown {
  // False: the job completes without sending (no users listed); the page
  // says so and has no message.
  bool sends = false;
  mail::Message message;
  std::string sender_note;      // where the sender comes from
  std::string recipients_note;  // how the recipients were found (or why not)
};

// The policy of the page and of the framed body.
inline constexpr const char* kContentSecurityPolicy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:";

// `text` with &, <, >, " and ' written as character references, fit for
// element content and for quoted attribute values alike.
void AppendEscapedHtml(std::string& out, std::string_view text);

// Whether the page may go to `path`: absent or a regular file, in a
// directory that exists and may be written. Checked before the job runs,
// so that a wrong place fails at once.
errors::Status CheckPagePath(const std::string& path);

// Writes the page for `shown` to `path`.
errors::Status WritePageFile(const std::string& path, const Shown& shown);

}  // namespace preview
