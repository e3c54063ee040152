/*
 * Drives an OAuth 2.0 server, run as a child process, over HTTP, so that tests get tokens with no
 * real browser or login page. Start-up hands two ports to the process in its environment and polls
 * until both listeners are ready; every URL used later is built from those same ports. Client
 * set-up and introspection go to the admin port, while the authorization-code flow alternates
 * between the two. The captured output of the process is used as data too: it tells a port clash
 * from other start-up failures, and token requests are counted from it.
 */
#include "tests/support/hydra.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

using Json = nlohmann::json;

// `url` is scheme, host and port only; the path goes to the single calls. The time-outs are in
// seconds and keep a server that hangs from blocking a test for good: the call then ends without
// an answer.
httplib::Client ClientFor(const std::string& url) {
  httplib::Client c(url);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  c.set_url_encode(false);  // redirect targets come encoded already
  return c;
}

// Hydra's answer, or a throw naming what failed.
Json Expect(const httplib::Result& r, int status, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": no answer");
  if (r->status != status) throw std::runtime_error(what + ": HTTP " + std::to_string(r->status) + " " + r->body);
  // An empty body becomes a null Json, since parsing an empty string would throw. A body that is
  // not JSON throws from parse.
  return r->body.empty() ? Json() : Json::parse(r->body);
}

std::string QueryValue(const std::string& url, const std::string& name) {
  size_t at = url.find(name + "=");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + url);
  at += name.size() + 1;
  return url.substr(at, url.find('&', at) - at);
}

// A browser's cookie jar, just enough for Hydra's CSRF cookies.
struct Browser {
  std::map<std::string, std::string> cookies;
  // GETs `url` (absolute) and returns where it redirects to.
  std::string Follow(const std::string& url) {
    size_t path_at = url.find('/', url.find("://") + 3);
    auto c = ClientFor(url.substr(0, path_at));
    std::string jar;
    for (const auto& [k, v] : cookies) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
    auto r = c.Get(url.substr(path_at), httplib::Headers{{"Cookie", jar}});
    // The integer division accepts any 3xx status (302 / 100 and 303 / 100 are both 3). The
    // redirect is not followed here: the target is returned unfetched, which is why login and
    // callback addresses that nobody serves will do.
    if (!r || r->status / 100 != 3) throw std::runtime_error("no redirect from " + url);
    for (const auto& [k, v] : r->headers) {
      if (k != "Set-Cookie") continue;
      // Attributes such as Path and HttpOnly are cut off at the first ";", and the rest is split
      // at its first "=", so a value may hold "=" itself. A cookie set again replaces the earlier
      // one.
      std::string pair = v.substr(0, v.find(';'));
      cookies[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
    return r->get_header_value("Location");
  }
};

}  // namespace

std::string Hydra::Binary() {
  // A variable that is set but empty counts as unset, here and for XDG_CACHE_HOME below.
  if (const char* b = std::getenv("EMAIL_HYDRA"); b && *b) return b;
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
    cache = xdg;
  } else {
    const char* home = std::getenv("HOME");
    cache = std::filesystem::path(home ? home : "/root") / ".cache";
  }
  return (cache / "email" / "hydra" / "hydra-v2.3.0").string();
}

// Launches at most three times. Only a log that shows an address in use leads to another try; any
// other failure, a time-out included, throws at once with the log, because new ports would not
// cure it.
Hydra::Hydra(HydraOptions options) : options_(std::move(options)), public_port_(FreePort()), admin_port_(FreePort()) {
  if (!std::filesystem::exists(Binary())) {
    throw std::runtime_error("Hydra is not built at " + Binary() + "; run ./scripts/setup");
  }
  // A port may be taken between FreePort and Hydra's bind: try again with
  // others a few times.
  for (int attempt = 1; !Launch(); ++attempt) {
    const std::string log = Log();
    if (attempt == 3 || log.find("address already in use") == std::string::npos) {
      throw std::runtime_error("Hydra did not come up: " + log);
    }
    // The failed process may still be running, as when only one of its listeners could bind, so it
    // is ended before Launch puts a new one in its place.
    KillAndWait(*server_);
    public_port_ = FreePort();
    admin_port_ = FreePort();
  }
}

