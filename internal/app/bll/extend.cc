/*
 * Gives a delivery the callback that asks the engine for a later deadline, with the size and
 * number of requests bounded by state kept inside the callback.
 */
#include "internal/app/bll/extend.h"

#include <algorithm>

#include <fmt/format.h>

#include "service/metrics/metrics.h"

namespace bll {

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// How long the engine's answer is waited for.
constexpr std::chrono::seconds kAnswerWait{5};

}  // namespace

void AllowExtension(JobDelivery& delivery, zeebe::JobClient& client, int64_t key, milliseconds most) {
  delivery.extend_most = most;
  // The client is held by reference and must outlive the delivery's use of extend.
  delivery.extend = [&client, key, most,
                     asked = 0](milliseconds needed) mutable -> errors::Result<system_clock::time_point> {
    const milliseconds timeout = needed + zeebe::kExtensionMargin;
    // Checked before the count, so a need that is too long uses up no request.
    if (timeout > most) {
      return errors::Failf("it would need {} ms, more than the activation timeout of {} ms", timeout.count(),
                           most.count());
    }
    if (asked >= kMostExtensions) return errors::Failf("it was extended {} times already", asked);
    // Counted before the call: a refused or unanswered request also uses one of the three.
    ++asked;
    const auto from = system_clock::now();
    if (auto s = client.UpdateJobTimeout(key, timeout, kAnswerWait); !s) {
      metrics::JobTimeoutExtended(false);
      return std::unexpected(s.error());
    }
    metrics::JobTimeoutExtended(true);
    return from + timeout;
  };
}

}  // namespace bll
