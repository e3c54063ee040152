#include "service/flow/script.h"

#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "duk_limits.h"
#include "duktape.h"
#include "service/flow/arena.h"
#include "service/flow/js/js.h"
#include "service/flow/limits.h"
#include "service/flow/template.h"
#include "service/metrics/metrics.h"
#include "service/util/sync/mutex.h"
#include "service/util/timex/timex.h"

namespace flow {
namespace {

// ---------------------------------------------------------------------------
// Settings

syncx::Mutex settings_mu;
ScriptLimits settings_limits EMAIL_GUARDED_BY(settings_mu);
std::string settings_module_dir EMAIL_GUARDED_BY(settings_mu);

// ---------------------------------------------------------------------------
// One interpreter heap: its memory (an Arena, bounded by the memory limit)
// and its deadline.
//
// A heap is never destroyed through the interpreter: when the evaluation is
// over, the arena releases all of its memory at once. Walking and freeing
// every object would cost as much as loading a library, and script
// finalizers get no chance to run after the evaluation.

struct Heap {
  explicit Heap(size_t memory_limit) : arena(memory_limit), limit(memory_limit) {}

  EmailDukDeadline deadline;  // first member: the interpreter's timeout hook reads it
  Arena arena;
  size_t limit;
  // The interpreter checks the deadline only between instructions, so a
  // long native call (joining a huge sparse array, say) would not notice
  // it. Such calls allocate as they go, so the allocator checks the clock
  // too, every kClockEvery allocations, and refuses all allocations once
  // the deadline has passed, which ends the call with an error. Collection
  // stops then too (see email_duk_stop_collecting).
  bool check_clock = false;  // set once the heap exists
  bool expired = false;
  duk_context* ctx = nullptr;
  unsigned calls = 0;
  std::string module_dir;  // where require may read files; empty: nowhere
  ConsoleBudget* console = nullptr;  // the job's, or the evaluation's own
};

// The interpreter hands the heap's user data to email_duk_timed_out, which
// reads it as the EmailDukDeadline at its start.
static_assert(std::is_standard_layout_v<Heap> && offsetof(Heap, deadline) == 0);

constexpr unsigned kClockEvery = 64;

Heap* HeapOf(void* udata) { return static_cast<Heap*>(udata); }

bool Expired(Heap* h) {
  if (!h->check_clock) return false;
  if (!h->expired && ++h->calls % kClockEvery == 0) h->expired = email_duk_timed_out(&h->deadline) != 0;
  if (h->expired) email_duk_stop_collecting(h->ctx);
  return h->expired;
}

void* Alloc(void* udata, duk_size_t size) {
  Heap* h = HeapOf(udata);
  return Expired(h) ? nullptr : h->arena.Allocate(size);
}

void* Realloc(void* udata, void* ptr, duk_size_t size) {
  Heap* h = HeapOf(udata);
  return Expired(h) && size > 0 ? nullptr : h->arena.Reallocate(ptr, size);
}

void Free(void* udata, void* ptr) { HeapOf(udata)->arena.Free(ptr); }

// Reached only through an interpreter bug: every entry into the interpreter
// here is a protected call.
void Fatal(void*, const char* msg) {
  std::fprintf(stderr, "script interpreter: fatal error: %s\n", msg ? msg : "");
  std::abort();
}

Heap& HeapOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return *HeapOf(funcs.udata);
}

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// ---------------------------------------------------------------------------
// Strings. The interpreter keeps a character outside the Basic Multilingual
// Plane made in script code as two encoded surrogates (CESU-8); text leaving
// it is turned into UTF-8, a surrogate without its partner into U+FFFD.

std::string FromScript(const char* s, size_t n) {
  std::string_view in(s, n);
  if (in.find('\xED') == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(n);
  auto surrogate = [&](size_t i, unsigned char lo, unsigned char hi) {
    if (i + 3 > n || static_cast<unsigned char>(in[i]) != 0xED) return -1;
    auto b1 = static_cast<unsigned char>(in[i + 1]);
    auto b2 = static_cast<unsigned char>(in[i + 2]);
    if (b1 < lo || b1 > hi || (b2 & 0xC0) != 0x80) return -1;
    return ((b1 & 0x0F) << 6) | (b2 & 0x3F);  // the low 10 bits
  };
  for (size_t i = 0; i < n;) {
    int high = surrogate(i, 0xA0, 0xAF);
    if (high >= 0) {
      int low = surrogate(i + 3, 0xB0, 0xBF);
      if (low >= 0) {
        uint32_t cp = 0x10000 + (static_cast<uint32_t>(high) << 10) + static_cast<uint32_t>(low);
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
        i += 6;
        continue;
      }
    }
    if (high >= 0 || surrogate(i, 0xB0, 0xBF) >= 0) {
      out += "\xEF\xBF\xBD";
      i += 3;
      continue;
    }
    out += in[i++];
  }
  return out;
}

std::string StringAt(duk_context* ctx, duk_idx_t idx) {
  duk_size_t n = 0;
  const char* s = duk_get_lstring(ctx, idx, &n);
  return s ? FromScript(s, n) : std::string();
}

// ---------------------------------------------------------------------------
// Originals of the built-ins that conversions rely on, kept in the stash so
// that a script that replaces String or JSON cannot confuse them.

constexpr const char* kStashString = "String";
constexpr const char* kStashStringify = "stringify";
constexpr const char* kStashClassOf = "classOf";
constexpr const char* kStashGetTime = "getTime";

void StashBuiltins(duk_context* ctx) {
  duk_push_global_stash(ctx);
  duk_get_global_string(ctx, "String");
  duk_put_prop_string(ctx, -2, kStashString);
  duk_get_global_string(ctx, "JSON");
  duk_get_prop_string(ctx, -1, "stringify");
  duk_put_prop_string(ctx, -3, kStashStringify);
  duk_pop(ctx);
  duk_get_global_string(ctx, "Object");
  duk_get_prop_string(ctx, -1, "prototype");
  duk_get_prop_string(ctx, -1, "toString");
  duk_put_prop_string(ctx, -4, kStashClassOf);
  duk_pop_2(ctx);
  duk_get_global_string(ctx, "Date");
  duk_get_prop_string(ctx, -1, "prototype");
  duk_get_prop_string(ctx, -1, "getTime");
  duk_put_prop_string(ctx, -4, kStashGetTime);
  duk_pop_2(ctx);
  duk_pop(ctx);
}

void PushStashed(duk_context* ctx, const char* name) {
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, name);
  duk_remove(ctx, -2);
}

// Calls the stashed built-in `name` on the value at idx, as its argument or
// as `this`, and returns the resulting text (may run script code).
std::string CallStashed(duk_context* ctx, const char* name, duk_idx_t idx, bool as_this) {
  idx = duk_normalize_index(ctx, idx);
  PushStashed(ctx, name);
  duk_dup(ctx, idx);
  if (as_this) {
    duk_call_method(ctx, 0);
  } else {
    duk_call(ctx, 1);
  }
  std::string s = StringAt(ctx, -1);
  duk_pop(ctx);
  return s;
}

// String(value): the ECMAScript string conversion.
std::string ToText(duk_context* ctx, duk_idx_t idx) { return CallStashed(ctx, kStashString, idx, false); }

// Object.prototype.toString.call(value), e.g. "[object Date]".
std::string ClassOf(duk_context* ctx, duk_idx_t idx) { return CallStashed(ctx, kStashClassOf, idx, true); }

// ---------------------------------------------------------------------------
// Values into and out of the interpreter.

void Push(duk_context* ctx, const json::Value& v) {
  duk_require_stack(ctx, 4);
  switch (v.type()) {
    case json::Value::value_t::boolean: duk_push_boolean(ctx, v.get<bool>()); return;
    case json::Value::value_t::number_integer: duk_push_number(ctx, static_cast<double>(v.get<int64_t>())); return;
    case json::Value::value_t::number_unsigned: duk_push_number(ctx, static_cast<double>(v.get<uint64_t>())); return;
    case json::Value::value_t::number_float: duk_push_number(ctx, v.get<double>()); return;
    case json::Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      duk_push_lstring(ctx, s.data(), s.size());
      return;
    }
    case json::Value::value_t::array: {
      duk_push_array(ctx);
      duk_uarridx_t i = 0;
      for (const auto& e : v) {
        Push(ctx, e);
        duk_put_prop_index(ctx, -2, i++);
      }
      return;
    }
    case json::Value::value_t::object:
      duk_push_object(ctx);
      for (auto it = v.begin(); it != v.end(); ++it) {
        Push(ctx, it.value());
        duk_put_prop_lstring(ctx, -2, it.key().data(), it.key().size());
      }
      return;
    default: duk_push_null(ctx); return;
  }
}

