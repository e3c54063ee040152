// The platform's answer to the user query, read while it is decoded.
//
// The answer is a list of user records, and may be tens of megabytes (up to
// the API client's 64 MiB body bound): as a tree of JSON values it costs
// about ten times its size, and every copy of that tree as much again. Of
// each record only the "id" and "email" texts are kept, packed into one
// buffer, so reading an answer costs a fraction of the answer itself.
//
// Shape rules: null is no users; anything else but a list fails with
// "json: cannot unmarshal <kind> into value of type []map[string]interface {}";
// an element that is neither an object nor null fails with
// "json: cannot unmarshal <kind> into value of type map[string]interface {}"
// (the first such element); a null element is a record without fields. Of a
// member named twice, the later counts.
//
// Owned by one job; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace bll {

class UserList final : public json::Events {
 public:
  // The shape error, if the answer had one (syntax errors are the
  // decoder's own).
  errors::Status status() const;
  // Records read.
  size_t size() const { return records_.size(); }

  // The addresses of the returned users, in the order the platform returned
  // them: one per record with a text "id" (an id met twice counts twice and
  // takes the later record) whose "email" is a text.
  std::vector<std::string> Addresses() const;

  // For a log line: the number of records and the first `n` of them as
  // {"email","id"} objects (members that are no texts left out).
  std::string Describe(size_t n) const;

  // The events of the answer (json::Events).
  bool null() override;
  bool boolean(bool v) override;
  bool number_integer(number_integer_t v) override;
  bool number_unsigned(number_unsigned_t v) override;
  bool number_float(number_float_t v, const string_t& s) override;
  bool string(string_t& v) override;
  bool binary(binary_t& v) override;
  bool start_object(std::size_t n) override;
  bool key(string_t& v) override;
  bool end_object() override;
  bool start_array(std::size_t n) override;
  bool end_array() override;
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& e) override;

 private:
  // A text of `text_`; `at` == kNone when the record has none.
  struct Text {
    uint32_t at = kNone;
    uint32_t size = 0;
  };
  struct Record {
    Text id, email;
  };
  static constexpr uint32_t kNone = UINT32_MAX;
  // Which member of a record the next value belongs to.
  enum class Member { kOther, kId, kEmail };

  // A scalar of kind `kind` (or, for texts, `text`) at the current place.
  bool Scalar(std::string_view kind, const std::string* text);
  // Records that the value at depth `depth_` is of kind `kind`, where it
  // is not allowed; the first such value sets the error.
  void Mismatch(std::string_view kind, std::string_view type);
  std::string_view View(Text t) const { return std::string_view(text_).substr(t.at, t.size); }

  std::vector<Record> records_;
  std::string text_;  // every kept id and email, one after the other
  int depth_ = 0;     // containers open around the next value
  Member member_ = Member::kOther;
  bool list_ = false;  // the answer is a list
  errors::Status status_;
};

}  // namespace bll
