#include "service/util/mail/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "service/util/mail/address.h"
#include "service/util/mail/credentials.h"
#include "service/util/mail/resolve.h"
#include "service/util/mail/tls.h"
#include "service/util/mail/wire.h"
#include "service/util/sock/sock.h"

namespace mail {

namespace {

using Clock = std::chrono::steady_clock;
using errors::Fail;
using errors::Result;
using errors::Status;

constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kMaxReply = 64 * 1024;

// --- one connection --------------------------------------------------------

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // each line's text after its code, as errors may show it
  std::string Text() const {
    std::string text;
    for (const std::string& line : lines) {
      if (!text.empty()) text += ' ';
      text += line;
    }
    return text;
  }
  std::string Error() const { return fmt::format("{} {}", code, Text()); }
};

}  // namespace

class Session::Connection {
 public:
  Connection(std::string_view host, int64_t port, const Limits& limits) : host_(host), port_(port), limits_(limits) {}

  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  Status Dial() {
    const std::string shown = Printable(host_);
    std::string address = host_.find(':') != std::string::npos ? fmt::format("[{}]:{}", shown, port_)
                                                               : fmt::format("{}:{}", shown, port_);
    auto failed = [&](std::string_view reason) { return errors::Failf("dial tcp {}: {}", address, reason); };
    if (port_ <= 0 || port_ > 65535) return failed("invalid port");
    if (host_.empty()) return failed("missing host");
    // The connect bound covers the lookup too: a name server that does not
    // answer ends the send at the same deadline.
    const auto deadline = Clock::now() + limits_.connect;
    auto found = Resolve(host_, static_cast<int>(port_), deadline, limits_.name_servers);
    if (!found) return failed(fmt::format("lookup {}: {}", shown, found.error().message()));
    std::string last = "no address";
    for (const Endpoint& e : *found) {
      int fd = ::socket(e.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last = std::strerror(errno);
        continue;
      }
      int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len);
      if (rc != 0 && errno == EINPROGRESS) {
        if (!WaitFd(fd, POLLOUT, deadline)) {
          ::close(fd);
          return failed("i/o timeout");
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      }
      if (rc != 0) {
        last = fmt::format("connect: {}", std::strerror(errno));
        ::close(fd);
        continue;
      }
      // Commands are small writes: none may wait for the acknowledgement of
      // the one before.
      if (!sock::NoDelay(fd)) {
        last = fmt::format("TCP_NODELAY: {}", std::strerror(errno));
        ::close(fd);
        continue;
      }
      fd_ = fd;
      // From here on every step counts against the exchange bound.
      deadline_ = Clock::now() + limits_.exchange;
      return {};
    }
    return failed(last);
  }

  bool tls() const { return secured_; }

  // The bound of what follows: `first` for the next reply, the whole
  // exchange bound after `Renew`.
  void BoundNextReply(std::chrono::milliseconds first) { deadline_ = Clock::now() + std::min(first, limits_.exchange); }
  void Renew() { deadline_ = Clock::now() + limits_.exchange; }

