/*
 * Turns the text of a configuration file into one tree of JSON values. ParseConfigText picks a
 * reader by the type name, and the readers work either through a parsing library or by a
 * hand-written scan; the flat formats build their nesting through SetDotted. Failures come back as
 * error results: what the YAML and TOML libraries throw is caught here. Whatever the format, the
 * tree must then be an object, pass CheckBounds and go through LowerKeys, in that order, because
 * LowerKeys recurses once per level and relies on the depth already being bounded.
 */
#include "internal/app/config/formats.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <vector>

#include <ini.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "internal/app/config/limits.h"
#include "service/util/formatx/ascii.h"
#include "service/util/formatx/quote.h"
#include "service/util/thread/stack.h"

namespace config {
namespace {

using json::Value;

// The result is a view into the caller's buffer and is empty for blank input. The casts are needed
// because isspace is undefined for a negative char.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Lower-cases every key of a tree.
Value LowerKeys(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    // Keys that differ only in case fall together here, and the one iterated later wins.
    for (auto it = v.begin(); it != v.end(); ++it) out[formatx::AsciiLower(it.key())] = LowerKeys(it.value());
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(LowerKeys(e));
    return out;
  }
  return v;
}

// Sets root[a][b][c] = value for the dotted key "a.b.c".
void SetDotted(Value& root, std::string_view key, Value value) {
  Value* node = &root;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    // Each part is folded here, not left to LowerKeys: with Mongo.addr and mongo.poolSize as keys,
    // both values land in one mongo object, where two objects would later overwrite one another.
    std::string part =
        formatx::AsciiLower(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) {
      (*node)[part] = std::move(value);
      return;
    }
    Value& child = (*node)[part];
    // A new child is null and becomes an object; so does an earlier scalar, which is lost: a=1
    // followed by a.b=2 leaves only a.b.
    if (!child.is_object()) child = Value::object();
    node = &child;
    start = dot + 1;
  }
}

// ---- YAML ----
// Aliases make a YAML document a graph: a node may be reached many times
// (each time expanded again) or from inside itself. The walk counts what it
// expands and gives up at the document bounds.
struct YamlLimit {
  std::string what;
};

class YamlReader {
 public:
  // The root has depth 1, so a value at depth kMaxDepth is still read and one below it is not. The
  // limit is thrown, not returned, to leave all open levels of the recursion at once;
  // ParseConfigText turns it into an error.
  Value Read(const YAML::Node& n, int depth = 1) {
    if (depth > kMaxDepth) {
      throw YamlLimit{
          fmt::format("the document nests deeper than {} levels (or an alias refers to itself)", kMaxDepth)};
    }
    if (++values_ > kMaxValues) {
      throw YamlLimit{fmt::format("the document expands to more than {} values (aliases repeated?)", kMaxValues)};
    }
    switch (n.Type()) {
      case YAML::NodeType::Map: {
        Value out = Value::object();
        for (const auto& kv : n) {
          std::string key = kv.first.as<std::string>();
          Count(key.size());
          out[std::move(key)] = Read(kv.second, depth + 1);
        }
        return out;
      }
      case YAML::NodeType::Sequence: {
        Value out = Value::array();
        for (const auto& e : n) out.push_back(Read(e, depth + 1));
        return out;
      }
      // Plain scalars keep their text, so port: 8080 yields the string "8080" and true the string
      // "true". The size is counted before the text is copied.
      case YAML::NodeType::Scalar: Count(n.Scalar().size()); return n.Scalar();
      default: return nullptr;
    }
  }

 private:
  void Count(size_t bytes) {
    text_bytes_ += bytes;
    if (text_bytes_ > kMaxTextBytes) {
      throw YamlLimit{
          fmt::format("the document expands to more than {} bytes of text (aliases repeated?)", kMaxTextBytes)};
    }
  }
  // Both counters run over the reader's lifetime and are never reset, so each document needs a
  // fresh YamlReader.
  size_t values_ = 0;
  size_t text_bytes_ = 0;
};

// ---- TOML ----
struct TomlLimit {};

