/*
 * Lends out logged-in SMTP sessions and, with `keep` on, takes them back for later messages with
 * an equal key. A lease is filled from the idle list or by a new connection, carries its
 * transactions, and on release goes back to the idle list or is closed. The idle list, the count
 * of open connections and the closed flag are shared by the leases' threads and the reaper, under
 * one mutex. Opening sessions and sending QUIT happen outside that mutex, so a slow server does
 * not hold up the other leases.
 */
#include "service/util/mail/pool.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace mail {

namespace {

using Clock = std::chrono::steady_clock;

// Two messages may share a session only if each field set here is equal, so a new setting that
// shapes a session must be added to the key as well.
Pool::Key MakeKey(const Server& server, const Options& options) {
  Pool::Key key{.host = server.host,
                .port = server.port,
                .username = server.username,
                .password = {},
                .starttls = std::ranges::find(options.starttls_ports, server.port) != options.starttls_ports.end(),
                .auth = options.auth,
                .helo = options.helo_name};
  unsigned int size = 0;
  // A token login is keyed by its credential set, not by the token: a
  // session that logged in with an older token of the set is as good.
  const std::string& secret = server.token.empty() ? server.password : server.token_key;
  EVP_Digest(secret.data(), secret.size(), key.password.data(), &size, EVP_sha256(), nullptr);
  // The suffix keeps a token login from matching a password login of the same user, even if both
  // digests were equal.
  if (!server.token.empty()) key.username += "\x01oauth";
  return key;
}

// QUIT, without waiting long, and the connection closed.
void Quit(std::unique_ptr<Session> session) {
  if (session) session->Quit();
}

}  // namespace

// With a connect bound of 5 s and an exchange bound of 60 s this gives 65 s, or 75 s with `keep`.
std::chrono::milliseconds TransferBound(const Limits& limits, bool keep) {
  const std::chrono::milliseconds kept = keep ? kKeptReplyBound : std::chrono::seconds(0);
  return kept + limits.connect + limits.exchange;
}

Pool::Pool(PoolOptions options) : options_(std::move(options)) {
  if (options_.keep) reaper_ = std::thread([this] { Reap(); });
}

Pool::~Pool() { Close(); }

void Pool::Observe(ConnectionEvent event) const {
  if (options_.observe) options_.observe(event);
}

errors::Result<Pool::Lease> Pool::Take(const Server& server, const Limits& limits, const Options& options) {
  Lease lease(this, MakeKey(server, options), server, limits, options);
  // If both this and OpenNew fail, the lease goes without a session and its destructor gives
  // nothing back.
  if (options_.keep && TakeKept(lease)) return lease;
  if (auto s = OpenNew(lease); !s) return std::unexpected(s.error());
  return lease;
}

errors::Status Pool::Send(const Server& server, std::string_view from, const std::vector<std::string>& recipients,
                          std::string_view data, const Limits& limits, const Options& options) {
  auto lease = Take(server, limits, options);
  if (!lease) return std::unexpected(lease.error());
  return lease->Transfer(MakeEnvelope(from, recipients), data);
}

// Each round takes one matching session off the list under the lock, then tests it with the lock
// released. open_ stays the same when the session is handed out, since it counts idle and used
// connections alike.
bool Pool::TakeKept(Lease& lease) {
  while (true) {
    std::optional<Kept> kept;
    {
      syncx::MutexLock lock(mu_);
      if (closed_) return false;
      // Searches from the most recently used end, where a session is least likely to have expired.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == lease.key_) {
          kept = std::move(*it);
          // A reverse iterator's base() is one element past what it refers to, so next(it).base()
          // points at the match itself. The erase invalidates `it`, hence the break.
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!kept) return false;
    if (Clock::now() - kept->idle_since < options_.idle_limit && kept->session->Quiet()) {
      lease.session_ = std::move(kept->session);
      lease.messages_ = kept->messages;
      lease.counted_ = true;
      lease.kept_ = true;
      return true;
    }
    // Expired, or the server spoke while it was idle: close it, try the next.
    Quit(std::move(kept->session));
    syncx::MutexLock lock(mu_);
    --open_;
  }
}

