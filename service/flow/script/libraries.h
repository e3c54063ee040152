// The script libraries of every evaluation: Moment.js as the global `moment`
// and Lodash as `_` (their texts: service/flow/js).
//
// Each is compiled once per process into bytecode (CompileLibraries, which
// the first evaluation calls outside any evaluation's limits). A fresh heap
// gets each global as a getter and a setter: reading it loads the library
// from its bytecode in that heap and puts the library's own global in its
// place; writing it first stores the script's value as an ordinary global
// would. An evaluation that touches neither global thus costs nothing for
// them. A library that did not compile fails the evaluation that reads its
// global ("<file> did not compile").
//
// Thread-safe: the bytecode is built once and only read after.
#pragma once

#include "duktape.h"

namespace flow::script {

// Compiles the libraries, the first time only.
void CompileLibraries();

// Defines the library globals in a fresh heap.
void InstallLibraries(duk_context* ctx);

// Loads both libraries at once, Moment.js first (a snapshot heap's way,
// snapshot.h); throws when one did not compile.
void LoadLibraries(duk_context* ctx);

}  // namespace flow::script
