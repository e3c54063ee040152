/*
 * Builds the mailbox OAuth settings from the smtp section of the loaded configuration, so MustLoad
 * has to run first. Each entry becomes one client: its plain fields are copied, its secrets are
 * taken inline or from files, a private key is read if one is named, and the finished credentials
 * are validated. The first mistake ends the work with an error naming the entry, and no partial
 * result is returned.
 */
#include <cctype>

#include <fmt/format.h>

#include "internal/app/config/config.h"
#include "internal/app/steps.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "service/util/secrets/file.h"

namespace app {
namespace {

// The cast matters: tolower is undefined for negative values, which a plain char above 127 can
// have.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A secret given inline or by file (read now); both is a mistake.
errors::Result<std::string> Secret(const std::string& where, const char* key, const std::string& inline_value,
                                   const std::string& file) {
  if (file.empty()) return inline_value;
  if (!inline_value.empty()) return errors::Failf("{}: {} and {}File are both set; keep one", where, key, key);
  auto read = secrets::ReadFile(file);
  if (!read) return errors::Failf("{}.{}File: {}", where, key, read.error().message());
  return read;
}

// The private key of a JWT-bearer entry: a PEM file, or a service account's
// JSON key (its "private_key", and "client_email" as the issuer and
// "token_uri" as the endpoint when the entry names none).
errors::Status ReadKey(const std::string& where, const std::string& file, oauth::Credentials& c) {
  // The first character decides the format: content starting with "{" is parsed as JSON, and
  // anything else is taken as the PEM key unexamined here.
  auto content = secrets::ReadFile(file);
  if (!content) return errors::Failf("{}.privateKeyFile: {}", where, content.error().message());
  if (!content->starts_with("{")) {
    c.private_key = std::move(*content);
    return {};
  }
  auto doc = json::Unmarshal(*content);  // never quoted: it holds the key
  if (!doc || !doc->is_object() || !doc->contains("private_key") || !(*doc)["private_key"].is_string()) {
    return errors::Failf("{}.privateKeyFile {}: neither a PEM key nor a JSON key with a \"private_key\"", where, file);
  }
  c.private_key = (*doc)["private_key"].get<std::string>();
  // Values set in the entry win; the key file only fills those left empty.
  if (c.client_id.empty() && (*doc)["client_email"].is_string()) c.client_id = (*doc)["client_email"];
  if (c.token_url.empty() && (*doc)["token_uri"].is_string()) c.token_url = (*doc)["token_uri"];
  return {};
}

}  // namespace

errors::Result<bll::MailboxOAuth> InitMailboxOAuth() {
  const config::Smtp& smtp = config::C().Smtp;
  bll::MailboxOAuth out;
  for (const std::string& host : smtp.OAuth2TokenHosts) {
    if (host.empty()) return errors::Fail("smtp.oauth2TokenHosts: an empty host");
    out.token_hosts.push_back(Lower(host));
  }
  for (size_t i = 0; i < smtp.OAuth2.size(); ++i) {
    const config::SmtpOAuth2& e = smtp.OAuth2[i];
    // Entries count from 0 in messages, so the second one is "smtp.oauth2[1]".
    const std::string where = fmt::format("smtp.oauth2[{}]", i);
    if (e.Host.empty()) return errors::Failf("{}: no host (the SMTP server it is for)", where);
    bll::MailboxClient client{.host = Lower(e.Host), .from_domain = Lower(e.FromDomain)};
    oauth::Credentials& c = client.credentials;
    c.token_url = e.TokenUrl;
    c.client_id = e.ClientId;
    c.scope = e.Scope;
    c.subject = e.Subject;
    auto secret = Secret(where, "clientSecret", e.ClientSecret, e.ClientSecretFile);
    if (!secret) return std::unexpected(secret.error());
    c.client_secret = std::move(*secret);
    auto refresh = Secret(where, "refreshToken", e.RefreshToken, e.RefreshTokenFile);
    if (!refresh) return std::unexpected(refresh.error());
    c.refresh_token = std::move(*refresh);
    // A refresh token and a private key exclude each other, and a subject is accepted only along
    // with a key. The refresh token is tested after Secret has resolved it, so one given by file
    // counts too.
    if (!e.PrivateKeyFile.empty()) {
      if (!c.refresh_token.empty()) return errors::Failf("{}: a refresh token and a private key; keep one", where);
      if (auto s = ReadKey(where, e.PrivateKeyFile, c); !s) return std::unexpected(s.error());
    } else if (!e.Subject.empty()) {
      return errors::Failf("{}: a subject belongs to the JWT-bearer grant, which needs privateKeyFile", where);
    }
    // Has to follow ReadKey, which may have supplied the client id and the token endpoint from a
    // JSON key.
    if (auto s = oauth::Validate(c, where); !s) return std::unexpected(s.error());
    // Plain http draws a warning but does not stop start-up.
    if (oauth::CheckEndpoint(c.token_url)->plaintext) {
      logger::Write(logger::kWarning, {},
                    fmt::format("{}: the token endpoint {} is plain http: the client's secret travels unencrypted",
                                where, c.Endpoint()));
    }
    out.clients.push_back(std::move(client));
  }
  return out;
}

}  // namespace app
