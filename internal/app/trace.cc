/*
 * Sets up the export of traces at start-up and hands back the step that ends it. TraceSettings has
 * three outcomes: an error, no value when tracing is off, or the exporter's options; InitTrace
 * passes on the first, answers the second with an empty cleanup, and installs an exporter for the
 * third.
 */
#include <cstdlib>

#include "internal/app/config/config.h"
#include "internal/app/steps.h"
#include "service/logger/logger.h"
#include "service/trace/exporter.h"
#include "service/util/secrets/secrets.h"

namespace app {
namespace {

// How long the shut-down waits for the last spans to reach the collector.
constexpr std::chrono::seconds kTraceFlushBound{3};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // Building a std::string from a null pointer is undefined, so an unset variable reads as empty.
  return v != nullptr ? v : "";
}

}  // namespace

errors::Result<std::optional<trace::ExporterOptions>> TraceSettings(const std::string& version) {
  auto url = trace::TracesURL(config::C().Trace.Endpoint, Env);
  if (!url) return std::unexpected(url.error());
  if (url->empty()) return std::nullopt;
  auto headers = trace::RequestHeaders(Env);
  if (!headers) return std::unexpected(headers.error());
  return trace::ExporterOptions{
      .url = *url, .service_name = trace::ServiceName(Env), .version = version, .headers = std::move(*headers)};
}

errors::Result<cleanup::Func> InitTrace(const std::string& version) {
  auto settings = TraceSettings(version);
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return cleanup::Func();
  auto exporter = std::make_shared<trace::Exporter>(std::move(**settings));
  trace::Install(exporter);
  logger::Write(logger::kInfo, {},
                fmt::format("traces go to {} as service {}", secrets::MaskURI(exporter->options().url),
                            exporter->options().service_name));
  // The capture keeps the exporter alive until the cleanup runs. It is uninstalled before its
  // bounded shut-down.
  return cleanup::Func([exporter] {
    trace::Install(nullptr);
    exporter->Shutdown(kTraceFlushBound);
  });
}

}  // namespace app
