// What the message writer (message.h) knows of the content it carries:
// types by file extension, base64 as a job gives it, priorities, and the
// identifiers of threads.
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "service/util/formatx/ascii.h"
#include "service/util/mail/address.h"
#include "service/util/mail/message.h"
#include "service/util/mail/message_encode.h"

namespace mail {

namespace {

// Common extensions and their types. Built in rather than read from
// /etc/mime.types, which a host (or a container image) may lack.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
    {"csv", "text/csv"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"webp", "image/webp"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
}};

}  // namespace

std::string IdDomain(std::string_view from) {
  // A parsed address's domain is a dot-atom or a domain literal without a
  // backslash, both of which may stand right of the "@" of a message id.
  auto address = ParseAddress(from);
  return address ? address->addr.substr(address->addr.rfind('@') + 1) : std::string("localhost");
}

std::string ThreadId(std::string_view project, std::string_view key, std::string_view from) {
  // The NUL keeps ("ab", "c") and ("a", "bc") apart.
  std::string input(project);
  input.push_back('\0');
  input.append(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  std::string id = "<thread.";
  for (unsigned int i = 0; i < 16 && i < size; ++i) {
    id.push_back(kHexDigits[digest[i] >> 4]);
    id.push_back(kHexDigits[digest[i] & 0xf]);
  }
  return id + "@" + IdDomain(from) + ">";
}

std::string ContentTypeFor(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = formatx::AsciiLower(name.substr(dot + 1));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

errors::Result<Priority> ParsePriority(std::string_view text) {
  const std::string name = formatx::AsciiLower(text);
  if (name == "high") return Priority::kHigh;
  if (name == "normal") return Priority::kNormal;
  if (name == "low") return Priority::kLow;
  return errors::Fail("not one of high, normal, low");
}

errors::Result<size_t> CheckBase64(std::string_view text) {
  size_t letters = 0, padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const bool letter = std::isalnum(c) || c == '+' || c == '/';
    if (c == '=' && padding < 2 && letters % 4 >= 2) {
      ++padding;
      ++letters;
      continue;
    }
    if (!letter || padding > 0) {
      return errors::Failf(
          "not base64: character {} ({}) cannot stand there", i + 1,
          c >= 0x21 && c < 0x7f ? fmt::format("\"{}\"", static_cast<char>(c)) : fmt::format("byte 0x{:02X}", c));
    }
    ++letters;
  }
  if (letters % 4 != 0) return errors::Fail("not base64: its length is not a multiple of 4 (padding missing?)");
  return letters / 4 * 3 - padding;
}

}  // namespace mail
