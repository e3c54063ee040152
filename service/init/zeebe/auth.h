// Access tokens on the gateway calls of a secured engine.
//
// A secured gateway takes a call only with "authorization: Bearer <token>",
// the token from the client-credentials grant at the engine's authorization
// server. `CallAuth` puts it on each call's ClientContext as a metadata
// entry of that call: gRPC C++ sends call credentials over TLS channels
// only, and local set-ups reach the gateway in plain text; the channel is
// built once and never again per token.
//
// Tokens come from an oauth::Source (cached, renewed ahead of expiry, one
// request at a time). A call answered UNAUTHENTICATED hands its token to
// `Refused`, which forgets it, and the caller retries that call once with a
// new token. Thread-safe; shared by every call of the client.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "service/errors/error.h"
#include "service/util/oauth/credentials.h"
#include "service/util/oauth/source.h"

namespace zeebe {

class CallAuth {
 public:
  CallAuth(oauth::Credentials credentials, std::shared_ptr<oauth::Source> source);

  // Adds the authorization entry to `ctx`; returns the token it carries.
  // Error: "no access token for the gateway: <the token source's error>".
  errors::Result<std::string> Attach(grpc::ClientContext& ctx) const;

  // The gateway refused `token`: the next Attach fetches another.
  void Refused(const std::string& token) const;

  const oauth::Credentials& credentials() const { return credentials_; }

 private:
  const oauth::Credentials credentials_;
  const std::shared_ptr<oauth::Source> source_;
};

}  // namespace zeebe
