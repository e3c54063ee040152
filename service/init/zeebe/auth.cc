/*
 * Asks the shared source for a token on every call and passes a refused one back to be dropped.
 */
#include "service/init/zeebe/auth.h"

namespace zeebe {

CallAuth::CallAuth(oauth::Credentials credentials, std::shared_ptr<oauth::Source> source)
    : credentials_(std::move(credentials)), source_(std::move(source)) {}

errors::Result<std::string> CallAuth::Attach(grpc::ClientContext& ctx) const {
  auto token = source_->Get(credentials_);
  // Returns before AddMetadata, so a failed fetch leaves `ctx` without an authorization entry.
  if (!token) return errors::Failf("no access token for the gateway: {}", token.error().message());
  ctx.AddMetadata("authorization", "Bearer " + token->value);
  return token->value;
}

void CallAuth::Refused(const std::string& token) const { source_->Drop(credentials_, token); }

}  // namespace zeebe
