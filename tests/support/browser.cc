#include "tests/support/browser.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

namespace testsupport {
namespace {

// What the browser may send before we give up on it: a page's whole
// document tree comes in one message.
constexpr size_t kMaxBufferedBytes = 64 << 20;

// Time left to close the browser politely before it is killed.
constexpr auto kCloseTime = std::chrono::seconds(3);

bool SkippedElement(const json::Value& node) {
  const std::string name = node.value("nodeName", "");
  return name == "SCRIPT" || name == "STYLE" || name == "TEMPLATE";
}

// Calls `visit` on `node` and every node below it, frames' documents and
// shadow roots left out.
template <class F>
void Walk(const json::Value& node, const F& visit) {
  visit(node);
  if (auto it = node.find("children"); it != node.end()) {
    for (const auto& child : *it) Walk(child, visit);
  }
}

void CollectFrames(const json::Value& node, const std::string& session, std::vector<Browser::Document>& out) {
  if (auto doc = node.find("contentDocument"); doc != node.end()) {
    out.push_back({session, *doc});
    CollectFrames(*doc, session, out);
  }
  if (auto it = node.find("children"); it != node.end()) {
    for (const auto& child : *it) CollectFrames(child, session, out);
  }
}

}  // namespace

std::string ChromiumPath() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "chromium";
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

Browser::Browser(std::chrono::milliseconds limit) : deadline_(std::chrono::steady_clock::now() + limit) {
  // One socket pair carries both directions: the browser reads its
  // descriptor 3 and writes its descriptor 4, both the far end here. A
  // socket lets us write with MSG_NOSIGNAL, so a browser that died makes
  // an error rather than a SIGPIPE.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  to_browser_ = from_browser_ = pair[0];
  ProcessOptions options;
  options.fds = {{3, pair[1]}, {4, pair[1]}};
  // Whatever it would keep in a home directory stays in the profile.
  options.env = {{"HOME", profile_.path().string()}};
  process_ = std::make_unique<Process>(
      std::vector<std::string>{ChromiumPath(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                               "--no-first-run", "--disable-background-networking", "--disable-component-update",
                               "--disable-sync", "--disable-extensions", "--mute-audio", "--window-size=1000,800",
                               "--user-data-dir=" + (profile_.path() / "profile").string(), "--remote-debugging-pipe",
                               "about:blank"},
      options);
  close(pair[1]);
}

Browser::~Browser() {
  if (process_ && to_browser_ >= 0) {
    deadline_ = std::min(deadline_, std::chrono::steady_clock::now() + kCloseTime);
    (void)Call("Browser.close", json::Value::object());
    process_->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseTime));
  }
  // Process kills whatever is left of the browser's process group.
  process_.reset();
  if (to_browser_ >= 0) close(to_browser_);
}

std::string Browser::Log() const {
  if (!process_) return "";
  std::string log = process_->Stderr();
  return log.size() > 4000 ? "..." + log.substr(log.size() - 4000) : log;
}