Hydra::~Hydra() {
  if (server_) KillAndWait(*server_);
}

std::string Hydra::public_url() const { return "http://127.0.0.1:" + std::to_string(public_port_); }
std::string Hydra::admin_url() const { return "http://127.0.0.1:" + std::to_string(admin_port_); }

// Starts the process on the current ports and returns true once both listeners report ready. False
// means that it exited or was not ready within 20 s; server_ is then still set, so the caller can
// read the log and must do the clean-up.
bool Hydra::Launch() {
  ProcessOptions po;
  po.cwd = dir_.path();
  // Built anew on each launch, because the ports may have changed since the last try and the
  // issuer URL contains the public one.
  po.env = {
      {"DSN", "memory"},
      {"SERVE_PUBLIC_HOST", "127.0.0.1"},
      {"SERVE_PUBLIC_PORT", std::to_string(public_port_)},
      {"SERVE_ADMIN_HOST", "127.0.0.1"},
      {"SERVE_ADMIN_PORT", std::to_string(admin_port_)},
      {"URLS_SELF_ISSUER", public_url() + "/"},
      // The login and consent pages: nobody serves them; the tests accept
      // both through the admin API.
      {"URLS_LOGIN", "http://127.0.0.1:9/login"},
      {"URLS_CONSENT", "http://127.0.0.1:9/consent"},
      {"SECRETS_SYSTEM", "a-system-secret-for-the-tests-only"},
      {"TTL_ACCESS_TOKEN", options_.access_token_ttl},
      {"LOG_LEVEL", "info"},
      {"LOG_LEAK_SENSITIVE_VALUES", "false"},
  };
  if (!options_.refresh_grace.empty()) {
    po.env["OAUTH2_GRANT_REFRESH_TOKEN_ROTATION_GRACE_PERIOD"] = options_.refresh_grace;
  }
  server_ = std::make_unique<Process>(std::vector<std::string>{Binary(), "serve", "all", "--dev"}, po);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // Gives up as soon as the process has exited, a failed bind for example, instead of polling a
    // dead server until the time is up.
    if (!server_->Running()) return false;
    auto c = ClientFor(admin_url());
    auto r = c.Get("/health/ready");
    auto p = ClientFor(public_url()).Get("/health/ready");
    if (r && r->status == 200 && p && p->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void Hydra::Stop() {
  if (!server_) return;
  // Log reads only the current process, so its output is saved before server_ is reset; otherwise
  // TokenRequests would forget the requests from before the outage. A second Stop returns above
  // and adds nothing twice.
  log_before_ += Log();
  KillAndWait(*server_);
  server_.reset();
}

// Keeps the ports, so URLs that a test handed out before the outage stay valid. For that reason
// there is no retry on other ports here: a failed launch throws.
void Hydra::Start() {
  if (!Launch()) throw std::runtime_error("Hydra did not come back: " + Log());
}

std::string Hydra::Log() const { return server_ ? server_->Stdout() + server_->Stderr() : ""; }

// Scans the saved and the current log for the lines that report a handled request. Each line is
// cut at its newline first, so that the path and status of a later line cannot count for this one.
int Hydra::TokenRequests(int status) const {
  const std::string log = log_before_ + Log();
  int n = 0;
  for (size_t at = 0; (at = log.find("msg=completed handling request", at)) != std::string::npos; ++at) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The space after the value makes the match exact: "path:/oauth2/token " does not match a
    // longer path that begins the same way. The status below is matched in the same manner.
    if (line.find("path:/oauth2/token ") == std::string::npos) continue;
    if (status == 0 || line.find("status:" + std::to_string(status) + " ") != std::string::npos) ++n;
  }
  return n;
}

namespace {
// The redirect URI must equal the one RefreshTokenFor sends, both when it asks for the code and
// when it exchanges it. The client_secret_post method fits the secret being sent as a form field
// there.
Json ClientBody(const HydraClient& client) {
  return {{"client_id", client.id},
          {"client_secret", client.secret},
          {"grant_types", client.grant_types},
          {"response_types", {"code"}},
          {"scope", client.scope},
          {"audience", client.audience},
          {"redirect_uris", {"http://127.0.0.1:9/callback"}},
          {"token_endpoint_auth_method", "client_secret_post"}};
}
}  // namespace

void Hydra::CreateClient(const HydraClient& client) {
  auto c = ClientFor(admin_url());
  Expect(c.Post("/admin/clients", ClientBody(client).dump(), "application/json"), 201, "create client " + client.id);
}

// Sends the whole client, not a difference: a field the caller leaves at its HydraClient default
// is sent with that default, so pass the grants and audience again when only the secret changes.
void Hydra::UpdateClient(const HydraClient& client) {
  auto c = ClientFor(admin_url());
  Expect(c.Put("/admin/clients/" + client.id, ClientBody(client).dump(), "application/json"), 200,
         "update client " + client.id);
}

std::string Hydra::RefreshTokenFor(const HydraClient& client, const std::string& subject, const std::string& scope) {
  // One jar serves all three redirects: Hydra ties the later steps to the cookies it set in the
  // earlier ones and refuses the flow without them.
  Browser browser;
  auto admin = ClientFor(admin_url());
  const std::string scopes = "offline_access " + scope;
  std::string url = public_url() + "/oauth2/auth?client_id=" + client.id +
                    "&response_type=code&state=state-of-the-test&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback"
                    "&scope=offline_access%20" +
                    scope;
  std::string login = browser.Follow(url);
  // Plays the login page: the challenge in the redirect names the pending request, and accepting
  // it yields the URL at which the browser goes on to consent.
  Json accepted = Expect(
      admin.Put("/admin/oauth2/auth/requests/login/accept?login_challenge=" + QueryValue(login, "login_challenge"),
                Json{{"subject", subject}}.dump(), "application/json"),
      200, "accept login");
  std::string consent = browser.Follow(accepted["redirect_to"]);
  Json grant = {{"grant_scope", Json::array()}, {"session", {{"access_token", {{"email", subject}}}}}};
  // Splits at the spaces, as the admin API takes an array: in "offline_access smtp" the space is
  // at 14, so the first piece is "offline_access", p becomes 15, and "smtp" ends the loop. Without
  // offline_access among the granted scopes no refresh token would be issued.
  for (size_t p = 0; p <= scopes.size();) {
    size_t sp = scopes.find(' ', p);
    grant["grant_scope"].push_back(scopes.substr(p, sp == std::string::npos ? std::string::npos : sp - p));
    if (sp == std::string::npos) break;
    p = sp + 1;
  }
  accepted = Expect(admin.Put("/admin/oauth2/auth/requests/consent/accept?consent_challenge=" +
                                  QueryValue(consent, "consent_challenge"),
                              grant.dump(), "application/json"),
                    200, "accept consent");
  std::string code = QueryValue(browser.Follow(accepted["redirect_to"]), "code");
  auto pub = ClientFor(public_url());
  Json tokens = Expect(pub.Post("/oauth2/token", httplib::Params{{"grant_type", "authorization_code"},
                                                                 {"code", code},
                                                                 {"redirect_uri", "http://127.0.0.1:9/callback"},
                                                                 {"client_id", client.id},
                                                                 {"client_secret", client.secret}}),
                       200, "exchange the code");
  return tokens.at("refresh_token");
}

void Hydra::TrustIssuer(const std::string& issuer, const std::string& subject, const std::string& scope,
                        const std::string& n, const std::string& e) {
  // The scope string becomes one array element, so this grants a single scope.
  Json body = {{"issuer", issuer},
               {"subject", subject},
               {"scope", Json::array({scope})},
               {"jwk", {{"kty", "RSA"}, {"kid", "test-key"}, {"alg", "RS256"}, {"use", "sig"}, {"n", n}, {"e", e}}},
               {"expires_at", "2099-01-01T00:00:00Z"}};
  auto c = ClientFor(admin_url());
  Expect(c.Post("/admin/trust/grants/jwt-bearer/issuers", body.dump(), "application/json"), 201, "trust issuer");
}

std::string Hydra::Introspect(const std::string& token) {
  auto c = ClientFor(admin_url());
  auto r = c.Post("/admin/oauth2/introspect", httplib::Params{{"token", token}});
  // No answer gives an empty string. The HTTP status is not looked at, so an error body is
  // returned like any other.
  return r ? r->body : "";
}

}  // namespace testsupport
