// The decoder's fast path (reader.h).
#include "service/util/json/reader.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "service/util/json/lexer.h"

namespace json::detail {
namespace {

using Object = Value::object_t;
using Array = Value::array_t;

// One reading. Every member returns false as soon as the text leaves what
// this path reads; the caller then hands the text to the library's parser.
class Reader : private Lexer {
 public:
  explicit Reader(std::string_view text) : Lexer(text) {}

  bool Read(Value& out);

 private:
  // An open container. A member's value goes into its slot in the object's
  // map (map nodes never move); an array's elements gather at the end of
  // elements_ until it closes, and the array then goes to `slot` (null: it
  // is itself an element of the array around it).
  struct Frame {
    Object* object;  // null for an array
    size_t start;    // array: index of its first element in elements_
    Value* slot;     // array: where it goes when it closes
  };

  Value& Put(Value* slot, Value&& v) {
    if (slot != nullptr) {
      *slot = std::move(v);
      return *slot;
    }
    return elements_.emplace_back(std::move(v));
  }
  bool Scalar(Value* slot);
  bool Literal(std::string_view word, Value* slot, Value&& v) {
    if (!Word(word)) return false;
    Put(slot, std::move(v));
    return true;
  }
  bool Member(Object* object, Value*& slot);
  void CloseArray();
  bool ReadNumber(Value* slot);

  std::vector<Frame> frames_;
  std::vector<Value> elements_;
};

bool Reader::Read(Value& out) {
  Value* slot = &out;  // where the next value goes (null: elements_)
  SkipSpace();
  for (;;) {
    // A value is due at p_.
    if (p_ == end_) return false;
    if (*p_ == '{' || *p_ == '[') {
      if (frames_.size() >= static_cast<size_t>(kMaxNesting)) return false;
      const bool object = *p_ == '{';
      ++p_;
      SkipSpace();
      if (object) {
        Object* map = Put(slot, Value(Value::value_t::object)).get_ptr<Object*>();
        frames_.push_back({map, 0, nullptr});
        if (p_ != end_ && *p_ == '"') {
          if (!Member(map, slot)) return false;
          continue;
        }
        if (p_ == end_ || *p_ != '}') return false;
      } else {
        frames_.push_back({nullptr, elements_.size(), slot});
        if (p_ == end_) return false;
        if (*p_ != ']') {
          slot = nullptr;
          continue;
        }
      }
      // An empty container: its closing bracket is read below.
    } else if (!Scalar(slot)) {
      return false;
    }
    // After a value: close what ends here, up to the next value.
    for (;;) {
      SkipSpace();
      if (frames_.empty()) return p_ == end_;
      if (p_ == end_) return false;
      const char c = *p_++;
      Frame& top = frames_.back();
      if (top.object != nullptr) {
        if (c == ',') {
          SkipSpace();
          if (!Member(top.object, slot)) return false;
          break;
        }
        if (c != '}') return false;
        frames_.pop_back();
      } else {
        if (c == ',') {
          SkipSpace();
          slot = nullptr;
          break;
        }
        if (c != ']') return false;
        CloseArray();
      }
    }
  }
}

bool Reader::Scalar(Value* slot) {
  switch (*p_) {
    case '"': {
      std::string_view s;
      if (!String(s)) return false;
      Put(slot, Value(s));
      return true;
    }
    case 't': return Literal("true", slot, Value(true));
    case 'f': return Literal("false", slot, Value(false));
    case 'n': return Literal("null", slot, Value(nullptr));
    default: return ReadNumber(slot);
  }
}

// At a member's key: reads it and the colon, and points `slot` at the
// member's value. A repeated key reuses its member, so the last value wins.
bool Reader::Member(Object* object, Value*& slot) {
  if (p_ == end_ || *p_ != '"') return false;
  std::string_view key;
  if (!String(key)) return false;
  // Members usually come in order (the encoder writes them so): the hint
  // then makes each insertion constant time.
  auto it = object->emplace_hint(object->end(), std::piecewise_construct, std::forward_as_tuple(key),
                                 std::forward_as_tuple());
  slot = &it->second;
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  SkipSpace();
  return true;
}

void Reader::CloseArray() {
  const Frame frame = frames_.back();
  frames_.pop_back();
  Value array(Value::value_t::array);
  Array& elements = *array.get_ptr<Array*>();
  elements.reserve(elements_.size() - frame.start);
  for (size_t i = frame.start; i < elements_.size(); ++i) elements.push_back(std::move(elements_[i]));
  elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(frame.start), elements_.end());
  Put(frame.slot, std::move(array));
}

bool Reader::ReadNumber(Value* slot) {
  Number n;
  if (!ScanNumber(n)) return false;
  switch (n.kind) {
    case Number::kUnsigned: Put(slot, Value(n.u)); break;
    case Number::kSigned: Put(slot, Value(n.i)); break;
    case Number::kDouble: Put(slot, Value(n.d)); break;
  }
  return true;
}

}  // namespace

}  // namespace json::detail

namespace json {

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace json

namespace json::detail {

bool ReadFast(std::string_view text, Value& out) {
  Reader reader(text);
  if (reader.Read(out)) return true;
  out = nullptr;
  return false;
}

}  // namespace json::detail