errors::Result<json::Value> Browser::Call(const std::string& method, const json::Value& params,
                                          const std::string& session) {
  if (!process_ || to_browser_ < 0) return errors::Fail("the browser did not start");
  const int64_t id = ++next_id_;
  json::Value message{{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = message.dump() + '\0';
  for (size_t done = 0; done < text.size();) {
    ssize_t n = send(to_browser_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Failf("{}: writing to the browser: {}", method, std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  auto answer = AwaitAnswer(id);
  if (!answer) return errors::Failf("{}: {}", method, answer.error().message());
  if (answer->contains("error")) return errors::Failf("{}: {}", method, (*answer)["error"].dump());
  return answer->value("result", json::Value::object());
}

errors::Result<json::Value> Browser::AwaitAnswer(int64_t id) {
  for (;;) {
    while (!answers_.empty()) {
      json::Value m = std::move(answers_.front());
      answers_.erase(answers_.begin());
      if (m.value("id", int64_t{-1}) == id) return m;
    }
    if (auto s = ReadSome(deadline_); !s) return std::unexpected(s.error());
  }
}

errors::Status Browser::ReadSome(std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= until) return errors::Fail("no answer from the browser in time");
  pollfd p{from_browser_, POLLIN, 0};
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
  int r = poll(&p, 1, static_cast<int>(wait));
  if (r < 0 && errno == EINTR) return {};
  if (r < 0) return errors::Failf("poll: {}", std::strerror(errno));
  if (r == 0) return {};
  char chunk[64 * 1024];
  ssize_t n = read(from_browser_, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return {};
  if (n <= 0) return errors::Fail("the browser closed its end");
  buffer_.append(chunk, static_cast<size_t>(n));
  if (buffer_.size() > kMaxBufferedBytes) return errors::Fail("the browser sent a message larger than 64 MiB");
  for (size_t end; (end = buffer_.find('\0')) != std::string::npos;) {
    auto m = json::Unmarshal(std::string_view(buffer_).substr(0, end));
    buffer_.erase(0, end + 1);
    if (!m) return errors::Failf("a message from the browser is no JSON: {}", m.error().message());
    (m->contains("id") ? answers_ : events_).push_back(std::move(*m));
  }
  return {};
}

errors::Status Browser::Follow(std::chrono::steady_clock::time_point until, const std::function<bool()>& done) {
  for (;;) {
    // Follow the console of each frame attached since the last look, then
    // let it run if it waits for us. A frame that moves into a process of
    // its own once it has started does not wait; enabling its console
    // still reports what its scripts wrote before. (Calls append to
    // events_, so it is indexed afresh each time.)
    for (; followed_ < events_.size(); ++followed_) {
      if (events_[followed_].value("method", "") != "Target.attachedToTarget") continue;
      const json::Value params = events_[followed_]["params"];
      const std::string session = params["sessionId"];
      if (auto r = Call("Runtime.enable", json::Value::object(), session); !r) return std::unexpected(r.error());
      if (params.value("waitingForDebugger", false)) {
        if (auto r = Call("Runtime.runIfWaitingForDebugger", json::Value::object(), session); !r) {
          return std::unexpected(r.error());
        }
      }
    }
    if (done()) return {};
    if (std::chrono::steady_clock::now() >= until) return errors::Fail("no answer from the browser in time");
    if (auto s = ReadSome(until); !s) return s;
  }
}

errors::Result<Browser::Loaded> Browser::Load(const std::string& url, std::chrono::milliseconds settle) {
  // 1. A tab of its own, attached in flat mode (one pipe, sessions by id),
  //    reporting its page events and attaching to frames in other
  //    processes as they appear.
  auto target = Call("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return std::unexpected(target.error());
  auto attached = Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) return std::unexpected(attached.error());
  const std::string session = (*attached)["sessionId"];
  for (const auto& [method, params] : std::vector<std::pair<std::string, json::Value>>{
           {"Page.enable", json::Value::object()},
           {"Runtime.enable", json::Value::object()},
           {"Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}}}) {
    if (auto r = Call(method, params, session); !r) return std::unexpected(r.error());
  }
  events_.clear();
  followed_ = 0;

  // 2. The page, up to its load event (which waits for its frames), and
  //    the time it is given after that.
  auto navigated = Call("Page.navigate", {{"url", url}}, session);
  if (!navigated) return std::unexpected(navigated.error());
  if (navigated->contains("errorText")) return errors::Failf("Page.navigate: {}", (*navigated)["errorText"].dump());
  auto loaded = [&] {
    return std::any_of(events_.begin(), events_.end(), [&](const json::Value& e) {
      return e.value("method", "") == "Page.loadEventFired" && e.value("sessionId", "") == session;
    });
  };
  if (auto s = Follow(deadline_, loaded); !s) {
    return errors::Failf("waiting for the page to load: {}", s.error().message());
  }
  const auto settled = std::chrono::steady_clock::now() + settle;
  if (settled < deadline_) {
    if (auto s = Follow(settled, [&] { return std::chrono::steady_clock::now() >= settled; }); !s) {
      return std::unexpected(s.error());
    }
  }

  // 3. The documents: the page's, with the frames in its own process
  //    inside it, then each frame attached in a process of its own.
  Loaded out;
  auto doc = Call("DOM.getDocument", {{"depth", -1}, {"pierce", true}}, session);
  if (!doc) return std::unexpected(doc.error());
  out.page = {session, (*doc)["root"]};
  CollectFrames(out.page.root, session, out.frames);
  std::vector<std::string> frame_sessions;
  for (const auto& e : events_) {
    const std::string method = e.value("method", "");
    const json::Value& params = e.contains("params") ? e["params"] : json::Value::object();
    if (method == "Target.attachedToTarget" && params["targetInfo"].value("type", "") == "iframe") {
      frame_sessions.push_back(params["sessionId"]);
    } else if (method == "Target.detachedFromTarget") {
      std::erase(frame_sessions, params.value("sessionId", ""));
    } else if (method == "Runtime.consoleAPICalled") {
      std::string line;
      for (const auto& arg : params["args"]) {
        if (!line.empty()) line += ' ';
        if (!arg.contains("value")) {
          line += arg.value("description", "");
        } else {
          line += arg["value"].is_string() ? arg["value"].get<std::string>() : arg["value"].dump();
        }
      }
      out.console.push_back(line);
    }
  }
  for (const auto& frame_session : frame_sessions) {
    auto frame_doc = Call("DOM.getDocument", {{"depth", -1}, {"pierce", true}}, frame_session);
    if (!frame_doc) return std::unexpected(frame_doc.error());
    out.frames.push_back({frame_session, (*frame_doc)["root"]});
  }
  return out;
}

std::string TextOf(const json::Value& node) {
  if (node.value("nodeType", 0) == 3) return node.value("nodeValue", "");
  if (SkippedElement(node)) return "";
  std::string text;
  if (auto it = node.find("children"); it != node.end()) {
    for (const auto& child : *it) text += TextOf(child);
  }
  return text;
}

const json::Value* ElementById(const json::Value& node, const std::string& id) {
  const json::Value* found = nullptr;
  Walk(node, [&](const json::Value& n) {
    if (found != nullptr || !n.contains("attributes")) return;
    const auto& attributes = n["attributes"];  // name, value, name, value, ...
    for (size_t i = 0; i + 1 < attributes.size(); i += 2) {
      if (attributes[i] == "id" && attributes[i + 1] == id) found = &n;
    }
  });
  return found;
}

std::vector<const json::Value*> ElementsNamed(const json::Value& node, const std::string& name) {
  std::vector<const json::Value*> out;
  Walk(node, [&](const json::Value& n) {
    if (n.value("nodeType", 0) == 1 && n.value("nodeName", "") == name) out.push_back(&n);
  });
  return out;
}

}  // namespace testsupport