// Unlike the YAML walk this keeps the types: 8080 stays an integer. Past kMaxDepth it throws, and
// ParseToml builds the message.
Value FromToml(const toml::node& n, int depth = 1) {
  if (depth > kMaxDepth) throw TomlLimit{};
  if (auto t = n.as_table()) {
    Value out = Value::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = FromToml(v, depth + 1);
    return out;
  }
  if (auto a = n.as_array()) {
    Value out = Value::array();
    for (const auto& e : *a) out.push_back(FromToml(e, depth + 1));
    return out;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  std::ostringstream os;
  n.visit([&](const auto& x) { os << x; });
  return os.str();  // dates and times as their text
}

// The TOML library builds (and destroys) the tables of a dotted key
// "a.b.c...." recursively, one level per part, and bounds only the nesting
// of values. A file of kMaxFileBytes can name a key hundreds of thousands
// of parts deep, far beyond the main thread's stack, so the library runs on
// a thread whose stack holds that depth (reserved, touched only as used).
constexpr size_t kTomlStackBytes = size_t{256} << 20;

errors::Result<Value> ParseToml(std::string_view text) {
  errors::Result<Value> result = Value::object();
  auto started = threadx::RunWithStack(kTomlStackBytes, [&] {
    try {
      // table lives inside the lambda so that its recursive destruction also runs on the large
      // stack. Both catches are inside as well, since an exception cannot cross to the calling
      // thread by itself.
      toml::table table = toml::parse(text);
      result = FromToml(table);
    } catch (const toml::parse_error& e) {
      result = errors::Failf("toml: {} (line {}, column {})", e.description(), e.source().begin.line,
                             e.source().begin.column);
    } catch (const TomlLimit&) {
      result = errors::Failf("toml: the document nests deeper than {} levels", kMaxDepth);
    }
  });
  // Without this check a thread that did not start would pass for an empty file, because result
  // still holds its initial empty object.
  if (!started) return errors::Failf("toml: cannot start the reader: {}", started.error().message());
  return result;
}

// ---- Java-style properties ----
errors::Result<Value> ParseProperties(std::string_view text) {
  // Physical lines are joined in logical until one does not continue; then the entry is split into
  // key, separator and value. Nothing in this reader returns an error.
  Value root = Value::object();
  std::istringstream in{std::string(text)};
  std::string line, logical;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l = Trim(line);
    // Only the start of an entry can be a comment or blank: inside a continued entry a leading #
    // is data.
    if (logical.empty() && (l.empty() || l[0] == '#' || l[0] == '!')) continue;
    // A line ending in an odd number of backslashes continues on the next.
    size_t bs = 0;
    while (bs < l.size() && l[l.size() - 1 - bs] == '\\') ++bs;
    if (bs % 2 == 1) {
      logical += l.substr(0, l.size() - 1);
      continue;
    }
    logical += l;
    std::string key, value;
    size_t i = 0;
    for (; i < logical.size(); ++i) {
      char c = logical[i];
      if (c == '\\' && i + 1 < logical.size()) {
        key += logical[++i];
        continue;
      }
      if (c == '=' || c == ':' || std::isspace(static_cast<unsigned char>(c))) break;
      key += c;
    }
    while (i < logical.size() && std::isspace(static_cast<unsigned char>(logical[i]))) ++i;
    // At most one = or : is taken, and it may be missing: a b sets a to b, and a = = b sets it to
    // = b.
    if (i < logical.size() && (logical[i] == '=' || logical[i] == ':')) ++i;
    while (i < logical.size() && std::isspace(static_cast<unsigned char>(logical[i]))) ++i;
    for (; i < logical.size(); ++i) {
      char c = logical[i];
      if (c == '\\' && i + 1 < logical.size()) {
        char e = logical[++i];
        value += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 'f' ? '\f' : e;
        continue;
      }
      value += c;
    }
    logical.clear();
    // An entry without a key, such as =x, is passed over; the dotenv reader makes that an error.
    if (!key.empty()) SetDotted(root, key, value);
  }
  return root;
}

// ---- dotenv ----
errors::Result<Value> ParseDotenv(std::string_view text) {
  Value root = Value::object();
  std::istringstream in{std::string(text)};
  std::string raw;
  int lineno = 0;
  while (std::getline(in, raw)) {
    ++lineno;
    std::string_view l = Trim(raw);
    if (l.empty() || l[0] == '#') continue;
    if (l.starts_with("export ")) l = Trim(l.substr(7));
    size_t sep = l.find_first_of("=:");
    // The line is not shown: it may be a secret that lost its key.
    if (sep == std::string_view::npos) return errors::Failf("dotenv: line {}: no separator (= or :)", lineno);
    std::string key(Trim(l.substr(0, sep)));
    std::string_view v = Trim(l.substr(sep + 1));
    std::string value;
    if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
      char q = v[0];
      size_t end = 1;
      for (; end < v.size(); ++end) {
        // Escapes count in double quotes only: \n in single quotes stays a backslash and an n.
        if (q == '"' && v[end] == '\\' && end + 1 < v.size()) {
          char e = v[++end];
          value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
          continue;
        }
        if (v[end] == q) break;
        value += v[end];
      }
      if (end >= v.size()) return errors::Failf("dotenv: line {}: unterminated quoted value", lineno);
    } else {
      // A # starts a comment only after a space: pa#ss stays whole, pass #1 becomes pass.
      if (auto hash = v.find(" #"); hash != std::string_view::npos) v = Trim(v.substr(0, hash));
      value = std::string(v);
    }
    if (key.empty()) return errors::Failf("dotenv: line {}: empty key", lineno);
    SetDotted(root, key, value);
  }
  return root;
}

