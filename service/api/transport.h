// HTTP exchanges over libcurl with connection reuse.
//
// A `Transport` keeps a pool of easy handles; each exchange borrows one and
// gives it back, so the handle's open connections and DNS cache serve the
// next exchange to the same host. Any number of threads may call Exchange at
// once; the pool grows to the number of concurrent exchanges and keeps at
// most `kMaxIdle` handles.
//
// Error texts name the method and URL and libcurl's reason; request header
// values never appear in them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/api/client.h"
#include "service/util/sync/mutex.h"

namespace api {

struct Request {
  std::string method;
  std::string url;
  // Header names and values; the names are sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // The whole exchange; zero means no limit.
  std::chrono::milliseconds timeout{0};
};

class Transport {
 public:
  static constexpr size_t kMaxIdle = 16;
  // The largest response body read (after decompression); a longer one
  // fails the exchange instead of growing without end.
  static constexpr size_t kMaxBody = size_t{64} << 20;

  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `req` and reads the whole response. Fails on a connection, time
  // limit or reading failure, on a body longer than `kMaxBody`, and on a
  // header value holding CR, LF or NUL
  // (which would start a header line of its own).
  Result<Response> Exchange(const Request& req);

 private:
  void* Acquire() EMAIL_EXCLUDES(mu_);
  void Release(void* handle) EMAIL_EXCLUDES(mu_);

  syncx::Mutex mu_;
  std::vector<void*> idle_ EMAIL_GUARDED_BY(mu_);
};

}  // namespace api
