/*
 * Turns a configuration file into the process's one Config and prints it as JSON with secrets
 * masked. Load finds the file, reads it under a size bound, parses it into a tree, lets
 * environment variables replace values there, decodes the tree into a fresh Config and last fills
 * secrets from their files. MustLoad runs this once and stores the result in the static that C()
 * returns, so it has to come before the readers of C(), PrintWithJSON among them. Decoder and
 * Printer walk the same field lists through VisitFields.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "internal/app/config/config.h"
#include "internal/app/config/fields.h"
#include "internal/app/config/formats.h"
#include "internal/app/config/limits.h"
#include "internal/app/config/secret_files.h"
#include "service/util/formatx/ascii.h"
#include "service/util/formatx/quote.h"
#include "service/util/json/record.h"
#include "service/util/secrets/secrets.h"

namespace config {

// Decoder passes a mutable Config here and Printer a const one, and S is deduced as either. Each
// name serves as the key looked up and the key printed, in this order. A section left out of the
// list would be neither read nor printed, without any error.
template <class S, class V>
  requires std::is_same_v<std::remove_const_t<S>, Config>
void VisitFields(S& s, V&& v) {
  v("RunMode", s.RunMode);
  v("PrintConfig", s.PrintConfig);
  v("Swagger", s.Swagger);
  v("FileServer", s.FileServer);
  v("SVG", s.SVG);
  v("FlowTypeName", s.FlowTypeName);
  v("Log", s.Log);
  v("Mongo", s.Mongo);
  v("Influx", s.Influx);
  v("Redis", s.Redis);
  v("HTTP", s.HTTP);
  v("Root", s.Root);
  v("CORS", s.CORS);
  v("GZIP", s.GZIP);
  v("RateLimiter", s.RateLimiter);
  v("MQ", s.MQ);
  v("MQTT", s.MQTT);
  v("RabbitMQ", s.RabbitMQ);
  v("JWTAuth", s.JWTAuth);
  v("API", s.API);
  v("Zeebe", s.Zeebe);
  v("Script", s.Script);
  v("Metrics", s.Metrics);
  v("Trace", s.Trace);
  v("Smtp", s.Smtp);
}

namespace {

namespace fs = std::filesystem;
using json::Value;

// Holds the defaults until MustLoad assigns into it. References taken from C() stay valid across
// that assignment, but must not be read while it runs.
Config& MutableC() {
  static Config c;
  return c;
}

// ---- lenient decoding ----

std::string ScalarText(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_null()) return "";
  auto text = json::Marshal(v);
  return text ? *text : "";
}

// Fills typed fields from the tree, converting between scalar kinds. A mismatch adds a line to
// errs_ and decoding goes on, so one run reports the mistakes of the whole file; the caller must
// check errs_ before using the result. Null leaves a boolean, integer, list or section as it was,
// but empties a text and unsets an optional.
class Decoder {
 public:
  explicit Decoder(std::vector<std::string>& errs) : errs_(errs) {}

  void Decode(const Value& v, std::string& out, const std::string& name) {
    if (v.is_object() || v.is_array()) {
      errs_.push_back(fmt::format("'{}' expected type 'string', got unconvertible type '{}'", name, json::KindName(v)));
      return;
    }
    out = ScalarText(v);
  }

  // A number other than 0 is true and empty text is false. Text outside the listed spellings, such
  // as "yes", is an error.
  void Decode(const Value& v, bool& out, const std::string& name) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else if (v.is_number()) {
      out = v.get<double>() != 0;
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      if (s.empty()) {
        out = false;
      } else if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
      } else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
      } else {
        errs_.push_back(fmt::format("cannot parse '{}' as bool: invalid syntax in {}", name, formatx::Quote(s)));
      }
    } else if (!v.is_null()) {
      errs_.push_back(fmt::format("'{}' expected type 'bool', got unconvertible type '{}'", name, json::KindName(v)));
    }
  }

  // Booleans give 1 or 0, and a fraction is cut toward zero, so 2.9 gives 2. As text, "0x1F" gives
  // 31 and "010" gives 10, since only the 0x prefix changes the base.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  void Decode(const Value& v, I& out, const std::string& name) {
    std::string_view type = std::is_signed_v<I> ? "int" : "uint";
    if (v.is_null()) return;
    if (v.is_object() || v.is_array()) {
      errs_.push_back(
          fmt::format("'{}' expected type '{}', got unconvertible type '{}'", name, type, json::KindName(v)));
      return;
    }
    if (v.is_boolean()) {
      out = v.get<bool>() ? 1 : 0;
      return;
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (d < static_cast<double>(std::numeric_limits<I>::min()) ||
          d > static_cast<double>(std::numeric_limits<I>::max())) {
        errs_.push_back(fmt::format("cannot parse '{}' as {}: value out of range", name, type));
        return;
      }
      out = static_cast<I>(d);
      return;
    }
    std::string text = ScalarText(v);
    if (text.empty() && v.is_string()) {
      out = 0;
      return;
    }
    std::string_view digits = text;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    unsigned long long mag = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
    // The end pointer must reach the last character, which refuses "25s" and "2.5". Digits too
    // large for 64 bits pass this test and are reported as out of range below.
    if (digits.empty() || r.ec == std::errc::invalid_argument || r.ptr != digits.data() + digits.size()) {
      errs_.push_back(fmt::format("cannot parse '{}' as {}: invalid syntax in {}", name, type, formatx::Quote(text)));
      return;
    }
    bool range = r.ec != std::errc::result_out_of_range;
    if (range) {
      if (neg) {
        // The lowest value is one further from zero than the highest. For a 32-bit int and
        // "-2147483648", mag - 1 is 2147483647, its negative is -2147483647, and one less is the
        // limit itself; negating mag directly would overflow for the lowest 64-bit value. An
        // unsigned field refuses any minus sign.
        range = std::is_signed_v<I> && mag <= static_cast<unsigned long long>(std::numeric_limits<I>::max()) + 1ULL;
        if (range) out = static_cast<I>(-static_cast<long long>(mag - 1) - 1);
      } else {
        range = mag <= static_cast<unsigned long long>(std::numeric_limits<I>::max());
        if (range) out = static_cast<I>(mag);
      }
    }
    if (!range) errs_.push_back(fmt::format("cannot parse '{}' as {}: value out of range", name, type));
  }

  void Decode(const Value& v, std::optional<int64_t>& out, const std::string& name) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    int64_t x = 0;
    // A longer error list shows that the inner decode failed; without this test a bad value would
    // be stored as 0. Empty text does store 0, which counts as set.
    size_t before = errs_.size();
    Decode(v, x, name);
    if (errs_.size() == before) out = x;
  }

  // A list: an array, or one text holding a comma-separated list (blanks
  // around a number are allowed: "465, 587").
  template <class T>
  void Decode(const Value& v, std::vector<T>& out, const std::string& name) {
    if (v.is_null()) return;
    std::vector<Value> elements;
    if (v.is_array()) {
      elements.assign(v.begin(), v.end());
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      // For "465, 587" the first comma is at 3, giving "465"; the search restarts at 4 and finds
      // no other, so " 587" is trimmed to "587" and ends the loop. Empty text gives an empty list.
      if (!s.empty()) {
        size_t start = 0;
        for (;;) {
          size_t comma = s.find(',', start);
          std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          if constexpr (!std::is_same_v<T, std::string>) {
            item.erase(0, item.find_first_not_of(' '));
            item.erase(item.find_last_not_of(' ') + 1);
          }
          elements.emplace_back(std::move(item));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    } else if (v.is_object()) {
      errs_.push_back(fmt::format("'{}': source data must be an array or slice, got map", name));
      return;
    } else {
      // A lone scalar counts as a list of one, so 587 reads as [587].
      elements.push_back(v);
    }
    std::vector<T> items(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) Decode(elements[i], items[i], fmt::format("{}[{}]", name, i));
    out = std::move(items);
  }

  // Sections: any record with a field list.
  template <class S>
    requires requires(S& s) { VisitFields(s, [](const char*, auto&) {}); }
  void Decode(const Value& v, S& out, const std::string& name) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      errs_.push_back(fmt::format("'{}' expected a map, got '{}'", name, json::KindName(v)));
      return;
    }
    // Goes by the field list, not by the file: a field the file lacks keeps its default, and a key
    // the list lacks is passed over without an error.
    VisitFields(out, [&](const char* field, auto& member) {
      if (const Value* m = json::FindMemberFold(v, field)) {
        Decode(*m, member, name.empty() ? std::string(field) : name + "." + field);
      }
    });
  }

 private:
  std::vector<std::string>& errs_;
};

// ---- environment overrides ----

void ApplyEnvironment(Value& node, const std::string& path) {
  // Only leaves of the parsed tree are looked up, so a variable can replace a key only if the file
  // has it. For smtp.maxPerSecond the variable is SMTP.MAXPERSECOND, dot included. A list is one
  // leaf: its variable replaces it with a single text, which Decoder splits at commas.
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      ApplyEnvironment(it.value(), path.empty() ? it.key() : path + "." + it.key());
    }
    return;
  }
  if (const char* env = std::getenv(formatx::AsciiUpper(path).c_str()); env != nullptr && *env != '\0')
    node = std::string(env);
}

// ---- finding the file ----

struct Search {
  std::string name = "config";
  std::string type = "env";
  std::vector<std::string> dirs;
};

// Lets PlanSearch spot repeated directories: with /srv as the working directory, "conf/", "./conf"
// and "/srv/conf" all give "/srv/conf". It works on the text alone and does not resolve links.
std::string CleanAbsolute(const std::string& dir) {
  fs::path p = fs::path(dir).is_absolute() ? fs::path(dir) : fs::current_path() / dir;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Each path adds its directory, but there is one name and one type, so the last path that gives
// them wins. "conf/app.yaml" yields directory conf, name app and type yaml.
std::expected<Search, LoadError> PlanSearch(const std::vector<std::string>& paths) {
  Search search;
  for (const auto& path : paths) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = file.rfind('.');
    if (dot == std::string::npos) {
      return std::unexpected(LoadError{
          LoadError::kFile, fmt::format("config file name {} has no extension naming its type (for example app.yaml)",
                                        formatx::Quote(file))});
    }
    // For ".env" the dot is at 0, so the name stays as it was and only the type is set.
    if (dot > 0) search.name = file.substr(0, dot);
    if (dot + 1 < file.size()) search.type = file.substr(dot + 1);
    // A bare file name ("app.yaml") names the file in the working directory.
    std::string abs = CleanAbsolute(dir.empty() ? "." : dir);
    if (std::find(search.dirs.begin(), search.dirs.end(), abs) == search.dirs.end()) search.dirs.push_back(abs);
  }
  return search;
}

// Earlier directories win; within one, the extensions are tried in the order of kSupportedTypes
// and the bare name last. A path that cannot be examined counts as absent.
std::optional<std::string> FindFile(const Search& search) {
  auto exists = [](const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !fs::is_directory(p, ec);
  };
  for (const auto& dir : search.dirs) {
    for (auto ext : kSupportedTypes) {
      std::string candidate = fmt::format("{}/{}.{}", dir, search.name, ext);
      if (exists(candidate)) return candidate;
    }
    std::string bare = fmt::format("{}/{}", dir, search.name);
    if (exists(bare)) return bare;
  }
  return std::nullopt;
}

std::string JoinDirs(const std::vector<std::string>& dirs) {
  std::string out = "[";
  for (size_t i = 0; i < dirs.size(); ++i) out += (i ? " " : "") + dirs[i];
  return out + "]";
}

// Writes "<date> <time> <prefix> <message>" to standard error and exits
// with status 1. The prefixes end in ": ", so a blank and a colon's own
// blank stand between them and the message.
[[noreturn]] void Fatal(std::string_view prefix, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, prefix, message);
  // The line below goes straight to descriptor 2, so text still buffered for stdout is pushed out
  // first to keep the order.
  std::fflush(stdout);
  (void)!::write(2, line.data(), line.size());
  std::exit(1);
}

// ---- print-out ----

class Printer {
 public:
  json::OrderedValue Encode(const std::string& v) { return v; }
  json::OrderedValue Encode(bool v) { return v; }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  json::OrderedValue Encode(I v) {
    return v;
  }
  json::OrderedValue Encode(const std::optional<int64_t>& v) { return v ? json::OrderedValue(*v) : nullptr; }
  template <class T>
  json::OrderedValue Encode(const std::vector<T>& v) {
    if (v.empty()) return nullptr;  // an absent list prints as null
    json::OrderedValue out = json::OrderedValue::array();
    for (const auto& item : v) out.push_back(Encode(item));
    return out;
  }
  template <class S>
    requires requires(const S& s) { VisitFields(s, [](const char*, const auto&) {}); }
  json::OrderedValue Encode(const S& s) {
    json::OrderedValue obj = json::OrderedValue::object();
    VisitFields(s, [&](const char* name, const auto& member) {
      std::string field = name;
      json::OrderedValue out = Encode(member);
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>) {
        // An empty text is left as it is, so the print-out shows that no secret was set.
        if (!member.empty() && secrets::IsSecretName(field)) out = secrets::kMask;
        if constexpr (std::is_same_v<S, Mongo>) {
          if (field == "Addr") out = secrets::MaskURI(member);
        }
      }
      obj[field] = std::move(out);
    });
    return obj;
  }
};

}  // namespace

// Examines the open descriptor rather than the path, so the file checked is the file read.
// O_NONBLOCK keeps open from waiting for a FIFO's writer; the regular-file test then refuses the
// FIFO.
errors::Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errors::Failf("open {}: {}", path, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Failf("stat {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return errors::Failf("read {}: not a regular file", path);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return errors::Failf("read {}: the file is larger than {} bytes", path, max_bytes);
  }
  std::string text;
  char buf[64 * 1024];
  // The bound is tested after each chunk, so text exceeds it by at most one buffer. A file of
  // exactly max_bytes is accepted.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Failf("read {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size may have grown since fstat (or was not known, as in /proc).
    if (text.size() > max_bytes) {
      return errors::Failf("read {}: the file is larger than {} bytes", path, max_bytes);
    }
  }
  return text;
}

const Config& C() { return MutableC(); }

// The order of steps matters. Variables are applied before decoding, so their texts pass the same
// conversions as the file's values; secret files come after it, so they see the final paths and
// inline values. A failed load leaves the Config behind C() untouched.
std::expected<Config, LoadError> Load(const std::vector<std::string>& paths) {
  auto search = PlanSearch(paths);
  if (!search) return std::unexpected(search.error());
  auto file = FindFile(*search);
  if (!file) {
    return std::unexpected(
        LoadError{LoadError::kFile, fmt::format("Config File {} Not Found in {}", formatx::Quote(search->name),
                                                formatx::Quote(JoinDirs(search->dirs)))});
  }
  if (!IsSupportedType(search->type)) {
    return std::unexpected(
        LoadError{LoadError::kFile, fmt::format("Unsupported Config Type {}", formatx::Quote(search->type))});
  }
  auto text = ReadRegularFile(*file, kMaxFileBytes);
  if (!text) return std::unexpected(LoadError{LoadError::kFile, text.error().message()});
  auto tree = ParseConfigText(search->type, *text);
  if (!tree) {
    return std::unexpected(
        LoadError{LoadError::kFile, fmt::format("While parsing config: {}", tree.error().message())});
  }
  ApplyEnvironment(*tree, "");
  Config c;
  std::vector<std::string> errs;
  Decoder(errs).Decode(*tree, c, "");
  if (!errs.empty()) {
    std::string msg = fmt::format("{} error(s) decoding:\n", errs.size());
    for (const auto& e : errs) msg += "\n* " + e;
    return std::unexpected(LoadError{LoadError::kDecode, msg});
  }
  if (auto read = ReadSecretFiles(c); !read)
    return std::unexpected(LoadError{LoadError::kFile, read.error().message()});
  return c;
}

// Only the first call loads; later ones change nothing, even with other paths. A failed load ends
// the process inside the callback, so returning means that C() holds a loaded configuration.
void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto c = Load(paths);
    if (!c) {
      if (c.error().kind == LoadError::kDecode) Fatal("unable to decode into struct: ", c.error().message);
      Fatal("Fatal error config file: ", c.error().message);
    }
    MutableC() = std::move(*c);
  });
}

errors::Result<std::string> ToMaskedJSON(const Config& c) { return json::MarshalIndent(Printer().Encode(c), "", " "); }

// Prints nothing unless PrintConfig is on in the configuration that MustLoad stored.
void PrintWithJSON() {
  if (!C().PrintConfig) return;
  auto text = ToMaskedJSON(C());
  if (!text) {
    std::fputs(("[CONFIG] JSON marshal error: " + text.error().message()).c_str(), stdout);
  } else {
    std::fputs((*text + "\n").c_str(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace config
