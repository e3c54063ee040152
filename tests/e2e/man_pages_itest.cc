// The man pages against the programs: every flag that a program's help
// lists is described in the OPTIONS of its page, and the page describes no
// flag the program does not take. (The keys of the configuration are checked
// by config-keys against their field table.)
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// "--name" and "-n" of every line of the help's option list.
std::set<std::string> HelpFlags(const std::string& help) {
  std::set<std::string> flags;
  const std::regex flag(R"((?:^|[ ,])(--?[a-z][a-z-]*)(?= |,|$))");
  std::istringstream lines(help);
  bool options = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("OPTIONS:") != std::string::npos) options = true;
    if (!options || !line.starts_with("   --")) continue;
    const std::string names = line.substr(0, line.find("  ", 3));
    for (std::sregex_iterator it(names.begin(), names.end(), flag), end; it != end; ++it) flags.insert((*it)[1]);
  }
  return flags;
}

// The flags the OPTIONS section of a page describes (".It Fl -conf Ar file ,
// Fl c Ar file" gives --conf and -c).
std::set<std::string> PageFlags(const std::string& page) {
  std::set<std::string> flags;
  const std::regex flag(R"(Fl (-?[a-z][a-z-]*))");
  std::istringstream lines(page);
  bool options = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".Sh ")) options = line == ".Sh OPTIONS";
    if (!options || !line.starts_with(".It ")) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), flag), end; it != end; ++it)
      flags.insert("-" + (*it)[1].str());
  }
  return flags;
}

TEST(ManPages, DescribeExactlyTheFlagsOfTheirPrograms) {
  struct Case {
    std::string program;
    std::string page;
  };
  const std::string bin = EMAIL_BINARY_DIR;
  for (const Case& c : {Case{bin + "/cmd/email/email", "deploy/man/email.8"},
                        Case{bin + "/cmd/email-preview/email-preview", "deploy/man/email-preview.1"}}) {
    SCOPED_TRACE(c.page);
    std::ifstream in(std::string(EMAIL_SOURCE_DIR) + "/" + c.page);
    std::stringstream page;
    page << in.rdbuf();
    const std::set<std::string> help = HelpFlags(Output(c.program + " --help"));
    ASSERT_FALSE(help.empty());
    // The page may also name a flag's one-dash long form (-conf); the help
    // lists each flag once.
    std::set<std::string> described;
    for (const std::string& f : PageFlags(page.str())) described.insert(f.size() > 2 && f[1] != '-' ? "-" + f : f);
    EXPECT_EQ(described, help);
  }
}

}  // namespace
