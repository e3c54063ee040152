#include "service/flow/template.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "service/flow/extra.h"
#include "service/flow/limits.h"
#include "service/flow/script.h"

namespace flow {
namespace {

constexpr std::string_view kEscapedDollar = "@#$";

bool HasMarkers(std::string_view text, const Marker& a, const Marker& b) {
  return text.find(a.open) != std::string_view::npos || text.find(b.open) != std::string_view::npos;
}

// Where a group of matches turns out to be the whole text, the rendered
// value keeps its type.
bool IsWholeText(std::string_view text, const MatchGroup& g) {
  for (const auto& t : g.texts) {
    if (t == text) return true;
  }
  return false;
}

void Unescape(std::string& s) {
  if (s.find(kEscapedDollar) != std::string::npos) ReplaceAll(s, kEscapedDollar, "$");
}

// The matches of a text's two marker forms: grouped by body, and where each
// one stands. A match of the second form that overlaps one of the first is
// not replaced (the first form's matches are replaced first, so its text is
// gone by then), though its group is still resolved.
struct Scan {
  struct At {
    size_t pos;
    size_t len;
    size_t group;
  };
  std::vector<MatchGroup> groups;
  std::vector<At> at;  // by position, not overlapping
};

Scan ScanText(std::string_view text, const Marker& first, const Marker& second) {
  Scan scan;
  std::unordered_map<std::string_view, size_t> by_body;
  std::vector<Scan::At> firsts;
  std::vector<Scan::At> seconds;
  for (const Marker* m : {&first, &second}) {
    for (const auto& match : FindAll(text, *m)) {
      auto [it, added] = by_body.try_emplace(match.body, scan.groups.size());
      if (added) scan.groups.push_back({std::string(match.body), {}});
      auto& texts = scan.groups[it->second].texts;
      if (std::find(texts.begin(), texts.end(), match.text) == texts.end()) texts.emplace_back(match.text);
      auto& list = m == &first ? firsts : seconds;
      list.push_back({static_cast<size_t>(match.text.data() - text.data()), match.text.size(), it->second});
    }
  }
  // Both lists are in order of position; merge them, dropping the second
  // form's matches that overlap a first form's.
  scan.at.reserve(firsts.size() + seconds.size());
  size_t f = 0;
  for (const auto& s : seconds) {
    while (f < firsts.size() && firsts[f].pos + firsts[f].len <= s.pos) scan.at.push_back(firsts[f++]);
    if (f < firsts.size() && firsts[f].pos < s.pos + s.len) continue;  // overlaps firsts[f]
    scan.at.push_back(s);
  }
  while (f < firsts.size()) scan.at.push_back(firsts[f++]);
  return scan;
}

// The text with every match replaced by its group's replacement, built in
// one pass. Fails when it would pass what the rendering may still produce.
Result<std::string> Substitute(std::string_view text, const Scan& scan, const std::vector<std::string>& replacement,
                               const RenderState& state) {
  size_t size = text.size();
  for (const auto& a : scan.at) {
    size = size - a.len + replacement[a.group].size();
    if (size > state.Room()) return errors::Fail(RenderedTooLarge());
  }
  std::string out;
  out.reserve(size);
  size_t last = 0;
  for (const auto& a : scan.at) {
    out.append(text, last, a.pos - last);
    out += replacement[a.group];
    last = a.pos + a.len;
  }
  out.append(text, last);
  return out;
}

// What a typed value adds to the output: its text, or the JSON text it came
// from.
size_t TypedSize(const PathResult& r) { return std::max(r.raw.size(), r.str.size()); }

errors::Status Render(const Context& ctx, RenderState& state, json::Value& node) {
  switch (node.type()) {
    case json::Value::value_t::object: {
      auto& members = node.get_ref<json::Value::object_t&>();
      std::vector<std::string> renamed;
      for (auto& [key, value] : members) {
        if (auto s = Render(ctx, state, value); !s) return s;
        if (key.find(kEscapedDollar) != std::string::npos) renamed.push_back(key);
      }
      // All renamed members are taken out before any is put back, so that
      // each member is renamed exactly once. Where a new key equals a key
      // already present, the member already present stays.
      std::vector<json::Value::object_t::node_type> taken;
      for (const auto& key : renamed) taken.push_back(members.extract(key));
      for (auto& n : taken) {
        Unescape(n.key());
        members.insert(std::move(n));
      }
      return {};
    }
    case json::Value::value_t::array:
      for (auto& element : node) {
        if (auto s = Render(ctx, state, element); !s) return s;
      }
      return {};
    case json::Value::value_t::string: {
      const std::string& text = node.get_ref<const std::string&>();
      auto r = TemplateParse(ctx, text, state);
      if (!r) return errors::Failf("替换模版[{}]数据错误,{}", text, r.error().message());
      if (r->is_string()) Unescape(r->get_ref<std::string&>());
      node = std::move(*r);
      return {};
    }
    default: return {};
  }
}

}  // namespace

std::vector<MarkerMatch> FindAll(std::string_view text, const Marker& marker) {
  std::vector<MarkerMatch> out;
  size_t i = 0;
  size_t line_end = 0;  // the first line feed at or after the current body, once looked for
  bool line_end_known = false;
  while (i < text.size()) {
    size_t open = text.find(marker.open, i);
    if (open == std::string_view::npos) break;
    size_t body = open + marker.open.size();
    if (body >= text.size()) break;
    if (text[body] == '\n') {
      i = open + 1;
      continue;
    }
    // A match ends on its own line: the closing text is searched for only
    // up to the next line feed, so every character is scanned a bounded
    // number of times. The line's end is found once per line.
    if (!line_end_known || (line_end != std::string_view::npos && line_end < body + 1)) {
      line_end = text.find('\n', body + 1);
      line_end_known = true;
    }
    size_t close = text.substr(0, line_end).find(marker.close, body + 1);
    if (close == std::string_view::npos) {
      // No opening later on this line can be closed on it either.
      if (line_end == std::string_view::npos) break;
      i = line_end + 1;
      continue;
    }
    size_t end = close + marker.close.size();
    out.push_back({text.substr(open, end - open), text.substr(body, close - body)});
    i = end;
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t last = 0;
  while (pos != std::string::npos) {
    out.append(s, last, pos - last);
    out.append(to);
    last = pos + from.size();
    pos = s.find(from, last);
  }
  out.append(s, last);
  s = std::move(out);
}

RenderState::RenderState(const RenderOptions& options, std::string_view variables_document, Clock::duration time)
    : options_(options), document_(variables_document), deadline_(Clock::now() + time), room_(kRenderedBytes) {}

errors::Status RenderState::CheckTime() const {
  if (Clock::now() >= deadline_) return errors::Fail(RenderTimedOut());
  return {};
}

errors::Status RenderState::Charge(size_t n) {
  if (n > room_) {
    room_ = 0;
    return errors::Fail(RenderedTooLarge());
  }
  room_ -= n;
  return {};
}

std::string RenderedTooLarge() { return fmt::format("渲染结果超过{}字节的上限", kRenderedBytes); }

std::string RenderTimedOut() { return fmt::format("渲染超过{}毫秒的时限", kRenderTime.count()); }

Result<json::Value> ConvertVariable(const Context& ctx, const RenderOptions& options,
                                    std::string_view variables_document, json::Value node) {
  RenderState state(options, variables_document);
  if (auto s = Render(ctx, state, node); !s) return std::unexpected(s.error());
  return node;
}

Result<json::Value> TemplateParse(const Context& ctx, const RenderOptions& options, std::string_view text,
                                  std::string_view variables_document) {
  RenderState state(options, variables_document);
  return TemplateParse(ctx, text, state);
}

Result<json::Value> TemplateVariable(const Context& ctx, const RenderOptions& options, std::string_view text,
                                     std::string_view variables_document) {
  RenderState state(options, variables_document);
  return TemplateVariable(ctx, text, state);
}

Result<json::Value> TemplateParse(const Context& ctx, std::string_view text, RenderState& state) {
  if (!HasMarkers(text, kRegScripts, kRegJS)) return TemplateVariable(ctx, text, state);
  Scan scan = ScanText(text, kRegScripts, kRegJS);
  size_t pending = 0;
  std::vector<std::string> replacement;
  replacement.reserve(scan.groups.size());
  for (const auto& g : scan.groups) {
    auto v = TemplateScript(ctx, g.body, state);
    if (!v) return std::unexpected(v.error());
    if (scan.groups.size() == 1 && IsWholeText(text, g)) {
      if (auto s = state.Charge(std::max(v->text.size(), v->size)); !s) return std::unexpected(s.error());
      return std::move(v->typed);
    }
    // The replacements alone may not outgrow the bound either.
    pending += v->text.size();
    if (pending > state.Room()) return errors::Fail(RenderedTooLarge());
    replacement.push_back(std::move(v->text));
  }
  auto out = Substitute(text, scan, replacement, state);
  if (!out) return std::unexpected(out.error());
  return TemplateVariable(ctx, *out, state);
}

Result<json::Value> TemplateVariable(const Context& ctx, std::string_view text, RenderState& state) {
  if (!HasMarkers(text, kReg, kRegTemplate)) {
    if (auto s = state.Charge(text.size()); !s) return std::unexpected(s.error());
    return json::Value(text);
  }
  Scan scan = ScanText(text, kReg, kRegTemplate);
  size_t pending = 0;
  std::vector<std::string> replacement;
  replacement.reserve(scan.groups.size());
  for (const auto& g : scan.groups) {
    auto r = GetVariableVal(ctx, g.body, state);
    if (!r) return std::unexpected(r.error());
    if (scan.groups.size() == 1 && IsWholeText(text, g)) {
      if (auto s = state.Charge(TypedSize(*r)); !s) return std::unexpected(s.error());
      return r->Typed();
    }
    replacement.push_back(r->Text());
    pending += replacement.back().size();
    if (pending > state.Room()) return errors::Fail(RenderedTooLarge());
  }
  auto out = Substitute(text, scan, replacement, state);
  if (!out) return std::unexpected(out.error());
  if (auto s = state.Charge(out->size()); !s) return std::unexpected(s.error());
  return json::Value(std::move(*out));
}

Result<PathResult> GetVariableVal(const Context& ctx, std::string_view path, const RenderState& state) {
  if (auto s = state.CheckTime(); !s) return std::unexpected(s.error());
  PathResult r = state.document().Query(path);
  if (r.Exists()) return r;
  if (path.find("#$") != std::string_view::npos) {
    return FindExtra(ctx, state.options().platform.get(), path, state.document().text());
  }
  return errors::Failf("变量值[{}]不存在或格式不正确", path);
}

Result<ScriptValue> TemplateScript(const Context& ctx, std::string_view body, RenderState& state) {
  std::string working(body);
  std::vector<std::string> names;
  // A text that occurs again was replaced everywhere the first time, and a
  // name is looked up once (a record reference costs a platform request).
  // Each replacement rewrites the whole body, so the rendering's time limit
  // is checked as they go.
  std::unordered_set<std::string_view> replaced;
  for (const Marker* m : {&kReg, &kRegTemplate}) {
    for (const auto& match : FindAll(body, *m)) {
      names.emplace_back(match.body);
      if (!replaced.insert(match.text).second) continue;
      if (auto s = state.CheckTime(); !s) return std::unexpected(s.error());
      ReplaceAll(working, match.text, fmt::format("c[\"{}\"]", match.body));
    }
  }
  json::Value c = json::Value::object();
  for (const auto& name : names) {
    if (c.contains(name)) continue;
    auto r = GetVariableVal(ctx, name, state);
    if (!r) return std::unexpected(r.error());
    c[name] = r->Typed();
  }
  if (c.empty()) return ScriptValue{json::Value(body), std::string(body), body.size()};
  if (auto s = state.CheckTime(); !s) return std::unexpected(s.error());
  std::vector<json::Value> args;
  args.push_back(std::move(c));
  return DoScript(state.options().script, fmt::format("function handler(c) {{ return {} }}", working), args,
                  state.deadline(), &state.console());
}

const json::Value& TriggerDescriptors() {
  static const json::Value descriptors = {
      {"flowComputeLogicLog", {{"name", "数据流程触发"}}},
      {"flowExtModifyLog", {{"name", "工作表流程触发"}}},
      {"flowLoginLog", {{"name", "用户登录流程触发"}}},
      {"flowDeviceModifyLog", {{"name", "模型资产流程触发"}}},
      {"flowScheduleLog", {{"name", "计划流程触发"}}},
      {"eventAlarmLog", {{"name", "报警流程触发"}}},
      {"flowLog", {{"name", "通用流程触发"}}},
  };
  return descriptors;
}

}  // namespace flow
