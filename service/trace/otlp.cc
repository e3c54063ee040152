/*
 * Builds one tree of JSON values from a batch of ended spans and marshals it into the request
 * body. Each span becomes an object through SpanJSON, whose attributes pass through KeyValues and
 * AnyValue; the resource's own attributes take the same path. Nothing is kept between calls and
 * the spans are only read, so the caller's batch is unchanged afterwards.
 */
#include "service/trace/otlp.h"

#include <cmath>

#include "service/util/json/json.h"

namespace trace {
namespace {

json::Value AnyValue(const Value& v) {
  json::Value out = json::Value::object();
  if (const auto* s = std::get_if<std::string>(&v)) {
    out["stringValue"] = *s;
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    // A reader that holds JSON numbers as doubles is exact only up to 2^53: 9007199254740993 would
    // arrive as 9007199254740992. The text keeps every digit.
    out["intValue"] = std::to_string(*i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    // JSON has no NaN or infinity; the protocol's mapping writes them as texts.
    if (std::isfinite(*d)) {
      out["doubleValue"] = *d;
    } else {
      out["doubleValue"] = std::isnan(*d) ? "NaN" : (*d > 0 ? "Infinity" : "-Infinity");
    }
  } else {
    // Bool is the one alternative left; a fifth type added to Value without a branch of its own
    // would make std::get throw here.
    out["boolValue"] = std::get<bool>(v);
  }
  return out;
}

json::Value KeyValues(const Attributes& attributes) {
  json::Value list = json::Value::array();
  for (const auto& [key, value] : attributes) list.push_back({{"key", key}, {"value", AnyValue(value)}});
  return list;
}

bool Zero(const SpanID& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

json::Value SpanJSON(const SpanData& s) {
  json::Value span = {
      {"traceId", Hex(s.trace_id.data(), s.trace_id.size())},
      {"spanId", Hex(s.span_id.data(), s.span_id.size())},
      {"name", s.name},
      {"kind", static_cast<int>(s.kind)},
      {"startTimeUnixNano", std::to_string(s.start_unix_ns)},
      {"endTimeUnixNano", std::to_string(s.end_unix_ns)},
      {"attributes", KeyValues(s.attributes)},
  };
  // A root span has no parent, so the field is left out rather than sent as sixteen zeros.
  if (!Zero(s.parent_id)) span["parentSpanId"] = Hex(s.parent_id.data(), s.parent_id.size());
  // Status codes: 0 unset, 1 ok, 2 error.
  if (s.error) span["status"] = {{"code", 2}, {"message", s.status_message}};
  return span;
}

}  // namespace

std::string EncodeOTLP(std::span<const SpanData> spans, const std::string& service_name, const std::string& version) {
  json::Value list = json::Value::array();
  for (const SpanData& s : spans) list.push_back(SpanJSON(s));
  Attributes resource{{"service.name", service_name}};
  // An empty version is left out of the resource, while the scope below still carries it as an
  // empty text.
  if (!version.empty()) resource.emplace_back("service.version", version);
  json::Value scope = json::Value::object();
  scope["scope"] = {{"name", "email"}, {"version", version}};
  scope["spans"] = std::move(list);
  json::Value resource_spans = json::Value::object();
  resource_spans["resource"] = json::Value::object();
  resource_spans["resource"]["attributes"] = KeyValues(resource);
  resource_spans["scopeSpans"] = json::Value::array();
  resource_spans["scopeSpans"].push_back(std::move(scope));
  json::Value request = json::Value::object();
  request["resourceSpans"] = json::Value::array();
  request["resourceSpans"].push_back(std::move(resource_spans));
  // Texts are made valid UTF-8 by the encoder, so only an impossible value
  // could fail it; an empty request is then sent instead.
  return json::Marshal(request).value_or(R"({"resourceSpans":[]})");
}

}  // namespace trace
