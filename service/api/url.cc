#include "service/api/url.h"

#include <cctype>

#include "service/util/formatx/ascii.h"

namespace api {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string_view DefaultAddress(Service service) {
  switch (service) {
    case Service::kCore: return "core:9000";
    case Service::kDriver: return "driver:9000";
    case Service::kExt: return "ext:9000";
    case Service::kEvent: return "event:9000";
    case Service::kWarning: return "warning:9000";
    case Service::kGateway: return "gateway:9000";
    case Service::kProject: return "spm:9000";
    case Service::kFlow: return "flow:9000";
    case Service::kDataSource: return "ds:9000";
  }
  return "core:9000";
}

std::string PathSegment(std::string_view arg) {
  if (arg == ".") return "%2E";
  if (arg == "..") return "%2E%2E";
  std::string out;
  out.reserve(arg.size());
  for (unsigned char c : arg) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? formatx::AsciiUpper(c) : formatx::AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

std::string URL::String() const {
  std::string out = Scheme + "://" + Host;
  if (!Path.empty() && Path.front() != '/') out += '/';
  // The path holds its escapes already; only bytes that may not stand in a
  // path at all are escaped here, and "%" is never escaped again.
  for (unsigned char c : Path) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}' || c == '#' || c == '?') {
      AppendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

}  // namespace api
