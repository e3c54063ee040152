/*
 * Finds the secret parts of names, URIs and free text and puts kMask in their place. MaskURI cuts
 * a URI with UserInfoOf, masks the user-info and gives the text after the question mark to
 * MaskOptions, which judges options by IsSecretName and passes other values on to MaskListValue.
 * URISecrets makes the same cut but returns the secrets themselves, ordered by LongestFirst, ready
 * for Scrub.
 */
#include "service/util/secrets/secrets.h"

#include <algorithm>
#include <cctype>

#include "service/util/formatx/ascii.h"

namespace secrets {
namespace {

// The words whose mention in a name makes it a secret's name, lower case.
constexpr std::string_view kSecretWords[] = {"password", "passwd",        "pwd",       "secret",
                                             "token",    "authorization", "signingkey"};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a complete escape is decoded: "p%40w" gives 4 * 16 + 0 = 64, so "p@w". A broken one
    // such as "%4" or "%zz" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One option's value with its secret "NAME:value" entries masked:
// "SERVICE_NAME:m,AWS_SESSION_TOKEN:t" (authMechanismProperties).
std::string MaskListValue(std::string_view value) {
  std::string out;
  size_t p = 0;
  for (;;) {
    size_t comma = value.find(',', p);
    std::string_view entry = value.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p);
    size_t colon = entry.find(':');
    // The first colon ends the name, so "AWS_SESSION_TOKEN:a:b" is masked from "a" on.
    if (colon != std::string_view::npos && IsSecretName(entry.substr(0, colon))) {
      out.append(entry.substr(0, colon + 1)).append(kMask);
    } else {
      out.append(entry);
    }
    if (comma == std::string_view::npos) return out;
    out += ',';
    p = comma + 1;
  }
}

// The options "k=v&k=v" (or ";"-separated) with the secret values masked.
std::string MaskOptions(std::string_view query) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = query.find_first_of("&;", start);
    std::string_view opt = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t eq = opt.find('=');
    // An option without a value has nothing to hide, so "password=" stays visibly empty.
    if (eq == std::string_view::npos || eq + 1 == opt.size()) {
      out.append(opt);
    } else if (IsSecretName(opt.substr(0, eq))) {
      out.append(opt.substr(0, eq + 1)).append(kMask);
    } else {
      out.append(opt.substr(0, eq + 1)).append(MaskListValue(opt.substr(eq + 1)));
    }
    if (end == std::string_view::npos) return out;
    out += query[end];
    // After a trailing separator start equals query.size(); substr allows that and yields one last
    // empty option.
    start = end + 1;
  }
}

}  // namespace

// Matches anywhere in the name, so "tokenizer" counts as secret too.
bool IsSecretName(std::string_view name) {
  const std::string lower = formatx::AsciiLower(name);
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::optional<UserInfo> UserInfoOf(std::string_view uri) {
  size_t scheme = uri.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t at = uri.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  UserInfo info;
  info.offset = start;
  info.text = uri.substr(start, at - start);
  size_t colon = info.text.find(':');
  info.user = info.text.substr(0, colon);
  if (colon != std::string_view::npos) info.password = info.text.substr(colon + 1);
  return info;
}

std::string MaskURI(std::string_view uri) {
  size_t scheme = uri.find("://");
  std::string out(uri.substr(0, scheme == std::string_view::npos ? 0 : scheme + 3));
  std::string_view rest = uri.substr(out.size());
  if (auto info = UserInfoOf(uri)) {
    out.append(kMask);
    if (info->password) out.append(":").append(kMask);
    rest = uri.substr(info->offset + info->text.size());
  }
  size_t query = rest.find('?');
  if (query == std::string_view::npos) return out.append(rest);
  return out.append(rest.substr(0, query + 1)).append(MaskOptions(rest.substr(query + 1)));
}

std::vector<std::string> URISecrets(std::string_view uri) {
  std::vector<std::string> out;
  auto info = UserInfoOf(uri);
  if (!info) return out;
  out.emplace_back(info->text);
  out.emplace_back(info->user);
  out.push_back(PercentDecode(info->user));
  if (info->password) {
    out.emplace_back(*info->password);
    out.push_back(PercentDecode(*info->password));
  }
  // Also drops the repeats that arise when a decoded form equals the written one.
  LongestFirst(out);
  return out;
}

void LongestFirst(std::vector<std::string>& texts) {
  std::erase_if(texts, [](const std::string& s) { return s.empty(); });
  // Ordering equal lengths by content puts repeats side by side, which std::unique needs: {"pw",
  // "", "pw", "user:pw"} ends as {"user:pw", "pw"}.
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

std::string Scrub(std::string text, std::span<const std::string> texts) {
  // Order matters: with "pw" ahead of "user:pw", the text "user:pw" would become "user:******" and
  // the user name would stay.
  for (const auto& secret : texts) text = Scrub(std::move(text), secret);
  return text;
}

std::string Scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // Resuming behind the mask also guarantees an end: for the secret "*", a search from pos would
  // keep finding the mask just written.
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kMask.size())) {
    text.replace(pos, secret.size(), kMask);
  }
  return text;
}

}  // namespace secrets
