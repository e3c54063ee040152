/*
 * Resolves a path from the clock, from the platform's system variables, or from a platform record
 * that a reference in the variables document points at. FindExtra finds the reference key and
 * picks the way; time paths are settled first, so they need neither a project nor a platform. What
 * was computed or fetched is encoded as JSON and read back with Query, so the ways share one
 * result type and one path syntax.
 */
#include "service/flow/extra.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/util/json/json.h"
#include "service/util/json/record.h"
#include "service/util/timex/timex.h"

namespace flow {
namespace {

constexpr std::string_view kTimeName = "#$time";

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty piece, so
// callers can read element 0 unchecked. The pieces are views into s and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // For the last piece pos is npos; the count then exceeds what is left, and substr cuts it to
    // the rest.
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

errors::Result<PathResult> FindTime(std::string_view path) {
  std::vector<std::string_view> pieces = Split(path, ',');
  // FindExtra tests only the prefix, so "#$timer" and "#$time.x" get this far and are turned down
  // by the exact comparison.
  if (pieces[0] != kTimeName) return errors::Fail("系统时间变量格式不正确");
  auto now = std::chrono::system_clock::now();
  std::string text =
      pieces.size() >= 2 && pieces[1] == "date" ? timeutil::FormatDate(now) : timeutil::FormatDateTime(now);
  // The text is put under the whole path and read back with the path query,
  // so that what the path syntax does not read as one member name finds
  // nothing.
  json::Value holder = json::Value::object();
  holder[std::string(path)] = text;
  auto encoded = json::Marshal(holder);
  if (!encoded) return PathResult{};
  return Query(*encoded, path);
}

// Without a platform every lookup fails as a request would.
errors::Status NoPlatform() { return errors::Fail("API客户端未配置"); }

// A system variable as the platform returns it.
struct SystemVariable {
  std::string Uid;
  std::string Type;
  json::Value Value;  // any JSON value, null included
};

json::Status FromJson(const json::Value& v, SystemVariable& out) {
  return json::RecordReader(v, "flow.SystemVariable")
      .Field("uid", out.Uid)
      .Field("type", out.Type)
      .Field("value", out.Value)
      .status();
}

// The answer as a list of system variables (null: none).
json::Status DecodeList(const json::Value& v, std::vector<SystemVariable>& out) {
  // The list stays empty, which FindSystemVariable reports as not found rather than as a decoding
  // error.
  if (v.is_null()) return {};
  if (!v.is_array()) return errors::Fail(json::TypeMismatch(v, "", "[]flow.SystemVariable"));
  for (const auto& e : v) {
    SystemVariable item;
    if (auto s = FromJson(e, item); !s) return s;
    out.push_back(std::move(item));
  }
  return {};
}

// Decoding runs only after a successful request, and both kinds of failure leave through the same
// message. If several variables come back, the first is used. For "#$systemVariable.abc.x" uid is
// "abc"; the "x" shows up in error texts but does not reach into the value.
errors::Result<PathResult> FindSystemVariable(const Context& ctx, const Platform* platform, const std::string& project,
                                              std::string_view path, std::string_view uid) {
  json::Value raw;
  std::vector<SystemVariable> list;
  errors::Status status = platform ? platform->SystemVariables(ctx, project, uid, raw) : NoPlatform();
  if (status) status = DecodeList(raw, list);
  if (!status) return errors::Failf("项目[{}]查询系统变量[{}]错误,{}", project, path, status.error().message());
  if (list.empty()) return errors::Failf("项目[{}]系统变量[{}]未找到", project, uid);
  const SystemVariable& first = list.front();
  json::Value record = {{"uid", first.Uid}, {"type", first.Type}, {"value", first.Value}};
  auto encoded = json::Marshal(record);
  if (!encoded) return errors::Failf("项目[{}]系统变量[{}]值转字节错误,{}", project, path, encoded.error().message());
  PathResult value = Query(*encoded, "value");
  if (!value.Exists()) return errors::Failf("项目[{}]系统变量[{}]变量不存在", project, path);
  return value;
}

// Fetches the record of `table` by id; tables other than the four known
// ones give an empty record without a request.
errors::Status FetchRecord(const Context& ctx, const Platform* platform, const std::string& project,
                           std::string_view path, std::string_view table_name, const std::string& id,
                           json::Value& record) {
  Table table;
  std::string_view what;
  if (table_name == "node") {
    table = Table::kNode, what = "资产";
  } else if (table_name == "user") {
    table = Table::kUser, what = "用户";
  } else if (table_name == "model") {
    table = Table::kModel, what = "模型";
  } else if (table_name == "department") {
    table = Table::kDepartment, what = "部门";
  } else {
    // The record stays the empty object FindRecord passed in, so the lookup ends there as a
    // missing field, not as a failed query.
    return {};
  }
  errors::Status status = platform ? platform->Record(ctx, project, table, id, record) : NoPlatform();
  // The record is an object (or null, which no field path reads).
  if (status && !record.is_object() && !record.is_null()) {
    status = errors::Fail(json::TypeMismatch(record, "", "map[string]interface {}"));
  }
  if (!status) return errors::Failf("项目[{}]变量[{}]查询{}错误,{}", project, path, what, status.error().message());
  return {};
}

// Needs a key after ref, which FindExtra has checked. For "a.#$pump.name.x" with ref 1, the id is
// read at "a.#$pump.id", the table at "a.#$pump._tableName", and the field path within the record
// is "name.x". Id and table are checked first, so an incomplete reference costs no request.
errors::Result<PathResult> FindRecord(const Context& ctx, const Platform* platform, const std::string& project,
                                      std::string_view path, const std::vector<std::string_view>& keys, size_t ref,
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
  json::Value record = json::Value::object();
  if (auto s = FetchRecord(ctx, platform, project, path, table, id.Text(), record); !s) {
    return std::unexpected(s.error());
  }
  auto encoded = json::Marshal(record);
  if (!encoded) return errors::Failf("项目[{}]变量[{}]查询数据转字节错误,{}", project, path, encoded.error().message());
  std::string field_path;
  for (size_t i = ref + 1; i < keys.size(); ++i) {
    if (i > ref + 1) field_path += '.';
    field_path += keys[i];
  }
  PathResult field = Query(*encoded, field_path);
  if (!field.Exists()) return errors::Failf("项目[{}]变量[{}]变量不存在", project, path);
  return field;
}

}  // namespace

errors::Result<PathResult> FindExtra(const Context& ctx, const Platform* platform, std::string_view path,
                                     std::string_view variables_document) {
  if (path.starts_with(kTimeName)) return FindTime(path);

  std::vector<std::string_view> keys = Split(path, '.');
  // The reference key is the first that begins with "#$", else the first.
  size_t ref = 0;
  // In "pump.name" no key matches and ref stays 0: "pump" is the reference and "name" the field.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].starts_with("#$")) {
      ref = i;
      break;
    }
  }
  // "#$pump" alone, or an empty path, gives a single key and leaves no field to read. The keys[ref
  // + 1] reads further on rely on this check.
  if (ref + 1 == keys.size()) return errors::Failf("变量[{}]配置格式不正确", path);
  std::string project = Query(variables_document, "#project").Text();
  if (project.empty()) return errors::Fail("项目ID变量为空");
  // The test is made at the reference position, so "a.#$systemVariable.abc" also reads a system
  // variable, and "a" plays no part in the lookup.
  if (keys[ref] == "#$systemVariable") return FindSystemVariable(ctx, platform, project, path, keys[ref + 1]);
  return FindRecord(ctx, platform, project, path, keys, ref, variables_document);
}

}  // namespace flow
