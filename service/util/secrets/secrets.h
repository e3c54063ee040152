// What counts as a secret, and how one is kept out of everything the service
// writes (log lines, error texts, fail messages, the printed configuration).
// One rule for the whole service:
//
//   - Shown, a secret is kMask ("******"), never a part of it.
//   - Names. A field, member or option whose name mentions a password
//     ("password", "passwd", "pwd"), a token, a secret, an authorization or a
//     signing key holds a secret (IsSecretName; letter case does not count).
//     The printed configuration, the options of a MongoDB URI and the job
//     records that debug lines show are masked by this one rule.
//   - URIs. The user-info of a connection URI ("mongodb://user:pw@host/",
//     also "user:pw@host" without a scheme), user name included, is secret.
//     It ends at the last "@" (UserInfoOf), so that a password holding an
//     unescaped "@", "/" or "?" stays masked whole; an "@" in an option
//     value makes everything before it count as user-info: masked too much,
//     never too little. MaskURI writes a URI for people to read; URISecrets
//     lists what to scrub from the texts of the peer it names.
//   - Texts. A peer's or a library's text that may quote a secret it was
//     given (a driver's error or log line, a server's answer to AUTH) has
//     every known secret replaced by kMask (Scrub) before it goes anywhere.
//   - Decoder excerpts. A JSON decoding error may quote the bytes where the
//     text broke off (json::Excerpt::kQuote) only for text the job's author
//     wrote: the job's configuration and variables, which the author needs
//     to see to mend. Everything else (stored records, peers' answers,
//     configuration files) may hold a password or a token right there and is
//     decoded with json::Excerpt::kOmit, the default: its errors give the
//     position alone.
//
// Functions of their arguments only; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace secrets {

// The text that stands in for a secret.
inline constexpr std::string_view kMask = "******";

// True when a field, member or option called `name` holds a secret.
bool IsSecretName(std::string_view name);

// The user-info of a URI: "user:password" or "user", as written
// (percent-encoded), and its place in the URI.
struct UserInfo {
  size_t offset = 0;  // of `text` in the URI
  std::string_view text;
  std::string_view user;
  std::optional<std::string_view> password;  // none without ":"
};

// The user-info of `uri`: what lies between the scheme's "://" (or the start,
// without a scheme) and the last "@"; none without an "@" there.
std::optional<UserInfo> UserInfoOf(std::string_view uri);

// `uri` for people to read: its user-info as "******" or "******:******",
// and the value of each secret option ("?name=value", separated by "&" or
// ";") masked, also a secret "NAME:value" inside an option's
// comma-separated list (MongoDB's authMechanismProperties).
std::string MaskURI(std::string_view uri);

// The texts to scrub from what the peer of `uri` says: the user-info, the
// user name and the password, each as written and percent-decoded; in the
// order Scrub wants (see LongestFirst).
std::vector<std::string> URISecrets(std::string_view uri);

// Orders `texts` for Scrub: longest first (so that a secret that holds
// another is masked whole), without empty texts and repeats.
void LongestFirst(std::vector<std::string>& texts);

// `text` with every occurrence of each of `texts` (in their order, see
// LongestFirst) replaced by kMask. The search goes on after each mask, so a
// secret that the mask itself contains ("*") is replaced once.
std::string Scrub(std::string text, std::span<const std::string> texts);
std::string Scrub(std::string text, std::string_view secret);

}  // namespace secrets
