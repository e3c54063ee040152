#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/app/config/config.h"
#include "internal/app/config/keys.h"
#include "internal/app/steps.h"

namespace app {

namespace {

// Handler threads each reserve a 64 MiB stack (zeebe::kJobStackBytes) and
// hold a job's whole working set; jobs in hand hold their variables from
// arrival to their end. Beyond the bounds (config/keys.h) a setting is a
// mistake, not a load.
using config::kMostHandlerThreads;
using config::kMostJobsActive;
// The engine's own bounds of a tenant id; a list longer than this is a
// mistake, and every request carries it.
constexpr size_t kMaxTenantIdBytes = 31;
constexpr size_t kMaxTenants = 100;

// `value` of key `name`, 0 standing for `fallback`; outside 1..`most` an
// error naming the key.
errors::Result<int> Count(std::string_view name, int64_t value, int fallback, int64_t most) {
  if (value == 0) return fallback;
  if (value < 0 || value > most) return errors::Failf("{} {}: not between 1 and {}", name, value, most);
  return static_cast<int>(value);
}

// The tenant ids as the engine accepts them: 1 to 31 letters, digits, ".",
// "-" or "_" each.
errors::Status CheckTenants(const std::vector<std::string>& tenants) {
  if (tenants.size() > kMaxTenants) {
    return errors::Failf("zeebe.tenantIds: {} tenants, more than {}", tenants.size(), kMaxTenants);
  }
  for (const std::string& t : tenants) {
    const bool fits = !t.empty() && t.size() <= kMaxTenantIdBytes && std::all_of(t.begin(), t.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
    if (!fits) {
      return errors::Failf("zeebe.tenantIds: {:?}: a tenant id is 1 to {} letters, digits, \".\", \"-\" or \"_\"",
                           t.substr(0, 64), kMaxTenantIdBytes);
    }
  }
  return {};
}

}  // namespace

errors::Result<zeebe::WorkerOptions> InitWorker() {
  const config::Zeebe& c = config::C().Zeebe;
  zeebe::WorkerOptions options;
  auto threads = Count("zeebe.handlerThreads", c.HandlerThreads, options.concurrency, kMostHandlerThreads);
  if (!threads) return std::unexpected(threads.error());
  auto jobs = Count("zeebe.maxJobsActive", c.MaxJobsActive, options.max_jobs_active, kMostJobsActive);
  if (!jobs) return std::unexpected(jobs.error());
  if (auto s = CheckTenants(c.TenantIds); !s) return std::unexpected(s.error());
  options.concurrency = *threads;
  options.max_jobs_active = *jobs;
  options.stream = c.StreamEnabled;
  options.tenant_ids = c.TenantIds;
  options.extend_timeout = c.ExtendJobTimeout;
  return options;
}

cleanup::Func StartWorker(Injector& injector, zeebe::WorkerOptions options) {
  return injector.EmailBll->Start(std::move(options));
}

}  // namespace app
