// The email worker: renders workflow jobs into HTML emails and sends them.
//
// Usage: email -c <configuration file> (also -c=FILE, --conf FILE, -conf=FILE)
#include <algorithm>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/email/version.h"
#include "internal/app/app.h"
#include "service/logger/logger.h"
#include "service/util/formatx/quote.h"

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

// What the command line asked for.
struct CommandLine {
  bool help = false;
  bool version = false;
  std::optional<std::string> conf;
};

// Parses the arguments in the platform's flag syntax: a flag is "-name" or
// "--name", its value "-name=value" or (for conf) the next argument; the
// names are conf (alias c), help (alias h) and version (alias v). Parsing
// stops at "--" or at the first argument that is not a flag; those
// arguments are ignored. The error texts are the flag syntax's own.
std::expected<CommandLine, std::string> Parse(int argc, char** argv) {
  CommandLine out;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a positional argument
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return std::unexpected(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "conf" || name == "c") {
      if (!value) {
        if (i + 1 >= argc) return std::unexpected(fmt::format("flag needs an argument: -{}", name));
        value = argv[++i];
      }
      out.conf = std::string(*value);
    } else if (name == "help" || name == "h" || name == "version" || name == "v") {
      bool on = true;
      if (value) {
        static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
        static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
        if (std::find(std::begin(kTrue), std::end(kTrue), *value) != std::end(kTrue)) {
          on = true;
        } else if (std::find(std::begin(kFalse), std::end(kFalse), *value) != std::end(kFalse)) {
          on = false;
        } else {
          return std::unexpected(fmt::format("invalid boolean value {} for -{}: parse error", formatx::Quote(*value), name));
        }
      }
      (name[0] == 'h' ? out.help : out.version) = on;
    } else {
      return std::unexpected(fmt::format("flag provided but not defined: -{}", name));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  logger::SetVersion(VERSION);
  const logger::Context root = logger::NewTagContext({}, "__main__");

  auto cli = Parse(argc, argv);
  if (!cli) {
    std::fputs(fmt::format("Incorrect Usage. {}\n\n{}", cli.error(), HelpText()).c_str(), stdout);
    std::fflush(stdout);
    logger::WithContext(&root).Errorf("{}", cli.error());
    return 1;
  }
  if (cli->help) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (cli->version) {
    std::fputs(fmt::format("{} version {}\n", kName, VERSION).c_str(), stdout);
    return 0;
  }
  if (!cli->conf) {
    std::fputs(HelpText().c_str(), stdout);
    std::fflush(stdout);
    logger::WithContext(&root).Errorf("Required flag \"conf\" not set");
    return 1;
  }

  // Returns only when start-up fails; a served run ends the process itself.
  errors::Error err = app::Run(root, {app::SetConfigFile(*cli->conf), app::SetVersion(VERSION)});
  logger::WithContext(&root).Errorf("{}", err.message());
  return 1;
}
