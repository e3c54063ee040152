// BSON documents and their JSON value form.
//
// Documents travel through the service as json::Value. BSON knows more kinds
// than JSON, so the kinds JSON lacks are carried as one-member objects in
// MongoDB's extended JSON, and every BSON value survives the trip
// BSON -> Value -> BSON:
//
//   BSON                      Value
//   object id                 {"$oid": "<24 lower-case hex digits>"}
//   date                      {"$date": <milliseconds since the epoch>}
//   32-bit integer            integer
//   64-bit integer            integer (see below)
//   double                    floating-point number (2.0 stays a double)
//   null, bool, text          null, bool, text
//   document, array           object, array
//   anything else             its canonical extended JSON, e.g.
//                             {"$numberDecimal": "1.5"}, {"$binary": {...}}
//
// Writing a Value, an integer becomes a 32-bit integer when it fits and a
// 64-bit integer otherwise; {"$numberLong": "<n>"} forces a 64-bit integer.
// So Value -> BSON -> Value is exact, and BSON -> Value -> BSON is exact
// except that a 64-bit integer whose value fits in 32 bits is written back
// as a 32-bit one (same value; MongoDB compares numbers by value).
//
// Only the extended-JSON names above are read as such; every other object,
// including query operators such as {"$in": [...]}, is a document.
//
// The JSON codec writes {"$oid": ...} as the hex text and {"$date": ...} as
// an RFC 3339 text, so documents read from MongoDB encode the way the rest
// of the service expects (ids as text, dates as RFC 3339).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <bson/bson.h>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace mongodb {

// An owned bson_t.
struct BsonDeleter {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
// bson_t carries an alignment attribute that does not matter for a pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using Bson = std::unique_ptr<bson_t, BsonDeleter>;
#pragma GCC diagnostic pop

// The BSON document of a JSON object. Fails for anything but an object, for
// an unsigned integer beyond the 64-bit signed range, for member names with
// a NUL byte, and for nesting deeper than 100 levels.
errors::Result<Bson> ToBson(const json::Value& object);

// The BSON array of a JSON array (an aggregation pipeline).
errors::Result<Bson> ToBsonArray(const json::Value& array);

// The Value of a BSON document.
json::Value FromBson(const bson_t* doc);

// Extended-JSON helpers.
json::Value ObjectID(const std::string& hex);  // {"$oid": hex}
json::Value NewObjectID();                     // a fresh object id
json::Value Date(int64_t millis);              // {"$date": millis}
// The hex text of an {"$oid": ...} value, or empty when `v` is none.
std::string ObjectIDHex(const json::Value& v);

}  // namespace mongodb