json::Value NumberValue(double d) {
  constexpr double kMaxExact = 9007199254740992.0;  // 2^53
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= kMaxExact && !(d == 0 && std::signbit(d))) {
    return static_cast<int64_t>(d);
  }
  return d;
}

// Turns a script value into its typed value. Bounded: a value nested deeper
// than kScriptResultDepth or larger than kScriptResultBytes (roughly, as
// held in memory) fails the evaluation, and a value that contains itself
// gives null where it recurs.
class Converter {
 public:
  explicit Converter(duk_context* ctx) : ctx_(ctx) {}

  json::Value Typed(duk_idx_t idx) {
    idx = duk_normalize_index(ctx_, idx);
    Charge(sizeof(json::Value));
    switch (duk_get_type(ctx_, idx)) {
      case DUK_TYPE_BOOLEAN: return static_cast<bool>(duk_get_boolean(ctx_, idx));
      case DUK_TYPE_NUMBER: return NumberValue(duk_get_number(ctx_, idx));
      case DUK_TYPE_STRING: {
        if (duk_is_symbol(ctx_, idx)) return nullptr;
        std::string s = StringAt(ctx_, idx);
        Charge(s.size());
        return s;
      }
      case DUK_TYPE_OBJECT: return Object(idx);
      default: return nullptr;  // undefined, null, and values without a JSON counterpart
    }
  }