  // Nothing waits to be read and the server has not closed: what an idle
  // connection must look like (a server that timed it out has sent 421 or
  // closed it).
  bool Quiet() const {
    if (fd_ < 0 || !buffer_.empty() || (ssl_ != nullptr && SSL_has_pending(ssl_) == 1)) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // The TLS handshake, with the certificate verified against the host.
  Status Handshake() {
    const tls::SharedTls& shared = tls::Shared();
    if (shared.ctx == nullptr) return Fail(shared.error);
    ERR_clear_error();
    ssl_ = SSL_new(shared.ctx);
    BIO* bio = ssl_ != nullptr ? BIO_new(shared.bio) : nullptr;
    if (bio == nullptr) return errors::Failf("tls: {}", tls::OpenSslErrors());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    SSL_set_bio(ssl_, bio, bio);
    // A pipelined batch of replies arrives as several small records: read
    // what the socket holds at once instead of each record's header and
    // body apart. Bytes read ahead are not visible to poll(), which is why
    // Quiet() asks SSL_has_pending and reads go through Drive(), which
    // waits for the socket only when OpenSSL asks for more.
    SSL_set_read_ahead(ssl_, 1);
    in6_addr ip{};
    bool is_ip = ::inet_pton(AF_INET, host_.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, host_.c_str(), &ip) == 1;
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host_.c_str());
      SSL_set1_host(ssl_, host_.c_str());
    }
    session_key_ = fmt::format("{}:{}", host_, port_);
    if (SSL_SESSION* session = tls::SessionCache::Get().Find(session_key_)) {
      SSL_set_session(ssl_, session);
      SSL_SESSION_free(session);
    }
    SSL_set_connect_state(ssl_);
    auto done = Drive([&] { return SSL_do_handshake(ssl_); });
    if (!done) return std::unexpected(done.error());
    if (*done == 0) {
      secured_ = true;
      return {};
    }
    tls::SessionCache::Get().Drop(session_key_);
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return errors::Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    }
    return errors::Failf("tls: handshake failed: {}", IoError(*done));
  }

  // Throws away what was received but not read: the text a server sent
  // after its reply to STARTTLS. What is already here, and what the socket
  // holds now, can only have come before the handshake (a TLS server says
  // nothing until the client's hello); anything arriving later fails the
  // handshake instead of being read.
  void DiscardPending() {
    buffer_.clear();
    char chunk[4096];
    for (size_t dropped = 0; dropped < kMaxReply;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }

  Status Write(std::string_view data) {
    while (!data.empty()) {
      size_t written = 0;
      if (ssl_ == nullptr) {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          if (!WaitFd(fd_, POLLOUT, deadline_)) return Timeout();
          continue;
        }
        if (n < 0) return errors::Failf("smtp: write: {}", std::strerror(errno));
        written = static_cast<size_t>(n);
      } else {
        auto done = Drive([&] { return SSL_write_ex(ssl_, data.data(), data.size(), &written); });
        if (!done) return std::unexpected(done.error());
        if (*done != 0) return errors::Failf("smtp: write: {}", IoError(*done));
      }
      data.remove_prefix(written);
    }
    return {};
  }

  Result<Reply> ReadReply() {
    Reply reply;
    size_t total = 0;
    while (true) {
      auto line = ReadLine();
      if (!line) return std::unexpected(line.error());
      total += line->size();
      if (total > kMaxReply) return Fail("smtp: reply too long");
      if (line->size() < 3 || !isdigit(static_cast<unsigned char>((*line)[0])) ||
          !isdigit(static_cast<unsigned char>((*line)[1])) || !isdigit(static_cast<unsigned char>((*line)[2])) ||
          (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-')) {
        return errors::Failf("smtp: malformed reply line \"{}\"", Shown(*line));
      }
      int code = std::stoi(line->substr(0, 3));
      if (reply.code != 0 && code != reply.code) return Fail("smtp: inconsistent reply codes");
      reply.code = code;
      reply.lines.push_back(Shown(line->size() > 4 ? std::string_view(*line).substr(4) : std::string_view()));
      if (line->size() == 3 || (*line)[3] == ' ') return reply;
    }
  }

  // Sends one command and reads its reply; a reply outside `ok_low..ok_high`
  // is the error, with the server's own code and text.
  Result<Reply> Command(std::string_view line, int ok_low, int ok_high) {
    if (auto s = Write(line); !s) return std::unexpected(s.error());
    auto reply = ReadReply();
    if (!reply) return reply;
    if (reply->code < ok_low || reply->code > ok_high) return Fail(reply->Error());
    return reply;
  }

  // From here on, the replies that errors quote are written without these
  // credentials.
  void HideInReplies(std::string_view user, std::string_view password) {
    filter_ = std::make_unique<CredentialFilter>(user, password);
  }

  // Keeps the newest TLS session the server gave for the next connection
  // to this server. TLS 1.3 sends its tickets after the handshake, ahead of
  // the greeting: from the greeting on they have been read, and
  // connections opened while this one is still open resume it.
  void KeepTlsSession() {
    if (ssl_ == nullptr || !secured_) return;
    SSL_SESSION* session = SSL_get1_session(ssl_);
    if (session != nullptr && SSL_SESSION_is_resumable(session)) {
      tls::SessionCache::Get().Put(session_key_, session);
    } else if (session != nullptr) {
      SSL_SESSION_free(session);
    }
  }

  // QUIT and a close_notify, without waiting long for either; with `wait`
  // false, without waiting for QUIT's answer at all (every message on the
  // connection has been accepted or refused by then).
  void Quit(bool wait = true) {
    if (fd_ < 0 || (ssl_ != nullptr && !secured_)) return;
    deadline_ = std::min(deadline_, Clock::now() + std::chrono::seconds(1));
    if (Write("QUIT\r\n") && wait) (void)ReadReply();
    if (ssl_ == nullptr) return;
    KeepTlsSession();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  // Runs one OpenSSL call until it succeeds, waiting for the socket whenever
  // OpenSSL asks to. 0 on success, else the call's SSL_get_error code; the
  // exchange deadline passing is the error.
  template <class Call>
  Result<int> Drive(Call call) {
    while (true) {
      ERR_clear_error();
      int rc = call();
      if (rc == 1) return 0;
      int err = SSL_get_error(ssl_, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return err;
      if (!WaitFd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) return Timeout();
    }
  }

  static bool WaitFd(int fd, short events, Clock::time_point deadline) {
    // Acknowledge what arrives at once: a server that writes each reply on
    // its own with Nagle's algorithm on (or its TLS tickets apart from its
    // greeting) holds the next reply until the last one is acknowledged,
    // and Linux would delay that by about 40 ms.
    if ((events & POLLIN) != 0) sock::QuickAck(fd);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return true;  // let the next I/O call report it
    }
  }

  std::string Shown(std::string_view server_text) const {
    std::string text = Printable(server_text);
    return filter_ ? filter_->Clean(std::move(text)) : text;
  }

  std::unexpected<errors::Error> Timeout() const {
    auto secs = std::chrono::duration<double>(limits_.exchange).count();
    return errors::Failf("smtp: the server did not finish the exchange within {}s", secs);
  }

  std::string IoError(int err) {
    std::string queued = tls::OpenSslErrors();
    if (err == SSL_ERROR_ZERO_RETURN) return "connection closed by the server";
    if (err == SSL_ERROR_SYSCALL && queued.empty()) {
      return errno != 0 ? std::string(std::strerror(errno)) : std::string("connection closed by the server");
    }
    return queued.empty() ? fmt::format("error {}", err) : queued;
  }

  // Appends what the server sent next, in plain text or under TLS.
  Status Receive() {
    char chunk[4096];
    size_t got = 0;
    if (ssl_ == nullptr) {
      while (true) {
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
          got = static_cast<size_t>(n);
          break;
        }
        if (n == 0) return Fail("smtp: read: connection closed by the server");
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return errors::Failf("smtp: read: {}", std::strerror(errno));
        }
        if (!WaitFd(fd_, POLLIN, deadline_)) return Timeout();
      }
    } else {
      auto done = Drive([&] { return SSL_read_ex(ssl_, chunk, sizeof chunk, &got); });
      if (!done) return std::unexpected(done.error());
      if (*done != 0) return errors::Failf("smtp: read: {}", IoError(*done));
    }
    buffer_.append(chunk, got);
    return {};
  }

  Result<std::string> ReadLine() {
    while (true) {
      size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buffer_.size() > kMaxReplyLine) return Fail("smtp: reply line too long");
      if (auto s = Receive(); !s) return std::unexpected(s.error());
    }
  }

  std::string host_;
  int64_t port_;
  std::string session_key_;
  Limits limits_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool secured_ = false;  // the handshake succeeded
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string buffer_;
  std::unique_ptr<CredentialFilter> filter_;
};

