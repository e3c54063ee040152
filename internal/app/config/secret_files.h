// Secrets kept out of the configuration file.
//
// Each secret key has a companion that names a file holding the secret
// instead: a systemd credential ($CREDENTIALS_DIRECTORY/name, given by
// LoadCredential=), a secret mounted into a container, a file of the
// operator's own. Loading reads each named file once, with
// secrets::ReadFile (the file a link points to must not be readable by
// others; trailing line ends removed), and puts its content where the key
// itself would have put it, so nothing downstream knows where a secret
// came from.
//
//   file key             fills            holds
//   redis.passwordFile   redis.password   the Redis password
//   mongo.addrFile       mongo.addr       the whole MongoDB URI (its user-info
//                                         is the secret)
//
// A key and its file key both set is an error: which one was meant cannot
// be told. Errors name the file key and the path, never the content.
#pragma once

#include "internal/app/config/config.h"
#include "service/errors/error.h"

namespace config {

// Fills the secrets of `c` from their files (the table above).
errors::Status ReadSecretFiles(Config& c);

}  // namespace config
