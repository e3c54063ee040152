// Fuzzes the reader of the platform's user list (internal/app/bll/users.h):
// on any text it agrees with reading the same text as a tree of JSON values
// and walking that tree, which is what the email handler did before: the
// same syntax error or none, the same shape error or none, the same
// addresses in the same order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/bll/users.h"
#include "service/util/json/json.h"

namespace {

// The tree walk: a list of objects or nulls; of each object with a text
// "id", the address of the last object with that id, when it is a text.
std::vector<std::string> FromTree(const json::Value& answer, std::string& error) {
  if (answer.is_null()) return {};
  if (!answer.is_array()) {
    error = "json: cannot unmarshal " + std::string(json::KindName(answer)) +
            " into value of type []map[string]interface {}";
    return {};
  }
  for (const json::Value& user : answer) {
    if (!user.is_object() && !user.is_null()) {
      error =
          "json: cannot unmarshal " + std::string(json::KindName(user)) + " into value of type map[string]interface {}";
      return {};
    }
  }
  std::map<std::string, const json::Value*> last;
  std::vector<std::string> ids;
  for (const json::Value& user : answer) {
    if (!user.is_object()) continue;
    auto id = user.find("id");
    if (id == user.end() || !id->is_string()) continue;
    last[id->get<std::string>()] = &user;
    ids.push_back(id->get<std::string>());
  }
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    auto email = last[id]->find("email");
    if (email != last[id]->end() && email->is_string()) out.push_back(email->get<std::string>());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bll::UserList users;
  json::Status read = json::Parse(text, users);
  auto tree = json::Unmarshal(text);
  if (read.has_value() != tree.has_value()) std::abort();
  if (!tree) {
    if (read.error().message() != tree.error().message()) std::abort();
    return 0;
  }
  std::string error;
  std::vector<std::string> want = FromTree(*tree, error);
  json::Status shape = users.status();
  if (shape.has_value() != error.empty()) std::abort();
  if (!shape) {
    if (shape.error().message() != error) std::abort();
    return 0;
  }
  if (users.Addresses() != want) std::abort();
  (void)users.Describe(3);
  return 0;
}