namespace {

// "EHLO <name>" and what the reply announces.
Result<Capabilities> Ehlo(Session::Connection& c, std::string_view name) {
  auto reply = c.Command(fmt::format("EHLO {}\r\n", name), 250, 250);
  if (!reply) return std::unexpected(reply.error());
  return ParseCapabilities(reply->lines);
}

}  // namespace

Session::Session(std::unique_ptr<Connection> c, Server server, AuthMechanism auth, Capabilities capabilities)
    : c_(std::move(c)), server_(std::move(server)), auth_(auth), capabilities_(std::move(capabilities)) {}

Session::~Session() { OPENSSL_cleanse(server_.password.data(), server_.password.size()); }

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
  size_t doubled = 0;
  const std::string wire = DotStuffed(data, &doubled);
  // The size SIZE speaks of: the message with CRLF line endings, without
  // the doubled dots and the final "." line.
  const uint64_t size = wire.size() - 3 - doubled;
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
  Status result = Exchange(commands, wire);
  if (!result) failed_ = true;
  return result;
}

Status Session::Exchange(const std::vector<std::string>& commands, std::string_view wire) {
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
  if (auto s = c_->Write(wire); !s) return broken(s.error());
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

void Session::Quit() {
  // Out of step (inside DATA, say), QUIT would be read as something else.
  if (!broken_) c_->Quit(!(quit_unanswered_ && capabilities_.pipelining));
}

Status Send(const Server& server, std::string_view from, const std::vector<std::string>& recipients,
            std::string_view data, const Limits& limits, const Options& options) {
  auto session = Session::Open(server, limits, options);
  if (!session) return std::unexpected(session.error());
  Status result = [&]() -> Status {
    if (auto s = (*session)->Authenticate(); !s) return s;
    auto envelope = MakeEnvelope(from, recipients);
    if (!envelope) return std::unexpected(envelope.error());
    return (*session)->Transfer(*envelope, data);
  }();
  (*session)->Quit();
  return result;
}

Status Greet(const Server& server, const Limits& limits, const Options& options) {
  auto session = Session::Open(server, limits, options);
  if (!session) return std::unexpected(session.error());
  Status result = (*session)->Authenticate();
  (*session)->Quit();
  return result;
}

}  // namespace mail