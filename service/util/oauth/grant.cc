/*
 * Obtains an access token from a token endpoint with one HTTP POST. Exchange has FormBody write
 * the request for the grant in use, sends it with curl into a bounded buffer, and passes status
 * and body to DecodeAnswer, which returns an Answer or an error. For the JWT-bearer grant,
 * FormBody first calls Assertion, which builds the claims and signs them with the private key.
 * Nothing is kept between calls, and text taken from the endpoint's error fields goes through
 * Quoted before it enters an error.
 */
#include "service/util/oauth/grant.h"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "service/util/formatx/ascii.h"
#include "service/util/json/json.h"
#include "service/util/secrets/secrets.h"

namespace oauth {
namespace {

constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// Percent-encodes everything outside the unreserved characters, so "a b+" becomes "a%20b%2B". The
// loop variable is unsigned because a negative char would index kHex out of range after the shift.
void AppendEncoded(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// An empty value leaves the field out altogether, which is how optional fields such as scope stay
// unsent. The name is written unencoded, so it must consist of characters that need no encoding.
void AddField(std::string& form, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  if (!form.empty()) form += '&';
  form += name;
  form += '=';
  AppendEncoded(form, value);
}

// An endpoint's text as an error may quote it: every secret of `c` out,
// control characters as "?", at most kMaxQuotedError bytes.
std::string Quoted(const Credentials& c, std::string_view text) {
  // Scrubbing comes before the cut below: a secret cut in half at the limit would no longer match
  // and its first part would be quoted.
  std::string out = secrets::Scrub(std::string(text), c.Secrets());
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  // The limit counts bytes and can fall inside a multi-byte character, hence the pass through
  // ValidUtf8.
  if (out.size() > kMaxQuotedError) out = json::ValidUtf8(out.substr(0, kMaxQuotedError)) + "...";
  return out;
}

std::string EndpointText(const Credentials& c) { return fmt::format("token endpoint {}", c.Endpoint()); }

// These deleters let SignRs256 return early at any check without leaking the OpenSSL objects.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* m) const { EVP_MD_CTX_free(m); }
};

// Signs input with RSA and SHA-256 and returns the raw signature bytes; the caller encodes them.
// The BIO reads pem in place rather than copying it, and is freed as soon as the key is parsed,
// whether or not that worked.
errors::Result<std::string> SignRs256(const std::string& pem, std::string_view input) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return errors::Fail("JWT-bearer assertion: out of memory");
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) return errors::Fail("JWT-bearer assertion: the private key is not a PEM private key");
  // The signing calls below accept other key types as well, so without this check an EC key would
  // give a signature that contradicts the "RS256" in the header.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return errors::Fail("JWT-bearer assertion: the private key is not an RSA key (RS256 needs one)");
  }
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  size_t len = 0;
  // With a null buffer, EVP_DigestSign only reports the largest size the signature can have; the
  // second call signs and sets len to the bytes written, to which sig is then trimmed.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1) {
    return errors::Fail("JWT-bearer assertion: signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return errors::Fail("JWT-bearer assertion: signing failed");
  }
  sig.resize(len);
  return sig;
}

struct Sink {
  std::string body;
  bool too_large = false;
};

// The write callback of curl. Returning less than it was offered makes curl abort the transfer, so
// a body beyond kMaxAnswerBytes is never stored; too_large tells Exchange that this was the cause.
size_t WriteBounded(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->body.size() + size * n > kMaxAnswerBytes) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, size * n);
  return size * n;
}

// expires_in as a number of seconds; some endpoints write it as a text.
bool ReadSeconds(const json::Value& v, std::chrono::seconds& out) {
  int64_t n = -1;
  if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Digits only, so signs, spaces and fractions are refused; at most 12 of them, so strtoll
    // cannot overflow.
    if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    n = std::strtoll(s.c_str(), nullptr, 10);
  } else {
    return false;
  }
  if (n < 0) return false;
  // Longer lifetimes are cut to kMostLifetime. On each failing path out is left untouched, so the
  // caller's default survives.
  out = std::min<std::chrono::seconds>(std::chrono::seconds(n), kMostLifetime);
  return true;
}

}  // namespace

