/*
 * Collects the id and email texts of a user list from JSON parse events, without building a tree.
 * The parser calls the event methods in document order; depth_, list_ and member_ tell them where
 * the current value stands, and Scalar stores a text in text_ with its offset in the last record.
 * A shape error is kept in status_ while the events go on returning true, so the caller has to
 * look at status() after the parse. Addresses and Describe then read the finished records.
 */
#include "internal/app/bll/users.h"

#include <algorithm>

#include <fmt/format.h>

namespace bll {
namespace {

constexpr std::string_view kListType = "[]map[string]interface {}";
constexpr std::string_view kRecordType = "map[string]interface {}";

}  // namespace

errors::Status UserList::status() const { return status_; }

void UserList::Mismatch(std::string_view kind, std::string_view type) {
  if (status_) status_ = errors::Failf("json: cannot unmarshal {} into value of type {}", kind, type);
}

// Depth 0 is the answer itself, 1 an element of the list, 2 a member of a record; deeper values
// are ignored. While status_ holds no error, depth 2 can only mean an object in the list, so
// records_.back() exists.
bool UserList::Scalar(std::string_view kind, const std::string* text) {
  if (!status_) return true;  // nothing more is kept after a shape error
  if (depth_ == 0) {
    if (kind != "null") Mismatch(kind, kListType);
    return true;
  }
  if (!list_) return true;
  if (depth_ == 1) {
    if (kind == "null") {
      records_.emplace_back();
    } else {
      Mismatch(kind, kRecordType);
    }
    return true;
  }
  if (depth_ != 2 || member_ == Member::kOther) return true;
  Text& field = member_ == Member::kId ? records_.back().id : records_.back().email;
  // Cleared before the new value is looked at, so {"id":"a","id":5} ends with no id. The replaced
  // text stays in text_, unreferenced.
  field = Text{};
  if (text == nullptr) return true;  // not a text: the member does not count
  // Offsets are 32 bits wide and kNone marks an absent text, so the buffer has to stay below that
  // value.
  if (text_.size() + text->size() >= kNone) {
    status_ = errors::Fail("json: user list holds too much text");
    return true;
  }
  field = Text{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(text->size())};
  text_ += *text;
  return true;
}

bool UserList::null() { return Scalar("null", nullptr); }
bool UserList::boolean(bool) { return Scalar("bool", nullptr); }
bool UserList::number_integer(number_integer_t) { return Scalar("number", nullptr); }
bool UserList::number_unsigned(number_unsigned_t) { return Scalar("number", nullptr); }
bool UserList::number_float(number_float_t, const string_t&) { return Scalar("number", nullptr); }
bool UserList::string(string_t& v) { return Scalar("string", &v); }
bool UserList::binary(binary_t&) { return Scalar("value", nullptr); }

bool UserList::start_object(std::size_t) {
  if (status_) {
    if (depth_ == 0) {
      Mismatch("object", kListType);
    } else if (list_ && depth_ == 1) {
      records_.emplace_back();
      member_ = Member::kOther;
    } else if (list_ && depth_ == 2) {
      // An object or array as a member's value clears that member just as a number would.
      Scalar("object", nullptr);
    }
  }
  ++depth_;
  return true;
}

bool UserList::start_array(std::size_t) {
  if (status_) {
    if (depth_ == 0) {
      list_ = true;
    } else if (list_ && depth_ == 1) {
      Mismatch("array", kRecordType);
    } else if (list_ && depth_ == 2) {
      Scalar("array", nullptr);
    }
  }
  ++depth_;
  return true;
}

bool UserList::key(string_t& v) {
  if (depth_ == 2) member_ = v == "id" ? Member::kId : v == "email" ? Member::kEmail : Member::kOther;
  return true;
}

bool UserList::end_object() {
  --depth_;
  return true;
}

bool UserList::end_array() {
  --depth_;
  return true;
}

// Returning false stops the parser; status_ is left alone.
bool UserList::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

std::vector<std::string> UserList::Addresses() const {
  // The records with an id, grouped by id in their order: the last of each
  // group is the record whose address counts for every one of them.
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < records_.size(); ++i) {
    if (records_[i].id.at != kNone) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return View(records_[a].id) < View(records_[b].id); });
  // For each record, the index of the record that speaks for its id. Ids "1", "2", "1" with emails
  // a, b, c give order 0, 2, 1 and later 2, 1, 2, so the addresses are c, b, c. If that last
  // record has no email text, the whole group yields no address.
  std::vector<uint32_t> later(records_.size(), kNone);
  for (size_t first = 0; first < order.size();) {
    size_t end = first + 1;
    while (end < order.size() && View(records_[order[end]].id) == View(records_[order[first]].id)) ++end;
    for (size_t k = first; k < end; ++k) later[order[k]] = order[end - 1];
    first = end;
  }
  std::vector<std::string> addresses;
  for (uint32_t i = 0; i < records_.size(); ++i) {
    if (later[i] == kNone) continue;
    Text email = records_[later[i]].email;
    if (email.at != kNone) addresses.emplace_back(View(email));
  }
  return addresses;
}

std::string UserList::Describe(size_t n) const {
  n = std::min(n, records_.size());
  std::string out = fmt::format("{} users", records_.size());
  if (n < records_.size()) out += fmt::format(", the first {}", n);
  out += ": [";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '{';
    const Record& r = records_[i];
    if (r.email.at != kNone) {
      out += "\"email\":";
      json::AppendQuoted(out, View(r.email));
    }
    if (r.id.at != kNone) {
      // The comma belongs between two members only, so it depends on the email having been
      // written.
      if (r.email.at != kNone) out += ',';
      out += "\"id\":";
      json::AppendQuoted(out, View(r.id));
    }
    out += '}';
  }
  return out + "]";
}

}  // namespace bll