  size_t bytes() const { return bytes_; }

 private:
  void Charge(size_t n) {
    bytes_ += n;
    if (bytes_ > kScriptResultBytes) (void)duk_range_error(ctx_, "result too large");
  }

  json::Value Object(duk_idx_t idx) {
    if (duk_is_function(ctx_, idx)) return nullptr;
    if (ClassOf(ctx_, idx) == "[object Date]") {
      PushStashed(ctx_, kStashGetTime);
      duk_dup(ctx_, idx);
      duk_call_method(ctx_, 0);
      double ms = duk_get_number(ctx_, -1);
      duk_pop(ctx_);
      if (!std::isfinite(ms)) return nullptr;  // an invalid Date
      // A Date holds whole milliseconds within +-8.64e15, so the integer is
      // exact; going through a double count of nanoseconds would round
      // (.123 -> .123000064) and overflow beyond the years 1677-2262.
      return timeutil::FormatRFC3339Millis(static_cast<int64_t>(ms));
    }
    void* self = duk_get_heapptr(ctx_, idx);
    if (std::find(path_.begin(), path_.end(), self) != path_.end()) return nullptr;
    if (path_.size() >= kScriptResultDepth) (void)duk_range_error(ctx_, "result nested too deeply");
    path_.push_back(self);
    duk_require_stack(ctx_, 4);
    json::Value out;
    if (duk_is_array(ctx_, idx)) {
      out = json::Value::array();
      duk_size_t n = duk_get_length(ctx_, idx);
      for (duk_size_t i = 0; i < n; ++i) {
        duk_get_prop_index(ctx_, idx, static_cast<duk_uarridx_t>(i));
        out.push_back(Typed(-1));
        duk_pop(ctx_);
      }
    } else {
      out = json::Value::object();
      duk_enum(ctx_, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
      while (duk_next(ctx_, -1, 1)) {
        std::string key = StringAt(ctx_, -2);
        Charge(key.size());
        out[std::move(key)] = Typed(-1);
        duk_pop_2(ctx_);
      }
      duk_pop(ctx_);
    }
    path_.pop_back();
    return out;
  }

  duk_context* ctx_;
  size_t bytes_ = 0;
  std::vector<void*> path_;
};

// ---------------------------------------------------------------------------
// console and util

// Node's util.inspect, simplified: texts inside JSON-like output for objects
// and arrays, String() for everything else.
std::string Inspect(duk_context* ctx, duk_idx_t idx) {
  idx = duk_normalize_index(ctx, idx);
  if (duk_is_function(ctx, idx)) {
    duk_get_prop_string(ctx, idx, "name");
    std::string name = duk_is_string(ctx, -1) ? StringAt(ctx, -1) : "";
    duk_pop(ctx);
    return name.empty() ? "[Function (anonymous)]" : "[Function: " + name + "]";
  }
  if (duk_is_object(ctx, idx) && !duk_is_symbol(ctx, idx)) {
    std::string cls = ClassOf(ctx, idx);
    if (cls == "[object Object]" || cls == "[object Array]") {
      PushStashed(ctx, kStashStringify);
      duk_dup(ctx, idx);
      if (duk_pcall(ctx, 1) == DUK_EXEC_SUCCESS && duk_is_string(ctx, -1)) {
        std::string s = StringAt(ctx, -1);
        duk_pop(ctx);
        return s;
      }
      duk_pop(ctx);
    }
  }
  if (duk_is_string(ctx, idx) && !duk_is_symbol(ctx, idx)) return "'" + StringAt(ctx, idx) + "'";
  return ToText(ctx, idx);
}

std::string NumberText(duk_context* ctx, double d) {
  duk_push_number(ctx, d);
  std::string s = ToText(ctx, -1);
  duk_pop(ctx);
  return s;
}

// util.format: printf-like directives in a first text argument (%s %d %i %f
// %j %o %O %c %%), then the remaining arguments separated by blanks.
std::string Format(duk_context* ctx) {
  duk_idx_t n = duk_get_top(ctx);
  std::vector<std::string> parts;
  duk_idx_t next = 0;
  if (n > 0 && duk_is_string(ctx, 0) && !duk_is_symbol(ctx, 0)) {
    std::string f = StringAt(ctx, 0);
    std::string out;
    next = 1;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '%' || i + 1 >= f.size()) {
        out += f[i];
        continue;
      }
      char c = f[i + 1];
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (std::string_view("sdifjoOc").find(c) == std::string_view::npos || next >= n) {
        out += f[i];
        continue;
      }
      duk_idx_t a = next++;
      ++i;
      switch (c) {
        case 's':
          out += duk_is_string(ctx, a) && !duk_is_symbol(ctx, a) ? StringAt(ctx, a)
                 : duk_is_object(ctx, a)                         ? Inspect(ctx, a)
                                                                 : ToText(ctx, a);
          break;
        case 'd':
        case 'i':
        case 'f': {
          double d = NAN;
          if (!duk_is_object(ctx, a) && !duk_is_symbol(ctx, a)) {
            duk_dup(ctx, a);
            d = duk_to_number(ctx, -1);
            duk_pop(ctx);
          }
          if (c == 'i') d = std::trunc(d);
          out += NumberText(ctx, d);
          break;
        }
        case 'j': {
          PushStashed(ctx, kStashStringify);
          duk_dup(ctx, a);
          out += duk_pcall(ctx, 1) == DUK_EXEC_SUCCESS ? ToText(ctx, -1) : "[Circular]";
          duk_pop(ctx);
          break;
        }
        case 'o':
        case 'O': out += Inspect(ctx, a); break;
        default: break;  // %c: CSS, ignored
      }
    }
    parts.push_back(std::move(out));
  }
  for (duk_idx_t a = next; a < n; ++a) {
    parts.push_back(duk_is_string(ctx, a) && !duk_is_symbol(ctx, a) ? StringAt(ctx, a) : Inspect(ctx, a));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

// CR and LF written as \r and \n: one call is one line, so what a script
// prints cannot pass for a line of the service's own.
std::string OneLine(std::string s) {
  if (s.find_first_of("\r\n") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

duk_ret_t ConsoleLine(duk_context* ctx) {
  ConsoleBudget& console = *HeapOf(ctx).console;
  if (!console.open()) return 0;
  std::string line = OneLine(Format(ctx));
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  line.insert(0, stamp);
  line += '\n';
  console.Write(line);
  return 0;
}

duk_ret_t UtilFormat(duk_context* ctx) {
  std::string s = Format(ctx);
  duk_push_lstring(ctx, s.data(), s.size());
  return 1;
}

duk_ret_t UtilInspect(duk_context* ctx) {
  std::string s = Inspect(ctx, 0);
  duk_push_lstring(ctx, s.data(), s.size());
  return 1;
}

// ---------------------------------------------------------------------------
// require

constexpr const char* kModuleCache = "modules";
constexpr const char* kRequireBase = DUK_HIDDEN_SYMBOL("base");

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The file that `id` names, relative to `base` (or absolute), when it is a
// regular file of at most max_size bytes inside `root` after every link is
// resolved.
std::optional<std::string> ResolveModule(const std::string& root, const std::string& base, const std::string& id,
                                         size_t max_size) {
  std::string p = id.starts_with('/') ? id : base + "/" + id;
  std::string prefix = root == "/" ? root : root + "/";
  for (const std::string& candidate : {p, p + ".js", p + "/index.js"}) {
    auto real = RealPath(candidate);
    if (!real || !real->starts_with(prefix)) continue;
    struct stat st;
    if (stat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= max_size) {
      return real;
    }
  }
  return std::nullopt;
}

void PushRequire(duk_context* ctx, const std::string& base);

duk_ret_t Require(duk_context* ctx) {
  std::string id = duk_require_string(ctx, 0);
  if (id == "console" || id == "util") {
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, id.c_str());
    return 1;
  }
  const Heap& heap = HeapOf(ctx);
  std::optional<std::string> root = heap.module_dir.empty() ? std::nullopt : RealPath(heap.module_dir);
  std::optional<std::string> file;
  if (root) {
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, kRequireBase);
    std::string base = duk_is_string(ctx, -1) ? duk_get_string(ctx, -1) : *root;
    duk_pop_2(ctx);
    file = ResolveModule(*root, base, id, heap.limit);
  }
  if (!file) return duk_error(ctx, DUK_ERR_ERROR, "Cannot find module '%s'", id.c_str());

  // Modules are cached per evaluation, by their real path; a module being
  // loaded is already in the cache, so cycles see its partial exports.
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kModuleCache);
  if (duk_get_prop_string(ctx, -1, file->c_str())) {
    duk_get_prop_string(ctx, -1, "exports");
    return 1;
  }
  duk_pop(ctx);  // [stash cache]

  std::ifstream in(*file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string source = "function (exports, require, module, __filename, __dirname) {" + text.str() + "\n}";
  std::string dir = file->substr(0, file->rfind('/'));
  if (dir.empty()) dir = "/";

  duk_push_object(ctx);  // module
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, "exports");
  duk_push_string(ctx, file->c_str());
  duk_put_prop_string(ctx, -2, "id");
  duk_dup(ctx, -1);
  duk_put_prop_string(ctx, -3, file->c_str());  // [stash cache module]

  duk_push_string(ctx, file->c_str());
  duk_compile_lstring_filename(ctx, DUK_COMPILE_FUNCTION, source.data(), source.size());
  duk_get_prop_string(ctx, -2, "exports");  // this
  duk_get_prop_string(ctx, -3, "exports");
  PushRequire(ctx, dir);
  duk_dup(ctx, -5);
  duk_push_string(ctx, file->c_str());
  duk_push_string(ctx, dir.c_str());
  duk_call_method(ctx, 5);
  duk_pop(ctx);
  duk_get_prop_string(ctx, -1, "exports");
  return 1;
}

