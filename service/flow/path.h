// Path queries over a JSON text.
//
// A path is a sequence of keys joined by ".". On an object a key selects the
// first member whose name matches it ("*" any run of characters, "?" any one
// character, a backslash makes the next character literal); every other
// character, "#", "$" and "," included, is an ordinary name character. On an
// array a key of decimal digits selects an element, "#" yields the element
// count, and "#." followed by a path applies that path to every element and
// yields the array of the results. A path whose keys match no member or
// element finds nothing; the search does not go on to later members once one
// has matched a key.
//
// The query works on the text itself: the raw text of an object or array in
// the result is byte for byte what the document holds. Queries never fail:
// anything that does not match (including malformed documents) is a missing
// result. Thread-safe; no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/util/json/json.h"

namespace flow {

struct PathResult {
  enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kJSON };

  Kind kind = Kind::kNull;
  std::string raw;  // the value's raw JSON text in the document; empty when missing
  std::string str;  // the unescaped text of a string
  double num = 0;   // the value of a number

  // A member holding JSON null exists; a missing member does not.
  bool Exists() const { return kind != Kind::kNull || !raw.empty(); }

  // The typed value: null, boolean, number (integers that the raw text holds
  // exactly stay integers), text, object or array (converted recursively).
  json::Value Typed() const;

  // The text form: empty for missing and null; "true"/"false"; a number's
  // raw text when it is only digits after an optional "-", else its shortest
  // positional decimal; a string's content; an object's or array's raw text.
  std::string Text() const;
};

PathResult Query(std::string_view document, std::string_view path);

struct DocumentIndex;

// A JSON text queried many times, as a job's variables document is while its
// configuration renders. Same answers as Query, but the members of each
// object (and the elements of each array) that a lookup reaches are indexed
// on the way, so later lookups by exact name or index go straight to the
// value: rendering many placeholders costs time in proportion to their
// number, not to their number times the document's size. Memory: one entry
// per member of the objects reached.
//
// Refers to `text`, which must outlive it. Not thread-safe (the index grows
// as it is used); one belongs to one job.
class Document {
 public:
  explicit Document(std::string_view text);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  std::string_view text() const { return text_; }
  PathResult Query(std::string_view path) const;

 private:
  std::string_view text_;
  std::unique_ptr<DocumentIndex> index_;
};

}  // namespace flow
