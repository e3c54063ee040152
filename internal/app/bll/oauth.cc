/*
 * Decides whether a mailbox logs in with an OAuth token and fetches that token. PrepareLogin
 * drives it: FindAccountClient picks a client, either from the account's own record, vetted by
 * FromRecord, or from the configured list, and the token source turns its credentials into a token
 * placed on the server. The set of endpoints already warned about is the one piece of mutable
 * state at namespace level, and a mutex guards it. Apart from that path, RedisStore lets a token
 * source keep refresh tokens in Redis.
 */
#include "internal/app/bll/oauth.h"

#include <algorithm>
#include <cctype>

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "service/logger/logger.h"
#include "service/util/sync/mutex.h"

namespace bll {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 become where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string DomainOf(std::string_view address) {
  size_t at = address.rfind('@');
  return at == std::string_view::npos ? "" : Lower(address.substr(at + 1));
}

errors::Result<AccountClient> FromRecord(const oauth::Credentials& r, const MailboxOAuth& oauth) {
  auto bad = [](std::string_view why) { return errors::Failf("settings oauth2: {}", why); };
  if (r.token_url.empty()) return bad("no tokenUrl");
  if (r.client_id.empty()) return bad("no clientId");
  auto check = oauth::CheckEndpoint(r.token_url);
  if (!check) return bad(check.error().message());
  if (check->plaintext && !check->loopback) {
    return bad(
        fmt::format("token endpoint {:?} is http: on a host that is not loopback; only https: is taken", r.Endpoint()));
  }
  // The comparison is exact, with no suffix matching: a listed "example.com" does not admit
  // "login.example.com".
  if (!oauth.token_hosts.empty() &&
      std::find(oauth.token_hosts.begin(), oauth.token_hosts.end(), check->host) == oauth.token_hosts.end()) {
    return bad(fmt::format("token endpoint host {:?} is not among smtp.oauth2TokenHosts", check->host));
  }
  AccountClient out;
  out.from_record = true;
  out.plaintext = check->plaintext;
  // What a record may name, and nothing else: no key, no subject.
  out.credentials = oauth::Credentials{.token_url = r.token_url,
                                       .client_id = r.client_id,
                                       .client_secret = r.client_secret,
                                       .scope = r.scope,
                                       .refresh_token = r.refresh_token};
  // Asks the reduced copy for its grant, so the check applies to exactly the fields that will be
  // used.
  if (out.credentials.grant() == oauth::Grant::kClientCredentials && r.client_secret.empty()) {
    return bad("no clientSecret (or refreshToken)");
  }
  return out;
}

}  // namespace

errors::Result<std::optional<AccountClient>> FindAccountClient(const mail::Server& account, const MailboxOAuth& oauth) {
  // A record's client takes precedence, and a broken one ends the search with its error; the
  // configured list is not tried as a fallback.
  if (account.oauth) {
    auto client = FromRecord(*account.oauth, oauth);
    if (!client) return std::unexpected(client.error());
    return std::optional<AccountClient>(std::move(*client));
  }
  const std::string host = Lower(account.host), domain = DomainOf(account.username);
  for (const MailboxClient& c : oauth.clients) {
    // The first match wins, so order counts: an entry for the same host with an empty from_domain
    // hides a later one for "example.com". Entries are compared as stored, hence their need to be
    // lower case.
    if (c.host != host || (!c.from_domain.empty() && c.from_domain != domain)) continue;
    AccountClient out{.credentials = c.credentials};
    // The subject is filled in on the copy, which leaves the shared entry usable for other
    // senders.
    if (out.credentials.grant() == oauth::Grant::kJwtBearer && out.credentials.subject.empty()) {
      out.credentials.subject = account.username;
    }
    // For a configured entry a failed endpoint check is no error here; it just leaves plaintext
    // false.
    auto check = oauth::CheckEndpoint(out.credentials.token_url);
    out.plaintext = check && check->plaintext;
    return std::optional<AccountClient>(std::move(out));
  }
  return std::optional<AccountClient>();
}

namespace {

// The record endpoints in plain http: warned about once each.
syncx::Mutex warned_mu;
std::set<std::string> warned EMAIL_GUARDED_BY(warned_mu);

// insert reports whether the endpoint was new, so of several threads meeting it at once just one
// logs. The lock ends with the inner block, before the log line is written.
void WarnPlaintext(const oauth::Credentials& c) {
  {
    syncx::MutexLock lock(warned_mu);
    if (!warned.insert(c.Endpoint()).second) return;
  }
  logger::Write(logger::kWarning, {},
                fmt::format("smtp: the token endpoint {} of client {} is plain http: its secret travels unencrypted",
                            c.Endpoint(), c.client_id));
}

class RedisStore : public oauth::RefreshStore {
 public:
  explicit RedisStore(std::shared_ptr<redisdb::Client> redis) : redis_(std::move(redis)) {}
  errors::Result<std::optional<std::string>> Load(const std::string& key) override {
    auto got = redis_->Get(ctx::Context::WithTimeout(std::chrono::seconds(5)), key);
    // A nil reply means that no token is stored, which is a normal answer and not a failure, so it
    // becomes an empty optional.
    if (!got && got.error().IsNil()) return std::optional<std::string>();
    if (!got) return std::unexpected(got.error());
    return std::optional<std::string>(std::move(*got));
  }
  errors::Status Save(const std::string& key, const std::string& token, std::chrono::seconds ttl) override {
    auto set = redis_->Set(ctx::Context::WithTimeout(std::chrono::seconds(5)), key, token, ttl);
    if (!set) return std::unexpected(set.error());
    return {};
  }

 private:
  std::shared_ptr<redisdb::Client> redis_;
};

}  // namespace

errors::Status PrepareLogin(mail::Server& server, mail::AuthMechanism auth, const MailboxOAuth& oauth,
                            oauth::Source& tokens, std::optional<oauth::Credentials>& used) {
  // Cleared first, so that a caller reusing the variable does not see the client of an earlier
  // login.
  used.reset();
  if (!mail::UsesToken(auth)) return {};
  auto client = FindAccountClient(server, oauth);
  if (!client) return std::unexpected(client.error());
  if (!*client) return {};
  if ((*client)->plaintext && (*client)->from_record) WarnPlaintext((*client)->credentials);
  auto token = tokens.Get((*client)->credentials);
  if (!token) return errors::Failf("smtp: no access token for the account: {}", token.error().message());
  server.token = std::move(token->value);
  // The digest has to be taken before the next line moves the credentials away.
  server.token_key = (*client)->credentials.Digest();
  used = std::move((*client)->credentials);
  return {};
}

std::shared_ptr<oauth::RefreshStore> RedisRefreshStore(std::shared_ptr<redisdb::Client> redis) {
  return std::make_shared<RedisStore>(std::move(redis));
}

}  // namespace bll
