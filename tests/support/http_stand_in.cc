/*
 * Runs an HTTP server on a thread of its own that records requests and answers them from a table
 * of scripted replies. One handler serves all registered methods: it copies the request, then
 * stores it and picks the reply under a single lock. The test sets replies and reads records under
 * the same mutex, so it can do both while requests are served.
 */
#include "tests/support/http_stand_in.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testsupport {

std::string HttpStandIn::Recorded::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

HttpStandIn::HttpStandIn() : server_(std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_max_count(1 << 30);
  server_->set_keep_alive_timeout(30);
  // Header and body go out in two writes; without this the second waits for
  // the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    r.target = req.target;
    auto q = req.target.find('?');
    // Without a "?" `q` is npos and the whole target is the path; "/a?b=1" splits into "/a" and
    // "b=1".
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // Headers the server adds for itself are not the client's.
      if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port") continue;
      r.headers.emplace(lower, value);
    }
    r.body = req.body;
    r.remote_port = req.remote_port;
    Reply reply;
    {
      syncx::MutexLock lock(mu_);
      requests_.push_back(r);
      reply = Lookup(r.method, r.path);
    }
    // Sleeps after the lock is released, so a delayed reply holds up neither other requests nor
    // the test.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    if (reply.content_type.empty()) {
      // Set directly because set_content would add a Content-Type header.
      res.body = reply.body;
    } else {
      res.set_content(reply.body, reply.content_type.c_str());
    }
  };
  server_->Get(".*", handle).Post(".*", handle).Put(".*", handle).Patch(".*", handle).Delete(".*", handle);
  // Binding before the thread starts fixes the port, so `port()` is valid once the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the accept loop has started would be missed.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpStandIn::~HttpStandIn() {
  // Ends the accept loop; without it the join would wait forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpStandIn::Answer(const std::string& method, const std::string& path, Reply reply) {
  syncx::MutexLock lock(mu_);
  replies_[{method, path}] = std::move(reply);
}

void HttpStandIn::AnswerDefault(Reply reply) {
  syncx::MutexLock lock(mu_);
  default_ = std::move(reply);
}

HttpStandIn::Reply HttpStandIn::Lookup(const std::string& method, const std::string& path) const {
  // An exact method wins over "*", and the default comes last.
  if (auto it = replies_.find({method, path}); it != replies_.end()) return it->second;
  if (auto it = replies_.find({"*", path}); it != replies_.end()) return it->second;
  return default_;
}

std::vector<HttpStandIn::Recorded> HttpStandIn::Requests() const {
  syncx::MutexLock lock(mu_);
  return requests_;
}

void HttpStandIn::Clear() {
  syncx::MutexLock lock(mu_);
  requests_.clear();
}

}  // namespace testsupport
