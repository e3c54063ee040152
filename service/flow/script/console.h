// The built-in modules "console" and "util" of every evaluation.
//
// console.log, .info and .debug write one info line through the process
// logger, .warn a warning line, .error an error line: the arguments
// formatted as util.format does, CR and LF written as \r and \n so that one
// call stays one line (what a script prints cannot pass for a line of the
// service's own, also in the terminal layout, which does not quote). The
// lines spend the console budget of the heap (ConsoleBudget, script.h).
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
