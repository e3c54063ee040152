// An event handler as stored in a project's database.
//
// `EventHandlerMongo` is what the data-access object's FindPipelineHandler
// decodes each result document into. Stored documents carry the id as
// "_id" (a text, or an object id read as its hex text); the JSON form of
// the record names it "id". The other members have the same names in both
// forms. Values are owned by the caller that decoded them.
#pragma once

#include <string>

#include "service/util/json/json.h"

namespace entity {

struct EventHandlerMongo {
  std::string ID;           // JSON "id", stored "_id"
  std::string HandlerName;  // "handlerName"
  std::string Event;        // "event"
  json::Value Settings;     // "settings": an object, null when absent
  std::string Type;         // "type"
};

// Decodes a stored document ("_id") or the JSON form ("id"); "_id" wins when
// both are present. A member of the wrong kind fails with the record's
// field in the text, e.g. "json: cannot unmarshal number into field
// entity.EventHandlerMongo.event of type string".
json::Status FromJson(const json::Value& v, EventHandlerMongo& out);
json::OrderedValue ToJson(const EventHandlerMongo& in);

}  // namespace entity
