// The built-in modules "console" and "util" of every evaluation.
//
// console.log, .warn, .error, .info and .debug write one line to standard
// error: a local time stamp, then the arguments formatted as util.format
// does, CR and LF written as \r and \n so that one call stays one line (what
// a script prints cannot pass for a line of the service's own). The lines
// spend the console budget of the heap (ConsoleBudget, script.h).
// util.format and util.inspect follow Node's, simplified.
//
// Both objects are kept in the heap's stash under their names, where
// require finds them (require.h); console is also a global.
#pragma once

#include "duktape.h"

namespace flow::script {

// Defines console and util in a fresh heap (after StashBuiltins).
void InstallConsole(duk_context* ctx);

}  // namespace flow::script
