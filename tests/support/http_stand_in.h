// A real HTTP server on 127.0.0.1 standing in for the platform's services in
// the API client's tests (cpp-httplib, in-process).
//
// It records every request it receives exactly as it arrived (method, the
// request target as sent, its raw path and query, headers, body, the
// client's port, which tells connections apart) and answers each with a
// scripted reply: the reply set for its method and raw path, else the
// default reply (200, "{}" as JSON). Replies may be delayed to provoke
// time-outs. Thread-safe: the server's threads record while the test reads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/util/sync/mutex.h"

namespace httplib {
class Server;
}

namespace testsupport {

class HttpStandIn {
 public:
  struct Recorded {
    std::string method;
    std::string target;                               // as sent, undecoded
    std::string path;                                 // target up to "?", undecoded
    std::string query;                                // after "?", undecoded
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    int remote_port = 0;
    // The first value of header `name` (lower case); empty when absent.
    std::string Header(const std::string& name) const;
  };

  struct Reply {
    int status = 200;
    std::string content_type = "application/json";  // empty: no Content-Type
    std::string body = "{}";
    std::chrono::milliseconds delay{0};
  };

  HttpStandIn();
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The reply to `method` on the raw path `path` (as sent, e.g.
  // "/core/node/_id/a%2Fb"); "*" as method matches every method.
  void Answer(const std::string& method, const std::string& path, Reply reply);
  void AnswerDefault(Reply reply);

  std::vector<Recorded> Requests() const;
  void Clear();

 private:
  Reply Lookup(const std::string& method, const std::string& path) const EMAIL_REQUIRES(mu_);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable syncx::Mutex mu_;
  std::vector<Recorded> requests_ EMAIL_GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, Reply> replies_ EMAIL_GUARDED_BY(mu_);
  Reply default_ EMAIL_GUARDED_BY(mu_);
};

}  // namespace testsupport
