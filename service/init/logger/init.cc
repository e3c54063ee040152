/*
 * Applies the Log section to the process-wide logger.
 */
#include "service/init/logger/init.h"

#include "service/init/logger/rotate.h"
#include "service/logger/logger.h"

namespace logger {

errors::Result<cleanup::Func> NewLogger(const config::Log& c) {
  SetLevel(static_cast<int>(c.Level));
  SetFormatter(c.Format);
  if (c.Output == "file" && !c.OutputFile.empty()) {
    RotateOptions o;
    o.base = c.OutputFile;
    // In minutes: 60 gives hourly files, 0 falls back to RotateWriter's 24 hours.
    o.rotation_time = std::chrono::minutes(c.RotationTime);
    o.rotation_size = c.RotationSize;
    o.rotation_count = c.RotationCount;
    o.max_age = std::chrono::minutes(c.MaxAge);
    auto w = RotateWriter::New(std::move(o));
    // Level and formatter have already changed when this fails, as it does with MaxAge and
    // RotationCount both above zero; the output is untouched.
    if (!w) return std::unexpected(w.error());
    SetOutput(*w);
  } else if (c.Output == "stderr") {
    SetOutput(Stderr());
  } else if (c.Output == "stdout") {
    SetOutput(Stdout());
  }
  return cleanup::Func([] {});
}

}  // namespace logger