errors::Status Pool::OpenNew(Lease& lease) {
  std::unique_ptr<Session> evicted;
  bool counted = false;
  if (options_.keep) {
    syncx::MutexLock lock(mu_);
    // At the cap, the front of the list gives up its slot whatever its key. With a cap of 2, one
    // idle and one in use, open_ goes 2, 1, 2. With none idle, the lease goes ahead uncounted.
    if (open_ >= options_.max_connections && !idle_.empty()) {
      evicted = std::move(idle_.front().session);
      idle_.pop_front();
      --open_;
    }
    counted = !closed_ && open_ < options_.max_connections;
    // The slot is reserved before connecting, so that threads opening at the same time cannot pass
    // the cap together. Every failure below must return it through `uncount`.
    if (counted) ++open_;
  }
  Quit(std::move(evicted));
  auto uncount = [&] {
    if (!counted) return;
    syncx::MutexLock lock(mu_);
    --open_;
  };
  auto session = Session::Open(lease.server_, lease.limits_, lease.options_);
  if (!session) {
    uncount();
    return std::unexpected(session.error());
  }
  Observe(ConnectionEvent::kOpened);
  if (auto s = (*session)->Authenticate(); !s) {
    (*session)->Quit();
    uncount();
    return s;
  }
  if (options_.keep) (*session)->set_pipelining(true);
  lease.session_ = std::move(*session);
  lease.messages_ = 0;
  // From here the lease owns the slot, and GiveBack uses this flag to decide whether to return it.
  lease.counted_ = counted;
  lease.kept_ = false;
  return {};
}

void Pool::GiveBack(Lease& lease) {
  // Moving the session out makes a second call return at once, so open_ is not decremented twice.
  std::unique_ptr<Session> session = std::move(lease.session_);
  if (!session) return;
  if (options_.keep && lease.counted_ && lease.messages_ < kMessagesPerConnection && session->Quiet()) {
    syncx::MutexLock lock(mu_);
    // Checked under the lock because Close may have emptied the list already; a session added
    // after that would miss its QUIT. It is then still owned here and closed below.
    if (!closed_) {
      idle_.push_back(Kept{
          .key = lease.key_, .session = std::move(session), .idle_since = Clock::now(), .messages = lease.messages_});
      return;
    }
  }
  Quit(std::move(session));
  if (lease.counted_) {
    syncx::MutexLock lock(mu_);
    --open_;
  }
}

// ---- Lease ----

Pool::Lease::Lease(Pool* pool, Key key, const Server& server, const Limits& limits, const Options& options)
    : pool_(pool), key_(std::move(key)), server_(server), limits_(limits), options_(options) {}

// The member initialisers leave pool_ and session_ null, so the Release inside the assignment does
// nothing.
Pool::Lease::Lease(Lease&& other) noexcept { *this = std::move(other); }

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this == &other) return *this;
  // Gives back the session held so far before it is overwritten; its slot in open_ would otherwise
  // stay taken.
  Release();
  pool_ = std::exchange(other.pool_, nullptr);
  key_ = std::move(other.key_);
  server_ = std::move(other.server_);
  limits_ = std::move(other.limits_);
  options_ = std::move(other.options_);
  session_ = std::move(other.session_);
  messages_ = other.messages_;
  counted_ = other.counted_;
  kept_ = other.kept_;
  return *this;
}

Pool::Lease::~Lease() {
  Release();
  // A plain memset just before the object ends could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(server_.password.data(), server_.password.size());
  OPENSSL_cleanse(server_.token.data(), server_.token.size());
}

void Pool::Lease::Release() {
  if (pool_ != nullptr && session_) pool_->GiveBack(*this);
}

const Capabilities& Pool::Lease::capabilities() const { return session_->capabilities(); }

