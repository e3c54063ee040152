#include "cmd/email-preview/page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

namespace preview {
namespace {

// The body is escaped and written this many bytes at a time.
constexpr size_t kChunkBytes = 64 * 1024;

// Tries for a free temporary name before giving up.
constexpr int kMaxTempNames = 100;

constexpr const char* kHead = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="{csp}">
<meta name="referrer" content="no-referrer">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
html {{ height: 100%; }}
body {{ margin: 0; height: 100%; display: flex; flex-direction: column; font-family: system-ui, sans-serif;
  background: #f3f4f6; color: #111827; }}
.banner {{ margin: 0; padding: 6px 20px; font-size: 13px; background: #fef3c7; color: #92400e; }}
header {{ padding: 12px 20px; background: #fff; border-bottom: 1px solid #d1d5db; }}
h1 {{ margin: 0 0 8px; font-size: 20px; overflow-wrap: anywhere; }}
.none {{ color: #6b7280; font-style: italic; font-weight: normal; }}
table {{ border-collapse: collapse; font-size: 14px; }}
th {{ padding: 2px 12px 2px 0; text-align: left; vertical-align: top; font-weight: normal; color: #6b7280; }}
td {{ padding: 2px 0; overflow-wrap: anywhere; }}
.note {{ font-size: 12px; color: #6b7280; }}
main {{ flex: 1 0 360px; display: flex; padding: 16px 20px; }}
iframe {{ flex: 1; border: 1px solid #d1d5db; background: #fff; }}
section {{ padding: 0 20px 16px; }}
h2 {{ margin: 0 0 6px; font-size: 15px; }}
pre {{ margin: 0; padding: 8px; background: #fff; border: 1px solid #d1d5db; white-space: pre-wrap;
  overflow-wrap: anywhere; font-size: 13px; }}
</style>
</head>
<body>
)";

constexpr const char* kTail = "</body>\n</html>\n";

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscapedHtml(out, text);
  return out;
}

// A header value, or a marked placeholder when there is none.
std::string ValueOrNone(const std::string& value, std::string_view none) {
  // `none` goes in as markup without escaping, so it has to be fixed text.
  return value.empty() ? fmt::format("<span class=\"none\">{}</span>", none) : Escaped(value);
}
std::string AddressesOrNone(const std::vector<std::string>& addresses) {
  return ValueOrNone(fmt::format("{}", fmt::join(addresses, ", ")), "(none)");
}

// Writes to a file descriptor through a buffer; remembers the first error.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  // The buffer may pass kChunkBytes before it is emptied: a body piece of 65,536 double quotes
  // grows to 393,216 bytes when escaped and is appended whole.
  void Put(std::string_view text) {
    buf_.append(text);
    if (buf_.size() >= kChunkBytes) Flush();
  }
  // After an error nothing more is written, yet the buffer is still cleared, so the rest of a
  // large page does not pile up in memory.
  void Flush() {
    size_t done = 0;
    while (error_ == 0 && done < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    buf_.clear();
  }
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
  std::string buf_;
};

// The bytes of an attachment as base64 without line breaks, for a data:
// URL.
std::string DataBase64(const mail::Attachment& a) {
  if (a.base64) {
    std::string out;
    for (char c : a.content) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
  }
  std::string out(4 * ((a.content.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(a.content.data()), static_cast<int>(a.content.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string TypeOf(const mail::Attachment& a) {
  return a.content_type.empty() ? mail::ContentTypeFor(a.name) : a.content_type;
}

// The HTML as the frame shows it: every "cid:<id>" of an inline image made
// a data: URL of its bytes, the one kind of image the policy lets load.
// The body as it is when it has no inline images.
std::string WithInlineImages(const mail::Message& m) {
  std::string html = m.html;
  for (const mail::Attachment& a : m.attachments) {
    const std::string type = TypeOf(a);
    if (!a.inline_part || a.content_id.empty() || !type.starts_with("image/")) continue;
    const std::string ref = "cid:" + a.content_id;
    const std::string url = "data:" + type + ";base64," + DataBase64(a);
    std::string out;
    for (size_t at = 0;;) {
      const size_t found = html.find(ref, at);
      // A match that goes on with more of an id is another id.
      const bool whole = found != std::string::npos &&
                         (found + ref.size() == html.size() ||
                          std::string_view("\"' >\t\r\n").find(html[found + ref.size()]) != std::string_view::npos);
      if (found == std::string::npos) {
        out.append(html, at);
        break;
      }
      out.append(html, at, found - at);
      out += whole ? url : ref;
      at = found + ref.size();
    }
    html = std::move(out);
  }
  return html;
}

// The attachments: name, type and size (the bytes they carry), inline ones
// marked.
void WriteAttachments(const mail::Message& m, Writer& w) {
  if (m.attachments.empty()) return;
  w.Put("<tr><th>Attachments</th><td><table id=\"attachments\">\n");
  for (const mail::Attachment& a : m.attachments) {
    auto decoded = a.base64 ? mail::CheckBase64(a.content) : errors::Result<size_t>(a.content.size());
    w.Put(fmt::format(
        "<tr><td class=\"name\">{}</td><td class=\"type\">{}</td><td class=\"size\">{}</td>"
        "<td class=\"note\">{}</td></tr>\n",
        Escaped(a.name), Escaped(TypeOf(a)), decoded ? fmt::format("{} bytes", *decoded) : std::string("not base64"),
        a.inline_part ? Escaped("inline, cid:" + a.content_id) : ""));
  }
  w.Put("</table></td></tr>\n");
}

void WritePage(const Shown& shown, Writer& w) {
  const mail::Message& m = shown.message;
  const std::string title = shown.sends && !m.subject.empty() ? m.subject + " · email preview" : "email preview";
  w.Put(fmt::format(kHead, fmt::arg("csp", kContentSecurityPolicy), fmt::arg("title", Escaped(title))));
  if (!shown.sends) {
    w.Put(fmt::format("<p class=\"banner\" id=\"banner\">This job sends no email: {}.</p>\n",
                      Escaped(shown.recipients_note)));
    w.Put(kTail);
    return;
  }
  w.Put("<p class=\"banner\" id=\"banner\">The email this job would send. Nothing was sent.</p>\n<header>\n");
  w.Put(fmt::format("<h1 id=\"subject\">{}</h1>\n<table>\n", ValueOrNone(m.subject, "(no subject)")));
  w.Put(fmt::format(
      "<tr><th>From</th><td><span id=\"from\">{}</span><div class=\"note\" id=\"from-note\">{}</div></td></tr>\n",
      ValueOrNone(m.from, "(none)"), Escaped(shown.sender_note)));
  w.Put(
      fmt::format("<tr><th>To</th><td><span id=\"to\">{}</span><div class=\"note\" id=\"to-note\">{}</div></td></tr>\n",
                  AddressesOrNone(m.to), Escaped(shown.recipients_note)));
  w.Put(fmt::format("<tr><th>Cc</th><td id=\"cc\">{}</td></tr>\n", AddressesOrNone(m.cc)));
  w.Put(fmt::format("<tr><th>Date</th><td id=\"date\">{}</td></tr>\n", Escaped(mail::FormatDate(m.date))));
  WriteAttachments(m, w);
  w.Put("</table>\n</header>\n<main>\n<iframe id=\"body\" title=\"Message body\" sandbox srcdoc=\"");
  // The body, escaped a piece at a time. Any cut is safe: each character
  // replaced is one ASCII byte, and every other byte is copied as it is.
  const std::string html = WithInlineImages(m);
  std::string piece;
  for (size_t at = 0; at < html.size(); at += kChunkBytes) {
    piece.clear();
    AppendEscapedHtml(piece, std::string_view(html).substr(at, kChunkBytes));
    w.Put(piece);
  }
  w.Put("\"></iframe>\n</main>\n");
  if (!m.text.empty()) {
    w.Put("<section>\n<h2>Text part</h2>\n<pre id=\"text\">");
    for (size_t at = 0; at < m.text.size(); at += kChunkBytes) {
      piece.clear();
      AppendEscapedHtml(piece, std::string_view(m.text).substr(at, kChunkBytes));
      w.Put(piece);
    }
    w.Put("</pre>\n</section>\n");
  }
  w.Put(kTail);
}

// Gives "." for page.html, "/" for /page.html and "out" for out/page.html.
std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void AppendEscapedHtml(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  // One pass over the input, so the ampersands of the references just added are not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

errors::Status CheckPagePath(const std::string& path) {
  // A name that ends in "/" names a directory.
  if (path.empty() || path.back() == '/') return errors::Failf("write {}: not a regular file", path);
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link is refused even when it points to a regular
  // file. ENOENT also passes when the directory is absent; the stat below reports that case.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return errors::Failf("write {}: not a regular file", path);
  } else if (errno != ENOENT) {
    return errors::Failf("write {}: {}", path, std::strerror(errno));
  }
  const std::string dir = DirectoryOf(path);
  if (::stat(dir.c_str(), &st) != 0) return errors::Failf("write {}: {}", path, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return errors::Failf("write {}: {}", path, std::strerror(ENOTDIR));
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return errors::Failf("write {}: {}", path, std::strerror(errno));
  return {};
}

errors::Status WritePageFile(const std::string& path, const Shown& shown) {
  // Checked again because the target may have changed while the job ran.
  if (auto s = CheckPagePath(path); !s) return s;
  // 1. A temporary file in the same directory, so that the rename stays
  //    within one file system; created new (O_EXCL) with the usual mode
  //    of a new file.
  const std::string dir = DirectoryOf(path);
  std::string temp;
  int fd = -1;
  for (int i = 0; i < kMaxTempNames && fd < 0; ++i) {
    temp = fmt::format("{}/.email-preview-{}-{}.tmp", dir, ::getpid(), i);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    // A name already taken moves on to the next number; any other error ends the search.
    if (fd < 0 && errno != EEXIST) return errors::Failf("write {}: {}", path, std::strerror(errno));
  }
  if (fd < 0) return errors::Failf("write {}: no free temporary name in {}", path, dir);
  // 2. The page, on disk, then in place.
  Writer w(fd);
  WritePage(shown, w);
  w.Flush();
  int error = w.error();
  // The data has to reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closed on failure too, but a close error does not replace an earlier one.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return errors::Failf("write {}: {}", path, std::strerror(error));
  }
  return {};
}

}  // namespace preview
