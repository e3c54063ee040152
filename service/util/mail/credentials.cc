/*
 * Prepares credentials and server texts for SMTP. The filter computes at construction each form in
 * which a server might echo the credentials, and `Clean` then masks them in two passes: whole
 * forms first, then fragments of the base64 ones.
 */
#include "service/util/mail/credentials.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace mail {

namespace {

constexpr std::string_view kHidden = "******";
constexpr size_t kMinPiece = 4;  // one base64 quantum: 3 bytes

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string Printable(std::string_view s) {
  std::string out;
  // Bytes from 0x80 up pass unchanged, so UTF-8 text survives.
  for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out;
}

std::string Base64(std::string_view in) {
  // Four characters for every three bytes begun: 4 bytes need 8. EVP_EncodeBlock also writes a
  // closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

CredentialFilter::CredentialFilter(std::string_view user, std::string_view password, std::string_view sasl) {
  std::string plain;
  plain.push_back('\0');
  plain += user;
  plain.push_back('\0');
  plain += password;
  // Each form is encoded separately because base64 depends on where a byte falls in its group of
  // three: the same password looks different behind another prefix.
  encoded_ = {Base64(plain), Base64(std::string_view(plain).substr(1)), Base64(password)};
  if (!sasl.empty()) encoded_.push_back(Base64(sasl));
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!password.empty()) raw_ = {std::string(password), Printable(password)};
}

CredentialFilter::~CredentialFilter() {
  for (auto* forms : {&raw_, &encoded_}) {
    for (std::string& f : *forms) OPENSSL_cleanse(f.data(), f.size());
  }
}

std::string CredentialFilter::Clean(std::string text) const {
  // 1. Every whole form, wherever it stands.
  for (const auto* forms : {&raw_, &encoded_}) {
    for (const std::string& f : *forms) {
      if (f.empty()) continue;
      // Continues behind the mask: a password of "*" would otherwise be found in its own
      // replacement forever.
      for (size_t at = 0; (at = text.find(f, at)) != std::string::npos; at += kHidden.size()) {
        text.replace(at, f.size(), kHidden);
      }
    }
  }
  // 2. Pieces of the base64 forms: runs of base64 letters ("=" ends a
  //    run, as it ends the encoding).
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && IsBase64Letter(text[j])) ++j;
    if (j == i) {
      out.push_back(text[i++]);
      continue;
    }
    std::string_view run(text.data() + i, j - i);
    // For the password "secret", encoded as "c2VjcmV0", a lone "c2Vj" is masked, while "c2V" is
    // too short and stays.
    out += run.size() >= kMinPiece && Inside(run) ? std::string_view(kHidden) : run;
    i = j;
  }
  return out;
}

bool CredentialFilter::Inside(std::string_view run) const {
  return std::ranges::any_of(encoded_, [&](const std::string& f) { return f.find(run) != std::string::npos; });
}

}  // namespace mail
