// A small SMTP client: the conversation with one server over one TLS
// connection (the transport is connection.h; sessions kept between
// messages and `mail::Send` are pool.h and send.h).
//
// A `Session`'s steps are:
//   1. connect: host name lookup and TCP connect, together bounded by
//      `Limits::connect` (see resolve.h);
//   2. greet: TLS, the greeting and "EHLO <name>". On a port that
//      `Options::starttls_ports` lists the greeting and a first EHLO are in
//      plain text, the server must announce STARTTLS, and the connection is
//      upgraded and greeted again; on every other port TLS starts at once.
//      Either way the server's certificate is verified against
//      `Server::host`, and the capabilities the later steps use (AUTH
//      mechanisms, SIZE, PIPELINING) are those of the EHLO under TLS only;
//   3. authenticate, as `Options::auth` says: AUTH PLAIN (on every
//      connection, whether or not the server announces it), AUTH LOGIN, the
//      better of them that the server announces, or none at all; or with
//      the access token of `Server::token`, AUTH XOAUTH2
//      ("user=<login>^Aauth=Bearer <token>^A^A") or AUTH OAUTHBEARER
//      ("n,a=<login>,^Aauth=Bearer <token>^A^A"), in an AUTH line of at most
//      kMaxAuthLine octets. A server that refuses the token answers 334 with
//      a JSON challenge; the client ends the exchange (an empty line, or
//      "AQ==") and the 535 that follows, like a 535 answer at once, is
//      an error of kind kTokenRefused naming the challenge's "status" (the
//      caller drops the token and logs in once more, with a new one, on a
//      new connection). The token is never in an error;
//   4. transfer: the envelope (MAIL FROM, with SIZE= when the server
//      announces SIZE, and one RCPT TO per distinct address), then DATA;
//   5. QUIT, whose outcome is ignored.
// Everything after the TCP connection is established, TLS included, must
// finish within `Limits::exchange`, so a server that stops answering cannot
// hold the calling thread.
//
// STARTTLS: whatever the server sent after its reply to STARTTLS, before
// the TLS handshake, is thrown away unread: in plain text anyone on the path
// can add lines there, and they must not be taken for replies under TLS.
// A server that does not announce STARTTLS on such a port fails the send
// before anything but EHLO was sent; credentials only ever travel under TLS.
//
// Message size: a server that announces "SIZE <limit>" is told the size
// of the message in MAIL FROM, and a message larger than the limit fails
// the send before MAIL FROM, with both sizes in the error: it would only be
// refused after the whole upload.
//
// TLS: all connections share one client SSL_CTX, made on first use, whose
// trust store is the system's default as OpenSSL finds it (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured); the host name is sent as SNI and checked
// against the certificate (an IP literal against its IP addresses).
//
// The password travels only inside AUTH, and no error text holds it: from
// the AUTH step on, every server reply that an error quotes is written
// without the credentials (the password as it is, and the base64 of the
// PLAIN credentials, of the login or of the password, whole or any piece of
// them), so a server that repeats what it was sent in its rejection does not
// put them into a job's fail text.
//
// Thread-safe: any number of sends may run at once, each on its own thread.
// One Session belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"
#include "service/util/mail/server.h"
#include "service/util/mail/wire.h"

