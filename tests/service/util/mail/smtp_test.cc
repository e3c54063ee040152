// The names EHLO may carry, which start-up checks: anything else could end
// the command line or be refused by the server.
#include "service/util/mail/smtp.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckHeloName, HostNamesAndAddressLiterals) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"localhost", true},
      {"worker-7.example.com", true},
      {"a", true},
      {"x1.y2", true},
      {std::string(63, 'a') + ".example", true},
      {"[192.0.2.1]", true},
      {"[IPv6:2001:db8::1]", true},
      {"[ipv6:::1]", true},
      {"", false},
      {"bad name", false},
      {"name\r\nMAIL FROM:<a@example.com>", false},
      {"under_score.example", false},
      {"-lead.example", false},
      {"trail-.example", false},
      {"double..dot", false},
      {"trailing.dot.", false},
      {".leading", false},
      {std::string(64, 'a') + ".example", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       true},  // 253
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       false},
      {"主机.example", false},
      {"192.0.2.1", false},  // an address is written as a literal
      {"[192.0.2.256]", false},
      {"[192.0.2.1", false},
      {"[2001:db8::1]", false},
      {"[IPv6:192.0.2.1]", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    auto s = mail::CheckHeloName(c.name);
    EXPECT_EQ(s.has_value(), c.valid) << c.name;
  }
}

}  // namespace
