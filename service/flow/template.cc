#include "service/flow/template.h"

#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "service/flow/extra.h"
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

errors::Status Render(const Context& ctx, api::Client* api, std::string_view doc, json::Value& node) {
  switch (node.type()) {
    case json::Value::value_t::object: {
      auto& members = node.get_ref<json::Value::object_t&>();
      std::vector<std::string> renamed;
      for (auto& [key, value] : members) {
        if (auto s = Render(ctx, api, doc, value); !s) return s;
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
        if (auto s = Render(ctx, api, doc, element); !s) return s;
      }
      return {};
    case json::Value::value_t::string: {
      const std::string& text = node.get_ref<const std::string&>();
      auto r = TemplateParse(ctx, api, text, doc);
      if (!r) return errors::Failf("替换模版[{}]数据错误,{}", text, r.error().message());
      if (r->is_string()) Unescape(r->get_ref<std::string&>());
      node = std::move(*r);
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

std::vector<MarkerMatch> FindAll(std::string_view text, const Marker& marker) {
  std::vector<MarkerMatch> out;
  size_t i = 0;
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
    // number of times.
    size_t line_end = text.find('\n', body + 1);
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

std::vector<MatchGroup> GroupMatches(std::string_view text, const Marker& first, const Marker& second) {
  std::vector<MatchGroup> groups;
  std::unordered_map<std::string_view, size_t> by_body;
  for (const Marker* m : {&first, &second}) {
    for (const auto& match : FindAll(text, *m)) {
      auto [it, added] = by_body.try_emplace(match.body, groups.size());
      if (added) groups.push_back({std::string(match.body), {}});
      auto& texts = groups[it->second].texts;
      bool known = false;
      for (const auto& t : texts) known = known || t == match.text;
      if (!known) texts.emplace_back(match.text);
    }
  }
  return groups;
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

Result<json::Value> ConvertVariable(const Context& ctx, api::Client* api, std::string_view variables_document,
                                    json::Value node) {
  if (auto s = Render(ctx, api, variables_document, node); !s) return std::unexpected(s.error());
  return node;
}

Result<json::Value> TemplateParse(const Context& ctx, api::Client* api, std::string_view text,
                                  std::string_view variables_document) {
  if (!HasMarkers(text, kRegScripts, kRegJS)) return TemplateVariable(ctx, api, text, variables_document);
  std::vector<MatchGroup> groups = GroupMatches(text, kRegScripts, kRegJS);
  std::string out(text);
  for (const auto& g : groups) {
    auto v = TemplateScript(ctx, api, g.body, variables_document);
    if (!v) return std::unexpected(v.error());
    if (groups.size() == 1 && IsWholeText(text, g)) return std::move(v->typed);
    for (const auto& t : g.texts) ReplaceAll(out, t, v->text);
  }
  return TemplateVariable(ctx, api, out, variables_document);
}

Result<json::Value> TemplateVariable(const Context& ctx, api::Client* api, std::string_view text,
                                     std::string_view variables_document) {
  if (!HasMarkers(text, kReg, kRegTemplate)) return json::Value(text);
  std::vector<MatchGroup> groups = GroupMatches(text, kReg, kRegTemplate);
  std::string out(text);
  for (const auto& g : groups) {
    auto r = GetVariableVal(ctx, api, g.body, variables_document);
    if (!r) return std::unexpected(r.error());
    if (groups.size() == 1 && IsWholeText(text, g)) return r->Typed();
    std::string replacement = r->Text();
    for (const auto& t : g.texts) ReplaceAll(out, t, replacement);
  }
  return json::Value(std::move(out));
}

Result<PathResult> GetVariableVal(const Context& ctx, api::Client* api, std::string_view path,
                                  std::string_view variables_document) {
  PathResult r = Query(variables_document, path);
  if (r.Exists()) return r;
  if (path.find("#$") != std::string_view::npos) return FindExtra(ctx, api, path, variables_document);
  return errors::Failf("变量值[{}]不存在或格式不正确", path);
}

const json::Value& TriggerDescriptors() {
  static const json::Value descriptors = {
      {"flowComputeLogicLog", {{"name", "数据流程触发"}}}, {"flowExtModifyLog", {{"name", "工作表流程触发"}}},
      {"flowLoginLog", {{"name", "用户登录流程触发"}}},    {"flowDeviceModifyLog", {{"name", "模型资产流程触发"}}},
      {"flowScheduleLog", {{"name", "计划流程触发"}}},     {"eventAlarmLog", {{"name", "报警流程触发"}}},
      {"flowLog", {{"name", "通用流程触发"}}},
  };
  return descriptors;
}

}  // namespace flow
