#include "service/util/mail/pool.h"

#include <algorithm>
#include <optional>

#include <openssl/evp.h>

namespace mail {

namespace {

using Clock = std::chrono::steady_clock;

Pool::Key MakeKey(const Server& server, const Options& options) {
  Pool::Key key{.host = server.host,
                .port = server.port,
                .username = server.username,
                .password = {},
                .starttls = std::ranges::find(options.starttls_ports, server.port) != options.starttls_ports.end(),
                .auth = options.auth,
                .helo = options.helo_name};
  unsigned int size = 0;
  EVP_Digest(server.password.data(), server.password.size(), key.password.data(), &size, EVP_sha256(), nullptr);
  return key;
}

// QUIT, without waiting long, and the connection closed.
void Quit(std::unique_ptr<Session> session) {
  if (session) session->Quit();
}

}  // namespace

Pool::Pool(PoolOptions options) : options_(std::move(options)) {
  if (options_.keep) reaper_ = std::thread([this] { Reap(); });
}

Pool::~Pool() { Close(); }

void Pool::Observe(ConnectionEvent event) const {
  if (options_.observe) options_.observe(event);
}

errors::Status Pool::Send(const Server& server, std::string_view from, const std::vector<std::string>& recipients,
                          std::string_view data, const Limits& limits, const Options& options) {
  const Key key = MakeKey(server, options);
  // 1. A kept connection, or a new one logged in.
  std::optional<Lease> lease = options_.keep ? TakeKept(key) : std::nullopt;
  const bool reused = lease.has_value();
  if (!lease) {
    auto opened = OpenNew(server, limits, options);
    if (!opened) return std::unexpected(opened.error());
    lease = std::move(*opened);
  }
  // 2. The addresses, checked after authentication as mail::Send does.
  auto envelope = MakeEnvelope(from, recipients);
  if (!envelope) {
    GiveBack(key, std::move(*lease));
    return std::unexpected(envelope.error());
  }
  // 3. The transaction; on a kept connection that turns out dead before
  //    MAIL FROM is accepted, once more on a new one.
  auto transfer = [&] {
    if (options_.keep) lease->session->set_pipelining(true);
    return lease->session->Transfer(*envelope, data);
  };
  if (reused) lease->session->Renew(kKeptReplyBound);
  errors::Status sent = transfer();
  if (reused && !sent && lease->session->LostBeforeMail()) {
    Observe(ConnectionEvent::kReplaced);
    GiveBack(key, std::move(*lease));  // closes it: it did not end cleanly
    auto opened = OpenNew(server, limits, options);
    if (!opened) return std::unexpected(opened.error());
    lease = std::move(*opened);
    sent = transfer();
  } else if (reused) {
    Observe(ConnectionEvent::kReused);
  }
  // 4. A refused transaction leaves a connection that RSET can bring back.
  if (!sent && options_.keep) (void)lease->session->Reset();
  GiveBack(key, std::move(*lease));
  return sent;
}

std::optional<Pool::Lease> Pool::TakeKept(const Key& key) {
  while (true) {
    std::optional<Kept> kept;
    {
      syncx::MutexLock lock(mu_);
      if (closed_) return std::nullopt;
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          kept = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!kept) return std::nullopt;
    if (Clock::now() - kept->idle_since < options_.idle_limit && kept->session->Quiet()) {
      return Lease{.session = std::move(kept->session), .messages = kept->messages, .counted = true};
    }
    // Expired, or the server spoke while it was idle: close it, try the next.
    Quit(std::move(kept->session));
    syncx::MutexLock lock(mu_);
    --open_;
  }
}

errors::Result<Pool::Lease> Pool::OpenNew(const Server& server, const Limits& limits, const Options& options) {
  std::unique_ptr<Session> evicted;
  bool counted = false;
  if (options_.keep) {
    syncx::MutexLock lock(mu_);
    if (open_ >= options_.max_connections && !idle_.empty()) {
      evicted = std::move(idle_.front().session);
      idle_.pop_front();
      --open_;
    }
    counted = !closed_ && open_ < options_.max_connections;
    if (counted) ++open_;
  }
  Quit(std::move(evicted));
  auto uncount = [&] {
    if (!counted) return;
    syncx::MutexLock lock(mu_);
    --open_;
  };
  auto session = Session::Open(server, limits, options);
  if (!session) {
    uncount();
    return std::unexpected(session.error());
  }
  Observe(ConnectionEvent::kOpened);
  if (auto s = (*session)->Authenticate(); !s) {
    (*session)->Quit();
    uncount();
    return std::unexpected(s.error());
  }
  return Lease{.session = std::move(*session), .messages = 0, .counted = counted};
}

void Pool::GiveBack(const Key& key, Lease lease) {
  const int messages = lease.messages + 1;
  if (options_.keep && lease.counted && messages < kMessagesPerConnection && lease.session->Quiet()) {
    syncx::MutexLock lock(mu_);
    if (!closed_) {
      idle_.push_back(
          Kept{.key = key, .session = std::move(lease.session), .idle_since = Clock::now(), .messages = messages});
      return;
    }
  }
  Quit(std::move(lease.session));
  if (lease.counted) {
    syncx::MutexLock lock(mu_);
    --open_;
  }
}

void Pool::Reap() {
  syncx::MutexLock lock(mu_);
  while (!closed_) {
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
  if (reaper_.joinable()) reaper_.join();
  for (Kept& k : idle) Quit(std::move(k.session));
}

int Pool::Idle() const {
  syncx::MutexLock lock(mu_);
  return static_cast<int>(idle_.size());
}

int Pool::Connections() const {
  syncx::MutexLock lock(mu_);
  return open_;
}

}  // namespace mail
