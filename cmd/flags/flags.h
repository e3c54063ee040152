// The command-line syntax of this repository's programs (the platform's
// flag syntax): a flag is "-name" or "--name"; a value flag takes its value
// as "-name=value" or as the next argument; a switch is on when named, or
// takes an explicit "-name=true" / "-name=false" (also 1, t, T, TRUE, True
// and their false counterparts). Parsing stops at "--" or at the first
// argument that is not a flag; those arguments are ignored. The error texts
// are the flag syntax's own ("flag provided but not defined: -x", ...).
//
// Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cmdflags {

struct Flag {
  // Every name the flag answers to; the first is the name it is stored by.
  std::vector<std::string_view> names;
  bool takes_value = false;  // a value flag; otherwise a switch
};

// What the command line said, by each flag's first name.
class Parsed {
 public:
  // The last value given for a value flag.
  std::optional<std::string> Value(std::string_view name) const;
  // Whether a switch is on (the last setting given; off when never named).
  bool On(std::string_view name) const;

  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, bool, std::less<>> switches;
};

std::expected<Parsed, std::string> Parse(int argc, char** argv, const std::vector<Flag>& flags);

// The common start of a program whose flags include the switches "help"
// and "version": a usage error prints "Incorrect Usage. <reason>", a blank
// line and `help`; help prints `help`; version prints "<name> version
// <version>", all on standard output (flushed). Returns the exit status (1,
// 0, 0) when the program has nothing more to do.
std::optional<int> Standard(const std::expected<Parsed, std::string>& cli, std::string_view name,
                            std::string_view version, const std::string& help);

}  // namespace cmdflags