void PushRequire(duk_context* ctx, const std::string& base) {
  duk_push_c_function(ctx, Require, 1);
  if (!base.empty()) {
    duk_push_string(ctx, base.c_str());
    duk_put_prop_string(ctx, -2, kRequireBase);
  }
}

// ---------------------------------------------------------------------------
// The script libraries: compiled once per process into bytecode; each heap
// loads one the first time its global is read or written.

struct Library {
  const char* global;
  const char* file;
  std::string_view (*text)();
};
constexpr Library kLibraries[] = {
    {"moment", "moment.js", js::Moment},
    {"_", "lodash.min.js", js::Lodash},
};
constexpr int kLibraryCount = sizeof kLibraries / sizeof kLibraries[0];

// The bytecode of each library; empty when it did not compile (which the
// evaluation then reports).
const std::vector<std::string>& LibraryBytecode() {
  static const std::vector<std::string> code = [] {
    std::vector<std::string> out(kLibraryCount);
    duk_context* ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, Fatal);
    for (int i = 0; i < kLibraryCount; ++i) {
      std::string_view text = kLibraries[i].text();
      duk_push_string(ctx, kLibraries[i].file);
      if (duk_pcompile_lstring_filename(ctx, 0, text.data(), text.size()) == DUK_EXEC_SUCCESS) {
        duk_dump_function(ctx);
        duk_size_t n = 0;
        const char* p = static_cast<const char*>(duk_get_buffer(ctx, -1, &n));
        out[i].assign(p, n);
      }
      duk_pop(ctx);
    }
    duk_destroy_heap(ctx);
    return out;
  }();
  return code;
}

