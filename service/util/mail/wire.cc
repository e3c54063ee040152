/*
 * Reads a server's EHLO reply into a Capabilities value and counts the octets a message has once
 * its line endings are CRLF. MessageSize applies the same line-ending rules as WriteDotStuffed,
 * but leaves out the doubled dots and the terminating "." line, so the two must change together.
 */
#include "service/util/mail/wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "service/util/formatx/ascii.h"

namespace mail {

Capabilities ParseCapabilities(const std::vector<std::string>& ehlo) {
  Capabilities caps;
  for (size_t i = 1; i < ehlo.size(); ++i) {
    std::string_view line = ehlo[i];
    // "AUTH=LOGIN PLAIN" yields the keyword AUTH with the parameters LOGIN and PLAIN. Without a
    // space or "=", end is npos, the whole line is the keyword and the loop does not run.
    size_t end = line.find_first_of(" =");
    const std::string keyword = formatx::AsciiUpper(line.substr(0, end));
    std::vector<std::string> params;
    for (size_t at = end; at != std::string_view::npos && at < line.size();) {
      size_t from = line.find_first_not_of(' ', at + 1);
      if (from == std::string_view::npos) break;
      at = line.find(' ', from);
      params.emplace_back(line.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    }
    if (keyword == "STARTTLS") {
      caps.starttls = true;
    } else if (keyword == "PIPELINING") {
      caps.pipelining = true;
    } else if (keyword == "AUTH") {
      for (const std::string& p : params) {
        std::string mechanism = formatx::AsciiUpper(p);
        // AUTH may be announced on two lines; their mechanisms merge in order of first appearance.
        if (std::ranges::find(caps.auth, mechanism) == caps.auth.end()) caps.auth.push_back(std::move(mechanism));
      }
    } else if (keyword == "SIZE") {
      uint64_t limit = 0;
      // A limit that is no number (or does not fit) is read as none.
      if (!params.empty()) {
        const std::string& p = params[0];
        auto r = std::from_chars(p.data(), p.data() + p.size(), limit);
        // Digits must fill the whole parameter: "10M" stops at the M and gives 0.
        if (r.ec != std::errc() || r.ptr != p.data() + p.size()) limit = 0;
      }
      caps.size = limit;
    }
  }
  return caps;
}

uint64_t MessageSize(std::string_view data) {
  uint64_t size = data.size();
  for (size_t i = 0; i < data.size(); ++i) {
    // "a\nb" counts 3 bytes, 1 for the missing CR and 2 for the missing final line break: 6.
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) ++size;
  }
  if (!data.empty() && data.back() != '\n') size += 2;
  return size;
}

}  // namespace mail
