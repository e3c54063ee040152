// AUTH XOAUTH2 and AUTH OAUTHBEARER (RFC 7628): logging in with an access
// token (see smtp.h, step 3).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "service/util/json/json.h"
#include "service/util/mail/connection.h"
#include "service/util/mail/credentials.h"
#include "service/util/mail/smtp.h"
#include "service/util/oauth/credentials.h"

namespace mail {
namespace {

// Standard base64 read back; empty when it is not that.
std::string Unbase64(std::string_view in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0 || in.size() % 4 != 0) return "";
  size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The "status" of a server's JSON challenge (RFC 7628 section 3.2.2;
// XOAUTH2 sends the same form), made printable and short; empty when there
// is none.
std::string ChallengeStatus(const Reply& reply) {
  auto doc = json::Unmarshal(Unbase64(reply.Text()));
  if (!doc || !doc->is_object()) return "";
  auto status = doc->find("status");
  if (status == doc->end() || !status->is_string()) return "";
  std::string s = Printable(status->get<std::string>());
  if (s.size() > 64) s.resize(64);
  return s;
}

}  // namespace

errors::Status Session::AuthenticateWithToken(AuthMechanism mechanism) {
  const bool xoauth2 = mechanism == AuthMechanism::kXOAuth2;
  const char* name = xoauth2 ? "XOAUTH2" : "OAUTHBEARER";
  if (server_.token.empty()) {
    failed_ = true;
    return errors::Failf("smtp: AUTH {} needs an access token, and the account has no OAuth client", name);
  }
  if (!oauth::IsVisibleAscii(server_.token)) {
    failed_ = true;
    return errors::Failf("smtp: the access token holds characters other than visible ASCII; not sent");
  }
  // The user goes into the exchange as given; a comma or "=" in it would
  // need OAUTHBEARER's escaping ("=2C", "=3D").
  std::string user = server_.username;
  if (!xoauth2) {
    std::string escaped;
    for (char c : user) escaped += c == ',' ? "=2C" : c == '=' ? "=3D" : std::string(1, c);
    user = std::move(escaped);
  }
  std::string sasl = xoauth2 ? fmt::format(
                                   "user={}\x01"
                                   "auth=Bearer {}\x01\x01",
                                   user, server_.token)
                             : fmt::format(
                                   "n,a={},\x01"
                                   "auth=Bearer {}\x01\x01",
                                   user, server_.token);
  std::string line = fmt::format("AUTH {} {}\r\n", name, Base64(sasl));
  c_->HideInReplies(server_.username, server_.token, sasl);
  OPENSSL_cleanse(sasl.data(), sasl.size());
  if (line.size() > kMaxAuthLine) {
    const size_t size = line.size();
    OPENSSL_cleanse(line.data(), line.size());
    failed_ = true;
    return errors::Failf("smtp: the AUTH {} line would be {} octets, more than the {} a server takes", name, size,
                         kMaxAuthLine);
  }
  auto reply = c_->Command(line, 200, 599);
  OPENSSL_cleanse(line.data(), line.size());
  if (!reply) {
    failed_ = true;
    return std::unexpected(reply.error());
  }
  if (reply->code == 235) return {};
  std::string status;
  if (reply->code == 334) {
    // The token was refused; the exchange ends with the client's empty
    // answer (XOAUTH2) or a lone ^A (OAUTHBEARER), and the server's 535.
    status = ChallengeStatus(*reply);
    reply = c_->Command(xoauth2 ? "\r\n" : "AQ==\r\n", 200, 599);
    if (!reply) {
      failed_ = true;
      return std::unexpected(reply.error());
    }
  }
  failed_ = true;
  const std::string said = status.empty() ? reply->Error() : fmt::format("status {}: {}", status, reply->Error());
  if (reply->code == 535) {
    return errors::Fail(errors::TokenRefused(fmt::format("smtp: AUTH {} refused the access token: {}", name, said)));
  }
  return errors::Failf("smtp: AUTH {}: {}", name, said);
}

}  // namespace mail
