#include <grpc/support/log.h>

#include "internal/app/config/config.h"
#include "internal/app/steps.h"
#include "service/init/logger/init.h"
#include "service/logger/logger.h"

namespace app {
namespace {

// gRPC's own messages (a channel that cannot resolve its target, a refused
// setting...) go through the process logger like every other line, at the
// matching level, with the source file of gRPC's that wrote them. gRPC
// still filters them first by GRPC_VERBOSITY (errors by default).
void GrpcLog(gpr_log_func_args* args) {
  int level = logger::kError;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = logger::kInfo;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = logger::kDebug;
  if (level > logger::GetLevel()) return;
  logger::Write(
      level, {{"source", "grpc"}, {"file", fmt::format("{}:{}", args->file != nullptr ? args->file : "", args->line)}},
      args->message != nullptr ? args->message : "");
}

}  // namespace

errors::Result<cleanup::Func> InitLogger() {
  auto done = logger::NewLogger(config::C().Log);
  gpr_set_log_function(GrpcLog);
  return done;
}

}  // namespace app
