#include <algorithm>
#include <chrono>

#include "internal/app/bll/email.h"
#include "internal/app/steps.h"
#include "service/api/client.h"
#include "service/flow/limits.h"
#include "service/metrics/server.h"

namespace app {

std::chrono::seconds StopBound() {
  using std::chrono::milliseconds;
  // A job in hand may be anywhere in its run when the stop begins. Before
  // it sends: the rendering (every script and lookup together), a platform
  // request begun within it, the project's settings (the job context) and
  // the users' addresses, each platform request with api.timeout at its
  // default.
  const milliseconds before = flow::kRenderTime + api::kDefaultTimeout + bll::kJobTimeout + api::kDefaultTimeout;
  // From there on nothing outlasts the job's activation deadline: no
  // transaction begins that could end after it (the commit point) and the
  // complete command's retries stop before it (answer.h). A job started at
  // least one send before its deadline has at most the activation timeout
  // left. A job that reaches its send later fails at the commit point.
  const milliseconds reservation = zeebe::WorkerOptions{}.timeout;
  // Then at most one more command: the fail command after a complete
  // command that failed.
  const milliseconds job = std::max(before, reservation) + zeebe::kCommandTimeout;
  // The listener closes first (its connections in progress), the
  // connections close, and the process pauses a second before it exits.
  return std::chrono::ceil<std::chrono::seconds>(job + metrics::kConnectionBound + std::chrono::seconds(1));
}

}  // namespace app
