/*
 * Derives from a set of OAuth client credentials its grant, its digest and its printable endpoint,
 * and checks that the set can be used. The grant is not stored but follows from which fields are
 * filled, so Validate and the request builder reach the same answer from the same values.
 * CheckEndpoint works on the URL's text alone and contacts nothing.
 */
#include "service/util/oauth/credentials.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "service/util/formatx/ascii.h"
#include "service/util/secrets/secrets.h"

namespace oauth {

std::string_view GrantName(Grant grant) {
  switch (grant) {
    case Grant::kClientCredentials: return "client_credentials";
    case Grant::kRefreshToken: return "refresh_token";
    case Grant::kJwtBearer: return "jwt_bearer";
  }
  return "client_credentials";
}

// The order decides when several fields are set: a private key wins over a refresh token, and
// either wins over a client secret.
Grant Credentials::grant() const {
  if (!private_key.empty()) return Grant::kJwtBearer;
  if (!refresh_token.empty()) return Grant::kRefreshToken;
  return Grant::kClientCredentials;
}

std::string Credentials::Digest() const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (const std::string* field :
       {&token_url, &client_id, &client_secret, &scope, &audience, &refresh_token, &private_key, &subject}) {
    // The length keeps neighbouring fields apart: "ab" then "c" hashes as "2:ab1:c", "a" then "bc"
    // as "1:a2:bc". The order of the fields is part of the digest too, so changing it changes
    // every key.
    const std::string len = fmt::format("{}:", field->size());
    EVP_DigestUpdate(md, len.data(), len.size());
    EVP_DigestUpdate(md, field->data(), field->size());
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out, &n);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

std::vector<std::string> Credentials::Secrets() const {
  std::vector<std::string> out{client_secret, refresh_token, private_key};
  secrets::LongestFirst(out);
  return out;
}

std::string Credentials::Endpoint() const {
  std::string out = token_url;
  if (size_t q = out.find_first_of("?#"); q != std::string::npos) out.resize(q);
  if (auto info = secrets::UserInfoOf(out)) out.erase(info->offset, info->text.size() + 1);
  return out;
}

errors::Result<EndpointCheck> CheckEndpoint(std::string_view url) {
  // Errors quote this masked form, since the URL being refused may itself carry a password or a
  // query.
  const std::string shown = Credentials{.token_url = std::string(url)}.Endpoint();
  auto bad = [&](std::string_view why) { return errors::Failf("token endpoint {:?}: {}", shown, why); };
  EndpointCheck check;
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
    check.plaintext = true;
  } else {
    return bad("not an http: or https: URL");
  }
  if (url.find('#') != std::string_view::npos) return bad("a token endpoint has no fragment");
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) return bad("credentials belong in clientId and clientSecret");
  std::string_view host = authority;
  // Brackets are handled before the port because an IPv6 address has colons of its own:
  // "[::1]:8080" gives "::1", while "localhost:8080" is cut at its last colon.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return bad("no host");
  check.host += formatx::AsciiLower(host);
  in_addr v4{};
  // No name is resolved: besides the two fixed texts, only a dotted IPv4 literal whose first octet
  // is 127 counts.
  check.loopback = check.host == "localhost" || check.host == "::1" ||
                   (inet_pton(AF_INET, check.host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
  return check;
}

errors::Status Validate(const Credentials& c, std::string_view what) {
  if (c.token_url.empty()) return errors::Failf("{}: no token endpoint (tokenUrl)", what);
  if (auto check = CheckEndpoint(c.token_url); !check) return errors::Failf("{}: {}", what, check.error().message());
  if (c.client_id.empty()) return errors::Failf("{}: no client id (clientId)", what);
  if (c.grant() == Grant::kClientCredentials && c.client_secret.empty()) {
    return errors::Failf("{}: the client-credentials grant needs a client secret (clientSecret or clientSecretFile)",
                         what);
  }
  return {};
}

// Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
// unsigned, they fail the upper one.
bool IsVisibleAscii(std::string_view token) {
  return !token.empty() && std::ranges::all_of(token, [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace oauth