// ---- INI ----
errors::Result<Value> ParseIni(std::string_view text) {
  struct State {
    Value root = Value::object();
  } state;
  // The library wants zero-terminated text, which a string_view does not promise.
  std::string copy(text);
  // The callback is handed over as a plain C function pointer, so it can capture nothing; the tree
  // reaches it through the user pointer.
  int rc = ini_parse_string(
      copy.c_str(),
      [](void* user, const char* section, const char* name, const char* value) -> int {
        auto* st = static_cast<State*>(user);
        // addr under [mongo] becomes mongo.addr; names before any section, or under [default] in
        // any letter case, stay at the top level.
        std::string key =
            section && *section && formatx::AsciiLower(section) != "default" ? std::string(section) + "." + name : name;
        SetDotted(st->root, key, std::string(value ? value : ""));
        return 1;
      },
      &state);
  if (rc != 0) return errors::Failf("ini: parse error on line {}", rc);
  return state.root;
}

// ---- HCL (the subset a configuration file uses) ----
// body  := { key ( "=" value | "{" body "}" ) }
// value := string | number | true | false | "[" [value {"," value} [","]] "]" | "{" body "}"
class HclParser {
 public:
  // Keeps a view, so the text must outlive the parser. Parse works once per object, since pos_
  // only moves forward.
  explicit HclParser(std::string_view s) : s_(s) {}

  errors::Result<Value> Parse() {
    Value root = Value::object();
    if (auto st = Body(root, false); !st) return std::unexpected(st.error());
    return root;
  }

 private:
  // Loops because blanks and comments may alternate. pos_ must never exceed s_.size(): substr
  // accepts the end but throws past it.
  void Skip() {
    for (;;) {
      while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '#' || s_.substr(pos_, 2) == "//")) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (s_.substr(pos_, 2) == "/*") {
        auto end = s_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }
  std::unexpected<errors::Error> Err(std::string_view what) {
    size_t line = 1 + std::count(s_.begin(), s_.begin() + static_cast<long>(std::min(pos_, s_.size())), '\n');
    return errors::Failf("hcl: line {}: {}", line, what);
  }
  errors::Result<std::string> Key() {
    Skip();
    if (pos_ < s_.size() && s_[pos_] == '"') return String();
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' ||
                                s_[pos_] == '-' || s_[pos_] == '.')) {
      ++pos_;
    }
    if (start == pos_) return Err("expected a key");
    return std::string(s_.substr(start, pos_ - start));
  }
  errors::Result<std::string> String() {
    // The caller has seen the quote at pos_; on success pos_ ends just past the closing one.
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) {
        char e = s_[++pos_];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else {
        out += s_[pos_];
      }
      ++pos_;
    }
    if (pos_ >= s_.size()) return Err("unterminated string");
    ++pos_;
    return out;
  }
  // Every "{" and "[" goes one level deeper; the walk is recursive, so the
  // depth is bounded before the stack is.
  errors::Status Enter() {
    // Each successful Enter is undone by --depth_ at the closing sign; after an error the whole
    // parse ends, so the count no longer matters.
    if (++depth_ > kMaxDepth) return Err(fmt::format("nesting deeper than {} levels", kMaxDepth));
    return {};
  }

  // Fills obj in place. For a nested body the caller has already taken the {, and Body takes the
  // }.
  errors::Status Body(Value& obj, bool nested) {
    if (nested) {
      if (auto st = Enter(); !st) return st;
    }
    for (;;) {
      Skip();
      if (pos_ >= s_.size()) {
        if (nested) return Err("missing }");
        return {};
      }
      if (s_[pos_] == '}') {
        if (!nested) return Err("unexpected }");
        ++pos_;
        --depth_;
        return {};
      }
      auto key = Key();
      if (!key) return std::unexpected(key.error());
      Skip();
      if (pos_ < s_.size() && s_[pos_] == '=') {
        ++pos_;
        auto v = ValueAt();
        if (!v) return std::unexpected(v.error());
        obj[*key] = std::move(*v);
      } else if (pos_ < s_.size() && s_[pos_] == '{') {
        ++pos_;
        // A repeated block merges: log { a = 1 } log { b = 2 } leaves both, whereas log = { b = 2
        // } replaces what was there.
        Value& child = obj[*key];
        if (!child.is_object()) child = Value::object();
        if (auto st = Body(child, true); !st) return st;
      } else {
        return Err("expected = or {");
      }
      Skip();
      if (pos_ < s_.size() && s_[pos_] == ',') ++pos_;
    }
  }
  errors::Result<Value> ValueAt() {
    Skip();
    if (pos_ >= s_.size()) return Err("expected a value");
    char c = s_[pos_];
    if (c == '"') {
      auto s = String();
      if (!s) return std::unexpected(s.error());
      return Value(*s);
    }
    if (c == '{') {
      ++pos_;
      Value obj = Value::object();
      // Body calls Enter for the block itself; the list below has to call it on its own.
      if (auto st = Body(obj, true); !st) return std::unexpected(st.error());
      return obj;
    }
    if (c == '[') {
      ++pos_;
      if (auto st = Enter(); !st) return std::unexpected(st.error());
      Value arr = Value::array();
      for (;;) {
        Skip();
        // Tested before each element, so [] and [1,] are both accepted.
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          --depth_;
          return arr;
        }
        auto v = ValueAt();
        if (!v) return v;
        arr.push_back(std::move(*v));
        Skip();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
        } else if (pos_ >= s_.size() || s_[pos_] != ']') {
          return Err("expected , or ]");
        }
      }
    }
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                                s_[pos_] == '-' || s_[pos_] == '+' || s_[pos_] == '_')) {
      ++pos_;
    }
    std::string word(s_.substr(start, pos_ - start));
    if (word.empty()) return Err("expected a value");
    if (word == "true") return Value(true);
    if (word == "false") return Value(false);
    // The JSON reader decides what a number is; null parses there but is no number and is refused.
    auto num = json::Unmarshal(word);
    if (num && num->is_number()) return *num;
    // The word is not shown: an unquoted password would be.
    return Err("expected a quoted text, a number, true, false, a list or a block");
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Checks the parsed document against the bounds, without recursion (the
// document may be deeper than the stack allows to walk).
errors::Status CheckBounds(std::string_view type, const Value& root) {
  struct Item {
    const Value* v;
    int depth;
  };
  // The pending values sit in a heap vector in place of call frames. For {"mongo":{"addr":"x"}}
  // the walk reaches depth 3, 3 values and 5 + 4 + 1 = 10 bytes of text.
  std::vector<Item> todo{{&root, 1}};
  size_t values = 0, text = 0;
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    if (it.depth > kMaxDepth) return errors::Failf("{}: the document nests deeper than {} levels", type, kMaxDepth);
    if (++values > kMaxValues) return errors::Failf("{}: the document holds more than {} values", type, kMaxValues);
    if (it.v->is_object()) {
      for (auto m = it.v->begin(); m != it.v->end(); ++m) {
        text += m.key().size();
        todo.push_back({&m.value(), it.depth + 1});
      }
    } else if (it.v->is_array()) {
      for (const auto& e : *it.v) todo.push_back({&e, it.depth + 1});
    } else if (it.v->is_string()) {
      text += it.v->get_ref<const std::string&>().size();
    }
    if (text > kMaxTextBytes)
      return errors::Failf("{}: the document holds more than {} bytes of text", type, kMaxTextBytes);
  }
  return {};
}

}  // namespace

