// The transport under an SMTP session: one TCP connection to a server, in
// plain text or under TLS, with its read-ahead buffer and its deadline.
//
// A Connection knows lines and replies, never what they mean: the session
// (smtp.h) decides which command follows which, what a reply's code means
// and when TLS starts. What it does keep:
//   - the bounds: `Dial` looks the host up and connects within
//     `Limits::connect`; from then on every read and write, the TLS
//     handshake included, must end before one deadline, the exchange bound
//     from the connect (`Renew` starts it again, `BoundNextReply` shortens
//     it for the next reply), so a server that stops answering cannot hold
//     the calling thread;
//   - TLS: all connections share one client SSL_CTX (tls.h), the host name
//     is sent as SNI and checked against the certificate (an IP literal
//     against its IP addresses), and the TLS session is kept for the next
//     connection to the same server after a clean QUIT;
//   - the read-ahead: a pipelined batch of replies arrives as several small
//     records, read at once; bytes read ahead are invisible to poll(), which
//     is why `Quiet` asks OpenSSL too;
//   - what errors quote of the server: printable only, and after
//     `HideInReplies` without the credentials (credentials.h).
// Replies are bounded: a line of at most 4 KiB, a reply of at most 64 KiB.
//
// One Connection belongs to one thread at a time; it is closed (socket and
// TLS state freed) when it goes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"
#include "service/util/mail/credentials.h"
#include "service/util/mail/server.h"

struct ssl_st;

namespace mail {

// One server reply: its code and the text of each of its lines.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // each line's text after its code, as errors may show it
  std::string Text() const;        // the lines joined by spaces
  std::string Error() const;       // "<code> <text>", as an error quotes it
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Out of line, where CredentialFilter is complete (a constructor that
  // can throw destroys the members it made).
  Connection(std::string_view host, int64_t port, const Limits& limits);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The lookup and the TCP connect, within the connect bound; the
  // exchange bound starts when it succeeds.
  errors::Status Dial();

  // The TLS handshake succeeded.
  bool tls() const { return secured_; }

  // The bound of what follows: `first` for the next reply, the whole
  // exchange bound after `Renew`.
  void BoundNextReply(std::chrono::milliseconds first) { deadline_ = Clock::now() + std::min(first, limits_.exchange); }
  void Renew() { deadline_ = Clock::now() + limits_.exchange; }

  // When the current bound ends: every read and write fails after it.
  Clock::time_point deadline() const { return deadline_; }

  // Nothing waits to be read and the server has not closed: what an idle
  // connection must look like (a server that timed it out has sent 421 or
  // closed it).
  bool Quiet() const;

  // The TLS handshake, with the certificate verified against the host.
  errors::Status Handshake();

  // Throws away what was received but not read: the text a server sent
  // after its reply to STARTTLS. What is already here, and what the socket
  // holds now, can only have come before the handshake (a TLS server says
  // nothing until the client's hello); anything arriving later fails the
  // handshake instead of being read.
  void DiscardPending();

  errors::Status Write(std::string_view data);
  errors::Result<Reply> ReadReply();

  // Sends one command and reads its reply; a reply outside `ok_low..ok_high`
  // is the error, with the server's own code and text.
  errors::Result<Reply> Command(std::string_view line, int ok_low, int ok_high);

  // From here on, the replies that errors quote are written without these
  // credentials.
  void HideInReplies(std::string_view user, std::string_view password, std::string_view sasl = {});

  // Keeps the newest TLS session the server gave for the next connection
  // to this server. TLS 1.3 sends its tickets after the handshake, ahead of
  // the greeting: from the greeting on they have been read, and
  // connections opened while this one is still open resume it.
  void KeepTlsSession();

  // QUIT and a close_notify, without waiting long for either; the TLS
  // session is kept for the next connection to this server. With `wait`
  // false, QUIT's answer is not waited for at all (every message on the
  // connection was accepted or refused by then).
  void Quit(bool wait = true);

 private:
  // Runs one OpenSSL call until it succeeds, waiting for the socket whenever
  // OpenSSL asks to. 0 on success, else the call's SSL_get_error code; the
  // deadline passing is the error.
  template <class Call>
  errors::Result<int> Drive(Call call);
  static bool WaitFd(int fd, short events, Clock::time_point deadline);
  std::string Shown(std::string_view server_text) const;
  std::unexpected<errors::Error> Timeout() const;
  std::string IoError(int err);
  // Appends what the server sent next, in plain text or under TLS.
  errors::Status Receive();
  errors::Result<std::string> ReadLine();

  std::string host_;
  int64_t port_;
  std::string session_key_;
  Limits limits_;
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  bool secured_ = false;  // the handshake succeeded
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string buffer_;
  std::unique_ptr<CredentialFilter> filter_;
};

}  // namespace mail
