// The exchange with a token endpoint: the form each grant posts, the signed
// assertion of the JWT-bearer grant, and the strict reading of the answer.
//
// The form carries the client's id and secret as form fields (the engine's
// own clients send them so, and every endpoint we meet takes them), with the
// field names the grants define: grant_type, client_id, client_secret,
// audience, scope, refresh_token, assertion.
//
// One exchange is bounded as a whole by kExchangeTimeout (connecting, TLS,
// the answer), its answer by kMaxAnswerBytes. TLS verifies the endpoint
// against SSL_CERT_FILE / SSL_CERT_DIR or the system's trust store;
// redirects are not followed (they would carry the secret elsewhere).
//
// No error text holds the secret, the refresh token, the key, the assertion
// or an access token: an endpoint's own words (`error`,
// `error_description`) are quoted with every secret of the credential set
// scrubbed out, made printable and cut.
//
// Functions of their arguments; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/oauth/credentials.h"

namespace oauth {

inline constexpr auto kExchangeTimeout = std::chrono::seconds(10);
// A token answer is a few kilobytes; an endpoint that sends more is not
// one.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 10;
// Lifetime of a JWT-bearer assertion: it is used once, at once (Google
// takes at most an hour).
inline constexpr auto kAssertionLifetime = std::chrono::seconds(300);
// The longest lifetime believed: a larger expires_in is taken as this.
inline constexpr auto kMostLifetime = std::chrono::hours(24);
// The endpoint's own words quoted at most this long.
inline constexpr size_t kMaxQuotedError = 400;

// A successful answer.
struct Answer {
  std::string access_token = "";
  std::chrono::seconds expires_in{0};  // 0: the endpoint gave none
  std::string refresh_token = "";      // empty: the old one stays
  std::chrono::seconds refresh_expires_in{0};
};

// The form body of `c`'s grant (application/x-www-form-urlencoded); for the
// JWT-bearer grant with an assertion issued at `now`.
errors::Result<std::string> FormBody(const Credentials& c, std::chrono::system_clock::time_point now);

// The RS256-signed assertion of the JWT-bearer grant (RFC 7523): issuer
// `client_id`, subject `subject` (else the issuer), audience the token
// endpoint, `scope` as a claim (Google reads it there), a random jti.
errors::Result<std::string> Assertion(const Credentials& c, std::chrono::system_clock::time_point now);

// Reads the answer of HTTP status `status` with `body`. 200 with a JSON
// object holding a visible-ASCII access_token and a bearer token_type is
// an Answer; 400, 401 and 403 are an error of kind kRejected naming the
// endpoint's error and description (the client or grant is refused: asked
// again, it is refused again); anything else is an error of kind kOther.
errors::Result<Answer> DecodeAnswer(const Credentials& c, long status, std::string_view body);

// Posts the grant's form to the endpoint and reads the answer.
errors::Result<Answer> Exchange(const Credentials& c);

// Base64url without padding (JWT's encoding).
std::string Base64Url(std::string_view in);

}  // namespace oauth
