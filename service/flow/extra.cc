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

}  // namespace

errors::Result<PathResult> FindExtra(const Context& ctx, api::Client* api, std::string_view path,
                                     std::string_view variables_document) {
  if (path.starts_with(kTimeName)) return FindTime(path);
  // System variables and record references are read from the platform.
  return errors::Failf("变量[{}]需要平台接口,暂不支持", path);
}

}  // namespace flow
