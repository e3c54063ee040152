/*
 * Walks a table that pairs each file key with the secret it fills, and stops at the first error; a
 * further secret needs only a row in the table.
 */
#include "internal/app/config/secret_files.h"

#include <functional>
#include <utility>

#include "service/util/secrets/file.h"

namespace config {
namespace {

struct SecretFile {
  const char* file_key;
  const char* key;
  // The file key's value and the field it fills.
  std::function<std::pair<const std::string&, std::string&>(Config&)> fields;
};

const SecretFile kSecretFiles[] = {
    {"redis.passwordFile", "redis.password",
     [](Config& c) -> std::pair<const std::string&, std::string&> {
       return {c.Redis.PasswordFile, c.Redis.Password};
     }},
    {"mongo.addrFile", "mongo.addr",
     [](Config& c) -> std::pair<const std::string&, std::string&> {
       return {c.Mongo.AddrFile, c.Mongo.Addr};
     }},
};

}  // namespace

errors::Status ReadSecretFiles(Config& c) {
  for (const SecretFile& s : kSecretFiles) {
    // Both names are references into c, so assigning to secret below changes the configuration
    // itself.
    auto [path, secret] = s.fields(c);
    if (path.empty()) continue;
    if (!secret.empty()) return errors::Failf("{} and {} are both set: keep one of them", s.key, s.file_key);
    auto read = secrets::ReadFile(path);
    // Secrets from earlier rows stay in c on this return, so the caller has to discard it, as Load
    // does.
    if (!read) return errors::Failf("{}: {}", s.file_key, read.error().message());
    secret = std::move(*read);
  }
  return {};
}

}  // namespace config
