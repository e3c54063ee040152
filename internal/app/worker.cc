#include <fmt/format.h>

#include "internal/app/config/config.h"
#include "internal/app/steps.h"

namespace app {

namespace {

// Handler threads each reserve a 64 MiB stack (zeebe::kJobStackBytes) and
// hold a job's whole working set; jobs in hand hold their variables from
// arrival to their end. Beyond these a setting is a mistake, not a load.
constexpr int64_t kMaxHandlerThreads = 256;
constexpr int64_t kMaxJobsActive = 4096;

// `value` of key `name`, 0 standing for `fallback`; outside 1..`most` an
// error naming the key.
errors::Result<int> Count(std::string_view name, int64_t value, int fallback, int64_t most) {
  if (value == 0) return fallback;
  if (value < 0 || value > most) return errors::Failf("{} {}: not between 1 and {}", name, value, most);
  return static_cast<int>(value);
}

}  // namespace

errors::Result<zeebe::WorkerOptions> InitWorker() {
  const config::Zeebe& c = config::C().Zeebe;
  zeebe::WorkerOptions options;
  auto threads = Count("zeebe.handlerThreads", c.HandlerThreads, options.concurrency, kMaxHandlerThreads);
  if (!threads) return std::unexpected(threads.error());
  auto jobs = Count("zeebe.maxJobsActive", c.MaxJobsActive, options.max_jobs_active, kMaxJobsActive);
  if (!jobs) return std::unexpected(jobs.error());
  options.concurrency = *threads;
  options.max_jobs_active = *jobs;
  return options;
}

cleanup::Func StartWorker(Injector& injector, zeebe::WorkerOptions options) {
  return injector.EmailBll->Start(std::move(options));
}

}  // namespace app