void LoadLibrary(duk_context* ctx, int i) {
  const std::string& code = LibraryBytecode()[i];
  if (code.empty()) (void)duk_error(ctx, DUK_ERR_ERROR, "%s did not compile", kLibraries[i].file);
  duk_push_external_buffer(ctx);
  duk_config_buffer(ctx, -1, const_cast<char*>(code.data()), code.size());
  duk_load_function(ctx);
  duk_push_global_object(ctx);
  duk_call_method(ctx, 0);
  duk_pop(ctx);
}

// Getter of a library global that is not loaded yet: replaces itself by the
// library's own global.
duk_ret_t LibraryGet(duk_context* ctx) {
  int i = duk_get_current_magic(ctx);
  duk_push_global_object(ctx);
  duk_del_prop_string(ctx, -1, kLibraries[i].global);
  LoadLibrary(ctx, i);
  duk_get_prop_string(ctx, -1, kLibraries[i].global);
  return 1;
}

// Setter of a library global that is not loaded yet: the script's value
// takes its place, as an ordinary global would.
duk_ret_t LibrarySet(duk_context* ctx) {
  int i = duk_get_current_magic(ctx);
  duk_push_global_object(ctx);
  duk_del_prop_string(ctx, -1, kLibraries[i].global);
  duk_push_string(ctx, kLibraries[i].global);
  duk_dup(ctx, 0);
  duk_def_prop(ctx, -3,
               DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_ENUMERABLE |
                   DUK_DEFPROP_SET_CONFIGURABLE);
  return 0;
}

