#include "service/init/mongodb/bson.h"

#include <gtest/gtest.h>

#include "service/init/mongodb/mongodb.h"

namespace mongodb {
namespace {

bson_type_t TypeOf(const bson_t* doc, const char* dotted) {
  bson_iter_t it, found;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, dotted, &found)) return BSON_TYPE_EOD;
  return bson_iter_type(&found);
}

TEST(Bson, EveryKindSurvivesTheTripThroughBson) {
  const json::Value doc = json::Value::parse(R"({
    "oid": {"$oid": "65f0a1b2c3d4e5f601234567"},
    "date": {"$date": 1714521600123},
    "before1970": {"$date": -86400000},
    "i32": 5, "i32min": -2147483648, "i64": 1099511627776, "i64neg": -1099511627776,
    "i64max": 9223372036854775807,
    "double": 2.0, "fraction": 0.1, "null": null, "yes": true, "text": "泵 <&>",
    "nested": {"list": [1, {"deep": null}, [], {}], "empty": {}},
    "decimal": {"$numberDecimal": "1.5"},
    "query": {"$in": [1, 2]}, "notAnId": {"$oid": "xyz"}, "twoKeys": {"$oid": "65f0a1b2c3d4e5f601234567", "x": 1}
  })");
  auto b = ToBson(doc);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(TypeOf(b->get(), "oid"), BSON_TYPE_OID);
  EXPECT_EQ(TypeOf(b->get(), "date"), BSON_TYPE_DATE_TIME);
  EXPECT_EQ(TypeOf(b->get(), "i32"), BSON_TYPE_INT32);
  EXPECT_EQ(TypeOf(b->get(), "i32min"), BSON_TYPE_INT32);
  EXPECT_EQ(TypeOf(b->get(), "i64"), BSON_TYPE_INT64);
  EXPECT_EQ(TypeOf(b->get(), "i64max"), BSON_TYPE_INT64);
  EXPECT_EQ(TypeOf(b->get(), "double"), BSON_TYPE_DOUBLE);
  EXPECT_EQ(TypeOf(b->get(), "null"), BSON_TYPE_NULL);
  EXPECT_EQ(TypeOf(b->get(), "nested.list"), BSON_TYPE_ARRAY);
  EXPECT_EQ(TypeOf(b->get(), "nested.list.1"), BSON_TYPE_DOCUMENT);
  EXPECT_EQ(TypeOf(b->get(), "decimal"), BSON_TYPE_DECIMAL128);
  EXPECT_EQ(TypeOf(b->get(), "query"), BSON_TYPE_DOCUMENT);
  EXPECT_EQ(TypeOf(b->get(), "notAnId"), BSON_TYPE_DOCUMENT);
  EXPECT_EQ(TypeOf(b->get(), "twoKeys"), BSON_TYPE_DOCUMENT);

  json::Value back = FromBson(b->get());
  EXPECT_EQ(back, doc);
  EXPECT_TRUE(back["double"].is_number_float());
  EXPECT_TRUE(back["i64max"].is_number_integer());
}

TEST(Bson, NumberLongForcesA64BitInteger) {
  auto b = ToBson(json::Value::parse(R"({"n": {"$numberLong": "5"}, "bad": {"$numberLong": "5x"}})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(TypeOf(b->get(), "n"), BSON_TYPE_INT64);
  EXPECT_EQ(TypeOf(b->get(), "bad"), BSON_TYPE_DOCUMENT);
  EXPECT_EQ(FromBson(b->get())["n"], 5);
}

TEST(Bson, RefusesWhatBsonCannotHold) {
  struct Case {
    const char* name;
    json::Value doc;
    std::string error;
  };
  json::Value deep = json::Value::object();
  for (int i = 0; i < 150; ++i) deep = json::Value{{"a", deep}};
  const Case cases[] = {
      {"array at the top", json::Value::array(), "mongodb: cannot write array as a document"},
      {"text at the top", json::Value("x"), "mongodb: cannot write string as a document"},
      {"unsigned beyond int64", json::Value{{"n", uint64_t{18446744073709551615u}}},
       "18446744073709551615 overflows int64"},
      {"date beyond int64", json::Value{{"d", {{"$date", uint64_t{18446744073709551615u}}}}},
       "18446744073709551615 overflows int64"},
      {"NUL in a name", json::Value{{std::string("a\0b", 3), 1}}, "mongodb: member name contains a NUL byte"},
      {"nested too deeply", deep, "mongodb: document nested too deeply"},
  };
  for (const auto& c : cases) {
    auto b = ToBson(c.doc);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().message(), c.error) << c.name;
  }
  EXPECT_FALSE(ToBsonArray(json::Value::object()));
}

TEST(Bson, CodecWritesIdsAsTextAndDatesAsRfc3339) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  json::Value doc = {{"_id", ObjectID("65f0a1b2c3d4e5f601234567")},
                     {"at", Date(1714521600000)},
                     {"ms", Date(1714521600120)},
                     {"nested", {{"$oid", "65f0a1b2c3d4e5f601234567"}, {"other", 1}}}};
  auto text = json::Marshal(doc);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"_id":"65f0a1b2c3d4e5f601234567","at":"2024-05-01T08:00:00+08:00","ms":"2024-05-01T08:00:00.12+08:00",)"
            R"("nested":{"$oid":"65f0a1b2c3d4e5f601234567","other":1}})");
  unsetenv("TZ");
  tzset();
}

