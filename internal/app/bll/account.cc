/*
 * Turns a project's cached settings into the SMTP server value used for login: ReadAccount calls
 * an AccountSource, and the one built by SettingsAccounts fetches the record and maps it through
 * AccountServer.
 */
#include "internal/app/bll/account.h"

#include "service/init/cache/setting/setting.h"

namespace bll {

mail::Server AccountServer(const entity::Email& email) {
  mail::Server server{.host = email.Host, .port = email.Port, .username = email.From, .password = email.Password};
  // A record without this section leaves server.oauth at its default.
  if (email.OAuth2) {
    const entity::EmailOAuth2& r = *email.OAuth2;
    server.oauth = oauth::Credentials{.token_url = r.TokenURL,
                                      .client_id = r.ClientID,
                                      .client_secret = r.ClientSecret,
                                      .scope = r.Scope,
                                      .refresh_token = r.RefreshToken};
  }
  return server;
}

AccountSource SettingsAccounts(std::shared_ptr<redisdb::Client> redis, std::shared_ptr<mongodb::Client> mongo) {
  // The closure holds its own shared_ptr to each client, so it stays usable after the caller drops
  // theirs.
  return [redis = std::move(redis), mongo = std::move(mongo)](
             const ctx::Context& ctx, const std::string& project,
             const redisdb::Reply* mirror) -> errors::Result<mail::Server> {
    entity::Setting setting;
    // redis is dereferenced here, so it must not be null; mongo is handed on as a pointer.
    if (auto got = setting::Get(ctx, *redis, mongo, project, setting, mirror); !got) {
      return std::unexpected(got.error());
    }
    return AccountServer(setting.Email);
  };
}

errors::Result<mail::Server> ReadAccount(const AccountSource& source, const ctx::Context& ctx,
                                         const std::string& project_id, const redisdb::Reply* mirror) {
  auto account = source(ctx, project_id, mirror);
  // Only the message text of the source's error goes into the new one.
  if (!account) return errors::Failf("获取系统配置缓存失败:{}", account.error().message());
  return account;
}

}  // namespace bll