// Date.prototype.toString in the form that current ECMAScript engines
// share: "Tue Mar 05 2024 18:20:30 GMT+0800 (CST)", in local time.
duk_ret_t DateToString(duk_context* ctx) {
  PushStashed(ctx, kStashGetTime);
  duk_push_this(ctx);
  duk_call_method(ctx, 0);
  double ms = duk_get_number(ctx, -1);
  if (!std::isfinite(ms)) {
    duk_push_string(ctx, "Invalid Date");
    return 1;
  }
  time_t secs = static_cast<time_t>(std::floor(ms / 1000));
  tm local{};
  localtime_r(&secs, &local);
  char buf[96];
  size_t n = strftime(buf, sizeof buf, "%a %b %d %Y %H:%M:%S GMT%z (%Z)", &local);
  duk_push_lstring(ctx, buf, n);
  return 1;
}

void InstallGlobals(duk_context* ctx) {
  StashBuiltins(ctx);
  duk_get_global_string(ctx, "Date");
  duk_get_prop_string(ctx, -1, "prototype");
  duk_push_c_function(ctx, DateToString, 0);
  duk_put_prop_string(ctx, -2, "toString");
  duk_pop_2(ctx);

  duk_push_global_stash(ctx);
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, kModuleCache);

  duk_push_object(ctx);  // console
  for (const char* name : {"log", "warn", "error", "info", "debug"}) {
    duk_push_c_function(ctx, ConsoleLine, DUK_VARARGS);
    duk_put_prop_string(ctx, -2, name);
  }
  duk_dup(ctx, -1);
  duk_put_prop_string(ctx, -3, "console");
  duk_put_global_string(ctx, "console");

  duk_push_object(ctx);  // util
  duk_push_c_function(ctx, UtilFormat, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "format");
  duk_push_c_function(ctx, UtilInspect, 1);
  duk_put_prop_string(ctx, -2, "inspect");
  duk_put_prop_string(ctx, -2, "util");
  duk_pop(ctx);  // stash

  PushRequire(ctx, "");
  duk_put_global_string(ctx, "require");

  duk_push_global_object(ctx);
  for (int i = 0; i < kLibraryCount; ++i) {
    duk_push_string(ctx, kLibraries[i].global);
    duk_push_c_function(ctx, LibraryGet, 0);
    duk_set_magic(ctx, -1, i);
    duk_push_c_function(ctx, LibrarySet, 1);
    duk_set_magic(ctx, -1, i);
    duk_def_prop(ctx, -4,
                 DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_SET_ENUMERABLE |
                     DUK_DEFPROP_SET_CONFIGURABLE);
  }
  duk_pop(ctx);
}