std::string Base64Url(std::string_view in) {
  // Base64 takes 4 characters for each begun group of 3 bytes, and EVP_EncodeBlock adds a NUL. For
  // 4 input bytes that is 9: 8 characters and the NUL, of which 6 remain once the two "=" are
  // stripped.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Builds header.claims.signature, each part in unpadded base64url. The caller passes the time,
// from which both iat and exp are computed; the random jti makes two assertions of the same second
// differ.
errors::Result<std::string> Assertion(const Credentials& c, std::chrono::system_clock::time_point now) {
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  unsigned char id[16];
  if (RAND_bytes(id, sizeof id) != 1) return errors::Fail("JWT-bearer assertion: no random bytes");
  std::string jti;
  for (unsigned char b : id) jti += fmt::format("{:02x}", b);
  json::Value claims = {{"iss", c.client_id},
                        {"sub", c.subject.empty() ? c.client_id : c.subject},
                        {"aud", c.token_url},
                        {"iat", iat},
                        {"exp", iat + kAssertionLifetime.count()},
                        {"jti", jti}};
  if (!c.scope.empty()) claims["scope"] = c.scope;
  auto header = json::Marshal(json::Value{{"alg", "RS256"}, {"typ", "JWT"}});
  auto body = json::Marshal(claims);
  if (!header || !body) return errors::Fail("JWT-bearer assertion: cannot encode the claims");
  // The signature covers exactly this text, so the same string must be sent; encoding the claims
  // again could change the bytes and invalidate it.
  std::string input = Base64Url(*header) + "." + Base64Url(*body);
  auto sig = SignRs256(c.private_key, input);
  if (!sig) return std::unexpected(sig.error());
  return input + "." + Base64Url(*sig);
}

// Writes the form for the grant that c.grant() selects. It fails only when the assertion cannot be
// made. The result holds secrets in clear text, and Exchange wipes it after sending.
errors::Result<std::string> FormBody(const Credentials& c, std::chrono::system_clock::time_point now) {
  std::string form;
  // A client with a secret authenticates by the form; a service account's
  // assertion is its own proof and it sends neither.
  bool authenticate = true;
  switch (c.grant()) {
    case Grant::kClientCredentials: AddField(form, "grant_type", "client_credentials"); break;
    case Grant::kRefreshToken:
      AddField(form, "grant_type", "refresh_token");
      AddField(form, "refresh_token", c.refresh_token);
      break;
    case Grant::kJwtBearer: {
      auto assertion = Assertion(c, now);
      if (!assertion) return std::unexpected(assertion.error());
      AddField(form, "grant_type", kJwtBearerGrant);
      AddField(form, "assertion", *assertion);
      authenticate = !c.client_secret.empty();
      break;
    }
  }
  if (authenticate) {
    // A refresh-token client without a secret sends only its client_id, because AddField skips the
    // empty secret.
    AddField(form, "client_id", c.client_id);
    AddField(form, "client_secret", c.client_secret);
  }
  // The audience belongs to the client-credentials request alone. A scope goes into the form for
  // every grant, and for JWT bearer it is in the signed claims as well.
  if (c.grant() == Grant::kClientCredentials) AddField(form, "audience", c.audience);
  AddField(form, "scope", c.scope);
  return form;
}

// Checks run from the outside in: status, JSON, then the single fields. A refusal is handled
// before the body has to be JSON, so a 401 with an HTML page still counts as a refusal, only
// without details.
errors::Result<Answer> DecodeAnswer(const Credentials& c, long status, std::string_view body) {
  const std::string where = EndpointText(c);
  auto doc = json::Unmarshal(body);  // kOmit: an answer's bytes are never quoted
  if (status == 400 || status == 401 || status == 403) {
    std::string said;
    if (doc && doc->is_object()) {
      if (auto e = doc->find("error"); e != doc->end() && e->is_string()) said = Quoted(c, e->get<std::string>());
      if (auto d = doc->find("error_description"); d != doc->end() && d->is_string()) {
        // With the error "invalid_grant" and the description "expired", the message ends in "(HTTP
        // 400): invalid_grant: expired".
        said += (said.empty() ? "" : ": ") + Quoted(c, d->get<std::string>());
      }
    }
    return errors::Fail(errors::Rejected(
        fmt::format("{} refused the request (HTTP {}){}{}", where, status, said.empty() ? "" : ": ", said)));
  }
  // Everything else but 200 fails here as a plain error rather than errors::Rejected, including
  // redirects, which Exchange does not follow.
  if (status != 200) return errors::Failf("{} answered HTTP {}", where, status);
  if (!doc) return errors::Failf("{} answered with a body that is not JSON: {}", where, doc.error().message());
  if (!doc->is_object()) return errors::Failf("{} answered with JSON that is not an object", where);
  Answer answer;
  auto token = doc->find("access_token");
  if (token == doc->end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return errors::Failf("{} answered without an access_token", where);
  }
  // The message describes the token but does not quote it.
  if (!IsVisibleAscii(token->get_ref<const std::string&>())) {
    return errors::Failf("{} answered with an access_token holding characters other than visible ASCII; refused",
                         where);
  }
  auto type = doc->find("token_type");
  if (type == doc->end() || !type->is_string()) return errors::Failf("{} answered without a token_type", where);
  const std::string kind = formatx::AsciiLower(type->get<std::string>());
  if (kind != "bearer") {
    return errors::Failf("{} answered with token_type {:?}, not Bearer", where, Quoted(c, type->get<std::string>()));
  }
  // A missing or null expires_in keeps the default of Answer; one that is present but unreadable
  // fails the whole answer.
  if (auto e = doc->find("expires_in"); e != doc->end() && !e->is_null() && !ReadSeconds(*e, answer.expires_in)) {
    return errors::Failf("{} answered with an expires_in that is not a number of seconds", where);
  }
  if (auto r = doc->find("refresh_token"); r != doc->end() && !r->is_null()) {
    if (!r->is_string() || !IsVisibleAscii(r->get_ref<const std::string&>())) {
      return errors::Failf("{} answered with a refresh_token that is not visible ASCII text", where);
    }
    answer.refresh_token = r->get<std::string>();
  }
  // Two spellings of the same optional field; if both are readable, the second wins. Unlike
  // expires_in, an unreadable value is ignored and leaves what was there.
  for (const char* name : {"refresh_token_expires_in", "refresh_expires_in"}) {
    if (auto r = doc->find(name); r != doc->end()) (void)ReadSeconds(*r, answer.refresh_expires_in);
  }
  answer.access_token = token->get<std::string>();
  return answer;
}

// Blocks the calling thread for at most kExchangeTimeout and makes a single attempt; retrying is
// up to the caller.
errors::Result<Answer> Exchange(const Credentials& c) {
  const std::string where = EndpointText(c);
  auto form = FormBody(c, std::chrono::system_clock::now());
  if (!form) return std::unexpected(form.error());
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return errors::Failf("{}: cannot start an HTTP exchange", where);
  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Accept: application/json");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, c.token_url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // The form carries credentials, so a redirect must not pass it on to another address.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "email");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kExchangeTimeout).count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  // curl keeps this pointer without copying the data, so form must stay unchanged until
  // curl_easy_perform has returned.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, form->data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBounded);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  // The trust store as everywhere in the service: operators add a private
  // CA through these.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(e, CURLOPT_CAINFO, file);
  // A variable set to the empty string counts as unset, and curl keeps its built-in default.
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  CURLcode rc = curl_easy_perform(e);
  // Runs before any of the returns below, so the secrets are wiped after failed transfers too.
  OPENSSL_cleanse(form->data(), form->size());
  // Must be tested before rc: the aborted transfer also ends in a curl error, which would hide the
  // real cause.
  if (sink.too_large) {
    return errors::Failf("{} answered with more than {} bytes", where, kMaxAnswerBytes);
  }
  if (rc != CURLE_OK) {
    // curl does not fill errbuf for every failure; the generic text for the code then stands in.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return errors::Failf("{}: {}", where, Quoted(c, why));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return DecodeAnswer(c, status, sink.body);
}

}  // namespace oauth
