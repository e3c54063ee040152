// `require` in every evaluation, as Node's CommonJS loader offers it.
//
// require('console') and require('util') give the built-in modules
// (console.h). Any other id names a script module file, looked for as the
// id, the id with ".js" and the id's "index.js", relative to the requiring
// module's directory (the module directory for the program itself) or
// absolute. It is loaded only when the heap names a module directory
// (ScriptOptions::module_dir) and the file, once every link is resolved, is
// a regular file inside it no larger than the heap's memory limit; else
// "Cannot find module '<id>'". A module runs once per evaluation (modules
// are cached by their real path; a cycle sees the partial exports of a
// module still loading) and nothing is kept between evaluations.
#pragma once

#include "duktape.h"

namespace flow::script {

// Defines the global `require` and its module cache in a fresh heap (after
// InstallConsole).
void InstallRequire(duk_context* ctx);

}  // namespace flow::script
