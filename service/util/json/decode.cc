// The decoder of json.h (Unmarshal, Parse): the fast path of reader.h
// first, then the library's parser with the bounds and error texts of the
// service. Apart from the encoder (json.cc), so that the fast path, which
// reads into json.h's Value, is not a part of json.h's own unit.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "service/util/json/json.h"
#include "service/util/json/reader.h"

namespace json {

// Where `text` holds an escaped UTF-16 surrogate without its partner
// ("\ud800" alone), a copy with "\ufffd" in its place; nullopt when there
// is none. The replacement has the same length as the escape. Escapes occur
// only inside strings, so the text need not be parsed for this.
static std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  auto hex4 = [&](size_t i) -> int32_t {
    if (i + 4 > text.size()) return -1;
    int32_t v = 0;
    for (size_t k = i; k < i + 4; ++k) {
      char c = text[k];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::optional<std::string> out;
  size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    if (text[i + 1] != 'u') {
      i = text.find('\\', i + 2);  // a two-character escape
      continue;
    }
    int32_t cp = hex4(i + 2);
    size_t next = i + 6;
    if (cp >= 0xD800 && cp < 0xDC00) {
      int32_t lo = next + 1 < text.size() && text[next] == '\\' && text[next + 1] == 'u' ? hex4(next + 2) : -1;
      if (lo >= 0xDC00 && lo < 0xE000) {
        next += 6;  // a proper pair
      } else {
        if (!out) out.emplace(text);
        out->replace(i, 6, "\\ufffd");
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      if (!out) out.emplace(text);
      out->replace(i, 6, "\\ufffd");
    } else if (cp < 0) {
      next = i + 2;  // malformed; the parser reports it
    }
    i = text.find('\\', next);
  }
  return out;
}

namespace {

// A reader of events with a bound on nesting, counted as the library's
// parse callbacks count it (a value's depth is the number of containers
// around it). The library's callback parser would do the same for a
// document, but it rescans the whole enclosing array after every object it
// ends, so an array of n objects cost n² steps: minutes for a few
// megabytes. Syntax errors are thrown, whatever `Inner` would do with them,
// after keeping where the parser stopped and the bytes it read there, so
// that the error can be told without them (Excerpt::kOmit).
template <class Inner>
class Bounded {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  Bounded(Inner& inner, int max_depth) : inner_(inner), max_depth_(max_depth) {}

  bool null() { return Check() && inner_.null(); }
  bool boolean(bool v) { return Check() && inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return Check() && inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return Check() && inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return Check() && inner_.number_float(v, s); }
  bool string(string_t& v) { return Check() && inner_.string(v); }
  bool binary(binary_t& v) { return Check() && inner_.binary(v); }
  bool key(string_t& v) { return Check() && inner_.key(v); }
  bool start_object(std::size_t n) { return Check() && ++depth_ && inner_.start_object(n); }
  bool start_array(std::size_t n) { return Check() && ++depth_ && inner_.start_array(n); }
  bool end_object() { return --depth_, inner_.end_object(); }
  bool end_array() { return --depth_, inner_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    error_offset_ = position;
    error_token_ = token;
    throw e;
  }
  size_t error_offset() const { return error_offset_; }
  const std::string& error_token() const { return error_token_; }

 private:
  bool Check() const {
    if (depth_ > max_depth_) throw std::length_error("exceeded max depth");
    return true;
  }

  Inner& inner_;
  const int max_depth_;
  int depth_ = 0;
  size_t error_offset_ = 0;
  std::string error_token_;
};

// The library's position text for the byte offset `offset` of `text`
// (lines counted from 1; the column is the count of bytes read on that line).
std::string PositionText(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view read = text.substr(0, offset);
  size_t lines = static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
  size_t line_start = read.rfind('\n');
  size_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
  return fmt::format("at line {}, column {}", lines + 1, column);
}

// The library's error `what` (its tag already dropped) without the bytes it
// quotes. A syntax error (id 101) reads "parse error at line L, column C:
// syntax error while parsing <context> - <reason>; last read: '<token>'
// [; expected <kind>]", where only <token> comes from the text. The one
// other error of a parse, a number beyond the range of a double (id 406),
// is the quoted number and no position: it is told by kind and position.
std::string WithoutExcerpt(std::string_view what, int id, std::string_view token, std::string_view text,
                           size_t offset) {
  if (id == 101) {
    const std::string quoted = fmt::format("; last read: '{}'", token);
    if (size_t at = what.find(quoted); at != std::string_view::npos) {
      return fmt::format("{}{}", what.substr(0, at), what.substr(at + quoted.size()));
    }
    // Not the layout above: keep what precedes the quotation. Without
    // "last read" the text quotes token kinds ('[', ':') but no input.
    return std::string(what.substr(0, what.find("; last read:")));
  }
  std::string_view reason = id == 406 ? "number overflow" : "invalid JSON text";
  return fmt::format("parse error {}: {}", PositionText(text, offset), reason);
}

// Runs the library's parser over `text` with `inner` behind the nesting
// bound; false when an event stopped it.
template <class Inner>
Result<bool> ParseWith(std::string_view text, Inner& inner, Excerpt excerpt) {
  // A lone surrogate escape is valid JSON grammar; like the platform's
  // decoder, read it as U+FFFD instead of refusing the whole text.
  std::optional<std::string> mended = ReplaceLoneSurrogates(text);
  if (mended) text = *mended;
  Bounded<Inner> bounded(inner, kMaxNesting);
  try {
    return Value::sax_parse(text.begin(), text.end(), &bounded);
  } catch (const std::length_error&) {
    return errors::Failf("exceeded max depth of {} nested values", kMaxNesting);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    if (excerpt == Excerpt::kQuote) return errors::Fail(std::string(what));
    return errors::Fail(WithoutExcerpt(what, e.id, bounded.error_token(), text, bounded.error_offset()));
  }
}

}  // namespace

Result<Value> Unmarshal(std::string_view text, Excerpt excerpt) {
  Value result;
  if (detail::ReadFast(text, result)) return result;
  nlohmann::detail::json_sax_dom_parser<Value> builder(result);
  auto done = ParseWith(text, builder, excerpt);
  if (!done) return std::unexpected(done.error());
  return result;
}

Status Parse(std::string_view text, Events& events, Excerpt excerpt) {
  auto done = ParseWith(text, events, excerpt);
  if (!done) return std::unexpected(done.error());
  if (!*done) return errors::Fail("json: reading stopped");
  return {};
}

}  // namespace json