// False for the first message on a new connection, true from the second on, and true from the
// start for one taken from the idle list.
bool Pool::Lease::Kept() const { return pool_->options_.keep && (kept_ || messages_ > 0); }

std::chrono::steady_clock::time_point Pool::Lease::EndsBy(std::span<const Clock::time_point> later) const {
  // Without `keep` no transaction renews the bound of the connection.
  if (!pool_->options_.keep) return session_->EndsBy();
  const auto each = TransferBound(limits_, true);
  auto end = Kept() ? Clock::now() + each : session_->EndsBy();
  // A later transaction begins at its own start time or when the one before ends, whichever is
  // later. With `each` at 75 s, a kept session and one later start at 100 s, the first ends by 75
  // s and the second by 175 s.
  for (const Clock::time_point start : later) end = std::max(end, start) + each;
  return end;
}

errors::Status Pool::Lease::Replace(std::optional<ConnectionEvent> why) {
  if (why) pool_->Observe(*why);
  // Must come before OpenNew, so that the old connection's slot is free again when the new one is
  // counted. If OpenNew then fails, session_ stays null.
  pool_->GiveBack(*this);  // closes it: it did not end cleanly, or it carried its last message
  return pool_->OpenNew(*this);
}

errors::Status Pool::Lease::Transfer(const errors::Result<Envelope>& envelope, std::string_view data) {
  if (!envelope) return std::unexpected(envelope.error());
  // A connection that has carried its share moves on to a new one.
  if (pool_->options_.keep && messages_ >= kMessagesPerConnection) {
    if (auto s = Replace(std::nullopt); !s) return s;
  }
  // Read after the replacement above, which resets messages_ and kept_: a fresh connection gets
  // neither the short reply bound nor a resend.
  const bool kept = Kept();
  if (kept) session_->Renew(kKeptReplyBound);
  errors::Status sent = session_->Transfer(*envelope, data);
  // The resend happens at most once; whatever the second attempt returns is the result.
  if (kept && !sent && session_->LostBeforeMail()) {
    if (auto s = Replace(ConnectionEvent::kReplaced); !s) return s;
    sent = session_->Transfer(*envelope, data);
  } else if (kept) {
    pool_->Observe(ConnectionEvent::kReused);
  }
  // Refused transactions count towards kMessagesPerConnection too.
  ++messages_;
  // A refused transaction leaves a connection that RSET can bring back.
  if (!sent && pool_->options_.keep) (void)session_->Reset();
  return sent;
}

void Pool::Reap() {
  syncx::MutexLock lock(mu_);
  while (!closed_) {
    // GiveBack need not wake this thread: a session returned during the wait expires after this
    // default. With a limit of 30 s, a wait begun at 0 ends by 30, and a session returned at 5 is
    // due at 35.
    auto next = Clock::now() + options_.idle_limit;
    for (const Kept& k : idle_) next = std::min(next, k.idle_since + options_.idle_limit);
    cv_.WaitUntil(mu_, next);
    std::vector<std::unique_ptr<Session>> expired;
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->idle_since >= options_.idle_limit) {
        expired.push_back(std::move(it->session));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    if (expired.empty()) continue;
    // QUIT goes out without the lock, which is taken again before the loop reads closed_.
    lock.Unlock();
    for (auto& s : expired) Quit(std::move(s));
    lock.Lock();
  }
}

void Pool::Close() {
  std::deque<Kept> idle;
  {
    syncx::MutexLock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.NotifyAll();
  }
  // Joined without the lock, since Reap needs it to see closed_ and return. Leases still in use
  // are closed by GiveBack when they end.
  if (reaper_.joinable()) reaper_.join();
  for (Kept& k : idle) Quit(std::move(k.session));
}

int Pool::Idle() const {
  syncx::MutexLock lock(mu_);
  return static_cast<int>(idle_.size());
}

// Leaves out leases opened past the cap, which are not counted in open_.
int Pool::Connections() const {
  syncx::MutexLock lock(mu_);
  return open_;
}

}  // namespace mail
