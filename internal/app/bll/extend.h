// Moving a job's activation deadline later with the engine
// (zeebe.extendJobTimeout): what fills JobDelivery::extend (guard.h).
//
// Where a send would not end before the job's deadline (at its sending-rate
// turn, delivery.h, or at the commit point, guard.h) the job asks the
// engine to reserve it for what the send still needs plus
// zeebe::kExtensionMargin, through UpdateJobTimeout, and goes on only once
// the engine agreed. Never without bound: one request asks for at most the
// activation timeout, and a job asks at most kMostExtensions times. The new
// deadline is counted from before the request, so it is never later than
// the engine's own. A refusal, or an engine without the call, is the
// error; the job then does what it does without the key (fails at a late
// turn, sends nothing past the commit point).
//
// Belongs to the job's thread, like the job.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/app/bll/guard.h"
#include "service/init/zeebe/zeebe.h"

namespace bll {

inline constexpr int kMostExtensions = 3;

// Lets `delivery` move its deadline through `client` for job `key`, at
// most `most` from each request.
void AllowExtension(JobDelivery& delivery, zeebe::JobClient& client, int64_t key, std::chrono::milliseconds most);

}  // namespace bll
