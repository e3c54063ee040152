// config-keys: the configuration keys' documents against their one
// description, the field table of internal/app/config/keys.h.
//
//   config-keys [DIR]           check the tree at DIR (default: the working
//                               directory); exit 1 with one line per finding
//   config-keys --write [DIR]   write what is generated, then check
//
// Generated: the key list of deploy/man/email.8 (between its "keys begin"
// and "keys end" comment lines) and TimeoutStopSec= of
// deploy/systemd/email.service (app::StopBound, rounded up to ten seconds),
// which the Helm chart's terminationGracePeriodSeconds must exceed.
// Checked: every field of the configuration record is in the table (or
// listed as unused), docs/configuration.md's "## Keys" table has a row naming
// each key and no other, and conf/app.yaml holds each key and no unknown one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/app/config/config.h"
#include "internal/app/config/keys.h"
#include "internal/app/steps.h"
#include "service/util/formatx/ascii.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManBegin =
    R"(.\" keys begin: written by tools/configkeys from internal/app/config/keys.cc)";
constexpr std::string_view kManEnd = R"(.\" keys end)";

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Text for a roff line: backslashes escaped, never a control line.
std::string Roff(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\\' ? std::string("\\e") : std::string(1, c);
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// One sentence a line, as roff wants it.
std::string Sentences(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(". ", at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out += Roff(text.substr(at, end - at)) + "\n";
    at = end;
    while (at < text.size() && text[at] == ' ') ++at;
  }
  return out;
}

std::string ManKeys() {
  std::string out = std::string(kManBegin) + "\n.Bl -tag -width Ds\n";
  for (const config::KeyDoc& k : config::Keys()) {
    out += fmt::format(".It Cm {}\n{}", k.name, Sentences(k.meaning));
    std::string tail = fmt::format("Type: {}; default: {}", k.type, k.fallback.empty() ? "empty" : k.fallback);
    if (k.most > 0) tail += fmt::format("; from {} to {}", k.least, k.most);
    out += Roff(tail + ".") + "\n";
  }
  return out + ".El\n" + std::string(kManEnd) + "\n";
}

struct Checker {
  fs::path root;
  bool write = false;
  std::vector<std::string> findings;

  void Find(std::string text) { findings.push_back(std::move(text)); }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const config::KeyDoc& k : config::Keys()) names.insert(std::string(k.name));
    return names;
  }
  std::set<std::string> Known() const {
    std::set<std::string> known = Names();
    for (std::string_view k : config::UnusedKeys()) known.insert(std::string(k));
    return known;
  }
  bool UnusedSection(std::string_view name) const {
    return std::ranges::any_of(config::UnusedSections(),
                               [&](std::string_view s) { return formatx::AsciiLower(s) == formatx::AsciiLower(name); });
  }

  // Every field of the record, as "section.field" in lower case.
  void Fields() {
    auto printed = config::ToMaskedJSON(config::Config{});
    if (!printed) return Find("the configuration record cannot be printed: " + printed.error().message());
    const json::Value record = json::Value::parse(*printed);
    std::set<std::string> known;
    for (const std::string& k : Known()) known.insert(formatx::AsciiLower(k));
    std::set<std::string> fields;
    for (auto it = record.begin(); it != record.end(); ++it) {
      if (UnusedSection(it.key())) continue;
      if (!it.value().is_object()) {
        fields.insert(formatx::AsciiLower(it.key()));
        continue;
      }
      for (auto f = it.value().begin(); f != it.value().end(); ++f) {
        fields.insert(formatx::AsciiLower(it.key() + "." + f.key()));
      }
    }
    for (const std::string& f : fields) {
      if (!known.contains(f)) Find(fmt::format("internal/app/config/keys.cc: no row for the field {}", f));
    }
    for (const std::string& k : known) {
      if (!fields.contains(k)) Find(fmt::format("internal/app/config/keys.cc: {} is no field of the record", k));
    }
  }

  // The backticked names of the first cells of the "## Keys" table.
  void Docs() {
    const fs::path path = root / "docs/configuration.md";
    std::set<std::string> rows;
    bool in_keys = false;
    for (const std::string& line : Lines(Read(path))) {
      if (line.starts_with("## ")) in_keys = line == "## Keys";
      if (!in_keys || !line.starts_with("| `")) continue;
      const std::string cell = line.substr(1, line.find(" |", 1) - 1);
      for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
        const size_t end = cell.find('`', at + 1);
        if (end == std::string::npos) break;
        rows.insert(cell.substr(at + 1, end - at - 1));
        at = end + 1;
      }
    }
    Compare("docs/configuration.md (## Keys)", rows, Names(), Names());
  }

  // The keys conf/app.yaml holds: top-level ones, and "section.key" one
  // level down (two spaces).
  void Example() {
    std::set<std::string> held;
    std::string section;
    for (const std::string& line : Lines(Read(root / "conf/app.yaml"))) {
      if (line.empty() || line[0] == '#') continue;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (line[0] != ' ') {
        section = line.substr(0, colon);
        const std::string rest = line.substr(colon + 1);
        if (rest.find_first_not_of(' ') != std::string::npos) {
          held.insert(section);
          section.clear();
        }
      } else if (line.starts_with("  ") && line[2] != ' ' && line[2] != '#' && !section.empty()) {
        held.insert(section + "." + line.substr(2, colon - 2));
      }
    }
    std::erase_if(held, [&](const std::string& k) { return UnusedSection(k.substr(0, k.find('.'))); });
    Compare("conf/app.yaml", held, Names(), Known());
  }

  // `have` must hold every one of `needed` and nothing beyond `allowed`.
  void Compare(std::string_view where, const std::set<std::string>& have, const std::set<std::string>& needed,
               const std::set<std::string>& allowed) {
    for (const std::string& k : needed) {
      if (!have.contains(k)) Find(fmt::format("{}: no {}", where, k));
    }
    for (const std::string& k : have) {
      if (!allowed.contains(k)) Find(fmt::format("{}: {} is not a key of internal/app/config/keys.cc", where, k));
    }
  }

  // Replaces the lines from the one starting with `begin` to the one
  // starting with `end` (both included) by `with`; false when absent.
  static bool Splice(std::string& text, std::string_view begin, std::string_view end, const std::string& with) {
    const size_t from = text.find(begin);
    if (from == std::string::npos) return false;
    size_t to = text.find(end, from);
    if (to == std::string::npos) return false;
    to = text.find('\n', to);
    text.replace(from, (to == std::string::npos ? text.size() : to + 1) - from, with);
    return true;
  }

  void Generated(const fs::path& relative, std::string_view begin, std::string_view end, const std::string& want) {
    const fs::path path = root / relative;
    std::string text = Read(path);
    std::string wanted = text;
    if (!Splice(wanted, begin, end, want)) return Find(fmt::format("{}: no \"{}\" line", relative.string(), begin));
    if (wanted == text) return;
    if (write) {
      std::ofstream(path, std::ios::binary) << wanted;
      return;
    }
    Find(fmt::format("{}: differs from internal/app/config/keys.cc; run config-keys --write", relative.string()));
  }

  void Unit() {
    const auto bound = app::StopBound();
    const auto stop = (bound.count() + 9) / 10 * 10;
    Generated("deploy/systemd/email.service",
              "TimeoutStopSec=", "TimeoutStopSec=", fmt::format("TimeoutStopSec={}s\n", stop));
    // The pod's grace period must let the same stop end.
    const std::string values = Read(root / "deploy/helm/email/values.yaml");
    constexpr std::string_view kGrace = "\nterminationGracePeriodSeconds: ";
    const size_t at = values.find(kGrace);
    const long grace = at == std::string::npos ? 0 : std::strtol(values.c_str() + at + kGrace.size(), nullptr, 10);
    if (grace <= stop) {
      Find(
          fmt::format("deploy/helm/email/values.yaml: terminationGracePeriodSeconds {} is not above the stop bound {}s",
                      grace, stop));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Checker c;
  c.root = fs::current_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--write") {
      c.write = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs("usage: config-keys [--write] [DIR]\n", stdout);
      return 0;
    } else {
      c.root = arg;
    }
  }
  c.Generated("deploy/man/email.8", kManBegin, kManEnd, ManKeys());
  c.Unit();
  c.Fields();
  c.Docs();
  c.Example();
  for (const std::string& f : c.findings) std::fputs((f + "\n").c_str(), stdout);
  if (!c.findings.empty()) {
    std::fputs(fmt::format("config-keys: {} finding(s)\n", c.findings.size()).c_str(), stdout);
    return 1;
  }
  std::fputs("config-keys: the man page, the unit, the docs' key table and conf/app.yaml agree with the field table\n",
             stdout);
  return 0;
}
