/*
 * Moves TLS records between OpenSSL and a socket through small callbacks, which Shared registers
 * in the BIO method it builds next to the client context. The read and write callbacks take the
 * descriptor from the BIO's data pointer, so it must be stored there before the first transfer.
 * The session cache owns one reference per stored session and hands out further ones under its
 * lock.
 */
#include "service/util/mail/tls.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace mail::tls {

namespace {

// A socket BIO that never raises SIGPIPE: writes use MSG_NOSIGNAL, so a
// server that closes early fails the send instead of ending the process.
int BioWrite(BIO* b, const char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // Flagged for retry, a full or interrupted socket makes OpenSSL report "want write" instead of a
  // fatal error.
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

// OpenSSL flushes during the handshake and takes 0 for failure; nothing is buffered here, so a
// flush succeeds at once.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO whose init flag is unset.
  BIO_set_init(b, 1);
  return 1;
}

}  // namespace

const SharedTls& Shared() {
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

SessionCache& SessionCache::Get() {
  // Never deleted, so threads still sending while the process exits find it intact.
  static SessionCache* cache = new SessionCache();
  return *cache;
}

SSL_SESSION* SessionCache::Find(const std::string& key) {
  syncx::MutexLock lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  // Counted before the lock is released; otherwise a concurrent Put or Drop could free the session
  // before the caller holds it.
  SSL_SESSION_up_ref(it->second);
  return it->second;
}

void SessionCache::Put(const std::string& key, SSL_SESSION* session) {
  syncx::MutexLock lock(mu_);
  auto [it, added] = sessions_.try_emplace(key, session);
  if (!added) {
    SSL_SESSION_free(it->second);
    it->second = session;
  }
}

void SessionCache::Drop(const std::string& key) {
  syncx::MutexLock lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  SSL_SESSION_free(it->second);
  sessions_.erase(it);
}

}  // namespace mail::tls