bool IsSupportedType(std::string_view type) {
  // Matches exact lower-case names, as ParseConfigText does; a type added to the array needs a
  // branch there too.
  return std::find(std::begin(kSupportedTypes), std::end(kSupportedTypes), type) != std::end(kSupportedTypes);
}

errors::Result<json::Value> ParseConfigText(std::string_view type, std::string_view text) {
  errors::Result<Value> tree = Value::object();
  if (type == "json") {
    tree = json::Unmarshal(text);
  } else if (type == "yaml" || type == "yml") {
    try {
      YAML::Node n = YAML::Load(std::string(text));
      // An empty document loads as null and counts as an empty configuration; for another
      // top-level scalar the map check below fails.
      tree = n.IsNull() ? Value::object() : YamlReader().Read(n);
    } catch (const YAML::Exception& e) {
      return errors::Failf("yaml: {}", e.what());
    } catch (const YamlLimit& e) {
      return errors::Failf("yaml: {}", e.what);
    }
  } else if (type == "toml") {
    tree = ParseToml(text);
  } else if (type == "properties" || type == "props" || type == "prop") {
    tree = ParseProperties(text);
  } else if (type == "hcl") {
    tree = HclParser(text).Parse();
  } else if (type == "dotenv" || type == "env") {
    tree = ParseDotenv(text);
  } else if (type == "ini") {
    tree = ParseIni(text);
  } else {
    return errors::Failf("Unsupported Config Type {}", formatx::Quote(type));
  }
  if (!tree) return tree;
  if (!tree->is_object()) return errors::Failf("{}: the file does not hold a map of keys", type);
  if (auto st = CheckBounds(type, *tree); !st) return std::unexpected(st.error());
  return LowerKeys(*tree);
}

}  // namespace config