// ---------------------------------------------------------------------------
// One evaluation

struct Evaluation {
  enum Stage { kLoad, kLookup, kCall };
  std::string_view script;
  const std::vector<json::Value>* args = nullptr;
  Stage stage = kLoad;
  bool not_function = false;
  ScriptValue result;
};

duk_ret_t Evaluate(duk_context* ctx, void* udata) {
  auto* e = static_cast<Evaluation*>(udata);
  InstallGlobals(ctx);
  duk_push_string(ctx, "script");
  duk_compile_lstring_filename(ctx, 0, e->script.data(), e->script.size());
  duk_push_global_object(ctx);
  duk_call_method(ctx, 0);
  duk_pop(ctx);

  e->stage = Evaluation::kLookup;
  duk_get_global_string(ctx, "handler");
  if (!duk_is_function(ctx, -1)) {
    e->not_function = true;
    return 0;
  }

  e->stage = Evaluation::kCall;
  for (const auto& a : *e->args) Push(ctx, a);
  duk_call(ctx, static_cast<duk_idx_t>(e->args->size()));
  // The conversions may run script code (toString, getters) and so belong
  // to the call.
  e->result.text = ToText(ctx, -1);
  Converter converter(ctx);
  e->result.typed = converter.Typed(-1);
  e->result.size = converter.bytes();
  return 0;
}

// Cuts `s` after `max` bytes (at a character boundary) and notes how much
// was left out.
void Cut(std::string& s, size_t max) {
  if (s.size() <= max) return;
  size_t keep = max;
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  size_t cut = s.size() - keep;
  s.resize(keep);
  s += fmt::format("...[{} bytes cut]", cut);
}

std::string DescribeError(duk_context* ctx, const Heap& heap, const ScriptLimits& limits, bool rendering_deadline) {
  const char* raw = duk_safe_to_string(ctx, -1);
  std::string text = FromScript(raw, std::strlen(raw));
  if (heap.expired || text.find("execution timeout") != std::string::npos) {
    text = rendering_deadline
               ? fmt::format("RangeError: execution timeout (rendering limit {} ms)", kRenderTime.count())
               : fmt::format("RangeError: execution timeout (limit {} ms)", limits.timeout.count());
  } else if (heap.arena.refused() && text.find("alloc failed") != std::string::npos) {
    text += fmt::format(" (memory limit {} bytes)", limits.memory_bytes);
  }
  // What a script throws becomes the job's fail message, which the gateway
  // refuses beyond its message size (the job would then return forever).
  Cut(text, kScriptErrorBytes);
  return text;
}

