// A real SMTP server for the tests: aiosmtpd (Debian's python3-aiosmtpd,
// run by /usr/bin/python3) with implicit TLS (or STARTTLS) and AUTH PLAIN and
// LOGIN, its certificate signed by a test CA made with the openssl command.
//
// `SharedTestCA` makes the CA once per test process and points SSL_CERT_FILE
// at it before anything reads the trust store, so the mail client (whose TLS
// context loads the trust store once) and every service binary started by
// the test trust it. Each `SmtpServer` listens on 127.0.0.1 on a free port
// and writes every accepted message to a directory that `Messages` reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

class TestCA {
 public:
  TestCA();
  struct Cert {
    std::filesystem::path cert, key;
  };
  // A server certificate for `san`, e.g. "DNS:localhost,IP:127.0.0.1".
  Cert Issue(const std::string& name, const std::string& san) const;
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }

 private:
  TempDir dir_;
};

const TestCA& SharedTestCA();

struct SmtpOptions {
  std::string user = "sender@example.com";
  std::string password = "s3cret-pass";
  // Names in the server's certificate.
  std::string san = "DNS:localhost,IP:127.0.0.1";
  // Send the greeting, then never answer again.
  bool stall = false;
  // No TLS at all, and no STARTTLS offered.
  bool plain = false;
  // Plain text until STARTTLS; AUTH only under TLS.
  bool starttls = false;
  // The AUTH mechanisms taken, "PLAIN,LOGIN" or one of them.
  std::string mechanisms = "PLAIN,LOGIN";
  // AUTH left out of the EHLO reply (still taken).
  bool hide_auth = false;
  // Mail accepted without AUTH.
  bool no_auth = false;
  // The SIZE announced; none: aiosmtpd's default (32 MiB).
  std::optional<int64_t> size_limit = std::nullopt;
  // Lines sent right after "220 Ready to start TLS", in the same write.
  std::string inject = "";
  // Refuse every AUTH with this reply, which may repeat what the client
  // sent: {line}, {b64}, {plain}, {password}, {password_b64} (see
  // tools/demo/smtp_server.py).
  std::string auth_reply = "";
  // Milliseconds the greeting waits (what a new connection costs across a
  // real network).
  int greeting_delay_ms = 0;
  // PIPELINING announced in the EHLO reply.
  bool pipelining = false;
  // RCPT TO these addresses is answered with 550.
  std::vector<std::string> refuse = {};
  // A MAIL beyond this many on one connection is answered with 421 and the
  // connection closed (0: no limit).
  int messages_per_connection = 0;
  // DATA closes the connection without a reply.
  bool drop_at_data = false;
  // Server processes sharing the port.
  int processes = 1;
  // Nagle's algorithm on for every connection, each reply written on its
  // own: a pipelined batch's replies after the first wait for the client's
  // acknowledgement of the one before (what many servers do).
  bool nagle = false;
  // Refuse every RCPT past this many in one transaction (452).
  std::optional<int> max_recipients = std::nullopt;
  // Answer the n-th message the server receives (counting from 1) with 451
  // after its data; only that one.
  std::optional<int> refuse_data = std::nullopt;
  // Milliseconds between taking a message (it counts as received) and
  // answering its end of data with 250: a slow server's commit.
  int data_delay_ms = 0;
};

struct ReceivedMail {
  std::string login;
  std::string ehlo;
  std::string mail_from;
  std::vector<std::string> mail_options;  // the MAIL FROM parameters ("SIZE=...")
  std::vector<std::string> rcpt_tos;
  std::string data;
  int64_t received_ns = 0;  // when the server took it, Unix time in ns
};

// A message as Python's standard e-mail parser reads it: headers in order
// (values decoded from encoded words and unfolded), the decoded body.
struct ParsedMail {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // first of that name, "" if none
  size_t Count(const std::string& name) const;
};
ParsedMail ParseMail(const std::string& data);

// An addr-spec of exactly `n` bytes (n > 66): a 64-byte local part and a
// domain of labels, for the limits of command and header lines.
std::string AddressOfLength(size_t n);

class SmtpServer {
 public:
  explicit SmtpServer(SmtpOptions options = {});
  int port() const { return port_; }
  const SmtpOptions& options() const { return options_; }
  // Messages accepted so far, in no particular order.
  std::vector<ReceivedMail> Messages() const;
  // Waits until at least `n` messages were accepted; returns them.
  std::vector<ReceivedMail> WaitForMessages(size_t n, std::chrono::milliseconds timeout) const;
  // The EHLO, STARTTLS, AUTH (mechanism), MAIL, RSET and QUIT commands
  // received so far, each with the state of the connection: "EHLO plain",
  // "AUTH LOGIN tls", "MAIL tls pipelined" (the commands after it came with
  // it).
  std::vector<std::string> Commands() const;

  // An outage: `Stop` kills the server (SIGKILL); `Start` runs it again on
  // the same port with the same certificate, keeping the messages received
  // so far, and returns once it is ready.
  void Stop();
  void Start();

 private:
  void Launch();

  SmtpOptions options_;
  TempDir dir_;
  int port_;
  std::vector<std::string> argv_;
  std::unique_ptr<Process> process_;
};

}  // namespace testsupport
