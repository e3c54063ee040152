// zeebe-double: the gateway double as a program, for the local stack.
//
//   zeebe-double [--port N] [--control-port M]
//
// Serves the engine's gRPC protocol on 127.0.0.1:N (default 26500) and a
// small HTTP control API on 127.0.0.1:M (default 26501):
//   POST /jobs      {"type", "bpmnProcessId", "elementId", "retries",
//                    "customHeaders", "variables", "tenantId"}  -> {"key": ...}
//                   (customHeaders and variables: an object, or its text)
//   GET  /commands  every complete and fail command accepted so far
//   GET  /jobs/KEY  {"key", "state", "retries"}
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tools/gateway/double.h"

namespace {

// A string member comes back as it stands and anything else as its JSON text, so customHeaders
// given as {"a":1} or as the string "{\"a\":1}" both yield {"a":1}. A missing or null member
// yields the fallback.
std::string TextOf(const nlohmann::json& body, const char* name, std::string fallback) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// kUnknown and any value outside the enumerators share the return after the switch.
const char* StateName(gatewaydouble::JobState s) {
  switch (s) {
    case gatewaydouble::JobState::kActivatable: return "activatable";
    case gatewaydouble::JobState::kActivated: return "activated";
    case gatewaydouble::JobState::kCompleted: return "completed";
    case gatewaydouble::JobState::kIncident: return "incident";
    case gatewaydouble::JobState::kUnknown: break;
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 26500, control_port = 26501;
  // Arguments are taken in pairs of flag and value; the bound on i + 1 keeps argv[i + 1] a real
  // argument.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port")
      port = std::atoi(argv[i + 1]);
    else if (flag == "--control-port")
      control_port = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: zeebe-double [--port N] [--control-port M]\n");
      return 2;
    }
  }

  // Blocked before any thread is started, since new threads inherit the mask. Otherwise a signal
  // could be delivered to one of them and end the process instead of waiting for sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Declared before the HTTP server, and so destroyed after it, because the handlers hold a
  // reference to it.
  gatewaydouble::Gateway gateway(port);
  httplib::Server http;
  http.Post("/jobs", [&](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, malformed text gives a discarded value, which the next check
    // answers with 400.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      res.status = 400;
      res.set_content(R"({"error":"body must be a JSON object"})", "application/json");
      return;
    }
    gatewaydouble::JobSpec offered;
    // Each fallback is the field's own current value, so a member left out of the body keeps the
    // JobSpec default.
    offered.type = TextOf(body, "type", offered.type);
    offered.bpmnProcessId = TextOf(body, "bpmnProcessId", offered.bpmnProcessId);
    offered.elementId = TextOf(body, "elementId", offered.elementId);
    offered.customHeaders = TextOf(body, "customHeaders", offered.customHeaders);
    offered.variables = TextOf(body, "variables", offered.variables);
    offered.tenantId = TextOf(body, "tenantId", offered.tenantId);
    // Only a JSON integer is taken; "3" or 3.5 leaves the default in place.
    if (auto it = body.find("retries"); it != body.end() && it->is_number_integer())
      offered.retries = it->get<int32_t>();
    int64_t key = gateway.CreateJob(offered);
    res.set_content(nlohmann::json{{"key", key}}.dump(), "application/json");
  });
  http.Get("/commands", [&](const httplib::Request&, httplib::Response& res) {
    auto out = nlohmann::json::array();
    for (const auto& c : gateway.Commands()) {
      nlohmann::json item{{"key", c.key}};
      if (c.kind == gatewaydouble::Command::Kind::kComplete) {
        item["command"] = "complete";
        item["variables"] = c.variables;
      } else {
        item["command"] = "fail";
        item["retries"] = c.retries;
        item["errorMessage"] = c.errorMessage;
        item["retryBackOff"] = c.retryBackOff;
      }
      out.push_back(std::move(item));
    }
    res.set_content(out.dump(), "application/json");
  });
  // The pattern admits digits only, so stoll never meets an empty string, a sign or a letter.
  http.Get(R"(/jobs/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int64_t key = std::stoll(req.matches[1]);
    auto state = gateway.State(key);
    // A key that is not known still gets the JSON body, with state "unknown", beside the 404.
    if (state == gatewaydouble::JobState::kUnknown) res.status = 404;
    res.set_content(nlohmann::json{{"key", key}, {"state", StateName(state)}, {"retries", gateway.Retries(key)}}.dump(),
                    "application/json");
  });
  // Binding is separate from listening so that a port in use is reported here, while there is no
  // thread to join yet.
  if (!http.bind_to_port("127.0.0.1", control_port)) {
    std::fprintf(stderr, "zeebe-double: cannot listen on 127.0.0.1:%d\n", control_port);
    return 1;
  }
  // listen_after_bind blocks until the server is stopped, so it gets its own thread and main stays
  // free to wait for the signal.
  std::thread serving([&] { http.listen_after_bind(); });
  std::fprintf(stderr, "zeebe-double: gateway on %s, control on 127.0.0.1:%d\n", gateway.address().c_str(),
               control_port);

  int sig = 0;
  sigwait(&set, &sig);
  // Stopping makes listen_after_bind return, which lets the join finish. The thread must be joined
  // before it goes out of scope, or its destructor terminates the program.
  http.stop();
  serving.join();
  return 0;
}
