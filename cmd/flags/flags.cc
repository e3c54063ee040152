/*
 * Turns argv into a Parsed value and settles the outcomes that end a program early. Parse looks
 * each argument up in the caller's flag table and files the result under the flag's first name, so
 * a later lookup by an alias finds nothing. Standard takes that result next; the caller may read
 * flags only once it returns nullopt, which rules out the error case.
 */
#include "cmd/flags/flags.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "service/util/formatx/quote.h"

namespace cmdflags {

std::optional<std::string> Parsed::Value(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool Parsed::On(std::string_view name) const {
  auto it = switches.find(name);
  return it != switches.end() && it->second;
}

std::expected<Parsed, std::string> Parse(int argc, char** argv, const std::vector<Flag>& flags) {
  Parsed out;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The length test sends a lone "-" here too and guarantees that name[0] below exists.
    if (arg.size() < 2 || arg[0] != '-') break;  // a positional argument
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return std::unexpected(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string_view> value;
    // Only the first "=" splits: "-conf=a=b" gives "a=b". "-conf=" gives an empty value that still
    // counts as given, so the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto flag = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) {
      return std::find(f.names.begin(), f.names.end(), name) != f.names.end();
    });
    if (flag == flags.end()) return std::unexpected(fmt::format("flag provided but not defined: -{}", name));
    const std::string key(flag->names.front());
    if (flag->takes_value) {
      if (!value) {
        if (i + 1 >= argc) return std::unexpected(fmt::format("flag needs an argument: -{}", name));
        // Taken whatever it looks like: "-c --check" stores "--check" as the value.
        value = argv[++i];
      }
      out.values[key] = std::string(*value);
      continue;
    }
    // A switch never consumes the next argument: "--check false" turns check on, then parsing
    // stops at "false".
    bool on = true;
    if (value) {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
      if (std::find(std::begin(kTrue), std::end(kTrue), *value) != std::end(kTrue)) {
        on = true;
      } else if (std::find(std::begin(kFalse), std::end(kFalse), *value) != std::end(kFalse)) {
        on = false;
      } else {
        return std::unexpected(
            fmt::format("invalid boolean value {} for -{}: parse error", formatx::Quote(*value), name));
      }
    }
    out.switches[key] = on;
  }
  return out;
}

std::optional<int> Standard(const std::expected<Parsed, std::string>& cli, std::string_view name,
                            std::string_view version, const std::string& help) {
  std::optional<int> status;
  // The error must be tested first, as On needs a parsed value; help wins over version.
  if (!cli) {
    std::fputs(fmt::format("Incorrect Usage. {}\n\n{}", cli.error(), help).c_str(), stdout);
    status = 1;
  } else if (cli->On("help")) {
    std::fputs(help.c_str(), stdout);
    status = 0;
  } else if (cli->On("version")) {
    std::fputs(fmt::format("{} version {}\n", name, version).c_str(), stdout);
    status = 0;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace cmdflags
