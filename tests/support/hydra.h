// A real OAuth 2.0 authorization server for the tests: ORY Hydra, in memory.
//
// `Hydra` runs the binary that scripts/setup builds (`serve all --dev`,
// DSN=memory) on two free ports of 127.0.0.1, the public one (token
// endpoint) and the admin one (clients, introspection, trusted issuers),
// with access tokens that live `access_token_ttl`. It logs every request it
// handles; `TokenRequests` counts those to the token endpoint. The
// destructor kills it. Construction throws std::runtime_error when the
// binary is missing or the server does not come up. The binary is
// $EMAIL_HYDRA when set, otherwise the one under
// ${XDG_CACHE_HOME:-$HOME/.cache}/email/hydra.
//
// Its store is memory: after Stop and Start the clients are gone, and a test
// creates them again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

struct HydraOptions {
  std::string access_token_ttl = "1h";
  // How long a used refresh token still works (0: rotation is strict, a
  // reused one revokes the chain).
  std::string refresh_grace = "";
};

struct HydraClient {
  std::string id;
  std::string secret;
  std::vector<std::string> grant_types = {"client_credentials"};
  std::string scope = "smtp";
  std::vector<std::string> audience = {};
};

class Hydra {
 public:
  explicit Hydra(HydraOptions options = {});
  ~Hydra();
  Hydra(const Hydra&) = delete;
  Hydra& operator=(const Hydra&) = delete;

  static std::string Binary();

  std::string public_url() const;  // "http://127.0.0.1:PORT"
  std::string admin_url() const;
  std::string token_url() const { return public_url() + "/oauth2/token"; }
  std::string introspection_url() const { return admin_url() + "/admin/oauth2/introspect"; }

  // Creates a client (secret posted as a form field). Throws on failure.
  void CreateClient(const HydraClient& client);
  // Replaces the client of that id (a new secret, say).
  void UpdateClient(const HydraClient& client);
  // Runs the authorization-code flow for `client` (which needs the
  // authorization_code and refresh_token grants) with `subject` logging in
  // and consenting to `scope` plus offline_access; returns the refresh
  // token. The access token carries {"email": subject}.
  std::string RefreshTokenFor(const HydraClient& client, const std::string& subject, const std::string& scope);
  // Trusts `issuer` to assert `subject` for `scope` with the RSA key
  // whose public modulus and exponent (base64url) are given.
  void TrustIssuer(const std::string& issuer, const std::string& subject, const std::string& scope,
                   const std::string& n, const std::string& e);
  // Hydra's answer to introspecting `token` (JSON text).
  std::string Introspect(const std::string& token);

  // Requests the token endpoint has answered so far, and of those with
  // HTTP `status` (0: any).
  int TokenRequests(int status = 0) const;
  std::string Log() const;

  // An outage: kill it; start it again on the same ports (empty store).
  void Stop();
  void Start();

 private:
  bool Launch();

  HydraOptions options_;
  TempDir dir_;
  int public_port_;
  int admin_port_;
  std::unique_ptr<Process> server_;
  std::string log_before_;  // of the runs before Stop
};

}  // namespace testsupport
