#include "service/util/mail/smtp.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "service/util/mail/connection.h"
#include "service/util/mail/credentials.h"
#include "service/util/mail/wire.h"

namespace mail {

namespace {

using Clock = std::chrono::steady_clock;
using errors::Fail;
using errors::Result;
using errors::Status;

// "EHLO <name>" and what the reply announces.
Result<Capabilities> Ehlo(Connection& c, std::string_view name) {
  auto reply = c.Command(fmt::format("EHLO {}\r\n", name), 250, 250);
  if (!reply) return std::unexpected(reply.error());
  return ParseCapabilities(reply->lines);
}

}  // namespace

Session::Session(std::unique_ptr<Connection> c, Server server, AuthMechanism auth, Capabilities capabilities)
    : c_(std::move(c)), server_(std::move(server)), auth_(auth), capabilities_(std::move(capabilities)) {}

Session::~Session() {
  OPENSSL_cleanse(server_.password.data(), server_.password.size());
  OPENSSL_cleanse(server_.token.data(), server_.token.size());
}

const Capabilities& Session::capabilities() const { return capabilities_; }

errors::Result<std::unique_ptr<Session>> Session::Open(const Server& server, const Limits& limits,
                                                       const Options& options) {
  // Checked at start-up too; a name that could end the command line is
  // never sent.
  if (auto s = CheckHeloName(options.helo_name); !s) {
    return errors::Failf("smtp: EHLO name \"{}\": {}", Printable(options.helo_name), s.error().message());
  }
  auto c = std::make_unique<Connection>(server.host, server.port, limits);
  if (auto s = c->Dial(); !s) return std::unexpected(s.error());
  const bool starttls = std::ranges::find(options.starttls_ports, server.port) != options.starttls_ports.end();

  auto greet = [&]() -> Result<Capabilities> {
    if (!starttls) {
      if (auto s = c->Handshake(); !s) return std::unexpected(s.error());
    }
    auto greeting = c->ReadReply();
    if (!greeting) return std::unexpected(greeting.error());
    if (greeting->code != 220) return Fail(greeting->Error());
    c->KeepTlsSession();
    auto caps = Ehlo(*c, options.helo_name);
    if (!caps || !starttls) return caps;

    // Upgrade; nothing of the plain-text talk is kept but the decision.
    if (!caps->starttls) {
      return errors::Failf(
          "smtp: the server does not offer STARTTLS on port {}, which is to be spoken with STARTTLS; nothing is "
          "sent without TLS",
          server.port);
    }
    if (auto r = c->Command("STARTTLS\r\n", 220, 220); !r) {
      return errors::Failf("smtp: STARTTLS refused: {}", r.error().message());
    }
    c->DiscardPending();
    if (auto s = c->Handshake(); !s) return std::unexpected(s.error());
    return Ehlo(*c, options.helo_name);
  };
  auto caps = greet();
  if (!caps) {
    c->Quit();
    return std::unexpected(caps.error());
  }
  std::unique_ptr<Session> session(new Session(std::move(c), server, options.auth, std::move(*caps)));
  session->set_pipelining(options.pipelining);
  session->quit_unanswered_ = options.pipelining;
  return session;
}

errors::Status Session::Authenticate() {
  if (failed_) return Fail("smtp: the connection failed earlier");
  // Open leaves no Session without TLS; credentials never go in plain text.
  if (!c_->tls()) return Fail("smtp: no TLS: credentials are not sent");
  AuthMechanism mechanism = auth_;
  if (mechanism == AuthMechanism::kAuto && !server_.token.empty()) {
    mechanism = capabilities_.Offers("XOAUTH2")       ? AuthMechanism::kXOAuth2
                : capabilities_.Offers("OAUTHBEARER") ? AuthMechanism::kOAuthBearer
                                                      : AuthMechanism::kXOAuth2;
  }
  if (mechanism == AuthMechanism::kXOAuth2 || mechanism == AuthMechanism::kOAuthBearer) {
    return AuthenticateWithToken(mechanism);
  }
  if (mechanism == AuthMechanism::kAuto) {
    mechanism = capabilities_.Offers("PLAIN")   ? AuthMechanism::kPlain
                : capabilities_.Offers("LOGIN") ? AuthMechanism::kLogin
                                                : AuthMechanism::kPlain;
  }
  if (mechanism == AuthMechanism::kNone) return {};
  c_->HideInReplies(server_.username, server_.password);

  auto step = [&](std::string line, int ok) -> Status {
    line += "\r\n";
    auto r = c_->Command(line, ok, ok);
    OPENSSL_cleanse(line.data(), line.size());
    if (!r) {
      failed_ = true;
      return std::unexpected(r.error());
    }
    return {};
  };
  if (mechanism == AuthMechanism::kLogin) {
    // The server asks for the user name, then for the password.
    if (auto s = step("AUTH LOGIN", 334); !s) return s;
    if (auto s = step(Base64(server_.username), 334); !s) return s;
    return step(Base64(server_.password), 235);
  }
  std::string credentials;
  credentials.reserve(server_.username.size() + server_.password.size() + 2);
  credentials.push_back('\0');
  credentials += server_.username;
  credentials.push_back('\0');
  credentials += server_.password;
  std::string encoded = Base64(credentials);
  OPENSSL_cleanse(credentials.data(), credentials.size());
  auto s = step("AUTH PLAIN " + encoded, 235);
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return s;
}

errors::Status Session::Transfer(const Envelope& envelope, std::string_view data) {
  if (failed_) return Fail("smtp: the connection failed earlier");
  // The size SIZE speaks of: the message with CRLF line endings, without
  // the doubled dots and the final "." line.
  const uint64_t size = MessageSize(data);
  // "MAIL FROM:<addr>" fits 512 bytes (address.h); SIZE may add 26 more.
  std::string mail = "MAIL FROM:<" + envelope.from + ">";
  if (capabilities_.size) {
    if (*capabilities_.size > 0 && size > *capabilities_.size) {
      return errors::Failf("smtp: the message is {} bytes, larger than the {} bytes the server accepts (SIZE)", size,
                           *capabilities_.size);
    }
    mail += fmt::format(" SIZE={}", size);
  }
  mail += "\r\n";
  std::vector<std::string> commands{std::move(mail)};
  for (const std::string& rcpt : envelope.recipients) commands.push_back("RCPT TO:<" + rcpt + ">\r\n");
  commands.push_back("DATA\r\n");
  clean_ = false;
  lost_ = false;
  Status result = Exchange(commands, data);
  if (!result) failed_ = true;
  return result;
}

Status Session::Exchange(const std::vector<std::string>& commands, std::string_view data) {
  // Without pipelining each command waits for its reply; with it they go
  // out in windows, so that neither side can block writing while the other
  // does too. Replies are matched to commands one to one, in order.
  const size_t window = pipelining_ && capabilities_.pipelining ? kPipelineWindow : 1;
  bool mail_accepted = false;
  std::optional<errors::Error> refused;  // the first refusal, with the server's own reply
  auto broken = [&](errors::Error e) -> Status {
    broken_ = true;
    lost_ = !mail_accepted;
    return std::unexpected(std::move(e));
  };
  for (size_t at = 0; at < commands.size() && !refused; at += window) {
    const size_t end = std::min(commands.size(), at + window);
    std::string batch;
    for (size_t i = at; i < end; ++i) batch += commands[i];
    if (auto s = c_->Write(batch); !s) return broken(s.error());
    for (size_t i = at; i < end; ++i) {
      auto reply = c_->ReadReply();
      if (!reply) return broken(reply.error());
      const bool is_mail = i == 0, is_data = i + 1 == commands.size();
      const bool ok = is_data   ? reply->code == 354
                      : is_mail ? reply->code == 250
                                : reply->code == 250 || reply->code == 251;
      if (is_mail && reply->code == 421) return broken(Fail(reply->Error()).error());  // the server is closing
      if (is_mail && ok) {
        mail_accepted = true;
        if (renew_after_mail_) c_->Renew();
        renew_after_mail_ = false;
      }
      if (ok && is_data && refused) {
        // A refused recipient, yet DATA accepted: ending the data now would
        // deliver the message to the others. Leave without it.
        broken_ = true;
        return std::unexpected(*refused);
      }
      if (!ok && !refused) refused = Fail(reply->Error()).error();
    }
  }
  if (refused) return std::unexpected(*refused);
  // Written as it is dot-stuffed, a piece at a time.
  if (auto s = WriteDotStuffed(data, [&](std::string_view piece) { return c_->Write(piece); }); !s) {
    return broken(s.error());
  }
  auto done = c_->ReadReply();
  if (!done) return broken(done.error());
  if (done->code != 250) return Fail(done->Error());
  clean_ = true;
  return {};
}

errors::Status Session::Reset() {
  if (clean_) return {};
  if (broken_ || !failed_) return Fail("smtp: the connection cannot be reset");
  auto r = c_->Command("RSET\r\n", 250, 250);
  if (!r) {
    broken_ = true;
    return std::unexpected(r.error());
  }
  failed_ = false;
  clean_ = true;
  return {};
}

bool Session::Quiet() const { return !failed_ && clean_ && c_->Quiet(); }

void Session::Renew(std::chrono::milliseconds first_reply) {
  c_->BoundNextReply(first_reply);
  renew_after_mail_ = true;
}

std::chrono::steady_clock::time_point Session::EndsBy() const { return c_->deadline(); }

void Session::Quit() {
  // Out of step (inside DATA, say), QUIT would be read as something else.
  if (!broken_) c_->Quit(!(quit_unanswered_ && capabilities_.pipelining));
}

}  // namespace mail