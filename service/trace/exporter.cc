/*
 * Queues the spans handed to Add and posts them in batches to an OTLP collector from one worker
 * thread, so callers of Add do not wait for the network. Run moves a batch out under mu_ and
 * encodes and posts it with the lock released; a batch that fails is counted as dropped and not
 * sent again. Shutdown sets the closing flag and a time limit, joins the worker and only then
 * frees the curl handle. The free functions turn configuration into the URL, name and headers, and
 * Probe tries them with one request of its own.
 */
#include "service/trace/exporter.h"

#include <curl/curl.h>

#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/trace/otlp.h"
#include "service/util/secrets/secrets.h"

namespace trace {
namespace {

using namespace std::string_view_literals;

using Clock = std::chrono::steady_clock;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

errors::Result<std::string> CheckedURL(std::string url, std::string_view from) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return errors::Failf("{} {:?}: not an http:// or https:// URL", from, url);
  }
  return url;
}

std::string WithPath(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base + "/v1/traces";
}

// The collector's answer is read only for its status; a little of the body
// is kept for the warning line.
constexpr size_t kKeptAnswer = 256;

size_t KeepSome(char* data, size_t size, size_t n, void* out) {
  auto* kept = static_cast<std::string*>(out);
  const size_t bytes = size * n;
  if (kept->size() < kKeptAnswer) kept->append(data, std::min(bytes, kKeptAnswer - kept->size()));
  // Returns the full size even when part of it was discarded: curl takes a smaller count as a
  // write error and would fail the request.
  return bytes;
}

// Ends an open request once shutting down has given up on it.
int Progress(void* give_up_ns, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl abort the transfer. The limit is loaded anew at each call, so a
  // Shutdown during a request takes effect on it.
  return SteadyNs() >= static_cast<std::atomic<int64_t>*>(give_up_ns)->load() ? 1 : 0;
}

}  // namespace

