// The user filter of range-filter mode: a stored user query turned into the
// filter that the platform's user service receives.
//
// The configuration form stores operator keys with the prefix "@#$" instead
// of "$", and lets the user's creation time be a relative word ("今天",
// "本周", "去年", ...). `NormalizeQuery` restores the operators everywhere and
// picks the filter out of the query; `RewriteCreateTimes` replaces each
// relative word for "createTime" by a half-open range {"$gte": from,
// "$lt": to} of local midnights, computed from the given moment.
//
// Where the words are resolved: a "createTime" text at the top of the
// filter, and a "createTime" text in an object element of a top-level "$or"
// list. Nothing deeper is searched. A "createTime" that is an operator map
// (for example {"$gte": "今天"}) is passed on unchanged, words included: a
// word names a whole range, and turning it into a single bound of another
// operator would quietly change what the stored query selects.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/json.h"
#include "service/util/timex/timex.h"

namespace bll {

// Encodes `query`, replaces every "@#$" in the text by "$" (keys and values
// alike) and decodes it again. Returns the filter: the object under
// "filter" when there is one, else the whole query (null stays null).
errors::Result<json::Value> NormalizeQuery(const json::Value& query);

// What one "createTime" text becomes at moment `now`: a range object for the
// eight relative words, the text itself for "指定时间", and the zero instant
// "0001-01-01T00:00:00Z" for any other text. Range bounds are RFC 3339 texts
// in the local zone.
json::Value RewriteCreateTime(std::string_view text, timeutil::Time now);

// Rewrites, in place, the "createTime" texts of `filter` described above.
void RewriteCreateTimes(json::Value& filter, timeutil::Time now);

}  // namespace bll
