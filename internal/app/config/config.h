// The service's configuration record and its one-time loading.
//
// `C()` is filled once by `MustLoad` at start-up and read-only afterwards;
// every thread may read it without locking once start-up has loaded it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/api/client.h"
#include "service/config/config.h"
#include "service/errors/error.h"
#include "service/util/json/json.h"
#include "service/util/secrets/secrets.h"

namespace config {

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  bool Swagger = false;
  std::string FileServer;
  std::string SVG;
  std::string FlowTypeName;
  config::Log Log;
  config::Mongo Mongo;
  config::Influx Influx;
  config::Redis Redis;
  config::HTTP HTTP;
  config::Root Root;
  config::CORS CORS;
  config::GZIP GZIP;
  config::RateLimiter RateLimiter;
  config::MQ MQ;
  config::MQTT MQTT;
  config::RabbitMQ RabbitMQ;
  config::JWTAuth JWTAuth;
  api::Config API;
  config::Zeebe Zeebe;
  config::Script Script;
  config::Metrics Metrics;
  config::Trace Trace;
  config::Smtp Smtp;

  bool IsDebugMode() const { return RunMode == "debug"; }
};

// The process-wide record. Empty until MustLoad has run.
const Config& C();

// Why loading failed: the file could not be found, read or parsed, or its
// keys could not be decoded into the record.
struct LoadError {
  enum Kind { kFile, kDecode } kind;
  std::string message;
};

// Loads the configuration named by `paths` (the service passes one):
// search directories from the paths' directory parts (the working
// directory for a path without one), the configuration
// name and type from the file name, the first existing file among
// name.{json,toml,yaml,yml,properties,props,prop,hcl,dotenv,env,ini} (then
// the bare name) in each directory, parsed as the configured type; keys
// matched without regard to case, lenient types, environment overrides for
// the keys the file holds, then the secrets kept in files (secret_files.h)
// read in. Does not touch C().
std::expected<Config, LoadError> Load(const std::vector<std::string>& paths);

// Reads a file of at most `max_bytes`: only a regular file (a link to one
// is fine) is read. Opening does not wait: a FIFO would block until a writer
// appears, and a device such as /dev/zero never ends. The errors name the
// path: "read <path>: not a regular file", "read <path>: the file is larger
// than <max_bytes> bytes", "open <path>: <reason>".
errors::Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// Loads into C() the first time it is called; later calls do nothing. On
// failure writes the fatal line to standard error and exits with status 1.
void MustLoad(const std::vector<std::string>& paths);

// The record as indented JSON, members in declaration order, secrets masked
// (see service/util/secrets: a non-empty field with a secret's name, and the
// MongoDB URI's user-info and secret options).
errors::Result<std::string> ToMaskedJSON(const Config& c);

// Prints C() as indented JSON on standard output when PrintConfig is set.
void PrintWithJSON();

// The text that stands in for a secret in the print-out (secrets::kMask).
inline constexpr std::string_view kMask = secrets::kMask;

}  // namespace config
