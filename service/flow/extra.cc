#include "service/flow/extra.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/util/json/json.h"
#include "service/util/timex/timex.h"

namespace flow {
namespace {

constexpr std::string_view kTimeName = "#$time";

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

errors::Result<PathResult> FindTime(std::string_view path) {
  std::vector<std::string_view> pieces = Split(path, ',');
  if (pieces[0] != kTimeName) return errors::Fail("系统时间变量格式不正确");
  auto now = std::chrono::system_clock::now();
  std::string text = pieces.size() >= 2 && pieces[1] == "date" ? timeutil::FormatDate(now) : timeutil::FormatDateTime(now);
  // The text is put under the whole path and read back with the path query,
  // so that what the path syntax does not read as one member name finds
  // nothing.
  json::Value holder = json::Value::object();
  holder[std::string(path)] = text;
  auto encoded = json::Marshal(holder);
  if (!encoded) return PathResult{};
  return Query(*encoded, path);
}

// Reads a path through a platform record or a system variable. The
// requests themselves belong to the API client; until it offers them, the
// branches that need one fail naming the path.
errors::Result<PathResult> Unavailable(std::string_view path) {
  return errors::Failf("变量[{}]需要平台接口,暂不支持", path);
}

errors::Result<PathResult> FindSystemVariable(api::Client* api, std::string_view project, std::string_view path,
                                              std::string_view uid) {
  return Unavailable(path);
}

errors::Result<PathResult> FindRecord(api::Client* api, std::string_view project, std::string_view path,
                                      const std::vector<std::string_view>& keys, size_t ref,
                                      std::string_view variables_document) {
  std::string ref_path;
  for (size_t i = 0; i <= ref; ++i) {
    if (i > 0) ref_path += '.';
    ref_path += keys[i];
  }
  PathResult id = Query(variables_document, ref_path + ".id");
  if (id.Text().empty()) return errors::Failf("项目[{}]变量[{}]ID变量为空", project, path);
  std::string table = Query(variables_document, ref_path + "._tableName").Text();
  if (table.empty()) return errors::Failf("项目[{}]变量[{}]表名变量为空", project, path);
  // An asset's uid is its id: no request needed.
  if (table == "node" && keys[ref + 1] == "uid") return id;
  if (table == "node" || table == "user" || table == "model" || table == "department") return Unavailable(path);
  // Another table: nothing is fetched, and an empty record has no field.
  return errors::Failf("项目[{}]变量[{}]变量不存在", project, path);
}

}  // namespace

errors::Result<PathResult> FindExtra(const Context& ctx, api::Client* api, std::string_view path,
                                     std::string_view variables_document) {
  if (path.starts_with(kTimeName)) return FindTime(path);

  std::vector<std::string_view> keys = Split(path, '.');
  // The reference key is the first that begins with "#$", else the first.
  size_t ref = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].starts_with("#$")) {
      ref = i;
      break;
    }
  }
  if (ref + 1 == keys.size()) return errors::Failf("变量[{}]配置格式不正确", path);
  std::string project = Query(variables_document, "#project").Text();
  if (project.empty()) return errors::Fail("项目ID变量为空");
  if (keys[ref] == "#$systemVariable") return FindSystemVariable(api, project, path, keys[ref + 1]);
  return FindRecord(api, project, path, keys, ref, variables_document);
}

}  // namespace flow
