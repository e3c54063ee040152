// A real browser for tests of pages people look at: Debian's headless
// Chromium, driven over the DevTools protocol through a pipe
// (--remote-debugging-pipe: JSON messages ended by a NUL byte, the
// browser reading descriptor 3 and writing descriptor 4).
//
// `Browser` starts Chromium with a fresh profile directory and the flags
// that keep it off the network on its own account (no background
// requests, updates, sync or QUIC), so the only requests it makes are the
// page's. Everything it does is bounded by one time limit given at start:
// each wait for an answer ends at that deadline with an error, and the
// destructor kills the browser's whole process group, so a hung browser
// never outlives its test.
//
// A sandboxed frame may run in a process of its own, where the page's
// document does not reach it; `Load` attaches to every such frame, and
// returns the documents of all frames, those in the page's own process
// (found inside the page's document, as the iframe node's
// "contentDocument") and those in processes of their own alike. Documents
// are the trees of DOM.getDocument. It also returns every console message
// that a script of the page or of any frame wrote: such a frame is held
// until its console is followed, so even a script that runs first and a
// frame that navigates away later leave their trace.
//
// One thread at a time per object.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/error.h"
#include "service/util/json/json.h"
#include "tests/support/process.h"

namespace testsupport {

// The Chromium executable on PATH; empty when it is not installed.
std::string ChromiumPath();

class Browser {
 public:
  struct Document {
    std::string session;  // the DevTools session of its frame
    json::Value root;     // the #document node
  };
  struct Loaded {
    Document page;
    std::vector<Document> frames;  // every frame's, in any process
    // The arguments of each console.* call of a script, joined by " ".
    std::vector<std::string> console;
  };

  explicit Browser(std::chrono::milliseconds limit = std::chrono::seconds(60));
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens `url` in a new tab, waits for its load event and then `settle`
  // longer (for what a page might do after loading), and returns the
  // documents.
  errors::Result<Loaded> Load(const std::string& url, std::chrono::milliseconds settle);

  // One DevTools command (in `session`, or the browser's own); its result.
  errors::Result<json::Value> Call(const std::string& method, const json::Value& params,
                                   const std::string& session = "");

  // The browser's standard error, for failure messages.
  std::string Log() const;

 private:
  // Reads messages until one answers `id` (returned) or the deadline;
  // events seen meanwhile are kept in `events_`.
  errors::Result<json::Value> AwaitAnswer(int64_t id);
  // Reads what arrives before `until` (possibly nothing), sorting answers
  // from events.
  errors::Status ReadSome(std::chrono::steady_clock::time_point until);
  // Reads until `until`, following the console of every frame attached
  // meanwhile and letting it run.
  errors::Status Follow(std::chrono::steady_clock::time_point until, const std::function<bool()>& done);

  std::chrono::steady_clock::time_point deadline_;
  TempDir profile_;
  int to_browser_ = -1;    // our end of its descriptor 3
  int from_browser_ = -1;  // our end of its descriptor 4
  std::unique_ptr<Process> process_;
  std::string buffer_;
  int64_t next_id_ = 0;
  std::vector<json::Value> events_;   // since the last Load began
  std::vector<json::Value> answers_;  // not yet awaited
  size_t followed_ = 0;               // events_ looked at by Follow
};

// Helpers over the documents of Browser::Load.

// The text inside `node`, text nodes in document order; the content of
// script, style and template elements, and of frames, left out.
std::string TextOf(const json::Value& node);

// The element with attribute id="`id`" under `node`; nullptr when none.
const json::Value* ElementById(const json::Value& node, const std::string& id);

// Every element under `node` (itself included) named `name` ("SCRIPT",
// "IMG", ...), frames' documents left out.
std::vector<const json::Value*> ElementsNamed(const json::Value& node, const std::string& name);

}  // namespace testsupport
