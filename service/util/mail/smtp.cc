#include "service/util/mail/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "service/metrics/metrics.h"
#include "service/util/mail/address.h"
#include "service/util/mail/resolve.h"
#include "service/util/sync/mutex.h"

namespace mail {

namespace {

using Clock = std::chrono::steady_clock;
using errors::Fail;
using errors::Result;
using errors::Status;

constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kMaxReply = 64 * 1024;

// --- TLS context shared by every connection -------------------------------

struct SharedTls {
  SSL_CTX* ctx = nullptr;
  BIO_METHOD* bio = nullptr;
  std::string error;
};

// A socket BIO that never raises SIGPIPE: writes use MSG_NOSIGNAL, so a
// server that closes early fails the send instead of ending the process.
int BioWrite(BIO* b, const char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const SharedTls& Tls() {
  static const SharedTls tls = [] {
    SharedTls t;
    t.ctx = SSL_CTX_new(TLS_client_method());
    if (t.ctx == nullptr) {
      t.error = "tls: cannot create the client context";
      return t;
    }
    SSL_CTX_set_min_proto_version(t.ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(t.ctx, SSL_VERIFY_PEER, nullptr);
    // The trust store: SSL_CERT_FILE / SSL_CERT_DIR, else the system's.
    if (SSL_CTX_set_default_verify_paths(t.ctx) != 1) ERR_clear_error();
    t.bio = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp socket");
    BIO_meth_set_write(t.bio, BioWrite);
    BIO_meth_set_read(t.bio, BioRead);
    BIO_meth_set_ctrl(t.bio, BioCtrl);
    BIO_meth_set_create(t.bio, BioCreate);
    return t;
  }();
  return tls;
}

std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// TLS sessions to resume, one per host and port: a resumed handshake skips
// the certificate chain and its signatures, which are most of the CPU of a
// new connection. A session is only ever offered to the host:port whose
// certificate was verified when it was made.
class SessionCache {
 public:
  static SessionCache& Get() {
    static SessionCache* cache = new SessionCache();
    return *cache;
  }
  // A new reference, or null; the caller frees it.
  SSL_SESSION* Find(const std::string& key) {
    syncx::MutexLock lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
  // Takes the reference.
  void Put(const std::string& key, SSL_SESSION* session) {
    syncx::MutexLock lock(mu_);
    auto [it, added] = sessions_.try_emplace(key, session);
    if (!added) {
      SSL_SESSION_free(it->second);
      it->second = session;
    }
  }
  void Drop(const std::string& key) {
    syncx::MutexLock lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    SSL_SESSION_free(it->second);
    sessions_.erase(it);
  }

 private:
  syncx::Mutex mu_;
  std::map<std::string, SSL_SESSION*> sessions_ EMAIL_GUARDED_BY(mu_);
};

// A server's text as an error may quote it: control characters shown as "?".
std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out;
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Takes the credentials of AUTH PLAIN out of the server texts that errors
// quote, in the forms a server might repeat them: the password as it is
// (also as `Printable` shows it, and inside the decoded PLAIN string), and
// the base64 of the whole PLAIN string, of "user NUL password" and of the
// password alone. A base64 form is also found in pieces (a server that cuts
// the line it repeats): any run of 4 or more base64 letters that occurs
// inside one of them is taken out, whatever else it may mean.
class CredentialFilter {
 public:
  CredentialFilter(std::string_view user, std::string_view password) {
    std::string plain;
    plain.push_back('\0');
    plain += user;
    plain.push_back('\0');
    plain += password;
    encoded_ = {Base64(plain), Base64(std::string_view(plain).substr(1)), Base64(password)};
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!password.empty()) raw_ = {std::string(password), Printable(password)};
  }
  ~CredentialFilter() {
    for (auto* forms : {&raw_, &encoded_}) {
      for (std::string& f : *forms) OPENSSL_cleanse(f.data(), f.size());
    }
  }
  CredentialFilter(const CredentialFilter&) = delete;
  CredentialFilter& operator=(const CredentialFilter&) = delete;

  std::string Clean(std::string text) const {
    // 1. Every whole form, wherever it stands.
    for (const auto* forms : {&raw_, &encoded_}) {
      for (const std::string& f : *forms) {
        if (f.empty()) continue;
        for (size_t at = 0; (at = text.find(f, at)) != std::string::npos; at += kHidden.size()) {
          text.replace(at, f.size(), kHidden);
        }
      }
    }
    // 2. Pieces of the base64 forms: runs of base64 letters ("=" ends a
    //    run, as it ends the encoding).
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      size_t j = i;
      while (j < text.size() && IsBase64Letter(text[j])) ++j;
      if (j == i) {
        out.push_back(text[i++]);
        continue;
      }
      std::string_view run(text.data() + i, j - i);
      out += run.size() >= kMinPiece && Inside(run) ? std::string_view(kHidden) : run;
      i = j;
    }
    return out;
  }

 private:
  static constexpr std::string_view kHidden = "******";
  static constexpr size_t kMinPiece = 4;  // one base64 quantum: 3 bytes

  static bool IsBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  }
  bool Inside(std::string_view run) const {
    return std::ranges::any_of(encoded_, [&](const std::string& f) { return f.find(run) != std::string::npos; });
  }

  std::vector<std::string> raw_;
  std::vector<std::string> encoded_;
};

// --- one connection --------------------------------------------------------

struct Reply {
  int code = 0;
  std::string text;  // the reply's lines after their codes, joined by " "
  std::string Error() const { return fmt::format("{} {}", code, text); }
};

class Connection {
 public:
  Connection(std::string_view host, int64_t port, const Limits& limits)
      : host_(host), port_(port), limits_(limits) {}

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
      fd_ = fd;
      return {};
    }
    return failed(last);
  }

