// SMTP sessions kept between messages, per server and login.
//
// `Take` hands out a lease: a session that is connected, under TLS,
// greeted and authenticated (smtp.h, steps 1 to 3), either one that an
// earlier message left open or a new one. The holder sends its message's
// transactions on it (`Lease::Transfer`) and lets it go; the lease gives
// the session back to the pool, or closes it with QUIT. Nothing is queued:
// every command goes out on the calling thread, inside the call.
// `mail::Send` (send.h) and `email --check`'s greeting are leases of a pool
// that keeps nothing.
//
// Addresses are checked after authentication, on every path: `Transfer`
// takes the envelope as MakeEnvelope made it, and an envelope that failed
// its checks fails the transfer there, before MAIL FROM, on a session that
// has logged in. A wrong password is thus reported before a wrong address,
// whichever way the message goes.
//
// A session is kept only for messages whose settings are the same in
// every respect that shapes a session: host, port, login, password (kept as
// a digest, never as text), TLS mode (implicit or STARTTLS), AUTH mechanism
// and EHLO name; anything else changed opens a new connection.
//
// A message is never sent twice and never lost:
//   - a kept session is handed out only when it is quiet (nothing from the
//     server since its last transaction ended: a server that timed it out
//     has sent 421 or closed it);
//   - if it died all the same, that shows before the server accepts MAIL
//     FROM (a closed or reset connection, "421", or no reply within
//     kKeptReplyBound): nothing of the message can have been delivered, so
//     the connection is closed and the transaction goes out once more on a
//     new connection (counted as replaced). A failure after MAIL FROM was
//     accepted fails the transfer, as without the pool. With `keep`, the
//     same holds for the later transactions of one lease;
//   - a session goes back to the pool only when its last transaction ended
//     cleanly (250 after the end of data, or a successful RSET after a
//     refusal) and the server has said nothing since; anything else closes
//     it.
//
// Kept connections close after kIdleLimit without a message and after
// kMessagesPerConnection messages (a lease that reaches it moves to a new
// connection). At most max_connections (kMaxConnections unless the
// options say otherwise: smtp.maxConnections) are open through the pool at once:
// past that, the idle connection unused longest is closed to make room,
// and when none is idle the lease gets a connection of its own that is
// closed after it. A thread of the pool closes expired connections (with
// QUIT) even when no message comes; `Close` (at shut-down) sends QUIT on
// every kept connection.
//
// With `keep` off the pool keeps nothing: each lease opens its own
// connection and closes it with QUIT; only the events are reported. With
// `keep` on, a transaction's MAIL, RCPT and DATA are pipelined when the
// server announces PIPELINING (Session::set_pipelining).
//
// Thread-safe: any number of leases at once. A lease belongs to one thread
// at a time and must end before its pool. The observer is called on the
// lease's thread, without the pool's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
// Connections open through the pool at once, idle and in use, by default.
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
  // The documented limits above. Only tests set another idle limit, to
  // reach it quickly; the cap is smtp.maxConnections.
  std::chrono::milliseconds idle_limit = kIdleLimit;
  int max_connections = kMaxConnections;
};

// The longest one transaction can take from the moment it begins on a
// lease: a new connection's connect and exchange bounds, and before them,
// when the pool keeps sessions, a kept session's reply to MAIL FROM, which
// may show it dead (kKeptReplyBound).
std::chrono::milliseconds TransferBound(const Limits& limits, bool keep);

class Pool {
 public:
  explicit Pool(PoolOptions options);
  ~Pool();  // Close
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease;

  // A logged-in session for `server`: a quiet kept one, or a new one.
  // Errors: those of Session::Open and Session::Authenticate.
  errors::Result<Lease> Take(const Server& server, const Limits& limits = {}, const Options& options = {})
      EMAIL_EXCLUDES(mu_);

  // One message on a lease: `data` (a whole message, CRLF line endings)
  // from `from` to every address of `recipients`, the addresses checked
  // after authentication, repeated ones sent to once.
  errors::Status Send(const Server& server, std::string_view from, const std::vector<std::string>& recipients,
                      std::string_view data, const Limits& limits = {}, const Options& options = {})
      EMAIL_EXCLUDES(mu_);

  // Sends QUIT on every idle connection and keeps none from now on.
  // Idempotent.
  void Close() EMAIL_EXCLUDES(mu_);

  // Whether the pool keeps sessions between messages (PoolOptions::keep).
  bool keeps() const { return options_.keep; }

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

  // A session taken for one message's transactions; movable, not
  // copyable. Ends with `Release`, or when it goes.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();  // Release

    // One transaction: the envelope as MakeEnvelope made it (its error is
    // this transfer's error, before any command), then `data`. On a
    // session that carried a message before, within kKeptReplyBound for
    // the reply to MAIL FROM, and once more on a new connection when it
    // turns out dead before MAIL FROM was accepted (see above).
    errors::Status Transfer(const errors::Result<Envelope>& envelope, std::string_view data);

    // What the server announced under TLS.
    const Capabilities& capabilities() const;

    // The latest moment the next transactions can end, the k-th of them
    // beginning no sooner than `later[k - 1]` after the first: all within
    // the session's exchange bound, or, when a kept session's reply to MAIL
    // FROM may show it dead (see Transfer), each within that reply's bound
    // plus a new connection's connect and exchange bounds.
    std::chrono::steady_clock::time_point EndsBy(std::span<const std::chrono::steady_clock::time_point> later) const;

    // Gives the session back to the pool when it may carry another message,
    // else closes it with QUIT. Idempotent.
    void Release();

   private:
    friend class Pool;
    Lease(Pool* pool, Key key, const Server& server, const Limits& limits, const Options& options);
    // The session carried a message before, so its reply to MAIL FROM is
    // bounded short and a dead one is replaced.
    bool Kept() const;
    // A new connection in place of the current one; `why` is reported.
    errors::Status Replace(std::optional<ConnectionEvent> why);

    Pool* pool_ = nullptr;
    Key key_;
    Server server_;  // for a new connection; its password is wiped when the lease goes
    Limits limits_;
    Options options_;
    std::unique_ptr<Session> session_;
    int messages_ = 0;     // carried by this connection, before this lease and in it
    bool counted_ = true;  // counts against the cap (max_connections)
    bool kept_ = false;    // came from the idle connections
  };

 private:
  struct Kept {
    Key key;
    std::unique_ptr<Session> session;
    std::chrono::steady_clock::time_point idle_since;
    int messages = 0;
  };
  // A new connection, logged in, for `lease`; counted when there is room
  // (after closing the idle connection unused longest, if need be).
  errors::Status OpenNew(Lease& lease) EMAIL_EXCLUDES(mu_);
  // A quiet kept connection for the lease's key, or false; expired and
  // noisy ones met on the way are closed.
  bool TakeKept(Lease& lease) EMAIL_EXCLUDES(mu_);
  // Keeps the lease's connection when it ended cleanly and has messages
  // left, else closes it.
  void GiveBack(Lease& lease) EMAIL_EXCLUDES(mu_);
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
