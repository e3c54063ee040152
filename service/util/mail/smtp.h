// A small SMTP client: one message over one implicit-TLS connection.
//
// `Send` does exactly this exchange: host name lookup and TCP connect
// (together bounded by `Limits::connect`; see resolve.h), TLS at once (no STARTTLS) with the server's
// certificate verified against `Server::host`, the greeting, "EHLO
// localhost", AUTH PLAIN with the account (on every connection, whether or
// not the server offers it), then the envelope (MAIL FROM, one RCPT TO per
// distinct address), DATA, and QUIT, whose outcome is ignored. Everything
// after the TCP connection is established, TLS included, must finish within
// `Limits::exchange`, so a server that stops answering cannot hold the
// calling thread.
//
// TLS: all connections share one client SSL_CTX, made on first use, whose
// trust store is the system's default as OpenSSL finds it (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured); the host name is sent as SNI and checked
// against the certificate (an IP literal against its IP addresses).
//
// The password travels only inside the AUTH command, and no error text holds
// it: from the AUTH step on, every server reply that an error quotes is
// written without the credentials (the password as it is, and the base64 of
// the PLAIN credentials or of the password, whole or any piece of them), so
// a server that repeats the AUTH line in its rejection does not put them
// into a job's fail text.
// Thread-safe: any number of sends may run at once, each on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"

namespace mail {

struct Server {
  std::string host;
  int64_t port = 0;
  std::string username = "";  // the AUTH PLAIN user name
  std::string password = "";
};

struct Limits {
  std::chrono::milliseconds connect{10'000};  // the lookup and the TCP connect
  std::chrono::milliseconds exchange{60'000};
  // Name servers to ask instead of those of /etc/resolv.conf
  // ("127.0.0.1:5353,[::1]:53"); empty: the system's.
  std::string name_servers = "";
};

// Sends `data` (a whole message, CRLF line endings) from `from` to every
// address of `recipients`. The addresses are checked after authentication:
// one that is not a valid address fails the send before the envelope starts,
// and nothing is delivered. Repeated addresses are sent to once.
errors::Status Send(const Server& server, std::string_view from, const std::vector<std::string>& recipients,
                    std::string_view data, const Limits& limits = {});

// Logs in and leaves without sending: the connection of `Send` (TCP
// connect, TLS, the certificate checked), the greeting, EHLO, AUTH PLAIN
// with the account, then QUIT. For proving an account before a job needs
// it (`email --check`); counted in no metric. A reply to AUTH is shown with
// the password and the encoded credentials masked.
errors::Status Greet(const Server& server, const Limits& limits = {});

}  // namespace mail
