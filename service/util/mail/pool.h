// SMTP connections kept between messages, per server and login.
//
// `Pool::Send` does what `mail::Send` does (smtp.h: connect, TLS, EHLO,
// AUTH, the envelope, DATA) for one message, but may carry it over a
// connection that an earlier message left open, and may leave its own
// connection open for the next one. Nothing is queued: the message goes
// out on the calling thread, inside the call.
//
// A connection is kept only for messages whose settings are the same in
// every respect that shapes a session: host, port, login, password (kept as
// a digest, never as text), TLS mode (implicit or STARTTLS), AUTH mechanism
// and EHLO name; anything else changed opens a new connection.
//
// A message is never sent twice and never lost:
//   - a kept connection is used only when it is quiet (nothing from the
//     server since its last transaction ended: a server that timed it out
//     has sent 421 or closed it);
//   - if it died all the same, that shows before the server accepts MAIL
//     FROM (a closed or reset connection, "421", or no reply within
//     kKeptReplyBound): nothing of the message can have been delivered, so
//     the connection is closed and the message goes out once more on a new
//     connection (counted as replaced). A failure after MAIL FROM was
//     accepted fails the send, as without the pool;
//   - a connection goes back to the pool only after a transaction that
//     ended cleanly (250 after the end of data, or a successful RSET after a
//     refusal); anything else closes it.
//
// Kept connections close after kIdleLimit without a message and after
// kMessagesPerConnection messages. At most kMaxConnections are open through
// the pool at once: past that, the idle connection unused longest is closed
// to make room, and when none is idle the message is sent on a connection
// of its own that is closed after it. A thread of the pool closes expired
// connections (with QUIT) even when no message comes; `Close` (at shut-down)
// sends QUIT on every kept connection.
//
// With `keep` off the pool keeps nothing: each message opens its own
// connection and closes it with QUIT, exactly as `mail::Send` does; only the
// events are reported. With `keep` on, a transaction's MAIL, RCPT and DATA
// are pipelined when the server announces PIPELINING (Session::
// set_pipelining).
//
// Thread-safe: any number of sends at once, each session used by one thread
// at a time. The observer is called on the sending thread, without the
// pool's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/errors/error.h"
#include "service/util/mail/smtp.h"
#include "service/util/sync/mutex.h"

namespace mail {

// How long a kept connection may stay idle. Servers drop idle clients
// after a minute or more (RFC 5321 asks for at least five), so one that is
// found quiet within this time is very likely alive.
inline constexpr std::chrono::seconds kIdleLimit{30};
// Messages one connection carries before it is closed: servers limit the
// transactions per connection too, and a long-lived connection keeps
// whatever the server's process accumulates.
inline constexpr int kMessagesPerConnection = 100;
// Connections open through the pool at once, idle and in use.
inline constexpr int kMaxConnections = 64;
// How soon a kept connection must answer MAIL FROM. A live server answers
// at once; one that died without a word would otherwise hold the message
// for the whole exchange bound before it could go out on a new connection.
inline constexpr std::chrono::seconds kKeptReplyBound{10};

enum class ConnectionEvent {
  kOpened,    // a new connection was logged in
  kReused,    // a kept connection carried a message
  kReplaced,  // a kept connection was found dead before MAIL FROM was accepted
};

struct PoolOptions {
  bool keep = false;  // keep connections between messages
  std::function<void(ConnectionEvent)> observe = nullptr;
  // The documented limits above; only tests set others, to reach them
  // quickly.
  std::chrono::milliseconds idle_limit = kIdleLimit;
  int max_connections = kMaxConnections;
};

class Pool {
 public:
  explicit Pool(PoolOptions options);
  ~Pool();  // Close
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // As mail::Send: `data` (a whole message, CRLF line endings) from `from`
  // to every address of `recipients`, the addresses checked after
  // authentication, repeated ones sent to once.
  errors::Status Send(const Server& server, std::string_view from, const std::vector<std::string>& recipients,
                      std::string_view data, const Limits& limits = {}, const Options& options = {})
      EMAIL_EXCLUDES(mu_);

  // Sends QUIT on every idle connection and keeps none from now on.
  // Idempotent.
  void Close() EMAIL_EXCLUDES(mu_);

  // Connections open through the pool now: idle, and in use.
  int Idle() const EMAIL_EXCLUDES(mu_);
  int Connections() const EMAIL_EXCLUDES(mu_);

  // What makes two messages share a connection (above).
  struct Key {
    std::string host;
    int64_t port = 0;
    std::string username;
    std::array<unsigned char, 32> password{};  // SHA-256
    bool starttls = false;
    AuthMechanism auth = AuthMechanism::kPlain;
    std::string helo;
    bool operator==(const Key&) const = default;
  };

 private:
  struct Kept {
    Key key;
    std::unique_ptr<Session> session;
    std::chrono::steady_clock::time_point idle_since;
    int messages = 0;
  };
  // A connection taken for one message.
  struct Lease {
    std::unique_ptr<Session> session;
    int messages = 0;     // carried before this one
    bool counted = true;  // counts against the cap (max_connections)
  };

  // A quiet kept connection for `key`, or none; expired and noisy ones met
  // on the way are closed.
  std::optional<Lease> TakeKept(const Key& key) EMAIL_EXCLUDES(mu_);
  // A new connection, logged in; counted when there is room (after closing
  // the idle connection unused longest, if need be).
  errors::Result<Lease> OpenNew(const Server& server, const Limits& limits, const Options& options) EMAIL_EXCLUDES(mu_);
  // Keeps the lease's connection when it ended cleanly and has messages
  // left, else closes it.
  void GiveBack(const Key& key, Lease lease) EMAIL_EXCLUDES(mu_);
  void Observe(ConnectionEvent event) const;
  void Reap() EMAIL_EXCLUDES(mu_);  // the pool's thread

  const PoolOptions options_;
  mutable syncx::Mutex mu_;
  syncx::CondVar cv_;                            // closing
  std::deque<Kept> idle_ EMAIL_GUARDED_BY(mu_);  // most recently used last
  int open_ EMAIL_GUARDED_BY(mu_) = 0;           // counted connections, idle or in use
  bool closed_ EMAIL_GUARDED_BY(mu_) = false;
  std::thread reaper_;  // started with `keep`
};

}  // namespace mail
