// Values and texts across the interpreter's boundary (values.h).
#include "service/flow/script/values.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "service/flow/limits.h"
#include "service/util/timex/timex.h"

namespace flow::script {
namespace {

// Calls the stashed built-in `name` on the value at idx, as its argument or
// as `this`, and returns the resulting text (may run script code).
std::string CallStashed(duk_context* ctx, const char* name, duk_idx_t idx, bool as_this) {
  // The pushes below move the stack top, so a relative index such as -1 must be made absolute
  // first.
  idx = duk_normalize_index(ctx, idx);
  PushStashed(ctx, name);
  duk_dup(ctx, idx);
  // Both calls start from the same two slots, function then value. duk_call_method takes the value
  // as this, while duk_call with a count of 1 takes it as the argument.
  if (as_this) {
    duk_call_method(ctx, 0);
  } else {
    duk_call(ctx, 1);
  }
  std::string s = StringAt(ctx, -1);
  duk_pop(ctx);
  return s;
}

// Whole numbers up to 2^53 become integers, so 3.0 gives 3 while 3.5 stays a double. Negative zero
// stays a double to keep its sign. NaN and the infinities fail the first test, so the cast only
// sees values that fit.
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
    // Charged for every value, nulls included, so a long array of empty elements also uses up the
    // limit.
    Charge(sizeof(json::Value));
    switch (duk_get_type(ctx_, idx)) {
      case DUK_TYPE_BOOLEAN: return static_cast<bool>(duk_get_boolean(ctx_, idx));
      case DUK_TYPE_NUMBER: return NumberValue(duk_get_number(ctx_, idx));
      case DUK_TYPE_STRING: {
        // Duktape reports symbols as strings, so they need a test of their own before the text is
        // read.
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
    // Functions also have the object type and would otherwise be converted as plain objects.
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
    // path_ holds only the containers now being converted. With a = {}, [a, a] gives two empty
    // objects, while a.self = a gives {"self": null}.
    void* self = duk_get_heapptr(ctx_, idx);
    if (std::find(path_.begin(), path_.end(), self) != path_.end()) return nullptr;
    if (path_.size() >= kScriptResultDepth) (void)duk_range_error(ctx_, "result nested too deeply");
    path_.push_back(self);
    // Each level leaves its enumerator, key and value on the stack while it recurses, so each
    // level reserves its own slots.
    duk_require_stack(ctx_, 4);
    json::Value out;
    if (duk_is_array(ctx_, idx)) {
      out = json::Value::array();
      duk_size_t n = duk_get_length(ctx_, idx);
      for (duk_size_t i = 0; i < n; ++i) {
        // A hole reads as undefined and becomes null, so later elements keep their positions.
        duk_get_prop_index(ctx_, idx, static_cast<duk_uarridx_t>(i));
        out.push_back(Typed(-1));
        duk_pop(ctx_);
      }
    } else {
      out = json::Value::object();
      // Visits own enumerable string keys only. Unlike in JSON.stringify, a member holding
      // undefined or a function is kept, as null.
      duk_enum(ctx_, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
      // Pushes key and value above the enumerator, and nothing once it is exhausted, so a single
      // pop after the loop removes the enumerator.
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

// Date.prototype.toString (see InstallDateToString).
duk_ret_t DateToString(duk_context* ctx) {
  // The stashed getTime raises a TypeError when this is not a Date, which keeps the code below to
  // real dates.
  PushStashed(ctx, kStashGetTime);
  duk_push_this(ctx);
  duk_call_method(ctx, 0);
  double ms = duk_get_number(ctx, -1);
  if (!std::isfinite(ms)) {
    duk_push_string(ctx, "Invalid Date");
    return 1;
  }
  // Rounds down so that times before 1970 fall in the right second: -1500 ms gives -2, where
  // truncation would give -1.
  time_t secs = static_cast<time_t>(std::floor(ms / 1000));
  tm local{};
  localtime_r(&secs, &local);
  char buf[96];
  size_t n = strftime(buf, sizeof buf, "%a %b %d %Y %H:%M:%S GMT%z (%Z)", &local);
  duk_push_lstring(ctx, buf, n);
  return 1;
}

}  // namespace

std::string FromScript(const char* s, size_t n) {
  std::string_view in(s, n);
  // Encoded surrogates start with byte ED, so text without it is copied unchanged. Some ordinary
  // characters start with ED too, such as U+D55C (ED 95 9C); their second byte is below A0, and
  // the loop copies them as they are.
  if (in.find('\xED') == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(n);
  auto surrogate = [&](size_t i, unsigned char lo, unsigned char hi) {
    // The length test comes first because the low half is looked for at i + 3, which may lie past
    // the end.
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
        // ED A0 BD ED B8 80 gives high 0x3D and low 0x200, so cp is 0x10000 + 0xF400 + 0x200 =
        // 0x1F600, written as F0 9F 98 80.
        uint32_t cp = 0x10000 + (static_cast<uint32_t>(high) << 10) + static_cast<uint32_t>(low);
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
        i += 6;
        continue;
      }
    }
    // Only three bytes are consumed, so a high surrogate followed by a complete pair gives U+FFFD
    // and then the pair's character.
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
  // Reads without converting: a number here gives an empty text, where ToText would give its
  // digits.
  const char* s = duk_get_lstring(ctx, idx, &n);
  return s ? FromScript(s, n) : std::string();
}

void StashBuiltins(duk_context* ctx) {
  duk_push_global_stash(ctx);
  duk_get_global_string(ctx, "String");
  duk_put_prop_string(ctx, -2, kStashString);
  duk_get_global_string(ctx, "JSON");
  duk_get_prop_string(ctx, -1, "stringify");
  // The target index counts the objects above the stash: -3 past JSON, -4 below past a constructor
  // and its prototype. Each put pops the function it stores.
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

void InstallDateToString(duk_context* ctx) {
  duk_get_global_string(ctx, "Date");
  duk_get_prop_string(ctx, -1, "prototype");
  duk_push_c_function(ctx, DateToString, 0);
  duk_put_prop_string(ctx, -2, "toString");
  duk_pop_2(ctx);
}

// A Date comes out in the form set by InstallDateToString, since String() calls the object's
// current toString.
std::string ToText(duk_context* ctx, duk_idx_t idx) { return CallStashed(ctx, kStashString, idx, false); }

std::string ClassOf(duk_context* ctx, duk_idx_t idx) { return CallStashed(ctx, kStashClassOf, idx, true); }

void Push(duk_context* ctx, const json::Value& v) {
  duk_require_stack(ctx, 4);
  switch (v.type()) {
    case json::Value::value_t::boolean: duk_push_boolean(ctx, v.get<bool>()); return;
    // Script numbers are doubles, so integers beyond 2^53 may be rounded: 9007199254740993 arrives
    // as 9007199254740992.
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
        // Push leaves exactly one value on top, which puts the container at -2; the put then pops
        // that value.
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

// Each call starts a new count. When the conversion raises an error, bytes is not set, and the
// caller needs a protected call around this to catch it.
json::Value Typed(duk_context* ctx, duk_idx_t idx, size_t& bytes) {
  Converter converter(ctx);
  json::Value typed = converter.Typed(idx);
  bytes = converter.bytes();
  return typed;
}

}  // namespace flow::script
