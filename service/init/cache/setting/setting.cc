#include "service/init/cache/setting/setting.h"

#include "service/init/cache/cache.h"
#include "service/metrics/metrics.h"
#include "service/trace/span.h"

namespace setting {

namespace {
constexpr char kTable[] = "setting";
}  // namespace

std::vector<std::string> MirrorRead(const std::string& project) { return cache::MirrorRead(project, kTable); }

errors::Status Get(const ctx::Context& ctx, redisdb::Client& rdb, const std::shared_ptr<mongodb::Client>& db,
                   const std::string& project, entity::Setting& out, const redisdb::Reply* mirror) {
  trace::Span span = trace::Start("settings");
  span.SetAttribute("project", project);
  cache::Source source = cache::Source::kStore;
  errors::Status st = cache::GetAllToOne(ctx, rdb, db, project, kTable, out, &source, mirror);
  metrics::SettingsReadDone(!st                                ? metrics::SettingsRead::kError
                            : source == cache::Source::kMirror ? metrics::SettingsRead::kHit
                                                               : metrics::SettingsRead::kReadThrough);
  if (!st) {
    span.SetError(st.error().message());
  } else {
    span.SetAttribute("source", std::string(source == cache::Source::kMirror ? "cache" : "store"));
  }
  return st;
}

}  // namespace setting
