#include <filesystem>

#include <fmt/format.h>

#include "internal/app/config/config.h"
#include "internal/app/steps.h"

namespace app {

errors::Result<flow::ScriptOptions> InitScript() {
  flow::ScriptOptions options;
  const std::string& dir = config::C().Script.ModuleDir;
  if (dir.empty()) return options;
  // Checked here so that a mistyped directory stops start-up instead of
  // failing every job that requires a module.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return errors::Failf("script.moduleDir {:?}: {}", dir, ec ? ec.message() : "not a directory");
  }
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  options.module_dir = ec ? dir : abs.lexically_normal().string();
  return options;
}

}  // namespace app
