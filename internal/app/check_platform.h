// The platform step of `email --check` (check.h): whether the platform's
// REST services answer, and with a project named, whether its jobs could
// reach them: the project's access token read as a job reads it, and one
// cheap authenticated read with it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/api/client.h"
#include "service/init/redisdb/redisdb.h"

namespace app {

struct PlatformFinding {
  bool ok = false;
  std::string text;  // what was found, or what is wrong
};

// Where the step goes: "<schema>://<api.host>" (the core service's default
// address when api.host is empty).
std::string PlatformAddress(const api::Config& cfg);

// Without a project: one GET of the platform's root, every answer (whatever
// its status) counting as reached; the status is reported. Bounded by
// `bound`.
PlatformFinding ReachPlatform(const api::Config& cfg, std::chrono::milliseconds bound);

// With project `project`: its access token from Redis (the Redis hash
// authToken, as a job reads it; none is said plainly, with the fail text its
// jobs get), then the user query a job makes, for one user, with that
// token. Reached with 200-204; a refused token (401, 403) or any other
// status fails. Each wait bounded by `bound`.
PlatformFinding CheckProjectOnPlatform(const api::Config& cfg, std::shared_ptr<redisdb::Client> redis,
                                       const std::string& project, std::chrono::milliseconds bound);

}  // namespace app
