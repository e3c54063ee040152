// The TLS pieces every SMTP connection shares (the mail unit's own; no
// caller outside service/util/mail includes this header).
//
// - `Shared()`: one client context (TLS 1.2 or later, the peer verified
//   against SSL_CERT_FILE / SSL_CERT_DIR or the system's trust store) and a
//   socket BIO that writes with MSG_NOSIGNAL, so that a server closing early
//   fails a send instead of ending the process. Built once, on first use.
// - `SessionCache`: TLS sessions to resume, one per host and port.
// - `OpenSslErrors()`: the thread's queued OpenSSL errors as one text.
//
// Thread-safe: the shared context is read-only after it is built, and the
// session cache locks its map.
#pragma once

#include <map>
#include <string>

#include <openssl/ssl.h>

#include "service/util/sync/mutex.h"

namespace mail::tls {

struct SharedTls {
  SSL_CTX* ctx = nullptr;
  BIO_METHOD* bio = nullptr;
  std::string error;  // why ctx is null
};

const SharedTls& Shared();

// The queued OpenSSL errors of this thread, "; "-separated; the queue is
// left empty.
std::string OpenSslErrors();

// TLS sessions to resume, one per host and port: a resumed handshake skips
// the certificate chain and its signatures, which are most of the CPU of a
// new connection. A session is only ever offered to the host:port whose
// certificate was verified when it was made.
class SessionCache {
 public:
  static SessionCache& Get();
  // A new reference, or null; the caller frees it.
  SSL_SESSION* Find(const std::string& key);
  // Takes the reference.
  void Put(const std::string& key, SSL_SESSION* session);
  void Drop(const std::string& key);

 private:
  syncx::Mutex mu_;
  std::map<std::string, SSL_SESSION*> sessions_ EMAIL_GUARDED_BY(mu_);
};

}  // namespace mail::tls
