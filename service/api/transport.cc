#include "service/api/transport.h"

#include <curl/curl.h>

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "service/api/url.h"
#include "service/metrics/metrics.h"
#include "service/trace/span.h"
#include "service/util/heap/heap.h"

using namespace std::string_view_literals;

namespace api {
namespace {

std::once_flag curl_init;

// Appends to the body up to Transport::kMaxBody; a short count makes
// libcurl stop the transfer with a write error.
size_t WriteBody(char* data, size_t size, size_t n, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  if (size * n > Transport::kMaxBody - body->size()) return 0;
  body->append(data, size * n);
  return size * n;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Collects the header lines of the last response (a redirect or a 100
// Continue starts a new one). A Content-Length within the body bound sizes
// the body's buffer at once, so that a large answer is not copied as its
// buffer grows.
size_t WriteHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* resp = static_cast<Response*>(userdata);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    resp->Header.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (CanonicalHeaderKey(name) == "Content-Length") {
      size_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size() && length <= Transport::kMaxBody) {
        resp->Body.reserve(length);
      }
    }
    resp->Header.emplace_back(std::string(name), std::string(value));
  }
  return size * n;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

Transport::Transport() {
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transport::~Transport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Transport::Acquire() {
  {
    syncx::MutexLock lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Transport::Release(void* handle) {
  // A reset keeps the handle's live connections and DNS cache.
  curl_easy_reset(static_cast<CURL*>(handle));
  syncx::MutexLock lock(mu_);
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<Response> Transport::Exchange(const Request& req) {
  SList headers;
  for (const auto& [name, value] : req.headers) {
    if (name.find_first_of("\r\n:\0"sv) != std::string::npos || value.find_first_of("\r\n\0"sv) != std::string::npos) {
      return errors::Failf("{} \"{}\": 请求头[{}]含有非法字符", req.method, req.url, name);
    }
    if (!headers.Append(value.empty() ? name + ";" : name + ": " + value)) return errors::Fail("out of memory");
  }
  // No "Expect: 100-continue" round trip before a body.
  headers.Append("Expect:");
  // Within a job's trace, the exchange is a span of its own, and the
  // platform is told its place in the trace.
  trace::Span span = trace::Start("HTTP " + req.method, trace::Kind::kClient);
  if (span.recording()) {
    span.SetAttribute("http.request.method", req.method);
    span.SetAttribute("url.full", req.url);
    headers.Append("traceparent: " + span.Traceparent());
  }
  auto failed = [&span](std::unexpected<errors::Error> e) {
    span.SetError(e.error().message());
    return e;
  };

  CURL* h = static_cast<CURL*>(Acquire());
  if (h == nullptr) return errors::Failf("{} \"{}\": 无法创建HTTP连接", req.method, req.url);
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A request is a few small writes: none may wait for the acknowledgement
  // of the one before (curl's default since 7.50.2; said here so that no
  // build of it can differ).
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // The path is sent as built: dot segments are not folded away.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "email");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.Body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Release(h);
  metrics::ApiRequest(rc == CURLE_OK ? status : 0);
  heap::NoteLarge(resp.Body.capacity());
  if (rc == CURLE_WRITE_ERROR) {
    return failed(errors::Failf("{} \"{}\": 响应体超过{}字节", req.method, req.url, kMaxBody));
  }
  if (rc != CURLE_OK) {
    std::string_view reason = errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc);
    return failed(errors::Failf("{} \"{}\": {}", req.method, req.url, Trim(reason)));
  }
  resp.StatusCode = static_cast<int>(status);
  span.SetAttribute("http.response.status_code", int64_t{status});
  if (status >= 400) span.SetError(fmt::format("HTTP status {}", status));
  return resp;
}

std::string Response::Get(std::string_view name) const {
  std::string want = CanonicalHeaderKey(name);
  for (const auto& [k, v] : Header) {
    if (CanonicalHeaderKey(k) == want) return v;
  }
  return "";
}

}  // namespace api
