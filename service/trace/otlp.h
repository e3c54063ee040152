// The OTLP/JSON form of a batch of spans: one ExportTraceServiceRequest
// with one resource (service.name, service.version) and one scope
// ("email"), as a collector's OTLP/HTTP receiver reads it at /v1/traces
// with Content-Type application/json. Ids are lower-case hex, times and
// 64-bit integers decimal texts, as the protocol's JSON mapping has them.
#pragma once

#include <span>
#include <string>

#include "service/trace/span.h"

namespace trace {

std::string EncodeOTLP(std::span<const SpanData> spans, const std::string& service_name, const std::string& version);

}  // namespace trace