namespace mail {

class Connection;  // connection.h

enum class AuthMechanism {
  kPlain,        // AUTH PLAIN, announced or not
  kLogin,        // AUTH LOGIN, announced or not
  kAuto,         // with a token: XOAUTH2 when announced, else OAUTHBEARER when
                 // announced, else XOAUTH2; without: PLAIN when announced, else
                 // LOGIN when announced, else PLAIN
  kNone,         // no AUTH: a relay that accepts by network
  kXOAuth2,      // AUTH XOAUTH2 with Server::token, announced or not
  kOAuthBearer,  // AUTH OAUTHBEARER (RFC 7628) with Server::token
};

// True for the mechanisms that log in with an access token (and for auto,
// which does when the account has an OAuth client).
bool UsesToken(AuthMechanism mechanism);

// The longest AUTH line sent (RFC 4954's limit): an access token is 1-3 KB
// and more, far beyond the 512 bytes of an ordinary command.
inline constexpr size_t kMaxAuthLine = 12'288;

// How the client speaks to every server; the defaults are implicit TLS,
// AUTH PLAIN and "EHLO localhost".
struct Options {
  // Ports spoken with STARTTLS; every other port gets TLS at once.
  std::vector<int64_t> starttls_ports = {};
  AuthMechanism auth = AuthMechanism::kPlain;
  // The name sent with EHLO: a host name or an address literal (see
  // CheckHeloName).
  std::string helo_name = "localhost";
  // Pipelining (Session::set_pipelining) on every connection, not only on
  // kept ones.
  bool pipelining = false;
};

// "plain", "login", "auto", "none", "xoauth2" or "oauthbearer", in any
// letter case.
errors::Result<AuthMechanism> ParseAuthMechanism(std::string_view text);

// A name EHLO may carry: a host name (letters, digits and hyphens in dot
// separated labels of at most 63, none starting or ending with a hyphen,
// at most 253 in all; not all digits and dots, which would read as an
// address) or an address literal, "[192.0.2.1]" or "[IPv6:2001:db8::1]".
// The error gives the reason alone.
errors::Status CheckHeloName(std::string_view name);

// The checked envelope of one message: the sender and each distinct
// recipient once, in order.
struct Envelope {
  std::string from;
  std::vector<std::string> recipients;
};

// Checks `from` and every recipient as an address (address.h); the first
// that is not one is the error. Repeated addresses are kept once.
errors::Result<Envelope> MakeEnvelope(std::string_view from, const std::vector<std::string>& recipients);

// One connection to a server, taken through the steps above one call at a
// time. Every call after `Open` fails once an earlier one failed; the
// connection is closed when the Session goes (after `Quit`, or without it).
class Session {
 public:
  // Steps 1 and 2: connected, under TLS and greeted.
  static errors::Result<std::unique_ptr<Session>> Open(const Server& server, const Limits& limits,
                                                       const Options& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // What the server announced under TLS.
  const Capabilities& capabilities() const;

  // Step 3, as `Options::auth` says.
  errors::Status Authenticate();

  // Step 4: `data` is the whole message with CRLF line endings.
  errors::Status Transfer(const Envelope& envelope, std::string_view data);

  // Step 5, without waiting long; the TLS session is kept for the next
  // connection to this server.
  void Quit();

  // ---- Several transactions on one connection (pool.h) ----

  // With `on`, and when the server announces PIPELINING, a transaction's
  // MAIL, RCPT and DATA go out together (in windows of kPipelineWindow
  // commands) and their replies are matched one to one, in order: a
  // refused recipient still fails the transfer with its own reply. When a
  // command was refused and the server answers DATA with 354 all the same,
  // the data is not ended (a lone "." would deliver the message to the
  // others): the transfer fails and the connection is out of step for good.
  // Off by default; `Options::pipelining` turns it on from the start, and
  // then QUIT is sent without waiting for its answer when the server
  // announces PIPELINING (every message was accepted or refused by then).
  void set_pipelining(bool on) { pipelining_ = on; }

  // True when the last transaction ended cleanly (250 after its data, or a
  // successful Reset) and nothing has been heard from the server since: the
  // only state in which the session may carry another message.
  bool Quiet() const;

  // True when the last Transfer failed before the server accepted MAIL
  // FROM because the connection is gone (closed, reset, no reply in time,
  // or "421" to MAIL): nothing of the message can have been delivered, so
  // sending it on another connection sends it once.
  bool LostBeforeMail() const { return lost_; }

  // After a transaction that a reply refused: RSET, and on 250 the
  // session is clean again. Fails (and changes nothing) when the
  // connection itself failed.
  errors::Status Reset();

  // Starts the bound of the next transaction on a kept connection: the
  // reply to MAIL FROM must come within `first_reply` (a connection that
  // died quietly is found out soon), the rest within the exchange bound
  // from then on.
  void Renew(std::chrono::milliseconds first_reply);

  // When the current bound ends: the exchange bound from the connect, or
  // as `Renew` set it. No command of this session ends later.
  std::chrono::steady_clock::time_point EndsBy() const;

 private:
  Session(std::unique_ptr<Connection> c, Server server, AuthMechanism auth, Capabilities capabilities);
  // Step 3 with the access token (token_auth.cc).
  errors::Status AuthenticateWithToken(AuthMechanism mechanism);
  // MAIL, RCPT and DATA (`commands`), then the message (`data`, written
  // dot-stuffed as it goes).
  errors::Status Exchange(const std::vector<std::string>& commands, std::string_view data);

  std::unique_ptr<Connection> c_;
  Server server_;
  AuthMechanism auth_;
  Capabilities capabilities_;
  bool failed_ = false;            // a step failed; only Reset clears it
  bool broken_ = false;            // the connection failed or is out of step
  bool clean_ = true;              // no transaction yet, or the last ended cleanly
  bool lost_ = false;              // see LostBeforeMail
  bool pipelining_ = false;        // see set_pipelining
  bool quit_unanswered_ = false;   // Options::pipelining: QUIT's answer not waited for
  bool renew_after_mail_ = false;  // see Renew
};

// Commands sent together at most when pipelining: a window's replies are
// read before the next window is written, so neither side blocks writing.
inline constexpr size_t kPipelineWindow = 64;

}  // namespace mail
