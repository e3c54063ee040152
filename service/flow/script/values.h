// Values and texts across the interpreter's boundary.
//
// Texts leaving the interpreter are turned into UTF-8 (FromScript): it
// keeps a character outside the Basic Multilingual Plane made in script
// code as two encoded surrogates (CESU-8). Job values go in as plain script
// values (Push) and a script's result comes out typed (Typed, see
// ScriptValue in script.h).
//
// The conversions rely on the original built-ins String, JSON.stringify,
// Object.prototype.toString and Date.prototype.getTime, which StashBuiltins
// keeps in the heap's stash before any script runs, so that a script that
// replaces them cannot confuse the conversions. Everything here works on the
// one heap of the calling evaluation.
#pragma once

#include <cstddef>
#include <string>

#include "duktape.h"
#include "service/util/json/json.h"

namespace flow::script {

// UTF-8 from the interpreter's text; a surrogate without its partner
// becomes U+FFFD.
std::string FromScript(const char* s, size_t n);
// The text at idx (empty when it is not one), as UTF-8.
std::string StringAt(duk_context* ctx, duk_idx_t idx);

// The names under which StashBuiltins keeps the originals.
inline constexpr const char* kStashString = "String";
inline constexpr const char* kStashStringify = "stringify";
inline constexpr const char* kStashClassOf = "classOf";
inline constexpr const char* kStashGetTime = "getTime";

// Keeps the originals of the built-ins above in the stash; first thing in a
// fresh heap.
void StashBuiltins(duk_context* ctx);
// Pushes the stashed original `name`.
void PushStashed(duk_context* ctx, const char* name);
// Replaces Date.prototype.toString by the form that current ECMAScript
// engines share: "Tue Mar 05 2024 18:20:30 GMT+0800 (CST)", in local time.
void InstallDateToString(duk_context* ctx);

// String(value): the ECMAScript string conversion (may run script code).
std::string ToText(duk_context* ctx, duk_idx_t idx);
// Object.prototype.toString.call(value), e.g. "[object Date]".
std::string ClassOf(duk_context* ctx, duk_idx_t idx);

// Pushes a job value as a script value.
void Push(duk_context* ctx, const json::Value& v);

// The typed value of the script value at idx (see ScriptValue); `bytes` is
// set to roughly the bytes it holds. Bounded: a value nested deeper than
// kScriptResultDepth or larger than kScriptResultBytes raises a RangeError
// in the heap, and a value that contains itself gives null where it recurs.
// May run script code (getters, toString).
json::Value Typed(duk_context* ctx, duk_idx_t idx, size_t& bytes);

}  // namespace flow::script
