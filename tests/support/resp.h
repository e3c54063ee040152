// A reply in the form a Redis server sends it, for peers that tests write
// themselves and for the reply reader's fuzzing harness (header-only, so
// that the fuzzing project can use it without the tests' library).
#pragma once

#include <string>

#include "service/init/redisdb/redisdb.h"

namespace testsupport {

inline std::string ReplyBytes(const redisdb::Reply& r) {
  using Type = redisdb::Reply::Type;
  switch (r.type) {
    case Type::kNil: return "$-1\r\n";
    case Type::kInteger: return ":" + std::to_string(r.integer) + "\r\n";
    case Type::kString: return "$" + std::to_string(r.str.size()) + "\r\n" + r.str + "\r\n";
    case Type::kStatus: return "+" + r.str + "\r\n";
    case Type::kError: return "-" + r.str + "\r\n";
    case Type::kArray: {
      std::string out = "*" + std::to_string(r.elements.size()) + "\r\n";
      for (const auto& e : r.elements) out += ReplyBytes(e);
      return out;
    }
  }
  return {};
}

}  // namespace testsupport
