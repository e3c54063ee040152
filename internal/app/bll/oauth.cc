#include "internal/app/bll/oauth.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace bll {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string DomainOf(std::string_view address) {
  size_t at = address.rfind('@');
  return at == std::string_view::npos ? "" : Lower(address.substr(at + 1));
}

errors::Result<AccountClient> FromRecord(const entity::EmailOAuth2& r, const MailboxOAuth& oauth) {
  auto bad = [](std::string_view why) { return errors::Failf("settings oauth2: {}", why); };
  if (r.TokenURL.empty()) return bad("no tokenUrl");
  if (r.ClientID.empty()) return bad("no clientId");
  auto check = oauth::CheckEndpoint(r.TokenURL);
  if (!check) return bad(check.error().message());
  if (check->plaintext && !check->loopback) {
    return bad(fmt::format("token endpoint {:?} is http: on a host that is not loopback; only https: is taken",
                           oauth::Credentials{.token_url = r.TokenURL}.Endpoint()));
  }
  if (!oauth.token_hosts.empty() &&
      std::find(oauth.token_hosts.begin(), oauth.token_hosts.end(), check->host) == oauth.token_hosts.end()) {
    return bad(fmt::format("token endpoint host {:?} is not among smtp.oauth2TokenHosts", check->host));
  }
  AccountClient out;
  out.from_record = true;
  out.plaintext = check->plaintext;
  out.credentials = oauth::Credentials{.token_url = r.TokenURL,
                                       .client_id = r.ClientID,
                                       .client_secret = r.ClientSecret,
                                       .scope = r.Scope,
                                       .refresh_token = r.RefreshToken};
  if (out.credentials.grant() == oauth::Grant::kClientCredentials && r.ClientSecret.empty()) {
    return bad("no clientSecret (or refreshToken)");
  }
  return out;
}

}  // namespace

errors::Result<std::optional<AccountClient>> FindAccountClient(const entity::Email& account,
                                                               const MailboxOAuth& oauth) {
  if (account.OAuth2) {
    auto client = FromRecord(*account.OAuth2, oauth);
    if (!client) return std::unexpected(client.error());
    return std::optional<AccountClient>(std::move(*client));
  }
  const std::string host = Lower(account.Host), domain = DomainOf(account.From);
  for (const MailboxClient& c : oauth.clients) {
    if (c.host != host || (!c.from_domain.empty() && c.from_domain != domain)) continue;
    AccountClient out{.credentials = c.credentials};
    if (out.credentials.grant() == oauth::Grant::kJwtBearer && out.credentials.subject.empty()) {
      out.credentials.subject = account.From;
    }
    auto check = oauth::CheckEndpoint(out.credentials.token_url);
    out.plaintext = check && check->plaintext;
    return std::optional<AccountClient>(std::move(out));
  }
  return std::optional<AccountClient>();
}

}  // namespace bll
