// The email worker: renders workflow jobs into HTML emails and sends them.
//
// Usage: email -c <configuration file> (also -c=FILE, --conf FILE, -conf=FILE)
//        email --check -c FILE [--check-project PROJECT]
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cmd/email/version.h"
#include "cmd/flags/flags.h"
#include "internal/app/app.h"
#include "internal/app/check.h"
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
      "   --check                 check the configuration and its peers, then exit (default: false)\n"
      "   --check-project value   with --check: also read this project's SMTP account and greet its server\n"
      "   --help, -h              show help (default: false)\n"
      "   --version, -v           print the version (default: false)\n",
      kName, kUsage, VERSION);
}

// conf (alias c) names the configuration file; help (h) and version (v)
// are switches. check runs the operators' check (internal/app/check.h)
// instead of the service; check-project adds a project's mail account to it.
const std::vector<cmdflags::Flag> kFlags = {
    {{"conf", "c"}, true},  {{"check"}, false},        {{"check-project"}, true},
    {{"help", "h"}, false}, {{"version", "v"}, false},
};

}  // namespace

int main(int argc, char** argv) {
  logger::SetVersion(VERSION);
  const logger::Context root = logger::NewTagContext({}, "__main__");

  auto cli = cmdflags::Parse(argc, argv, kFlags);
  if (auto status = cmdflags::Standard(cli, kName, VERSION, HelpText())) {
    if (!cli) logger::WithContext(&root).Errorf("{}", cli.error());
    return *status;
  }
  const std::optional<std::string> project = cli->Value("check-project");
  if (project && !cli->On("check")) {
    const std::expected<cmdflags::Parsed, std::string> usage = std::unexpected("flag -check-project needs -check");
    const int status = *cmdflags::Standard(usage, kName, VERSION, HelpText());
    logger::WithContext(&root).Errorf("{}", usage.error());
    return status;
  }
  const std::optional<std::string> conf = cli->Value("conf");
  if (!conf) {
    std::fputs(HelpText().c_str(), stdout);
    std::fflush(stdout);
    logger::WithContext(&root).Errorf("Required flag \"conf\" not set");
    return 1;
  }

  if (cli->On("check")) app::Check({.ConfigFile = *conf, .Project = project.value_or("")});

  // Returns only when start-up fails; a served run ends the process itself.
  errors::Error err = app::Run(root, {app::SetConfigFile(*conf), app::SetVersion(VERSION)});
  // Why start-up failed reaches standard error even when log.level silences
  // errors or log.output sends them to a file: a supervisor that sees exit
  // status 1 also sees the reason.
  logger::WithContext(&root).ErrorToStderrf("{}", err.message());
  return 1;
}
