// The one JSON codec of the service.
//
// `Value` (nlohmann::json) is the JSON value type used everywhere: process
// variables, configuration nodes, query documents, API results, cached
// records. Its objects are std::map, so members are kept in ascending byte
// order of their names; integers (signed and unsigned 64-bit) and doubles are
// kept apart, so numbers keep their exact value end to end.
//
// Every piece of JSON text the service writes comes from the encoder here:
//   - object members in ascending byte order (`Value`), or in the order they
//     were inserted for records (`OrderedValue`, declaration order);
//   - "<", ">" and "&" inside texts written as \u003c, \u003e and \u0026,
//     U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD;
//   - doubles in the shortest decimal form that reads back to the same
//     value, positional unless smaller than 1e-6 or at least 1e21
//     (then 1e-7, 1e+21);
//   - NaN and infinities are an error.
// Points in time are written as RFC 3339 texts (see timeutil::FormatRFC3339)
// by whoever puts them into a Value. Documents read from MongoDB carry object
// ids as {"$oid": "<24 hex digits>"} and dates as {"$date": <milliseconds>};
// the encoder writes these two one-member objects as the hex text and as the
// RFC 3339 text of that instant.
//
// All functions are thread-safe and keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/errors/error.h"

namespace json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;
using errors::Result;
using errors::Status;

// Whether "<", ">" and "&" inside texts are escaped. Everything the
// service sends or stores escapes them (kEscape, the default); only text
// printed for a person to read, such as the preview's rendered
// configuration, keeps them as they are (kKeep). Every other rule above
// holds either way.
enum class Html { kEscape, kKeep };

// Compact encoding.
Result<std::string> Marshal(const Value& v, Html html = Html::kEscape);
Result<std::string> Marshal(const OrderedValue& v);

// One member or element per line; every line after the first starts with
// `prefix` and is indented by `indent` once per level. Empty objects and
// arrays stay "{}" and "[]".
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent,
                                  Html html = Html::kEscape);
Result<std::string> MarshalIndent(const OrderedValue& v, std::string_view prefix, std::string_view indent);

// Whether a decoding error may quote the text where the decoder stopped.
// A syntax error names its place as "at line L, column C"; with kQuote it
// also shows the bytes read there ("; last read: '...'", "number overflow
// parsing '...'"). Only text that the job's author wrote (the job's
// configuration and variables) is quoted, so that the author sees what to
// mend. Stored records, peers' answers and configuration files may hold a
// password, a token or a URI with credentials right where the text breaks
// off: their errors give the position alone (kOmit, the default).
enum class Excerpt { kOmit, kQuote };

// The deepest nesting of objects and arrays the decoder accepts; deeper text
// fails with "exceeded max depth of 10000 nested values" instead of risking
// the stack of the recursive walkers over decoded values (the encoder, the
// template renderer), which run on threads whose stack is sized for it
// (zeebe::kJobStackBytes). Go's encoding/json refuses deeper nesting with the
// same number: the platform's other services accept exactly what this
// service accepts.
inline constexpr int kMaxNesting = 10000;

// Parses one JSON text (surrounding white space allowed, nothing else).
// Integers that fit in 64 bits stay integers; other numbers become doubles.
Result<Value> Unmarshal(std::string_view text, Excerpt excerpt = Excerpt::kOmit);

// Marshal(Unmarshal(text, excerpt)): the same text, or the same error, for
// every input. Texts that are plainly well formed are written in one pass
// without building a value, nesting up to 64 levels; the others go through
// the two steps.
Result<std::string> Canonical(std::string_view text, Excerpt excerpt = Excerpt::kOmit);

// The events of one JSON text in document order (the library's SAX
// interface: null, boolean, number_integer, number_unsigned, number_float,
// string, binary, key, start_object, end_object, start_array, end_array,
// parse_error), for a reader that keeps only what it needs of a large text
// instead of its whole tree.
using Events = nlohmann::json_sax<Value>;

// Reads `text` as Unmarshal does (the same grammar, nesting bound, number
// kinds and error texts), handing each event to `events` instead of
// building a value. Syntax errors are reported here, not through
// `events.parse_error`. An event that returns false stops the reading with
// the error "json: reading stopped". Errors quote the text as `excerpt` says.
Status Parse(std::string_view text, Events& events, Excerpt excerpt = Excerpt::kOmit);

// The text the encoder writes for an {"$oid": ...} or {"$date": ...} value
// (the hex digits, the RFC 3339 text); false for any other value.
bool MongoScalarText(const Value& v, std::string& text);

// Appends the JSON string literal of `s` (with quotes) under the rules above.
void AppendQuoted(std::string& out, std::string_view s, Html html = Html::kEscape);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void AppendUtf8(std::string& out, uint32_t cp);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

// Writes a double the way the encoder does; false for NaN and infinities.
bool AppendFloat(std::string& out, double d);

// The name of a value's JSON kind as decoding errors use it:
// "object", "array", "string", "number", "bool", "null".
std::string_view KindName(const Value& v);

}  // namespace json