errors::Result<std::string> TracesURL(std::string_view endpoint, const std::function<std::string(const char*)>& env) {
  if (!endpoint.empty()) return CheckedURL(WithPath(std::string(endpoint)), "trace.endpoint");
  if (std::string url = env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"); !url.empty()) {
    return CheckedURL(std::move(url), "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
  }
  if (std::string base = env("OTEL_EXPORTER_OTLP_ENDPOINT"); !base.empty()) {
    return CheckedURL(WithPath(std::move(base)), "OTEL_EXPORTER_OTLP_ENDPOINT");
  }
  return std::string();
}

std::string ServiceName(const std::function<std::string(const char*)>& env) {
  std::string name = env("OTEL_SERVICE_NAME");
  return name.empty() ? "email" : name;
}

errors::Result<Headers> RequestHeaders(const std::function<std::string(const char*)>& env) {
  const char* from = "OTEL_EXPORTER_OTLP_TRACES_HEADERS";
  std::string text = env(from);
  if (text.empty()) {
    from = "OTEL_EXPORTER_OTLP_HEADERS";
    text = env(from);
  }
  Headers headers;
  size_t at = 0;
  // For "a=1,b=x%20y" (11 characters) the first entry ends at 3 and the next starts at 4; that one
  // ends at 11, which sets `at` to 12 and ends the loop. Empty entries, as after a trailing comma,
  // are skipped.
  while (at <= text.size() && !text.empty()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string_view entry = std::string_view(text).substr(at, end - at);
    at = end + 1;
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    // Only the first '=' splits, so "k=a=b" gives the value "a=b".
    std::string name(entry.substr(0, eq));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (eq == std::string_view::npos || name.empty()) {
      // Gives the entry's number, counted over the headers accepted so far, and not its text,
      // which may hold a credential.
      return errors::Failf("{}: entry {} is not name=value", from, headers.size() + 1);
    }
    std::string value;
    std::string_view raw = entry.substr(eq + 1);
    while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    for (size_t i = 0; i < raw.size(); ++i) {
      // A '%' without two hex digits after it is kept literally. Spaces were trimmed before
      // decoding, so an encoded "%20" at either end of the value survives.
      if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        value += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    // Checked after decoding, so that "%0D%0A" cannot split the header in two. The sv suffix keeps
    // the NUL inside the set, where a plain C string would end.
    const bool bad_name = name.find_first_of(":\r\n\0 "sv) != std::string::npos;
    const bool bad_value = value.find_first_of("\r\n\0"sv) != std::string::npos;
    if (bad_name || bad_value) return errors::Failf("{}: header {:?} cannot be sent", from, bad_name ? "?" : name);
    headers.emplace_back(std::move(name), std::move(value));
  }
  return headers;
}

Exporter::Exporter(ExporterOptions options) : options_(std::move(options)) {
  curl_ = curl_easy_init();
  thread_ = std::thread([this] { Run(); });
}

Exporter::~Exporter() { Shutdown(std::chrono::seconds(0)); }

void Exporter::Add(SpanData span) {
  bool wake = false;
  {
    syncx::MutexLock lock(mu_);
    // A full queue drops the new span, not the oldest, which bounds memory while the collector is
    // slow or down.
    if (closing_ || queue_.size() >= options_.max_queued) {
      ++stats_.dropped;
      lock.Unlock();
      metrics::TraceSpans(0, 1);
      return;
    }
    queue_.push_back(std::move(span));
    // Below a full batch nobody is woken: the span waits for the flush interval.
    wake = queue_.size() >= options_.max_batch;
  }
  if (wake) wake_.NotifyOne();
}

void Exporter::Shutdown(std::chrono::milliseconds bound) {
  {
    syncx::MutexLock lock(mu_);
    if (closing_ && !thread_.joinable()) return;
    if (!closing_) {
      closing_ = true;
      // Set under mu_ together with closing_, so Run finds the limit in place once it sees the
      // flag. The first call's bound stands; later calls do not extend it.
      give_up_ns_.store(SteadyNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count());
    }
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
  // Run uses this handle, so it may be freed only after the join.
  if (curl_ != nullptr) {
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }
}

Exporter::Stats Exporter::stats() const {
  syncx::MutexLock lock(mu_);
  return stats_;
}

void Exporter::Counted(size_t exported, size_t dropped) {
  {
    syncx::MutexLock lock(mu_);
    stats_.exported += exported;
    stats_.dropped += dropped;
  }
  metrics::TraceSpans(exported, dropped);
}

void Exporter::Run() {
  std::vector<SpanData> batch;
  for (;;) {
    bool closing;
    {
      syncx::MutexLock lock(mu_);
      // Fixed once per round, so early wake-ups do not postpone the flush.
      const auto due = Clock::now() + options_.flush_interval;
      while (!closing_ && queue_.size() < options_.max_batch && Clock::now() < due) wake_.WaitUntil(mu_, due);
      closing = closing_;
      const size_t n = std::min(queue_.size(), options_.max_batch);
      batch.clear();
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Closing alone does not end the loop: the queue is first sent batch by batch without
      // waiting. With 1200 spans and a max_batch of 512, that is 512, 512 and 176, then an empty
      // round returns.
      if (closing && batch.empty()) return;
    }
    if (batch.empty()) continue;
    if (closing && SteadyNs() >= give_up_ns_.load()) {
      // Out of time: what is left is dropped.
      size_t left;
      {
        syncx::MutexLock lock(mu_);
        left = queue_.size();
        queue_.clear();
      }
      // The current batch has already left the queue, so it is added to what remained there.
      Counted(0, batch.size() + left);
      return;
    }
    std::string why;
    const bool taken = Post(EncodeOTLP(batch, options_.service_name, options_.version), why);
    Counted(taken ? batch.size() : 0, taken ? 0 : batch.size());
    // Logs only when the outcome changes, so a long outage gives one warning and one recovery line
    // rather than one per batch.
    if (!taken && !failing_) {
      logger::Write(logger::kWarning, {},
                    fmt::format("trace export to {} failed: {}; spans are dropped until it answers",
                                secrets::MaskURI(options_.url), why));
    } else if (taken && failing_) {
      logger::Write(logger::kInfo, {}, fmt::format("trace export to {} works again", secrets::MaskURI(options_.url)));
    }
    failing_ = !taken;
  }
}

namespace {

// One OTLP request over `curl` (reset first, its connections kept): true
// when the collector took it (2xx); otherwise `why` says what happened.
// `give_up_ns` (steady clock) ends it early.
bool PostOTLP(CURL* curl, const ExporterOptions& options, const std::string& body, std::atomic<int64_t>* give_up_ns,
              std::string& why) {
  if (curl == nullptr) {
    why = "no HTTP client";
    return false;
  }
  curl_easy_reset(curl);
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& [name, value] : options.headers) {
    // On failure curl returns null and leaves the old list intact, so `headers` keeps pointing at
    // what must be freed below.
    if (curl_slist* next = curl_slist_append(headers, (name + ": " + value).c_str()); next != nullptr) headers = next;
  }
  curl_easy_setopt(curl, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy the body here; it must stay alive and unchanged until the request is done.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Keeps curl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.post_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepSome);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // Progress is called only when this is turned off; curl's default is on.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, give_up_ns);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    why = curl_easy_strerror(rc);
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 302 counts as a failure as well.
  if (status < 200 || status > 299) {
    why = fmt::format("HTTP status {}", status);
    if (!answer.empty()) why += fmt::format(": {:?}", answer);
    return false;
  }
  why = fmt::format("HTTP status {}", status);
  return true;
}

}  // namespace

bool Exporter::Post(const std::string& body, std::string& why) {
  return PostOTLP(static_cast<CURL*>(curl_), options_, body, &give_up_ns_, why);
}

errors::Result<std::string> Probe(const ExporterOptions& options) {
  CURL* curl = curl_easy_init();
  // A limit that is not reached, so only the connect and post timeouts end this request.
  std::atomic<int64_t> never{INT64_MAX};
  std::string why;
  const bool taken = PostOTLP(curl, options, EncodeOTLP({}, options.service_name, options.version), &never, why);
  if (curl != nullptr) curl_easy_cleanup(curl);
  if (!taken) return errors::Fail(why);
  return fmt::format("a request without spans taken ({})", why);
}

}  // namespace trace
