// The script libraries (libraries.h).
#include "service/flow/script/libraries.h"

#include <string>
#include <string_view>
#include <vector>

#include "service/flow/js/js.h"
#include "service/flow/script/heap.h"

namespace flow::script {
namespace {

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
  duk_def_prop(
      ctx, -3,
      DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_ENUMERABLE | DUK_DEFPROP_SET_CONFIGURABLE);
  return 0;
}

}  // namespace

void CompileLibraries() { LibraryBytecode(); }

void LoadLibraries(duk_context* ctx) {
  for (int i = 0; i < kLibraryCount; ++i) LoadLibrary(ctx, i);
}

void InstallLibraries(duk_context* ctx) {
  duk_push_global_object(ctx);
  for (int i = 0; i < kLibraryCount; ++i) {
    duk_push_string(ctx, kLibraries[i].global);
    duk_push_c_function(ctx, LibraryGet, 0);
    duk_set_magic(ctx, -1, i);
    duk_push_c_function(ctx, LibrarySet, 1);
    duk_set_magic(ctx, -1, i);
    duk_def_prop(
        ctx, -4,
        DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_SET_ENUMERABLE | DUK_DEFPROP_SET_CONFIGURABLE);
  }
  duk_pop(ctx);
}

}  // namespace flow::script
