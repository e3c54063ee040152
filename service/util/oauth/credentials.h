// One set of OAuth 2.0 client credentials: what a token is asked for with.
//
// A `Credentials` names the token endpoint, the client and the grant:
//
//   - client credentials: `client_id` and `client_secret` (the engine, an
//     app-only mailbox);
//   - refresh token: `refresh_token` set (a user's delegated consent); the
//     endpoint may rotate it, see Source;
//   - JWT bearer (RFC 7523): `private_key` set, a PEM RSA key; the
//     assertion is signed RS256 with `client_id` as its issuer and
//     `subject` as the principal it acts for (a service account acting for
//     a mailbox). A secret, if any, is sent too.
//
// `Digest()` keys everything that holds a token: two sets that differ in any
// field (the same client with another secret, another scope) never share a
// token, a kept connection or a stored refresh token. The digest is a
// one-way hash; it may be logged.
//
// Plain values; copy freely.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"

namespace oauth {

enum class Grant { kClientCredentials, kRefreshToken, kJwtBearer };

// The grant's name as logs and metrics show it: "client_credentials",
// "refresh_token", "jwt_bearer".
std::string_view GrantName(Grant grant);

struct Credentials {
  std::string token_url = "";
  std::string client_id = "";
  std::string client_secret = "";
  std::string scope = "";     // space-separated; empty: none sent
  std::string audience = "";  // empty: none sent
  std::string refresh_token = "";
  std::string private_key = "";  // PEM
  std::string subject = "";      // the JWT bearer's "sub"

  Grant grant() const;
  // SHA-256 (hex) over every field, each length-prefixed.
  std::string Digest() const;
  // The texts no log line or error may quote: secret, refresh token, key.
  std::vector<std::string> Secrets() const;
  // The endpoint for people to read: without user-info and query.
  std::string Endpoint() const;
};

// Whether an endpoint URL may be used, and how.
struct EndpointCheck {
  bool plaintext = false;  // http: the secret travels unencrypted
  bool loopback = false;   // the host is 127.0.0.0/8, ::1 or "localhost"
  std::string host;        // lower case, without brackets or port
};

// Checks that `url` is an absolute http: or https: URL with a host and
// without user-info or fragment. Errors name the URL (masked).
errors::Result<EndpointCheck> CheckEndpoint(std::string_view url);

// Checks what the client and the grant need: an endpoint, a client id, and
// a secret for client credentials. `what` prefixes the errors
// ("zeebe", "smtp.oauth2[0]").
errors::Status Validate(const Credentials& c, std::string_view what);

// True when every byte of `token` is visible ASCII (0x21..0x7e): what may
// stand in a gRPC metadata value and in an AUTH line. A token that is not
// is refused before it is used.
bool IsVisibleAscii(std::string_view token);

}  // namespace oauth
