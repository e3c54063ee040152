// Readers of the configuration file formats. Each turns a file's text into a
// tree of JSON values with lower-cased keys; flat formats (properties,
// dotenv, ini) nest their dotted keys ("mongo.addr" -> {"mongo":{"addr"}}).
// Scalars may stay texts: decoding into the record is lenient about types.
#pragma once

#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace config {

// The configuration types, in the order files are searched for.
inline constexpr std::string_view kSupportedTypes[] = {"json", "toml", "yaml",   "yml", "properties", "props",
                                                       "prop", "hcl",  "dotenv", "env", "ini"};

bool IsSupportedType(std::string_view type);

// Parses `text` as `type` (one of kSupportedTypes).
errors::Result<json::Value> ParseConfigText(std::string_view type, std::string_view text);

}  // namespace config
