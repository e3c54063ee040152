/*
 * Hands out access tokens from a cache with one entry per credential digest. Get inspects the
 * entry under its mutex and then serves the kept token, waits for a fetch already running, or
 * marks the entry as fetching and does the request itself with the mutex released. ForRequest
 * picks the refresh token before that request and KeepRefresh stores a rotated one after it, both
 * outside the entry's lock. The result is then written back under the lock, where woken waiters
 * read it.
 */
#include "service/util/oauth/source.h"

#include <fmt/format.h>

namespace oauth {

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk: return "ok";
    case Outcome::kRefused: return "refused";
    case Outcome::kFailed: return "failed";
  }
  return "failed";
}

std::string RefreshKey(const Credentials& configured) { return "email:oauth:refresh:" + configured.Digest(); }

namespace {
// After a renewal failed while the kept token is still valid, the next try
// waits this long (the callers meanwhile use the kept token).
constexpr auto kRenewAgain = std::chrono::seconds(1);
}  // namespace

struct Source::Entry {
  syncx::Mutex mu;
  syncx::CondVar cv;
  // May hold an expired token, since nothing clears it on expiry; readers must compare expires
  // with Now() themselves.
  std::optional<Token> token EMAIL_GUARDED_BY(mu);
  // When the request that brought `token` began.
  std::chrono::steady_clock::time_point began EMAIL_GUARDED_BY(mu);
  bool fetching EMAIL_GUARDED_BY(mu) = false;
  // Fetches ended so far, and the error of the last one (none: it
  // succeeded), for the callers that waited for it.
  uint64_t ended EMAIL_GUARDED_BY(mu) = 0;
  std::optional<errors::Error> error EMAIL_GUARDED_BY(mu);
  // Consulted only while the kept token is valid; once it has expired, the next caller fetches
  // without this delay.
  std::chrono::steady_clock::time_point renew_again EMAIL_GUARDED_BY(mu);
  // The newest refresh token (empty: the configured one).
  std::string refresh EMAIL_GUARDED_BY(mu);
};

Source::Source(SourceOptions options) : options_(std::move(options)) {
  if (!options_.fetch) options_.fetch = Exchange;
}

std::chrono::steady_clock::time_point Source::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

// mu_ covers just the map lookup. The shared pointer lets the caller lock the entry after mu_ is
// released, so one set's work does not block another's lookup.
std::shared_ptr<Source::Entry> Source::EntryFor(const std::string& key) {
  syncx::MutexLock lock(mu_);
  auto& e = entries_[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

// Takes e.mu itself, so it must be called without it. A stored token wins over the one in memory,
// and that one over the configured one; a failed load only warns.
Credentials Source::ForRequest(const Credentials& c, Entry& e) {
  Credentials out = c;
  if (c.grant() != Grant::kRefreshToken) return out;
  std::string newest;
  if (options_.store) {
    auto kept = options_.store->Load(RefreshKey(c));
    if (!kept && options_.warn) {
      options_.warn(fmt::format("oauth: cannot read the kept refresh token of {} (client {}): {}", c.Endpoint(),
                                c.client_id, kept.error().message()));
    }
    if (kept && *kept && !(*kept)->empty()) newest = **kept;
  }
  syncx::MutexLock lock(e.mu);
  if (!newest.empty()) e.refresh = newest;
  if (!e.refresh.empty()) out.refresh_token = e.refresh;
  return out;
}

void Source::KeepRefresh(const Credentials& c, const Answer& answer) {
  if (c.grant() != Grant::kRefreshToken || answer.refresh_token.empty() || !options_.store) return;
  auto ttl = answer.refresh_expires_in.count() > 0
                 ? answer.refresh_expires_in
                 : std::chrono::duration_cast<std::chrono::seconds>(kDefaultRefreshLifetime);
  if (auto s = options_.store->Save(RefreshKey(c), answer.refresh_token, ttl); !s && options_.warn) {
    options_.warn(
        fmt::format("oauth: cannot keep the rotated refresh token of {} (client {}); a restart would "
                    "use an older one: {}",
                    c.Endpoint(), c.client_id, s.error().message()));
  }
}

errors::Result<Token> Source::Get(const Credentials& c) {
  std::shared_ptr<Entry> entry = EntryFor(c.Digest());
  Entry& e = *entry;
  syncx::MutexLock lock(e.mu);
  // Fixed once before the loop, so repeated waits share one deadline: 10 s + 5 s = 15 s by
  // default. It uses the real clock, not options_.now.
  const auto wait_until = std::chrono::steady_clock::now() + options_.wait_bound;
  for (;;) {
    const auto now = Now();
    const bool valid = e.token && now < e.token->expires;
    if (valid) {
      // With a lifetime of 60 s the margin is 12 s, so renewal starts 48 s after the request
      // began.
      const auto renew_at = e.token->expires - e.token->lifetime / 5;
      if (now < renew_at || e.fetching || now < e.renew_again) return *e.token;
      break;  // this caller renews
    }
    if (!e.fetching) break;  // this caller fetches
    // Counting ended fetches lets a waiter notice that its fetch is over even if another has
    // started before it wakes.
    const uint64_t seen = e.ended;
    while (e.fetching && e.ended == seen) {
      if (!e.cv.WaitUntil(e.mu, wait_until) && std::chrono::steady_clock::now() >= wait_until) {
        return errors::Failf("token endpoint {}: no answer to another caller's request within {} ms", c.Endpoint(),
                             options_.wait_bound.count());
      }
    }
    // Shares the error of the fetch waited for. Otherwise the loop looks again, and this caller
    // may have to fetch if the token is gone.
    if (e.ended != seen && e.error && !(e.token && Now() < e.token->expires)) return errors::Fail(*e.error);
  }

  e.fetching = true;
  lock.Unlock();
  const auto began = Now();
  Credentials request = ForRequest(c, e);
  auto answer = options_.fetch(request);
  if (options_.on_request) {
    options_.on_request(c.grant(), answer                        ? Outcome::kOk
                                   : answer.error().IsRejected() ? Outcome::kRefused
                                                                 : Outcome::kFailed);
  }
  // Passes c rather than request, so the store key is the one ForRequest loads from. Saving before
  // fetching is cleared lets the next fetch here find the rotated token.
  if (answer) KeepRefresh(c, *answer);
  lock.Lock();
  e.fetching = false;
  ++e.ended;
  // Waiters cannot go on until this caller releases the lock on return, so they see the token or
  // error set below.
  e.cv.NotifyAll();
  if (!answer) {
    e.error = answer.error();
    e.renew_again = Now() + kRenewAgain;
    if (e.token && Now() < e.token->expires) return *e.token;
    return std::unexpected(answer.error());
  }
  e.error.reset();
  if (answer->refresh_token.size() && request.grant() == Grant::kRefreshToken) e.refresh = answer->refresh_token;
  Token token;
  token.value = std::move(answer->access_token);
  token.lifetime = answer->expires_in.count() > 0 ? std::chrono::steady_clock::duration(answer->expires_in)
                                                  : std::chrono::steady_clock::duration(options_.unstated_lifetime);
  // Counted from when the request began: the endpoint's clock started no
  // sooner.
  token.expires = began + token.lifetime;
  if (!e.token || began >= e.began) {
    e.token = token;
    e.began = began;
  }
  return token;
}

void Source::Drop(const Credentials& c, std::string_view token) {
  std::shared_ptr<Entry> entry = EntryFor(c.Digest());
  syncx::MutexLock lock(entry->mu);
  if (entry->token && entry->token->value == token) entry->token.reset();
}

}  // namespace oauth
