// Rendering a job's configuration against its process variables.
//
// Every text in the configuration is a small template. Script blocks
// ("{#" body "#}" or "<js>" body "</js>") are evaluated first (TemplateScript
// below, which runs them with DoScript, script.h), then variable
// placeholders ("${" path "}" or "{{" path "}}") are replaced by the values
// found at their paths in the variables document (path.h);
// paths holding "#$" that the document lacks are resolved by FindExtra
// (extra.h). A text that is exactly one placeholder or one script block
// yields that value with its type (number, object, ...); anything else
// yields text. "@#$" in keys and rendered texts stands for "$".
//
// The variables document is the compact JSON text of the job's variables;
// it is only read. Rendering keeps no state between calls and is safe from
// any number of threads; the job context is handed down to the lookups and
// not otherwise used. What a rendering reaches beyond the document (the
// platform, the script options) comes in RenderOptions, built at start-up.
//
// One rendering (ConvertVariable) is bounded (limits.h): all of its texts
// together may produce at most kRenderedBytes, and its lookups and scripts
// together may take kRenderTime. Exceeding either fails the text being
// rendered. The document is indexed once per rendering and every text is
// built in one pass, so the time grows with the number of placeholders and
// the size of the output, not with their product.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"
#include "service/flow/context.h"
#include "service/flow/limits.h"
#include "service/flow/path.h"
#include "service/flow/platform.h"
#include "service/flow/script.h"
#include "service/util/json/json.h"

namespace flow {

using errors::Result;

// A marker pair. A match is the opening text, a body of at least one
// character that holds no line feed, and the first closing text after it;
// matches are found left to right without overlapping.
struct Marker {
  std::string_view open;
  std::string_view close;
};
inline constexpr Marker kReg{"${", "}"};           // variable placeholder
inline constexpr Marker kRegTemplate{"{{", "}}"};  // variable placeholder
inline constexpr Marker kRegScripts{"{#", "#}"};   // script block
inline constexpr Marker kRegJS{"<js>", "</js>"};   // script block

struct MarkerMatch {
  std::string_view text;  // the whole match, markers included
  std::string_view body;  // the text between the markers
};

// All matches of `marker` in `text`, in order. The views point into `text`.
std::vector<MarkerMatch> FindAll(std::string_view text, const Marker& marker);

// Matches grouped by body: one group per distinct body, in order of first
// appearance, holding each distinct match text once.
struct MatchGroup {
  std::string body;
  std::vector<std::string> texts;
};

// Replaces every occurrence of `from` in `s` (left to right, not
// overlapping) by `to`.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

// What every rendering reaches besides the job's variables. Start-up builds
// one and hands it to the job frame; every job then reads it from its own
// thread, so it must not change while jobs run.
struct RenderOptions {
  // The platform, asked for "#$" names that the document lacks (extra.h).
  // Default: none, and such names fail with "API客户端未配置".
  std::shared_ptr<const Platform> platform;

  // How the script blocks are evaluated (script.h).
  // Default: the bounds of limits.h and no module directory.
  ScriptOptions script;
};

// What one rendering shares across its texts: its options, the indexed
// variables document, the output produced so far, the time bound and the
// console budget of its scripts. Belongs to the rendering's thread.
class RenderState {
 public:
  using Clock = std::chrono::steady_clock;

  // `options` must outlive the state. `time` is the rendering's time bound;
  // tests shorten it.
  RenderState(const RenderOptions& options, std::string_view variables_document, Clock::duration time = kRenderTime);

  const RenderOptions& options() const { return options_; }
  const Document& document() const { return document_; }
  Clock::time_point deadline() const { return deadline_; }

  // Fails once the rendering has taken longer than kRenderTime.
  errors::Status CheckTime() const;
  // Counts `n` more bytes of output; fails when the total would pass
  // kRenderedBytes. Room() is what may still be produced.
  errors::Status Charge(size_t n);
  size_t Room() const { return room_; }
  // What the scripts' console calls may still write.
  ConsoleBudget& console() { return console_; }

 private:
  const RenderOptions& options_;
  Document document_;
  Clock::time_point deadline_;
  size_t room_;
  ConsoleBudget console_;
};

// The error texts of the two bounds.
std::string RenderedTooLarge();
std::string RenderTimedOut();

// Renders a configuration node. Objects and arrays are rendered member by
// member (keys get "@#$" replaced by "$", nothing else); texts with
// TemplateParse; other values stay as they are. A failing text fails the
// whole node with "替换模版[<text>]数据错误,<cause>".
Result<json::Value> ConvertVariable(const Context& ctx, const RenderOptions& options,
                                    std::string_view variables_document, json::Value node);

// Renders one text: script blocks, then placeholders. The result is a typed
// value when the text is exactly one block or placeholder, else a text.
// Errors of the lookups and scripts are returned unchanged.
Result<json::Value> TemplateParse(const Context& ctx, const RenderOptions& options, std::string_view text,
                                  std::string_view variables_document);

// Replaces the placeholders of one text (see TemplateParse).
Result<json::Value> TemplateVariable(const Context& ctx, const RenderOptions& options, std::string_view text,
                                     std::string_view variables_document);

// The same steps within one rendering.
Result<json::Value> TemplateParse(const Context& ctx, std::string_view text, RenderState& state);
Result<json::Value> TemplateVariable(const Context& ctx, std::string_view text, RenderState& state);

// Looks one path up: in the variables document first, then, for a path
// holding "#$", with FindExtra. Fails with "变量值[<path>]不存在或格式不正确".
Result<PathResult> GetVariableVal(const Context& ctx, std::string_view path, const RenderState& state);

// Evaluates one script block's body. It becomes the program
//   function handler(c) { return <body> }
// where every placeholder "${path}" or "{{path}}" of the body has become
// c["path"], and runs with DoScript, `c` holding each named path's typed
// value (GetVariableVal; its errors are returned unchanged). A body that
// names no variable is not run: its value is the body text itself. The
// evaluation ends at the script time limit or at the rendering's deadline,
// whichever comes first, and its console calls spend the rendering's
// budget.
Result<ScriptValue> TemplateScript(const Context& ctx, std::string_view body, RenderState& state);

// The display descriptors of the flow triggers, by name ("flowLog",
// "eventAlarmLog", ...): one-member objects {"name": <display text>}.
const json::Value& TriggerDescriptors();

}  // namespace flow
