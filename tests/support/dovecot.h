// A real submission server that takes OAuth 2.0 tokens: Debian's Dovecot,
// run privately.
//
// Each instance has a scratch directory of its own (configuration, base and
// state directories, log) and one implicit-TLS submission listener on a free
// port of 127.0.0.1, with a certificate from the shared test CA (smtp.h).
// It announces AUTH XOAUTH2 OAUTHBEARER and checks every token by
// introspection at the authorization server (Hydra's admin endpoint): the
// token must be active and hold `scope`, and its `username_attribute` must
// name the user the client logs in as. What it accepts it relays to a
// Postfix (the mail tests' private one, tests/support/postfix.h) on that
// server's implicit-TLS port, logging in there with the Postfix account.
//
// A refused XOAUTH2 token gets "334 <base64 of {"status":"401",...}>", a
// refused OAUTHBEARER token "334 <base64 of {"status":"invalid_token"}>",
// each followed by 535 once the client answers; Dovecot delays the next
// login from the same address after failures.
//
// Needs root (its master drops privileges) and the dovecot-core and
// dovecot-submissiond packages; `DovecotUnavailable` says why it cannot run.
// The destructor stops it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

struct DovecotOptions {
  std::string introspection_url;
  std::string username_attribute = "sub";
  std::string scope = "smtp";
  // Where accepted mail goes: Postfix's smtps port and its account.
  int relay_port = 0;
  std::string relay_user;
  std::string relay_password;
};

std::optional<std::string> DovecotUnavailable();

class Dovecot {
 public:
  explicit Dovecot(DovecotOptions options);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  int port() const { return port_; }
  std::string Log() const;

 private:
  DovecotOptions options_;
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> server_;
};

}  // namespace testsupport
