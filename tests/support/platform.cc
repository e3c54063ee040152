/*
 * Runs a Python service as a child process and steers it through files in a scratch directory. A
 * setter changes the JSON document held in memory and rewrites state.json from it; Requests goes
 * the other way and parses requests.jsonl. Port, state and both files belong to this object and
 * not to the child, so Stop followed by Start brings back the same service.
 */
#include "tests/support/platform.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

PlatformServer::PlatformServer(int processes)
    : port_(FreePort()),
      state_({{"tokens", nlohmann::json::object()}, {"users", nlohmann::json::object()}, {"answer", "json"}}) {
  processes_ = processes;
  Save();
  // Created once here and not in Launch, so the record of requests carries over a restart.
  dir_.Write("requests.jsonl", "");
  Launch();
}

void PlatformServer::Launch() {
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/python3", SourceDir() + "/tools/demo/core_service.py", "--port",
                               std::to_string(port_), "--state", (dir_.path() / "state.json").string(), "--requests",
                               (dir_.path() / "requests.jsonl").string(), "--processes", std::to_string(processes_)});
  // Each Process captures into new files of its own, so the "ready" of an earlier run cannot
  // satisfy this wait.
  if (!process_->WaitForOutput("ready", std::chrono::seconds(20))) {
    throw std::runtime_error("platform stand-in did not start: " + process_->Stderr());
  }
}

void PlatformServer::Stop() {
  // The killed Process stays in place until Launch replaces it; a second Stop finds it ended and
  // does nothing.
  if (process_) KillAndWait(*process_);
}

void PlatformServer::Start() {
  Stop();
  Launch();
}

void PlatformServer::Save() {
  // Written whole and renamed, so a request never reads half a file.
  auto tmp = dir_.Write("state.json.tmp", state_.dump());
  // Both names lie in one directory, hence on one filesystem, which rename needs to swap the file
  // in one step.
  std::filesystem::rename(tmp, dir_.path() / "state.json");
}

void PlatformServer::SetUsers(const std::string& project, nlohmann::json users) {
  state_["users"][project] = std::move(users);
  Save();
}

void PlatformServer::SetRecord(const std::string& project, const std::string& path, nlohmann::json record) {
  state_["records"][project][path] = std::move(record);
  Save();
}

void PlatformServer::SetRawAnswer(const std::string& project, const std::string& path, const std::string& body) {
  // The number grows with each call (answer-1.json, answer-2.json), so setting a path again leaves
  // the earlier file whole for a request still reading it.
  auto file = dir_.Write("answer-" + std::to_string(++answers_) + ".json", body);
  state_["files"][project][path] = file.string();
  Save();
}

void PlatformServer::SetToken(const std::string& project, const std::string& authorization) {
  state_["tokens"][project] = authorization;
  Save();
}

void PlatformServer::AnswerHtml(bool html) {
  state_["answer"] = html ? "html" : "json";
  Save();
}

std::vector<nlohmann::json> PlatformServer::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(dir_.path() / "requests.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace testsupport
