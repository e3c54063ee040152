// The platform's core service for the tests: tools/demo/core_service.py on
// 127.0.0.1, answering GET /core/user from the users and tokens set here and
// recording every request it received (with its decoded "query").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace testsupport {

class PlatformServer {
 public:
  // `processes`: how many processes answer (core_service.py --processes);
  // Stop and Start are for one: the others end a moment after the first.
  explicit PlatformServer(int processes = 1);
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Users of a project (records with "id", "email", "createTime", ...).
  void SetUsers(const std::string& project, nlohmann::json users);
  // A record answered at `path` (e.g. "/core/node/_id/A17").
  void SetRecord(const std::string& project, const std::string& path, nlohmann::json record);
  // The bytes answered at `path` whatever the query (status 200, JSON),
  // served from a file: for answers too large to build per request.
  void SetRawAnswer(const std::string& project, const std::string& path, const std::string& body);
  // The Authorization value the project's requests must carry.
  void SetToken(const std::string& project, const std::string& authorization);
  // Answer every user query with an HTML page and status 200.
  void AnswerHtml(bool html);

  // Requests so far: {"path", "query", "project", "authorized",
  // "traceparent"} each ("traceparent": the header, empty when absent).
  std::vector<nlohmann::json> Requests() const;

  // An outage: `Stop` kills the stand-in (SIGKILL); `Start` runs it again
  // on the same port with the same users, tokens and request record, and
  // returns once it is ready.
  void Stop();
  void Start();

 private:
  void Launch();
  void Save();
  TempDir dir_;
  int port_;
  nlohmann::json state_;
  int answers_ = 0;  // files written by SetRawAnswer
  int processes_ = 1;
  std::unique_ptr<Process> process_;
};

}  // namespace testsupport