TEST(Bson, NewObjectIDIsFreshHex) {
  auto a = ObjectIDHex(NewObjectID());
  auto b = ObjectIDHex(NewObjectID());
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ObjectIDHex(json::Value("65f0a1b2c3d4e5f601234567")), "");
}

// ConvertKeyUnderlineID renames at every depth with "_id" winning;
// ConvertKeyID gives "_id" only to the outermost objects.
TEST(Renamers, Table) {
  struct Case {
    const char* name;
    const char* in;
    const char* underline;  // after ConvertKeyUnderlineID
    const char* id;         // after ConvertKeyID
  };
  const Case cases[] = {
      {"flat", R"({"_id":"a","n":1})", R"({"id":"a","n":1})", R"({"_id":"a","n":1})"},
      {"id to _id", R"({"id":"a","n":1})", R"({"id":"a","n":1})", R"({"_id":"a","n":1})"},
      {"both: the renamed one wins", R"({"_id":"a","id":"b"})", R"({"id":"a"})", R"({"_id":"b"})"},
      {"nested objects", R"({"id":"a","detail":{"id":"d","_id":"e","x":{"_id":"f"}}})",
       R"({"id":"a","detail":{"id":"e","x":{"id":"f"}}})", R"({"_id":"a","detail":{"id":"e","x":{"id":"f"}}})"},
      {"arrays inside", R"({"list":[{"_id":1},[{"_id":2}],"t"]})", R"({"list":[{"id":1},[{"id":2}],"t"]})",
       R"({"list":[{"id":1},[{"id":2}],"t"]})"},
      {"top-level list", R"([{"id":1,"sub":{"id":2}},{"_id":3},5,[{"_id":4}]])",
       R"([{"id":1,"sub":{"id":2}},{"id":3},5,[{"id":4}]])", R"([{"_id":1,"sub":{"id":2}},{"_id":3},5,[{"id":4}]])"},
      {"_id value converted too", R"({"_id":{"_id":1}})", R"({"id":{"id":1}})", R"({"_id":{"id":1}})"},
      {"object ids untouched", R"({"_id":{"$oid":"65f0a1b2c3d4e5f601234567"}})",
       R"({"id":{"$oid":"65f0a1b2c3d4e5f601234567"}})", R"({"_id":{"$oid":"65f0a1b2c3d4e5f601234567"}})"},
      {"scalar", R"("_id")", R"("_id")", R"("_id")"},
  };
  for (const auto& c : cases) {
    json::Value a = json::Value::parse(c.in);
    json::Value b = a;
    EXPECT_EQ(ConvertKeyUnderlineID(a), json::Value::parse(c.underline)) << c.name;
    EXPECT_EQ(ConvertKeyID(b), json::Value::parse(c.id)) << c.name;
  }
}

TEST(Connect, RefusedUriKeepsCredentialsOut) {
  const char* uris[] = {
      "mongo://alice:s3cr%21t@127.0.0.1:27017/",
      "mongodb://alice:s3cr%21t@/",
      "mongodb://alice:s3cr!t/x@host:notaport/",
      "mongodb://alice:s3cr%21t@127.0.0.1:27017/?replicaSet=",
  };
  for (const char* uri : uris) {
    config::Mongo cfg;
    cfg.Addr = uri;
    auto r = NewMongoDB(cfg);
    ASSERT_FALSE(r) << uri;
    const std::string& text = r.error().message();
    EXPECT_TRUE(text.starts_with("创建Mongo客户端错误: ")) << text;
    EXPECT_GT(text.size(), std::string_view("创建Mongo客户端错误: ").size()) << text;
    for (const char* secret : {"alice", "s3cr", "s3cr!t", "s3cr%21t"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << uri << " -> " << text;
    }
  }
}

}  // namespace
}  // namespace mongodb
