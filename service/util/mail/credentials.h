// How the SMTP client writes credentials and server texts (the mail unit's
// own; no caller outside service/util/mail includes this header): base64 for
// AUTH, a server's text made printable for an error, and the filter that
// takes the credentials out of every server text an error quotes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mail {

// A server's text as an error may quote it: control characters shown as "?".
std::string Printable(std::string_view s);

// Standard base64 with padding, on one line.
std::string Base64(std::string_view in);

// Takes the credentials of AUTH out of the server texts that errors quote,
// in the forms a server might repeat them: the password as it is (also as
// `Printable` shows it, and inside the decoded PLAIN string), and the base64
// of the whole PLAIN string, of "user NUL password" and of the password
// alone. The base64 of the login alone (the first line of AUTH LOGIN) is a
// piece of the second: NUL adds only zero bits, as padding does. A base64
// form is also found in pieces (a server that cuts the line it repeats):
// any run of 4 or more base64 letters that occurs inside one of them is
// taken out, whatever else it may mean.
//
// Not copyable: it wipes its forms of the credentials when destroyed.
class CredentialFilter {
 public:
  // `sasl`, when given, is a whole initial response (XOAUTH2, OAUTHBEARER)
  // whose base64 is taken out as well.
  CredentialFilter(std::string_view user, std::string_view password, std::string_view sasl = {});
  ~CredentialFilter();
  CredentialFilter(const CredentialFilter&) = delete;
  CredentialFilter& operator=(const CredentialFilter&) = delete;

  // `text` with every form of the credentials replaced by "******".
  std::string Clean(std::string text) const;

 private:
  bool Inside(std::string_view run) const;

  std::vector<std::string> raw_;
  std::vector<std::string> encoded_;
};

}  // namespace mail
