// URL building for the platform's services: escaping of path arguments and
// query parameters, and each service's address.
//
// Thread-safe; no state.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "service/api/client.h"

namespace api {

// The service's own address when no Host is configured, "<name>:9000".
std::string_view DefaultAddress(Service service);

// `arg` escaped as one path segment: unreserved characters and
// "$&+:=@" stay, everything else (also "/", "?", ";", ",", "%", spaces and
// non-ASCII bytes) becomes %XX. The segments "." and ".." are written
// %2E and %2E%2E so that they name a resource rather than move up the path.
std::string PathSegment(std::string_view arg);

// `s` escaped as a form component: unreserved characters stay, a space
// becomes "+", everything else %XX.
std::string QueryEscape(std::string_view s);

// key=value pairs sorted by key, each escaped by QueryEscape, joined by "&".
std::string EncodeQuery(const std::map<std::string, std::string>& params);

// The canonical form of a header name: the first letter and every letter
// after "-" upper case, the others lower case ("x-request-project" ->
// "X-Request-Project").
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace api
