// The SMTP client's settings and envelope checks (smtp.h): the AUTH
// mechanism's name, the EHLO name, the announced AUTH mechanisms, the
// envelope's addresses.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "service/util/formatx/ascii.h"
#include "service/util/mail/address.h"
#include "service/util/mail/smtp.h"

namespace mail {

namespace {

using errors::Fail;

// The empty check comes first because front() and back() need at least one character. The lambda
// takes unsigned char since isalnum is undefined for negative values, which a plain char above
// 0x7f can be.
bool IsHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

}  // namespace

// Letter case is ignored but nothing is trimmed, so "PLAIN" is accepted and " plain" is refused.
errors::Result<AuthMechanism> ParseAuthMechanism(std::string_view text) {
  const std::string name = formatx::AsciiLower(text);
  if (name == "plain") return AuthMechanism::kPlain;
  if (name == "login") return AuthMechanism::kLogin;
  if (name == "auto") return AuthMechanism::kAuto;
  if (name == "none") return AuthMechanism::kNone;
  if (name == "xoauth2") return AuthMechanism::kXOAuth2;
  if (name == "oauthbearer") return AuthMechanism::kOAuthBearer;
  return Fail("not one of plain, login, auto, none, xoauth2, oauthbearer");
}

// True for kAuto as well, so a true result does not mean that one of the two token mechanisms was
// named.
bool UsesToken(AuthMechanism mechanism) {
  return mechanism == AuthMechanism::kXOAuth2 || mechanism == AuthMechanism::kOAuthBearer ||
         mechanism == AuthMechanism::kAuto;
}

errors::Status CheckHeloName(std::string_view name) {
  if (name.empty()) return Fail("empty");
  if (name.front() == '[') {
    // The lower bound refuses "[]", and a lone "[" fails too. The limit of 64 includes both
    // brackets.
    if (name.size() < 3 || name.back() != ']' || name.size() > 64) return Fail("not an address literal");
    std::string inner(name.substr(1, name.size() - 2));
    // Room for either family: inet_pton writes 16 bytes for IPv6 and 4 for IPv4. Only its return
    // value is used.
    in6_addr ip{};
    if (formatx::AsciiLower(inner.substr(0, 5)) == "ipv6:") {
      if (::inet_pton(AF_INET6, inner.c_str() + 5, &ip) == 1) return {};
      return Fail("not an IPv6 address literal");
    }
    if (::inet_pton(AF_INET, inner.c_str(), &ip) == 1) return {};
    return Fail("not an address literal ([192.0.2.1] or [IPv6:2001:db8::1])");
  }
  if (name.size() > 253) return Fail("host name longer than 253 characters");
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    // Empty labels fail here, so "a..b", ".a" and a trailing dot are all refused. For "a.b." the
    // last start is 4, the size of the name, where substr still gives an empty view.
    if (!IsHostLabel(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return Fail("not a host name (letters, digits and hyphens in labels of 1 to 63 separated by dots)");
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (name.find_first_not_of("0123456789.") == std::string_view::npos) {
    return Fail("an address is written as a literal, for example [192.0.2.1]");
  }
  return {};
}

// Compares exactly, letter case included, so the caller must spell the mechanism as `auth` holds
// it.
bool Capabilities::Offers(std::string_view mechanism) const { return std::ranges::find(auth, mechanism) != auth.end(); }

// The first address that does not parse fails the whole envelope. An empty recipient list is no
// error here.
errors::Result<Envelope> MakeEnvelope(std::string_view from, const std::vector<std::string>& recipients) {
  auto sender = ParseAddress(from);
  if (!sender) return std::unexpected(sender.error());
  Envelope envelope{.from = std::move(sender->addr), .recipients = {}};
  std::set<std::string> seen;
  for (const std::string& r : recipients) {
    auto addr = ParseAddress(r);
    if (!addr) return std::unexpected(addr.error());
    // insert copies the address into `seen` before the move empties it. Duplicates are dropped by
    // exact text and first-seen order is kept: a, b, a gives a, b.
    if (seen.insert(addr->addr).second) envelope.recipients.push_back(std::move(addr->addr));
  }
  return envelope;
}

}  // namespace mail
