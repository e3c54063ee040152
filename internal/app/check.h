// `email --check`: whether a configuration would start the service, step by
// step, for operators before a deploy or after a start that failed.
//
// The steps, in order, each bounded by kCheckStepBound (10 s):
//   config    the file loaded exactly as a start loads it (same search,
//             environment overrides, bounds and errors), script.moduleDir
//             and metrics.addr as start-up checks them, and a job type set;
//   mongodb   connect and ping (mongo.addr is shown with its secrets masked);
//   redis     connect and PING, as start-up does (one server or the cluster);
//   gw-token  (with OAuth for the gateway) one client-credentials grant at
//             the token endpoint: the token's size and lifetime, never the
//             token;
//   gateway   the engine client as start-up builds it (ZEEBE_* variables
//             included) asks the gateway for its topology (with its token);
//   platform  the platform's REST services (api.schema, api.host): without a
//             project, one GET of their root, any HTTP status counting as
//             reached (the status is shown); with a project (after redis),
//             its access token read from Redis as a job reads it (none is
//             said plainly, with the fail text its jobs get) and the user
//             query a job makes, for one user, sent with it;
//   trace     (with traces on: trace.endpoint or the OTEL_* variables) one
//             OTLP request without spans to the collector;
// and with a project named:
//   settings  the project's settings read through the settings cache, as a
//             job reads them: its SMTP account;
//   smtp      that account's server greeted: TLS, EHLO, AUTH, QUIT; no
//             message is sent.
// Each step prints one line on standard output: its name, "ok" or "FAIL"
// (or "skip" when a step it needs failed), the time it took and what it
// found or the error. Nothing secret is printed: addresses and names only,
// and the clients' error texts, which never hold a password. Nothing is
// started: no log file is opened, no port bound, no job taken.
#pragma once

#include <chrono>
#include <string>

namespace app {

inline constexpr std::chrono::seconds kCheckStepBound{10};

struct CheckOptions {
  std::string ConfigFile;
  std::string Project;  // empty: no settings and smtp steps
};

// Runs the steps and ends the process: status 0 when every step held, 1
// otherwise. A step that overruns its bound is reported and left behind;
// the process ends without waiting for it.
[[noreturn]] void Check(const CheckOptions& options);

}  // namespace app