// One diagnostic line, cut after kDiagnosticLineBytes: the arguments of a
// script may hold variables of many megabytes.
void WriteStdout(std::string line) {
  Cut(line, kDiagnosticLineBytes);
  line += '\n';
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

void ConsoleBudget::Write(std::string_view line) {
  if (!open_) return;
  if (line.size() <= room_) {
    room_ -= line.size();
    // One write per line, so lines of concurrent evaluations do not mix.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  open_ = false;
  std::string marker = fmt::format("...(console output of this job stopped at {} bytes)\n", bytes_ - room_);
  (void)!::write(STDERR_FILENO, marker.data(), marker.size());
}

void SetScriptLimits(ScriptLimits limits) {
  syncx::MutexLock lock(settings_mu);
  settings_limits = limits;
}

ScriptLimits GetScriptLimits() {
  syncx::MutexLock lock(settings_mu);
  return settings_limits;
}

void SetScriptModuleDir(std::string dir) {
  syncx::MutexLock lock(settings_mu);
  settings_module_dir = std::move(dir);
}

errors::Result<ScriptValue> TemplateScript(const Context& ctx, api::Client* api, std::string_view body,
                                           std::string_view variables_document) {
  RenderState state(variables_document);
  return TemplateScript(ctx, api, body, state);
}

errors::Result<ScriptValue> TemplateScript(const Context& ctx, api::Client* api, std::string_view body,
                                           RenderState& state) {
  std::string working(body);
  std::vector<std::string> names;
  // A text that occurs again was replaced everywhere the first time, and a
  // name is looked up once (a record reference costs a platform request).
  // Each replacement rewrites the whole body, so the rendering's time limit
  // is checked as they go.
  std::unordered_set<std::string_view> replaced;
  for (const Marker* m : {&kReg, &kRegTemplate}) {
    for (const auto& match : FindAll(body, *m)) {
      names.emplace_back(match.body);
      if (!replaced.insert(match.text).second) continue;
      if (auto s = state.CheckTime(); !s) return std::unexpected(s.error());
      ReplaceAll(working, match.text, fmt::format("c[\"{}\"]", match.body));
    }
  }
  json::Value c = json::Value::object();
  for (const auto& name : names) {
    if (c.contains(name)) continue;
    auto r = GetVariableVal(ctx, api, name, state);
    if (!r) return std::unexpected(r.error());
    c[name] = r->Typed();
  }
  if (c.empty()) return ScriptValue{json::Value(body), std::string(body), body.size()};
  if (auto s = state.CheckTime(); !s) return std::unexpected(s.error());
  std::vector<json::Value> args;
  args.push_back(std::move(c));
  return DoScript(fmt::format("function handler(c) {{ return {} }}", working), args, state.deadline(),
                  &state.console());
}

errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& args) {
  return DoScript(script, args, std::chrono::steady_clock::time_point::max());
}

namespace {

errors::Result<ScriptValue> RunProgram(std::string_view script, const std::vector<json::Value>& args,
                                       std::chrono::steady_clock::time_point deadline, ConsoleBudget* console) {
  ScriptLimits limits = GetScriptLimits();
  Heap heap(limits.memory_bytes);
  {
    syncx::MutexLock lock(settings_mu);
    heap.module_dir = settings_module_dir;
  }
  ConsoleBudget own_console;
  heap.console = console != nullptr ? console : &own_console;
  auto shown = json::Marshal(json::Value(args));
  WriteStdout("脚本处理的值 " + (shown ? *shown : json::Value(args).dump()));
  WriteStdout(fmt::format("脚本 {}", script));

  LibraryBytecode();  // compiled once, outside any evaluation's limits
  // steady_clock is CLOCK_MONOTONIC, the clock of the interpreter's hook.
  int64_t own = MonotonicNs() + std::chrono::nanoseconds(limits.timeout).count();
  int64_t outer = deadline == std::chrono::steady_clock::time_point::max()
                      ? INT64_MAX
                      : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  bool rendering_deadline = outer < own;
  heap.deadline.monotonic_ns = std::max<int64_t>(1, std::min(own, outer));
  duk_context* ctx = duk_create_heap(Alloc, Realloc, Free, &heap, Fatal);
  if (ctx == nullptr) return errors::Fail("脚本执行错误,cannot create the interpreter within its memory limit");
  heap.ctx = ctx;
  heap.check_clock = true;

  Evaluation e;
  e.script = script;
  e.args = &args;
  duk_int_t rc = duk_safe_call(ctx, Evaluate, &e, 0, 1);
  // From here on only this file's code runs in the heap; its few
  // allocations and property reads may go on whatever the clock says.
  heap.check_clock = false;
  heap.deadline.monotonic_ns = 0;
  std::string error;
  if (rc != DUK_EXEC_SUCCESS) error = DescribeError(ctx, heap, limits, rendering_deadline);
  // The heap's memory goes with `heap` (see Heap).

  if (rc != DUK_EXEC_SUCCESS) {
    if (e.stage == Evaluation::kLoad) return errors::Failf("脚本执行错误,{}", error);
    if (e.stage == Evaluation::kLookup) return errors::Fail("脚本函数获取错误");
    return errors::Failf("脚本函数执行错误,{}", error);
  }
  if (e.not_function) return errors::Fail("脚本函数获取错误");
  return std::move(e.result);
}

}  // namespace

errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& args,
                                     std::chrono::steady_clock::time_point deadline, ConsoleBudget* console) {
  const metrics::Stopwatch watch;
  auto result = RunProgram(script, args, deadline, console);
  metrics::ScriptEvaluated(result.has_value(), watch.Seconds());
  return result;
}

}  // namespace flow
