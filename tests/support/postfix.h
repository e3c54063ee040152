// A real mail server for the tests: Debian's Postfix, run privately.
//
// Every instance has a scratch directory of its own (configuration, queue,
// data, log and the delivered Maildirs) and listens on two free ports of
// 127.0.0.1 only (or of the address and network namespace its options name): a submission port (plain text until
// STARTTLS, AUTH only under TLS) and an smtps port (TLS at once). One SASL account lives in a Cyrus sasldb of its own
// (PLAIN and LOGIN); relaying needs it. Every mailbox is a Maildir under the scratch directory, delivered by Postfix's
// virtual agent. Its certificate comes from the shared test CA
// (smtp.h), which the mail client trusts.
//
// Postfix needs root to start (its daemons drop to the postfix user);
// `PostfixUnavailable` says why it cannot run here. Starting takes a few
// seconds, so a test program shares one instance between its tests. The
// destructor stops it (`postfix stop`, then its master process is killed if
// it lingers).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

struct PostfixOptions {
  std::string user = "sender@example.com";
  std::string password = "s3cret-pass";
  // Addresses with a Maildir each; every recipient of a test must be here
  // (mail to anyone else is refused).
  std::vector<std::string> mailboxes = {"sender@example.com", "a@example.com", "b@example.com"};
  // The largest message taken (Postfix announces it as SIZE).
  int64_t message_size_limit = 10'240'000;
  // The IPv4 address both ports listen on; the certificate names it too.
  std::string address = "127.0.0.1";
  // The network namespace (a name `ip netns` knows) Postfix runs in; empty:
  // this process's own. With another namespace, `address` is one of its
  // addresses and clients from this namespace reach it across whatever
  // link joins the two (the benchmarks' delayed links).
  std::string netns = "";
  // Lines appended to main.cf ("smtpd_discard_ehlo_keywords = pipelining\n").
  std::string extra_main_cf = "";
};

// Why Postfix cannot run here (not root, not installed); none when it can.
std::optional<std::string> PostfixUnavailable();

class Postfix {
 public:
  explicit Postfix(PostfixOptions options = {});
  ~Postfix();
  Postfix(const Postfix&) = delete;
  Postfix& operator=(const Postfix&) = delete;

  const PostfixOptions& options() const { return options_; }
  int submission_port() const { return submission_port_; }
  int smtps_port() const { return smtps_port_; }

  // The messages delivered to `mailbox` so far, in no particular order, as
  // Postfix stored them (with its Return-Path, Delivered-To and Received
  // lines on top).
  std::vector<std::string> Delivered(const std::string& mailbox) const;
  // How many messages were delivered to `mailbox` so far.
  size_t DeliveredCount(const std::string& mailbox) const;
  // Postfix's own log (maillog_file).
  std::string Log() const;

 private:
  // Starts the server on the ports chosen; the reason when it did not come
  // up (its log holds the rest), empty when it listens.
  std::string Launch();
  void Stop();

  PostfixOptions options_;
  TempDir dir_;
  int submission_port_;
  int smtps_port_;
  int master_pid_ = -1;
};

}  // namespace testsupport
