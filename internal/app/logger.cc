/*
 * Builds the logger from the configuration's Log section, returning its cleanup function.
 */
#include "internal/app/config/config.h"
#include "internal/app/steps.h"
#include "service/init/logger/init.h"

namespace app {

errors::Result<cleanup::Func> InitLogger() { return logger::NewLogger(config::C().Log); }

}  // namespace app
