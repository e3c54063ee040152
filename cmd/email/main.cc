// The email worker: renders workflow jobs into HTML emails and sends them.
//
// Usage: email -c <configuration file>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "cmd/email/version.h"
#include "internal/app/app.h"
#include "service/logger/logger.h"

namespace {

constexpr const char* kName = "email";
constexpr const char* kUsage = "邮件服务";

std::string HelpText() {
  return fmt::format(
      "NAME:\n"
      "   {0} - {1}\n"
      "\n"
      "USAGE:\n"
      "   {0} [global options] [arguments...]\n"
      "\n"
      "VERSION:\n"
      "   {2}\n"
      "\n"
      "GLOBAL OPTIONS:\n"
      "   --conf value, -c value  配置文件(.json,.yaml,.toml)\n"
      "   --help, -h              show help (default: false)\n"
      "   --version, -v           print the version (default: false)\n",
      kName, kUsage, VERSION);
}

}  // namespace

int main(int argc, char** argv) {
  logger::SetVersion(VERSION);
  const logger::Context root = logger::NewTagContext({}, "__main__");

  CLI::App cli(kUsage, kName);
  cli.set_help_flag();  // help and its text are ours
  cli.allow_extras(false);
  bool help = false;
  bool version = false;
  std::string conf;
  cli.add_flag("-h,--help", help);
  cli.add_flag("-v,--version", version);
  cli.add_option("-c,--conf", conf);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::fputs(fmt::format("Incorrect Usage. {}\n\n{}", e.what(), HelpText()).c_str(), stdout);
    std::fflush(stdout);
    logger::WithContext(&root).Errorf("{}", e.what());
    return 1;
  }
  if (help) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (version) {
    std::fputs(fmt::format("{} version {}\n", kName, VERSION).c_str(), stdout);
    return 0;
  }
  if (cli.count("--conf") == 0) {
    std::fputs(HelpText().c_str(), stdout);
    std::fflush(stdout);
    logger::WithContext(&root).Errorf("Required flag \"conf\" not set");
    return 1;
  }

  // Returns only when start-up fails; a served run ends the process itself.
  errors::Error err = app::Run(root, {app::SetConfigFile(conf), app::SetVersion(VERSION)});
  logger::WithContext(&root).Errorf("{}", err.message());
  return 1;
}
