// console and util (console.h), and the console budget of a job.
#include "service/flow/script/console.h"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "service/flow/script.h"
#include "service/flow/script/heap.h"
#include "service/flow/script/values.h"
#include "service/logger/logger.h"

namespace flow {

// Turns the arguments of a script's console and util calls into text, and sends console text to
// the process logger within the job's budget. InstallConsole puts the native functions into the
// heap; a console call then enters ConsoleLine, which tests the budget, builds the text with
// Format (using Inspect for objects), escapes it with OneLine and passes it to
// ConsoleBudget::Write. The util functions return their text to the script instead. Write charges
// bytes after escaping: a line that exactly fills the room passes, and the first that does not fit
// closes the budget, even for shorter lines later.
void ConsoleBudget::Write(int level, std::string_view text) {
  if (!open_) return;
  const logger::Fields source{{"source", "console"}};
  if (text.size() <= room_) {
    room_ -= text.size();
    logger::Write(level, source, text);
    return;
  }
  open_ = false;
  logger::Write(logger::kWarning, source,
                fmt::format("...(console output of this job stopped at {} bytes)", bytes_ - room_));
}

namespace script {
namespace {

// Node's util.inspect, simplified: texts inside JSON-like output for objects
// and arrays, String() for everything else.
std::string Inspect(duk_context* ctx, duk_idx_t idx) {
  // The pushes below would shift a negative index, so it is made absolute first.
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
      // The protected call keeps a throw, for instance on a cyclic object, from ending the console
      // call; such a value falls through to String(). Success or failure leaves one value on the
      // stack, hence one pop on either path.
      if (duk_pcall(ctx, 1) == DUK_EXEC_SUCCESS && duk_is_string(ctx, -1)) {
        std::string s = StringAt(ctx, -1);
        duk_pop(ctx);
        return s;
      }
      duk_pop(ctx);
    }
  }
  // Duktape reports symbols as strings too, so they are excluded here and go to ToText.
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
  // Taken before anything is pushed: the arguments are indices 0 to n-1, and each step below pops
  // what it pushed.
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
      // Only the '%' is copied here; the next round copies the letter as plain text. So format("%s
      // %d", 1) gives "1 %d".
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
          // Objects and symbols stay NaN: converting an object could run its valueOf, and
          // converting a symbol throws.
          double d = NAN;
          if (!duk_is_object(ctx, a) && !duk_is_symbol(ctx, a)) {
            // duk_to_number converts in place, so it works on a copy. The text "4.9" gives 4.9 for
            // %d and 4 for %i.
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
        // The argument is still consumed, as `next` has already moved past it.
        default: break;  // %c: CSS, ignored
      }
    }
    parts.push_back(std::move(out));
  }
  // Without a leading format text, `next` is 0 and every argument passes here. Top-level texts
  // stay unquoted, unlike in Inspect.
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

// The function's magic is the logger level of its lines.
duk_ret_t ConsoleLine(duk_context* ctx) {
  // Looked up through the heap at each call, since RunProgram sets the budget anew for every
  // evaluation, also in a reused snapshot heap.
  ConsoleBudget& console = *HeapOf(ctx).console;
  // Returning before Format also means that no script code, such as a toJSON, runs for a dropped
  // line.
  if (!console.open()) return 0;
  console.Write(duk_get_current_magic(ctx), OneLine(Format(ctx)));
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

}  // namespace

void InstallConsole(duk_context* ctx) {
  duk_push_global_stash(ctx);
  duk_push_object(ctx);  // console
  // debug too at info: the service's own debug lines are not a script's.
  const std::pair<const char*, int> functions[] = {{"log", logger::kInfo},
                                                   {"info", logger::kInfo},
                                                   {"debug", logger::kInfo},
                                                   {"warn", logger::kWarning},
                                                   {"error", logger::kError}};
  for (const auto& [name, level] : functions) {
    // With DUK_VARARGS the stack top equals the number of arguments passed, which Format relies
    // on.
    duk_push_c_function(ctx, ConsoleLine, DUK_VARARGS);
    duk_set_magic(ctx, -1, level);
    duk_put_prop_string(ctx, -2, name);
  }
  // Each put consumes a value, so the copy goes to the stash (at -3) and the original becomes the
  // global.
  duk_dup(ctx, -1);
  duk_put_prop_string(ctx, -3, "console");
  duk_put_global_string(ctx, "console");

  duk_push_object(ctx);  // util
  duk_push_c_function(ctx, UtilFormat, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "format");
  // With a fixed count of 1, Duktape fills a missing argument with undefined, so index 0 is valid
  // in UtilInspect.
  duk_push_c_function(ctx, UtilInspect, 1);
  duk_put_prop_string(ctx, -2, "inspect");
  duk_put_prop_string(ctx, -2, "util");
  duk_pop(ctx);  // stash
}

}  // namespace script
}  // namespace flow
