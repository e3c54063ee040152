// Where a session goes and how long it may take: the server and login
// (Server) and the time bounds of a connection (Limits), shared by the
// transport (connection.h) and the conversation (smtp.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "service/util/oauth/credentials.h"

namespace mail {

struct Server {
  std::string host;
  int64_t port = 0;
  std::string username = "";  // the AUTH user name
  std::string password = "";
  // OAuth 2.0 (XOAUTH2, OAUTHBEARER): the OAuth client the account's own
  // settings name, as written (the caller checks and resolves it; none:
  // none), and the access token this session logs in with, set by the
  // caller from its token source. Kept sessions are keyed by `token_key`,
  // the credential set's digest, never by the token.
  std::optional<oauth::Credentials> oauth = std::nullopt;
  std::string token = "";
  std::string token_key = "";
};

struct Limits {
  std::chrono::milliseconds connect{10'000};  // the lookup and the TCP connect
  std::chrono::milliseconds exchange{60'000};
  // Name servers to ask instead of those of /etc/resolv.conf
  // ("127.0.0.1:5353,[::1]:53"); empty: the system's.
  std::string name_servers = "";
};

}  // namespace mail