  // TLS handshake; from here on every step counts against the exchange bound.
  Status StartTls() {
    deadline_ = Clock::now() + limits_.exchange;
    const SharedTls& tls = Tls();
    if (tls.ctx == nullptr) return Fail(tls.error);
    ERR_clear_error();
    ssl_ = SSL_new(tls.ctx);
    BIO* bio = ssl_ != nullptr ? BIO_new(tls.bio) : nullptr;
    if (bio == nullptr) return errors::Failf("tls: {}", OpenSslErrors());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    SSL_set_bio(ssl_, bio, bio);
    in6_addr ip{};
    bool is_ip = ::inet_pton(AF_INET, host_.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, host_.c_str(), &ip) == 1;
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host_.c_str());
      SSL_set1_host(ssl_, host_.c_str());
    }
    session_key_ = fmt::format("{}:{}", host_, port_);
    if (SSL_SESSION* session = SessionCache::Get().Find(session_key_)) {
      SSL_set_session(ssl_, session);
      SSL_SESSION_free(session);
    }
    SSL_set_connect_state(ssl_);
    auto done = Drive([&] { return SSL_do_handshake(ssl_); });
    if (!done) return std::unexpected(done.error());
    if (*done == 0) return {};
    SessionCache::Get().Drop(session_key_);
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return errors::Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    }
    return errors::Failf("tls: handshake failed: {}", IoError(*done));
  }

  Status Write(std::string_view data) {
    while (!data.empty()) {
      size_t written = 0;
      auto done = Drive([&] { return SSL_write_ex(ssl_, data.data(), data.size(), &written); });
      if (!done) return std::unexpected(done.error());
      if (*done != 0) return errors::Failf("smtp: write: {}", IoError(*done));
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
      if (!reply.text.empty()) reply.text += ' ';
      reply.text += Shown(line->size() > 4 ? std::string_view(*line).substr(4) : std::string_view());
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

  // QUIT and a close_notify, without waiting long for either.
  void Quit() {
    if (ssl_ == nullptr) return;
    deadline_ = std::min(deadline_, Clock::now() + std::chrono::seconds(1));
    if (Write("QUIT\r\n")) (void)ReadReply();
    // The newest session the server gave (TLS 1.3 sends its tickets after
    // the handshake, so they have been read by now).
    SSL_SESSION* session = SSL_get1_session(ssl_);
    if (session != nullptr && SSL_SESSION_is_resumable(session)) {
      SessionCache::Get().Put(session_key_, session);
    } else if (session != nullptr) {
      SSL_SESSION_free(session);
    }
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
    std::string queued = OpenSslErrors();
    if (err == SSL_ERROR_ZERO_RETURN) return "connection closed by the server";
    if (err == SSL_ERROR_SYSCALL && queued.empty()) {
      return errno != 0 ? std::string(std::strerror(errno)) : std::string("connection closed by the server");
    }
    return queued.empty() ? fmt::format("error {}", err) : queued;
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
      char chunk[4096];
      size_t got = 0;
      auto done = Drive([&] { return SSL_read_ex(ssl_, chunk, sizeof chunk, &got); });
      if (!done) return std::unexpected(done.error());
      if (*done != 0) return errors::Failf("smtp: read: {}", IoError(*done));
      buffer_.append(chunk, got);
    }
  }

  std::string host_;
  int64_t port_;
  std::string session_key_;
  Limits limits_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string buffer_;
  std::unique_ptr<CredentialFilter> filter_;
};

