// require (require.h).
#include "service/flow/script/require.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "service/flow/script/heap.h"

namespace flow::script {
namespace {

constexpr const char* kModuleCache = "modules";
// A hidden symbol, which script code cannot name, so a script does not see or change the directory
// its require starts from.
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
  // The closing slash keeps siblings out: with root /srv/mod, the file /srv/modules/a.js does not
  // match /srv/mod/. A root of "/" already ends in one.
  std::string prefix = root == "/" ? root : root + "/";
  // The first match wins. For "lib" that is lib, then lib.js, then lib/index.js; a directory lib
  // is no regular file, so the search goes on.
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
  // Comes before the module directory is looked at, so both names work without one and take
  // precedence over files.
  if (id == "console" || id == "util") {
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, id.c_str());
    return 1;
  }
  const Heap& heap = HeapOf(ctx);
  std::optional<std::string> root = heap.module_dir.empty() ? std::nullopt : RealPath(std::string(heap.module_dir));
  std::optional<std::string> file;
  if (root) {
    // The directory travels on the function object itself, so each module's require resolves
    // against its own place. The program's require carries none and starts at the root.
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
  // A miss still pushes undefined, which the pop below removes.
  if (duk_get_prop_string(ctx, -1, file->c_str())) {
    duk_get_prop_string(ctx, -1, "exports");
    return 1;
  }
  duk_pop(ctx);  // [stash cache]

  std::ifstream in(*file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The newline before the brace keeps a comment on the module's last line from swallowing it. The
  // opening stays on the first line so that line numbers in errors match the file.
  std::string source = "function (exports, require, module, __filename, __dirname) {" + text.str() + "\n}";
  // "/m/a.js" gives "/m"; "/a.js" gives an empty text, which becomes "/".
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
  // The module lies below the function, at -2, and sinks by one with each push: -3 for the next
  // read, -5 once require is there. `this` and the first argument are the same exports object.
  duk_get_prop_string(ctx, -2, "exports");  // this
  duk_get_prop_string(ctx, -3, "exports");
  PushRequire(ctx, dir);
  duk_dup(ctx, -5);
  duk_push_string(ctx, file->c_str());
  duk_push_string(ctx, dir.c_str());
  duk_call_method(ctx, 5);
  duk_pop(ctx);
  // Read again after the run, since the module may have assigned a new object to module.exports.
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

}  // namespace

// Has to run before the first require of a file, which expects the cache object in the stash. The
// empty base leaves the global require without a directory of its own.
void InstallRequire(duk_context* ctx) {
  duk_push_global_stash(ctx);
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, kModuleCache);
  duk_pop(ctx);
  PushRequire(ctx, "");
  duk_put_global_string(ctx, "require");
}

}  // namespace flow::script
