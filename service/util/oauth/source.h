// The token source: access tokens per credential set, fetched once at a time
// and kept until a fifth of their lifetime is left.
//
// One Source serves one side of the service (the engine client, the
// mailboxes); any number of threads call it at once. For each credential set
// (keyed by Credentials::Digest) it keeps:
//
//   - the newest token. Get serves it while more than a fifth of its
//     lifetime is left (the margin scales: a 20-second token is renewed 4 s
//     ahead, an hour's 12 minutes ahead). In the last fifth the first caller
//     fetches a new one while the others keep using the current one; after
//     the token has expired every caller waits for the one fetch. A token
//     whose answer had no expires_in (or 0) is kept a minute at most.
//   - one fetch at a time (single flight): a burst of jobs makes one request,
//     and its callers share its answer or its error. Sets never wait for each
//     other: a failing endpoint holds up only the callers of its own set.
//   - nothing older: a token replaces the kept one only when its request
//     began later; Drop(token) forgets the kept one only if it is still that
//     token, so a late refusal never drops a newer token.
//   - the newest refresh token. An endpoint that rotates it answers with a
//     new one; that one is used for the next grant and kept in the
//     RefreshStore (Redis, under a key of the worker's own) so that a
//     restart or another instance starts from the newest, not from the one
//     configured (endpoints revoke a whole chain when a rotated token is used
//     again). The store is read before each refresh grant.
//
// Errors are those of Exchange (kind kRejected when the endpoint refused the
// client or the grant); their texts hold no secret. A failed renewal while
// the current token is valid is not an error: the token is served and the
// renewal tried again a second later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/oauth/credentials.h"
#include "service/util/oauth/grant.h"
#include "service/util/sync/mutex.h"

namespace oauth {

// Where rotated refresh tokens are kept across restarts and instances.
// Implemented above this unit (over the Redis client); thread-safe, each
// call bounded in time.
class RefreshStore {
 public:
  virtual ~RefreshStore() = default;
  // The token kept under `key`; none when there is none.
  virtual errors::Result<std::optional<std::string>> Load(const std::string& key) = 0;
  // Keeps `token` under `key` for `ttl`.
  virtual errors::Status Save(const std::string& key, const std::string& token, std::chrono::seconds ttl) = 0;
};

// The key under which the refresh token of `configured` is kept: it names
// the configured set, so a newly configured refresh token starts afresh.
std::string RefreshKey(const Credentials& configured);

// A refresh token's keeping time when the endpoint names none.
inline constexpr auto kDefaultRefreshLifetime = std::chrono::hours(24 * 90);

struct Token {
  std::string value;
  std::chrono::steady_clock::time_point expires;
  std::chrono::steady_clock::duration lifetime{};
};

// How one token request ended, for the metrics.
enum class Outcome { kOk, kRefused, kFailed };
std::string_view OutcomeName(Outcome outcome);

struct SourceOptions {
  // Posts a grant; Exchange unless a test puts another in its place.
  std::function<errors::Result<Answer>(const Credentials&)> fetch = {};
  // Rotated refresh tokens; none: kept in memory only.
  std::shared_ptr<RefreshStore> store = {};
  // Called after every request to an endpoint (not for cached tokens).
  std::function<void(Grant, Outcome)> on_request = {};
  // A line for the log (a refresh token that could not be kept); no secret
  // is ever in it.
  std::function<void(const std::string&)> warn = {};
  // The clock (tests).
  std::function<std::chrono::steady_clock::time_point()> now = {};
  // How long a token without expires_in is kept.
  std::chrono::seconds unstated_lifetime{60};
  // How long a caller waits for another's fetch of the same set.
  std::chrono::milliseconds wait_bound = std::chrono::milliseconds(kExchangeTimeout) + std::chrono::seconds(5);
};

class Source {
 public:
  explicit Source(SourceOptions options = {});
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // A token for `c`, cached or fetched (see above).
  errors::Result<Token> Get(const Credentials& c);

  // A peer refused `token` (expired early, revoked): forget it, if it is
  // still the one kept for `c`, so that the next Get fetches.
  void Drop(const Credentials& c, std::string_view token);

 private:
  struct Entry;
  std::shared_ptr<Entry> EntryFor(const std::string& key) EMAIL_EXCLUDES(mu_);
  std::chrono::steady_clock::time_point Now() const;
  // The credentials to post: with the newest refresh token (read from the
  // store first).
  Credentials ForRequest(const Credentials& c, Entry& e) EMAIL_EXCLUDES(mu_);
  void KeepRefresh(const Credentials& c, const Answer& answer) EMAIL_EXCLUDES(mu_);

  SourceOptions options_;
  syncx::Mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_ EMAIL_GUARDED_BY(mu_);
};

}  // namespace oauth