// The message as DATA carries it: CRLF line endings, a leading "." doubled,
// the terminating "." line.
std::string DotStuffed(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 64 + 8);
  bool line_start = true;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (line_start && c == '.') out.push_back('.');
    if (c == '\n' && (out.empty() || out.back() != '\r')) out.push_back('\r');
    out.push_back(c);
    line_start = c == '\n';
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

Status Exchange(Connection& c, const Server& server, std::string_view from,
                const std::vector<std::string>& recipients, std::string_view data) {
  auto greeting = c.ReadReply();
  if (!greeting) return std::unexpected(greeting.error());
  if (greeting->code != 220) return Fail(greeting->Error());
  if (auto r = c.Command("EHLO localhost\r\n", 250, 250); !r) return std::unexpected(r.error());

  std::string credentials;
  credentials.reserve(server.username.size() + server.password.size() + 2);
  credentials.push_back('\0');
  credentials += server.username;
  credentials.push_back('\0');
  credentials += server.password;
  std::string auth = "AUTH PLAIN " + Base64(credentials) + "\r\n";
  OPENSSL_cleanse(credentials.data(), credentials.size());
  c.HideInReplies(server.username, server.password);
  auto authed = c.Command(auth, 235, 235);
  OPENSSL_cleanse(auth.data(), auth.size());
  if (!authed) return std::unexpected(authed.error());

  auto sender = ParseAddress(from);
  if (!sender) return std::unexpected(sender.error());
  std::vector<std::string> envelope;
  std::set<std::string> seen;
  for (const std::string& r : recipients) {
    auto addr = ParseAddress(r);
    if (!addr) return std::unexpected(addr.error());
    if (seen.insert(addr->addr).second) envelope.push_back(addr->addr);
  }

  if (auto r = c.Command("MAIL FROM:<" + sender->addr + ">\r\n", 250, 250); !r) return std::unexpected(r.error());
  for (const std::string& rcpt : envelope) {
    if (auto r = c.Command("RCPT TO:<" + rcpt + ">\r\n", 250, 251); !r) return std::unexpected(r.error());
  }
  if (auto r = c.Command("DATA\r\n", 354, 354); !r) return std::unexpected(r.error());
  if (auto r = c.Command(DotStuffed(data), 250, 250); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

namespace {

Status Deliver(const Server& server, std::string_view from, const std::vector<std::string>& recipients,
               std::string_view data, const Limits& limits) {
  Connection c(server.host, server.port, limits);
  if (auto s = c.Dial(); !s) return s;
  if (auto s = c.StartTls(); !s) return s;
  Status result = Exchange(c, server, from, recipients, data);
  c.Quit();
  return result;
}

}  // namespace

Status Send(const Server& server, std::string_view from, const std::vector<std::string>& recipients,
            std::string_view data, const Limits& limits) {
  const metrics::Stopwatch watch;
  Status result = Deliver(server, from, recipients, data, limits);
  metrics::SmtpExchange(result.has_value(), watch.Seconds());
  return result;
}

Status Greet(const Server& server, const Limits& limits) {
  Connection c(server.host, server.port, limits);
  if (auto s = c.Dial(); !s) return s;
  if (auto s = c.StartTls(); !s) return s;
  Status result = [&]() -> Status {
    auto hello = c.ReadReply();
    if (!hello) return std::unexpected(hello.error());
    if (hello->code != 220) return Fail(hello->Error());
    if (auto r = c.Command("EHLO localhost\r\n", 250, 250); !r) return std::unexpected(r.error());
    std::string plain = std::string(1, '\0') + server.username + '\0' + server.password;
    std::string login = Base64(plain);
    std::string command = "AUTH PLAIN " + login + "\r\n";
    auto accepted = c.Command(command, 235, 235);
    std::string text = accepted ? "" : accepted.error().message();
    const std::string* secrets[] = {&login, &server.password};
    for (const std::string* secret : secrets) {
      for (size_t at; !secret->empty() && (at = text.find(*secret)) != std::string::npos;) {
        text.replace(at, secret->size(), "******");
      }
    }
    for (std::string* held : {&plain, &login, &command}) OPENSSL_cleanse(held->data(), held->size());
    if (accepted) return {};
    return Fail(text);
  }();
  c.Quit();
  return result;
}

}  // namespace mail
