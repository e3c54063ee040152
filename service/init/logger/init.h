// Sets up the process logger from the Log section of the configuration.
#pragma once

#include "service/config/config.h"
#include "service/errors/error.h"
#include "service/init/cleanup.h"

namespace logger {

// Level, then formatter, then output: "file" with a path writes to rotating
// files, "stdout" and "stderr" to those streams, anything else leaves the
// output as it is (standard error). The hook settings are accepted and not
// used. Returns a clean-up function that does nothing.
errors::Result<cleanup::Func> NewLogger(const config::Log& c);

}  // namespace logger
