#include "service/init/cache/mirror.h"

#include <fmt/format.h>

namespace cache {
namespace {

using namespace std::chrono_literals;

// Releasing a lock whose write failed gets its own short deadline: the
// caller's may be what made the write fail.
constexpr auto kUnlockTimeout = 2s;

std::string MirrorKey(const std::string& project, const std::string& table) {
  return fmt::format("{}/{}", project, table);
}

std::string LockKey(const std::string& project, const std::string& table) {
  return fmt::format("{}/{}/lock", project, table);
}

}  // namespace

errors::Status Set(const ctx::Context& ctx, redisdb::Client& rdb, const std::string& project, const std::string& table,
                   const std::string& id, const json::Value& record) {
  auto text = json::Marshal(record);
  if (!text) return errors::Failf("序列化数据错误, {}", text.error().message());

  auto locked = rdb.HSetNX(ctx, LockKey(project, table), id, "0");
  if (!locked) return errors::Failf("增加缓存锁错误, {}", locked.error().message());
  if (!*locked) return {};  // stored before, here or by another service

  auto written = rdb.HMSet(ctx, MirrorKey(project, table), {{id, *text}});
  if (!written || !*written) {
    // Unlock, so that a later read-through stores the record after all. Best
    // effort: the write's failure is what the caller learns.
    (void)rdb.HDel(ctx::Context::WithTimeout(kUnlockTimeout), LockKey(project, table), {id});
    if (!written) return errors::Failf("更新缓存数据错误, {}", written.error().message());
    return errors::Fail("保存数据未成功");
  }
  return {};
}

std::vector<std::string> MirrorRead(const std::string& project, const std::string& table) {
  return {"HGETALL", MirrorKey(project, table)};
}

errors::Result<std::string> ReadThrough(const ctx::Context& ctx, redisdb::Client& rdb, const std::string& project,
                                        const std::string& table, const Loader& load, Source* source,
                                        const redisdb::Reply* mirror) {
  // HGETALL through Do keeps the order of the reply.
  errors::Result<redisdb::Reply> all = mirror != nullptr && mirror->type != redisdb::Reply::Type::kError
                                           ? errors::Result<redisdb::Reply>(*mirror)
                                           : rdb.Do(ctx, MirrorRead(project, table));
  if (!all) return std::unexpected(all.error());

  if (all->type == redisdb::Reply::Type::kArray && !all->elements.empty()) {
    std::optional<json::Value> first;
    for (size_t i = 1; i < all->elements.size(); i += 2) {
      auto v = json::Unmarshal(all->elements[i].str);
      if (!v) return std::unexpected(v.error());
      if (v->is_null()) *v = json::Value::object();
      if (!v->is_object()) {
        return errors::Failf("json: cannot unmarshal {} into value of type map[string]interface {{}}",
                             json::KindName(*v));
      }
      if (!first) first = std::move(*v);
    }
    auto text = json::Marshal(*first);
    if (!text) return std::unexpected(text.error());
    if (source != nullptr) *source = Source::kMirror;
    return *text;
  }

  auto docs = load();
  if (!docs) return std::unexpected(docs.error());
  json::Value first = json::Value::object();
  if (docs->is_array() && !docs->empty()) first = (*docs)[0];
  auto text = json::Marshal(first);
  if (!text) return std::unexpected(text.error());
  if (docs->is_array()) {
    for (const auto& doc : *docs) {
      if (!doc.is_object()) continue;
      auto id = doc.find("id");
      if (id == doc.end() || !id->is_string()) continue;  // not cached
      if (auto s = Set(ctx, rdb, project, table, id->get<std::string>(), doc); !s) {
        return errors::Failf("更新缓存数据错误, {}", s.error().message());
      }
    }
  }
  if (source != nullptr) *source = Source::kStore;
  return *text;
}

}  // namespace cache
