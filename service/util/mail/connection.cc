/*
 * Moves SMTP lines over one non-blocking socket and turns what comes back into replies. `Dial`
 * opens the socket; `Handshake` may then put TLS on it, after which the same read and write calls
 * go through OpenSSL because `ssl_` is set. Reading is layered: `ReadReply` asks `ReadLine` for
 * lines, which cuts them from `buffer_` and calls `Receive` only when no whole line is there.
 * Waits for the connected socket end at `deadline_`, which `Dial` sets on success. Server text
 * passes through `Shown` before it reaches a reply or an error.
 */
#include "service/util/mail/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "service/util/mail/credentials.h"
#include "service/util/mail/resolve.h"
#include "service/util/mail/tls.h"
#include "service/util/sock/sock.h"

namespace mail {

namespace {

using errors::Fail;
using errors::Result;
using errors::Status;

constexpr size_t kMaxReplyLine = 4096;
// Counted over the lines of one reply without their line ends; it also caps what `DiscardPending`
// throws away.
constexpr size_t kMaxReply = 64 * 1024;

}  // namespace

std::string Reply::Text() const {
  std::string text;
  for (const std::string& line : lines) {
    // The space is skipped only while nothing has been written, so an empty line in the middle
    // still adds one: "a", "", "b" gives "a  b".
    if (!text.empty()) text += ' ';
    text += line;
  }
  return text;
}

std::string Reply::Error() const { return fmt::format("{} {}", code, Text()); }

// `call` must return 1 on success, as SSL_do_handshake, SSL_read_ex and SSL_write_ex do. It may
// run several times, so it must repeat the same operation with the same arguments.
template <class Call>
Result<int> Connection::Drive(Call call) {
  while (true) {
    // SSL_get_error also looks at the thread's error queue: an entry left by an earlier call would
    // make a plain "want read" look like a fatal error.
    ERR_clear_error();
    int rc = call();
    if (rc == 1) return 0;
    int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return err;
    // The direction comes from OpenSSL, not from the kind of call: a handshake alternates between
    // the two, and under TLS a write may need to read first.
    if (!WaitFd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) return Timeout();
  }
}

// True means "try the I/O again", not that it will succeed: a hang-up or socket error also wakes
// poll(). False means only that the deadline has passed.
bool Connection::WaitFd(int fd, short events, Clock::time_point deadline) {
  // Acknowledge what arrives at once: a server that writes each reply on
  // its own with Nagle's algorithm on (or its TLS tickets apart from its
  // greeting) holds the next reply until the last one is acknowledged, and
  // Linux would delay that by about 40 ms.
  if ((events & POLLIN) != 0) sock::QuickAck(fd);
  while (true) {
    // Cast down to whole milliseconds, so a remainder under 1 ms counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap keeps the cast to int in range: a deadline of time_point::max() is far more
    // milliseconds than an int holds. When a capped wait runs out, the loop computes the rest
    // again.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the next I/O call report it
  }
}

Connection::Connection(std::string_view host, int64_t port, const Limits& limits)
    : host_(host), port_(port), limits_(limits) {}

Connection::~Connection() {
  // The TLS state goes first, while the descriptor that its BIO refers to is still open.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

Status Connection::Dial() {
  const std::string shown = Printable(host_);
  // An IPv6 literal is bracketed to keep its colons apart from the port's: "::1" and 25 give
  // "[::1]:25".
  std::string address =
      host_.find(':') != std::string::npos ? fmt::format("[{}]:{}", shown, port_) : fmt::format("{}:{}", shown, port_);
  auto failed = [&](std::string_view reason) { return errors::Failf("dial tcp {}: {}", address, reason); };
  if (port_ <= 0 || port_ > 65535) return failed("invalid port");
  if (host_.empty()) return failed("missing host");
  // The connect bound covers the lookup too: a name server that does not
  // answer ends the send at the same deadline.
  const auto deadline = Clock::now() + limits_.connect;
  auto found = Resolve(host_, static_cast<int>(port_), deadline, limits_.name_servers);
  if (!found) return failed(fmt::format("lookup {}: {}", shown, found.error().message()));
  // Holds the reason of the latest endpoint that failed; it is what the caller sees when none of
  // them connects.
  std::string last = "no address";
  // Endpoints are tried in the order `Resolve` gave them, all against the same deadline, and the
  // first that connects wins.
  for (const Endpoint& e : *found) {
    int fd = ::socket(e.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len);
    // A non-blocking connect normally ends here: the socket turns writable when the attempt is
    // over, whether it worked or not, and SO_ERROR tells which.
    if (rc != 0 && errno == EINPROGRESS) {
      if (!WaitFd(fd, POLLOUT, deadline)) {
        ::close(fd);
        // No further endpoint is tried, since the deadline they share has passed.
        return failed("i/o timeout");
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      // Puts the asynchronous result where an immediate connect() failure leaves its own, so the
      // branch below can report both.
      errno = err;
    }
    if (rc != 0) {
      // The text is taken before close(), which may change errno.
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

bool Connection::Quiet() const {
  // Checks the two places where bytes can sit unseen by poll(): our own buffer and OpenSSL's.
  if (fd_ < 0 || !buffer_.empty() || (ssl_ != nullptr && SSL_has_pending(ssl_) == 1)) return false;
  pollfd p{fd_, POLLIN, 0};
  // A zero timeout makes this a probe that does not block. A close by the server also makes the
  // socket readable, so only a result of 0 means idle; an error counts as not quiet.
  return ::poll(&p, 1, 0) == 0;
}

// Needs a connected `fd_`. When it fails, `ssl_` stays set and `secured_` false, a state in which
// `Quit` sends nothing.
Status Connection::Handshake() {
  const tls::SharedTls& shared = tls::Shared();
  if (shared.ctx == nullptr) return Fail(shared.error);
  ERR_clear_error();
  ssl_ = SSL_new(shared.ctx);
  BIO* bio = ssl_ != nullptr ? BIO_new(shared.bio) : nullptr;
  if (bio == nullptr) return errors::Failf("tls: {}", tls::OpenSslErrors());
  // The descriptor travels as the pointer value itself, so there is nothing to allocate or free
  // for it.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  // Hands the BIO over to `ssl_`: SSL_free releases it, so it must not be freed here.
  SSL_set_bio(ssl_, bio, bio);
  // A pipelined batch of replies arrives as several small records: read
  // what the socket holds at once instead of each record's header and
  // body apart. Bytes read ahead are not visible to poll(), which is why
  // Quiet() asks SSL_has_pending and reads go through Drive(), which
  // waits for the socket only when OpenSSL asks for more.
  SSL_set_read_ahead(ssl_, 1);
  // Only a scratch target for inet_pton, large enough for either address family; what counts is
  // whether the text parses.
  in6_addr ip{};
  bool is_ip = ::inet_pton(AF_INET, host_.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, host_.c_str(), &ip) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str());
  } else {
    // SNI carries host names only, not address literals, so the IP branch leaves it out. The name
    // is set a second time below because SNI does not make OpenSSL compare it with the
    // certificate.
    SSL_set_tlsext_host_name(ssl_, host_.c_str());
    SSL_set1_host(ssl_, host_.c_str());
  }
  session_key_ = fmt::format("{}:{}", host_, port_);
  if (SSL_SESSION* session = tls::SessionCache::Get().Find(session_key_)) {
    SSL_set_session(ssl_, session);
    // SSL_set_session takes its own reference, so the one from the cache is released here.
    SSL_SESSION_free(session);
  }
  SSL_set_connect_state(ssl_);
  auto done = Drive([&] { return SSL_do_handshake(ssl_); });
  if (!done) return std::unexpected(done.error());
  if (*done == 0) {
    secured_ = true;
    return {};
  }
  // The failure may come from the offered session: without it, the next connection starts with a
  // full handshake.
  tls::SessionCache::Get().Drop(session_key_);
  long verify = SSL_get_verify_result(ssl_);
  // Asked first because a rejected certificate has a more telling reason than the general
  // handshake error.
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return errors::Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
  }
  return errors::Failf("tls: handshake failed: {}", IoError(*done));
}

// Must run before `Handshake`: it reads the raw socket, and afterwards it would swallow TLS
// records.
void Connection::DiscardPending() {
  buffer_.clear();
  char chunk[4096];
  // The cap ends the loop even if the server keeps sending. An empty socket, a close or an error
  // ends it too, without a report.
  for (size_t dropped = 0; dropped < kMaxReply;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

Status Connection::Write(std::string_view data) {
  while (!data.empty()) {
    size_t written = 0;
    if (ssl_ == nullptr) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which
      // by default ends the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!WaitFd(fd_, POLLOUT, deadline_)) return Timeout();
        continue;
      }
      if (n < 0) return errors::Failf("smtp: write: {}", std::strerror(errno));
      written = static_cast<size_t>(n);
    } else {
      // OpenSSL wants a write repeated with the same buffer and length; `data` shrinks only after
      // `Drive` has returned.
      auto done = Drive([&] { return SSL_write_ex(ssl_, data.data(), data.size(), &written); });
      if (!done) return std::unexpected(done.error());
      if (*done != 0) return errors::Failf("smtp: write: {}", IoError(*done));
    }
    data.remove_prefix(written);
  }
  return {};
}

// Reads lines until one has a space, or nothing, after its code: "250-SIZE" continues the reply,
// "250 OK" or a bare "250" ends it.
Result<Reply> Connection::ReadReply() {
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

// The whole reply is read before its code is judged, so the next command still meets its own reply
// after a refusal.
Result<Reply> Connection::Command(std::string_view line, int ok_low, int ok_high) {
  if (auto s = Write(line); !s) return std::unexpected(s.error());
  auto reply = ReadReply();
  if (!reply) return reply;
  if (reply->code < ok_low || reply->code > ok_high) return Fail(reply->Error());
  return reply;
}

// Replaces any earlier filter. Replies already read keep the text they were stored with.
void Connection::HideInReplies(std::string_view user, std::string_view password, std::string_view sasl) {
  filter_ = std::make_unique<CredentialFilter>(user, password, sasl);
}

void Connection::KeepTlsSession() {
  if (ssl_ == nullptr || !secured_) return;
  // This call adds a reference that must end up somewhere: it goes to the cache with `Put`, or is
  // freed below when the session cannot be resumed.
  SSL_SESSION* session = SSL_get1_session(ssl_);
  if (session != nullptr && SSL_SESSION_is_resumable(session)) {
    tls::SessionCache::Get().Put(session_key_, session);
  } else if (session != nullptr) {
    SSL_SESSION_free(session);
  }
}

void Connection::Quit(bool wait) {
  if (fd_ < 0 || (ssl_ != nullptr && !secured_)) return;
  // Can only shorten the time left, so a server that is slow to say goodbye costs at most about a
  // second.
  deadline_ = std::min(deadline_, Clock::now() + std::chrono::seconds(1));
  if (Write("QUIT\r\n") && wait) (void)ReadReply();
  if (ssl_ == nullptr) return;
  KeepTlsSession();
  // Called once: it sends our close_notify and does not wait for the server's.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::string Connection::Shown(std::string_view server_text) const {
  // Control characters go first, so the filter sees the text in its final form; that is why it
  // also knows the password as `Printable` writes it.
  std::string text = Printable(server_text);
  return filter_ ? filter_->Clean(std::move(text)) : text;
}

std::unexpected<errors::Error> Connection::Timeout() const {
  // Fractions are kept: a bound of 1500 ms reads as 1.5.
  auto secs = std::chrono::duration<double>(limits_.exchange).count();
  return errors::Failf("smtp: the server did not finish the exchange within {}s", secs);
}

std::string Connection::IoError(int err) {
  std::string queued = tls::OpenSslErrors();
  if (err == SSL_ERROR_ZERO_RETURN) return "connection closed by the server";
  if (err == SSL_ERROR_SYSCALL && queued.empty()) {
    // With neither an errno nor a queued error, the stream simply ended.
    return errno != 0 ? std::string(std::strerror(errno)) : std::string("connection closed by the server");
  }
  return queued.empty() ? fmt::format("error {}", err) : queued;
}

// On success at least one byte has been added to `buffer_`, so the loop in `ReadLine` makes
// progress.
Status Connection::Receive() {
  char chunk[4096];
  size_t got = 0;
  if (ssl_ == nullptr) {
    while (true) {
      // Reads first and waits only when the socket has nothing, which saves a poll() when data is
      // already there.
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

Result<std::string> Connection::ReadLine() {
  while (true) {
    size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      // What follows the line feed stays for the next call, which is how a pipelined batch is
      // handed out line by line.
      buffer_.erase(0, lf + 1);
      // A line ended by a bare line feed is accepted as well.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Stops a server that never sends a line feed from growing the buffer until the deadline.
    if (buffer_.size() > kMaxReplyLine) return Fail("smtp: reply line too long");
    if (auto s = Receive(); !s) return std::unexpected(s.error());
  }
}

}  // namespace mail
