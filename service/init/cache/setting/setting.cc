/*
 * Reads one project's settings and counts the outcome as an error, a mirror hit or a read-through.
 */
#include "service/init/cache/setting/setting.h"

#include "service/init/cache/cache.h"
#include "service/metrics/metrics.h"

namespace setting {

errors::Status Get(const ctx::Context& ctx, redisdb::Client& rdb, const std::shared_ptr<mongodb::Client>& db,
                   const std::string& project, entity::Setting& out) {
  cache::Source source = cache::Source::kStore;
  errors::Status st = cache::GetAllToOne(ctx, rdb, db, project, "setting", out, &source);
  // The error test comes first: when mirror text fails to decode, source is already kMirror, yet
  // the read must count as kError.
  metrics::SettingsReadDone(!st                                ? metrics::SettingsRead::kError
                            : source == cache::Source::kMirror ? metrics::SettingsRead::kHit
                                                               : metrics::SettingsRead::kReadThrough);
  return st;
}

}  // namespace setting
