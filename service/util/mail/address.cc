/*
 * Parsing narrows one piece of text step by step: outer blanks go, a trailing <...> splits off the
 * display name, and what remains must pass the address checks. The helpers work on views into the
 * caller's text, and strings are made only for the result. The checks report a reason, which
 * ParseAddress wraps together with the full original text.
 */
#include "service/util/mail/address.h"

#include <fmt/format.h>

#include "service/util/formatx/quote.h"

namespace mail {

namespace {

bool IsAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// Strips only spaces and tabs; a CR or LF at either end stays and is refused later as a control
// character.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsWsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWsp(s.back())) s.remove_suffix(1);
  return s;
}

// dot-atom: atext runs separated by single dots.
bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '.') {
      // Reading s[i - 1] is in range because a leading dot was refused above. In "a..b" the dot at
      // index 2 finds another at index 1 and fails.
      if (s[i - 1] == '.') return false;
      continue;
    }
    if (!IsAtext(c)) return false;
  }
  return true;
}

// A quoted-string of printable ASCII (spaces allowed), with backslash pairs.
bool IsQuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x20 || c > 0x7e) return false;
    if (c == '\\') {
      // A backslash needs a partner before the closing quote. In the four characters "a\" the
      // backslash at index 2 would escape that quote, leaving the string open, so 2 + 2 >= 4
      // refuses it.
      if (i + 2 >= s.size()) return false;
      unsigned char next = s[++i];
      if (next < 0x20 || next > 0x7e) return false;
    } else if (c == '"') {
      return false;
    }
  }
  return true;
}

// Returns the reason for refusal, or an empty view when the address passes. The reasons are string
// literals, so the view stays valid after the call.
std::string_view CheckAddrSpec(std::string_view s) {
  if (s.empty()) return "no address";
  static_assert(kMaxAddrSpec == 498, "the reason below names the bound");
  if (s.size() > kMaxAddrSpec) return "address longer than 498 bytes";
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return "control character in address";
    if (c > 0x7f) return "non-ASCII character in address";
    // Legal inside a quoted local part or a domain literal, but a server
    // that splits the envelope line at the first ">" or space would read
    // the rest as parameters of its own ("a> NOTIFY=SUCCESS"@x).
    if (c == '<' || c == '>' || c == ' ') return "<, > or space in address";
  }
  // The last @ divides the address, because a quoted local part may hold one itself: "a@b"@x
  // splits into "a@b" and x.
  size_t at = s.rfind('@');
  if (at == std::string_view::npos) return "missing @ in address";
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.empty()) return "no local part";
  if (!IsDotAtom(local) && !IsQuotedString(local)) return "invalid local part";
  if (domain.empty()) return "no domain";
  if (domain.front() == '[') {
    // A lone "[" fails here, its last character being "[" too, so the domain has at least two
    // characters when size() - 2 is computed below.
    if (domain.back() != ']') return "invalid domain literal";
    for (unsigned char c : domain.substr(1, domain.size() - 2)) {
      if (c <= 0x20 || c == '[' || c == ']' || c == '\\') return "invalid domain literal";
    }
  } else if (!IsDotAtom(domain)) {
    return "invalid domain";
  }
  return {};
}

// The display name of a name-addr: a quoted-string, or words that hold no
// special characters (any UTF-8 allowed, no control characters).
errors::Result<std::string> ReadDisplayName(std::string_view s) {
  // Unsigned bytes matter: those of multi-byte UTF-8 are 0x80 and up, and as negative chars they
  // would fall below 0x20 and be refused.
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t') return errors::Fail("control character in display name");
    if (c == 0x7f) return errors::Fail("control character in display name");
  }
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string name;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      // The escaped character is taken literally, so "a\"b" yields a"b. A backslash right before
      // the closing quote has nothing to escape and falls to the error branch.
      if (s[i] == '\\' && i + 2 < s.size()) {
        name.push_back(s[++i]);
      } else if (s[i] == '"' || s[i] == '\\') {
        return errors::Fail("invalid quoted display name");
      } else {
        name.push_back(s[i]);
      }
    }
    return name;
  }
  // Unquoted names may not hold these: Zhang, San fails on its comma and has to be written in
  // quotes. An empty name passes.
  if (s.find_first_of("\"()<>[]:;@\\,") != std::string_view::npos) {
    return errors::Fail("special character in display name");
  }
  return std::string(s);
}

std::unexpected<errors::Error> Invalid(std::string_view text, std::string_view reason) {
  return errors::Failf("invalid address {}: {}", formatx::Quote(text), reason);
}

}  // namespace

errors::Result<Address> ParseAddress(std::string_view text) {
  std::string_view s = Trim(text);
  Address out;
  // Searching from the end lets a quoted display name contain "<" without being mistaken for the
  // start of the address.
  size_t open = s.rfind('<');
  if (open != std::string_view::npos) {
    if (s.back() != '>') return Invalid(text, "expected > at the end");
    auto name = ReadDisplayName(Trim(s.substr(0, open)));
    if (!name) return Invalid(text, name.error().message());
    out.name = std::move(*name);
    // Drops both brackets: for "Al <a@x>", open is 3 and size is 8, so 3 characters from index 4
    // give a@x. The check for ">" puts it after "<", so the length can't underflow.
    s = s.substr(open + 1, s.size() - open - 2);
  }
  if (std::string_view reason = CheckAddrSpec(s); !reason.empty()) return Invalid(text, reason);
  out.addr = std::string(s);
  return out;
}

}  // namespace mail
