// The access-token check of a secured gateway: each call's bearer token is
// introspected at the authorization server, as a real gateway validates it.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tools/gateway/impl.h"

namespace gatewaydouble {
namespace {

// "active" and an audience holding `audience`, as the introspection
// endpoint answers for `token`.
bool Valid(const std::string& url, const std::string& audience, const std::string& token) {
  size_t path_at = url.find('/', url.find("://") + 3);
  httplib::Client client(url.substr(0, path_at));
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  auto r = client.Post(url.substr(path_at), httplib::Params{{"token", token}});
  // No answer within the timeouts, or any status but 200, counts as an invalid token.
  if (!r || r->status != 200) return false;
  auto answer = nlohmann::json::parse(r->body, nullptr, false);
  if (!answer.is_object() || answer.value("active", false) != true) return false;
  auto aud = answer.find("aud");
  if (aud == answer.end()) return false;
  // The audience may be a single string or an array of them; any other type is refused.
  if (aud->is_string()) return *aud == audience;
  return aud->is_array() && std::find(aud->begin(), aud->end(), audience) != aud->end();
}

}  // namespace

grpc::Status Gateway::Impl::CheckToken(grpc::ServerContext* ctx) {
  std::string url, audience;
  {
    // Copied so that the HTTP request below runs without mu, and other calls need not wait for the
    // authorization server.
    syncx::MutexLock lock(mu);
    url = introspection_url;
    audience = token_audience;
  }
  const auto& metadata = ctx->client_metadata();
  auto entry = metadata.find("authorization");
  const bool carried = entry != metadata.end();
  std::string token;
  if (carried) {
    std::string value(entry->second.data(), entry->second.size());
    // Another scheme leaves the token empty: the call still counts as carrying one, but is refused
    // when tokens are required.
    if (value.starts_with("Bearer ")) token = value.substr(7);
  }
  if (carried) {
    // Recorded before the URL is looked at, so calls are counted even while no check is required.
    // tokens_seen keeps each token once, in order of first arrival.
    syncx::MutexLock lock(mu);
    ++token_calls;
    if (!token.empty() && std::find(tokens_seen.begin(), tokens_seen.end(), token) == tokens_seen.end()) {
      tokens_seen.push_back(token);
    }
  }
  if (url.empty()) return grpc::Status::OK;
  const bool valid = !token.empty() && Valid(url, audience, token);
  syncx::MutexLock lock(mu);
  // refuse_valid counts down on valid tokens only: at 2, the next two are refused as "invalid
  // token" and the third passes.
  if (valid && refuse_valid == 0) return grpc::Status::OK;
  if (valid) --refuse_valid;
  if (carried) ++refused_tokens;
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, token.empty() ? "no bearer token" : "invalid token");
}

void Gateway::RequireTokens(std::string introspection_url, std::string audience) {
  syncx::MutexLock lock(impl_->mu);
  impl_->introspection_url = std::move(introspection_url);
  impl_->token_audience = std::move(audience);
}

// Replaces what is left of an earlier count rather than adding to it.
void Gateway::RefuseValidTokens(int n) {
  syncx::MutexLock lock(impl_->mu);
  impl_->refuse_valid = n;
}

int Gateway::TokenCalls() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->token_calls;
}

int Gateway::RefusedTokenCalls() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->refused_tokens;
}

std::vector<std::string> Gateway::TokensSeen() const {
  syncx::MutexLock lock(impl_->mu);
  return impl_->tokens_seen;
}

}  // namespace gatewaydouble
