// The email data-access object against a real MongoDB wire-protocol server
// (FerretDB).
#include "internal/app/model/model/email.h"

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ferretdb_suite.h"

namespace model {
namespace {

using json::Value;

// Drives the email data-access object through creating, reading, checking, updating and deleting
// documents on a live server. A test usually writes with one method and reads back with another,
// often through All(), which returns a whole table in a fixed order for comparison with a literal
// array. The point to keep in mind is the key: callers see "id" while the stored document has
// "_id", and SaveManyWithoutConvert is the write that skips this renaming. The client, the
// deadline and the database name live in the fixture, and each test fills its own tables.
class EmailModel : public testsupport::FerretDBSuite {
 protected:
  // Each test works in a database of its own.
  void SetUp() override {
    FerretDBSuite::SetUp();
    // The running test's name makes the database name, as in "p_WritesAndQueries", so the "report"
    // tables of two tests never mix.
    db_ = std::string("p_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Members are initialised when the fixture is constructed, before SetUp runs, so client() has to
  // be usable by then.
  Email email_{client(), nullptr};
  // One deadline covers all calls of a test together: the 20 seconds start with the fixture, not
  // with each call.
  const ctx::Context ctx_ = ctx::Context::WithTimeout(std::chrono::seconds(20));
  std::string db_;

  // Every document of `table` as stored ("_id" renamed to "id").
  Value All(const std::string& table = "report") {
    // Sorting by the stored key makes the result independent of the order of the writes.
    auto r = email_.FindPipelineAny(ctx_, db_, table, Value::parse(R"([{"$sort": {"_id": 1}}])"));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // A failed read gives null, which differs even from an empty array, so the caller's own
    // comparison fails as well.
    return r ? r->items : Value();
  }
};

TEST_F(EmailModel, CreateGivesIdsAndAnOwnIdWins) {
  ASSERT_TRUE(email_.Create(ctx_, db_, Value::parse(R"({"name": "generated"})")).has_value());
  ASSERT_TRUE(email_.Create(ctx_, db_, Value::parse(R"({"id": "a1", "name": "own"})")).has_value());
  ASSERT_TRUE(email_.Create(ctx_, db_, Value::parse(R"({"_id": "x9", "id": "b2", "name": "both"})")).has_value());

  Value all = All();
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, std::string> ids;  // name -> id
  // An id that is not a text is entered as "?", so the checks below fail on it with a readable
  // value instead of get() throwing.
  for (const auto& d : all) ids[d["name"].get<std::string>()] = d["id"].is_string() ? d["id"].get<std::string>() : "?";
  // A generated id is the text form of an object id: 12 bytes written as 24 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(ids["generated"], std::regex("[0-9a-f]{24}"))) << ids["generated"];
  EXPECT_EQ(ids["own"], "a1");
  // With both keys given, "id" replaces "_id": the document is stored under "b2" and "x9" is lost.
  EXPECT_EQ(ids["both"], "b2");

  auto got = email_.Get(ctx_, db_, ids["generated"]);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The whole document is compared, so an additional member would fail here too.
  EXPECT_EQ(*got, (Value{{"id", ids["generated"]}, {"name", "generated"}}));
  EXPECT_FALSE(got->contains("_id"));

  // Two ids generated at once differ.
  ASSERT_TRUE(email_.Create(ctx_, db_, Value::parse(R"({"name": "generated"})")).has_value());
  auto twins = email_.Query(ctx_, db_, Value::parse(R"({"filter": {"name": "generated"}})"));
  ASSERT_TRUE(twins.has_value());
  // The first "generated" document is still there, so this name now matches two.
  ASSERT_EQ(twins->items.size(), 2u);
  EXPECT_NE(twins->items[0]["id"], twins->items[1]["id"]);
}

// What is stored comes back with the same kinds: 32- and 64-bit integers,
// doubles (also integral ones), dates, object ids, nulls, nested documents
// and lists.
TEST_F(EmailModel, RoundTripsKeepTypes) {
  // The numbers sit at the edges: -2147483648 is the smallest 32-bit integer, 1099511627776 is
  // 2^40 and needs 64 bits, and 9007199254740993 is 2^53 + 1, which a double would round to
  // 9007199254740992.
  Value doc = Value::parse(R"({
      "id": "rt1", "i32": 7, "neg": -2147483648, "i64": 1099511627776, "big": 9007199254740993,
      "d": 2.0, "f": 1.5, "tiny": 1e-300, "t": true, "nil": null, "s": "ünï<&>",
      "when": {"$date": 1714521600000}, "ref": {"$oid": "65a1b2c3d4e5f60718293a4b"},
      "nested": {"id": "inner", "list": [1, 2.5, "x", {"k": [null, false]}], "empty": {}}, "none": []})");
  ASSERT_TRUE(email_.Create(ctx_, db_, doc).has_value());
  auto got = email_.Get(ctx_, db_, "rt1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, doc) << got->dump();
  // Comparing values may treat an integer and a double of equal size as the same, so the kinds are
  // checked separately.
  EXPECT_TRUE((*got)["i32"].is_number_integer());
  EXPECT_TRUE((*got)["i64"].is_number_integer());
  EXPECT_EQ((*got)["big"].get<int64_t>(), 9007199254740993);
  // 2.0 has no fraction, yet it must come back as a double and not as the integer 2.
  EXPECT_TRUE((*got)["d"].is_number_float());
  EXPECT_TRUE((*got)["nested"]["list"][1].is_number_float());
}

TEST_F(EmailModel, DocumentsOfUnexpectedTypesFailClearly) {
  // Beyond the signed 64-bit range: no BSON integer holds it.
  auto s = email_.Create(ctx_, db_, Value::parse(R"({"n": 18446744073709551615})"));
  ASSERT_FALSE(s.has_value());
  EXPECT_FALSE(s.error().message().empty());
  // Not a document at all.
  for (const char* text : {R"("text")", R"([1, 2])", "null"}) {
    auto r = email_.Create(ctx_, db_, Value::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_FALSE(r.error().message().empty());
  }
  // None of the four refused writes, the large number and the three texts, left a document behind.
  EXPECT_EQ(All(), Value::array());

  // Stored event handlers whose members do not fit the record.
  ASSERT_TRUE(
      email_
          .SaveManyWithoutConvert(ctx_, db_, "handler",
                                  {Value::parse(R"({"_id": "h1", "handlerName": "mail", "event": "alarm", "type": "t",
                                          "settings": {"to": ["a"]}})")})
          .has_value());
  // An empty pipeline has no stage that filters, so every document of the table is decoded.
  auto handlers = email_.FindPipelineHandler(ctx_, db_, "handler", Value::array());
  ASSERT_TRUE(handlers.has_value()) << handlers.error().message();
  // The count stays 0 here although one item comes back, so callers of this method have to use the
  // size of the items.
  EXPECT_EQ(handlers->count, 0);
  ASSERT_EQ(handlers->items.size(), 1u);
  EXPECT_EQ(handlers->items[0].ID, "h1");
  EXPECT_EQ(handlers->items[0].HandlerName, "mail");
  EXPECT_EQ(handlers->items[0].Settings, Value::parse(R"({"to": ["a"]})"));

  ASSERT_TRUE(
      email_.SaveManyWithoutConvert(ctx_, db_, "handler", {Value::parse(R"({"_id": "h2", "event": 5})")}).has_value());
  handlers = email_.FindPipelineHandler(ctx_, db_, "handler", Value::array());
  // One document that does not fit fails the whole read: "h1" is still stored and valid, but no
  // partial list is returned.
  ASSERT_FALSE(handlers.has_value());
  EXPECT_EQ(handlers.error().message(),
            "json: cannot unmarshal number into field entity.EventHandlerMongo.event of type string");
}

TEST_F(EmailModel, CheckNameAndCheckID) {
  ASSERT_TRUE(email_.Create(ctx_, db_, Value::parse(R"({"id": "e1", "name": "日报"})")).has_value());
  // A record whose name is a document: it is found by that very document.
  ASSERT_TRUE(email_.Create(ctx_, db_, Value::parse(R"({"id": "e3", "name": {"id": "x"}})")).has_value());
  // A stored record whose id is not a text.
  ASSERT_TRUE(
      email_.SaveManyWithoutConvert(ctx_, db_, "report", {Value::parse(R"({"_id": 5, "name": "数字"})")}).has_value());

  struct Case {
    const char* check;
    const char* document;
    // The id under which the caller holds the document, or "" for none. A record found under this
    // same id is no clash: 日报 belongs to "e1", so it passes for "e1" and is refused for "e2".
    const char* id;
    // The text also depends on the id passed. For 数字, stored under the number 5, "e2" has to be
    // compared with the stored id and fails on its type, while "" skips that comparison and simply
    // reports the name as taken.
    const char* error;  // "" = passes
  } cases[] = {
      {"name", R"({"title": "x"})", "", ""},
      {"name", R"({"name": "周报"})", "", ""},
      {"name", R"({"name": "日报"})", "", "名称日报已被占用"},
      {"name", R"({"name": "日报"})", "e1", ""},
      {"name", R"({"name": "日报"})", "e2", "邮件名称日报已被占用"},
      {"name", R"({"name": "数字"})", "e2", "查询到相关邮件.id格式类型不正确"},
      {"name", R"({"name": "数字"})", "", "名称数字已被占用"},
      // A document is a value to compare, never operators of the query.
      {"name", R"({"name": {"$ne": null}})", "", ""},
      {"name", R"({"name": {"$all": []}})", "", ""},
      {"name", R"({"name": {"id": "x"}})", "", R"(名称{"id":"x"}已被占用)"},
      {"name", R"({"name": {"_id": "x"}})", "", ""},
      {"name", R"({"name": [{}]})", "", ""},
      {"id", R"({"name": "日报"})", "", ""},
      {"id", R"({"id": "e9"})", "", ""},
      {"id", R"({"id": "e1"})", "", "编号e1已被占用"},
      {"id", R"({"id": "e1"})", "e1", ""},
      {"id", R"({"id": "e1"})", "e2", "编号e1已被占用"},
      {"id", R"({"id": {"$exists": true}})", "", ""},
      {"id", R"({"id": {"id": "e1"}})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.check) + " " + c.document + " id=" + c.id);
    Value doc = Value::parse(c.document);
    auto s = std::string_view(c.check) == "name" ? email_.CheckName(ctx_, db_, doc, c.id)
                                                 : email_.CheckID(ctx_, db_, doc, c.id);
    if (*c.error == '\0') {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.error);
    }
  }

  // Without the member nothing is queried: even a database name the server
  // refuses passes.
  EXPECT_TRUE(email_.CheckID(ctx_, "bad/db.name", Value::parse(R"({"name": "x"})"), "").has_value());
  EXPECT_TRUE(email_.CheckName(ctx_, "bad/db.name", Value::parse(R"({"id": "x"})"), "").has_value());
  // This is the counterpart of the two calls above: once the member is present the query is sent,
  // and the same database name is refused.
  auto refused = email_.CheckName(ctx_, "bad/db.name", Value::parse(R"({"name": "x"})"), "");
  EXPECT_FALSE(refused.has_value());
}

TEST_F(EmailModel, SaveManyWithoutConvertKeepsDocumentsAsGiven) {
  auto saved = email_.SaveManyWithoutConvert(
      ctx_, db_, "raw",
      {Value::parse(R"({"id": "keep", "n": 1})"), Value::parse(R"({"_id": "k2", "id": "also", "n": 2})")});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_EQ(saved->InsertedIDs.size(), 2u);
  // The first document has no "_id", so it gets a generated object id, and its own "id" plays no
  // part. The second keeps the "_id" it brought.
  EXPECT_FALSE(mongodb::ObjectIDHex(saved->InsertedIDs[0]).empty()) << saved->InsertedIDs.dump();
  EXPECT_EQ(saved->InsertedIDs[1], "k2");

  // Read back without the stored "_id": the documents' own "id" is there.
  auto raw = email_.FindPipelineAny(
      ctx_, db_, "raw", Value::parse(R"([{"$sort": {"n": 1}}, {"$project": {"_id": 0, "id": 1, "n": 1}}])"));
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  // Unlike the handler read, this one does fill the count, with the number of documents found.
  EXPECT_EQ(raw->count, 2);
  EXPECT_EQ(raw->items, Value::parse(R"([{"id": "keep", "n": 1}, {"id": "also", "n": 2}])"));

  // A duplicate id is the driver's error, and the documents before it stay.
  auto dup = email_.SaveManyWithoutConvert(ctx_, db_, "raw",
                                           {Value::parse(R"({"_id": "k3"})"), Value::parse(R"({"_id": "k2"})")});
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().message().find("duplicate key"), std::string::npos) << dup.error().message();
  EXPECT_TRUE(email_.GetAny(ctx_, db_, "raw", "k3").has_value());

  // No documents: the driver refuses, nothing crashes.
  auto nothing = email_.SaveManyWithoutConvert(ctx_, db_, "raw", {});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().message(), "Cannot do an empty insert");

  // A caller whose time is up sends nothing.
  auto late = email_.SaveManyWithoutConvert(ctx::Context::WithTimeout(std::chrono::milliseconds(0)), db_, "raw",
                                            {Value::parse(R"({"_id": "late"})")});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "context deadline exceeded");
  EXPECT_TRUE(late.error().IsDeadlineExceeded());
  // The read uses the fixture's context, which still has time left, so the failure comes from the
  // missing document and not from the expired deadline.
  EXPECT_FALSE(email_.GetAny(ctx_, db_, "raw", "late").has_value());
}

TEST_F(EmailModel, WritesAndQueries) {
  for (const char* doc :
       {R"({"id": "r1", "name": "a", "n": 1, "state": "new"})", R"({"id": "r2", "name": "b", "n": 2, "state": "new"})",
        R"({"id": "r3", "name": "c", "n": 3, "state": "old"})"}) {
    ASSERT_TRUE(email_.Create(ctx_, db_, Value::parse(doc)).has_value());
  }
  ASSERT_TRUE(email_.CreateAny(ctx_, db_, "other", Value::parse(R"({"id": "o1", "n": 9})")).has_value());

  auto q = email_.Query(ctx_, db_, Value::parse(R"({"filter": {"state": "new"}, "withCount": true, "limit": 1})"));
  ASSERT_TRUE(q.has_value()) << q.error().message();
  // The count covers all matches, r1 and r2, while "limit" cuts only the items down to one.
  EXPECT_EQ(q->count, 2);
  EXPECT_EQ(q->items, Value::parse(R"([{"id": "r1", "name": "a", "n": 1, "state": "new"}])"));
  auto ql = email_.QueryLimitAny(ctx_, db_, "other", Value::parse(R"({"filter": {"id": "o1"}})"));
  ASSERT_TRUE(ql.has_value());
  // Without "withCount" the count stays 0, even though an item is found.
  EXPECT_EQ(ql->count, 0);
  EXPECT_EQ(ql->items, Value::parse(R"([{"id": "o1", "n": 9}])"));
  auto none = email_.QueryLimit(ctx_, db_, Value::parse(R"({"filter": {"state": "gone"}})"));
  ASSERT_TRUE(none.has_value());
  // No match is a success with an empty array, neither null nor an error.
  EXPECT_EQ(none->items, Value::array());
  auto bad = email_.Query(ctx_, db_, Value::parse(R"({"filter": {"$lookups": 3}})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "$lookups的值数据格式不正确");

  // Update changes only the members given: r1 keeps its name and n.
  ASSERT_TRUE(email_.Update(ctx_, db_, "r1", Value::parse(R"({"state": "done"})")).has_value());
  // Updating an id that does not exist succeeds and creates nothing; the listing below has no
  // "nobody".
  ASSERT_TRUE(email_.UpdateAny(ctx_, db_, "report", "nobody", Value::parse(R"({"state": "x"})")).has_value());
  // Replace drops what the new document lacks: r2 loses n and state but keeps its id.
  ASSERT_TRUE(email_.Replace(ctx_, db_, "r2", Value::parse(R"({"name": "B"})")).has_value());
  // UpdateMany takes the operators as written. Only r3 is "old", so its n goes from 3 to 13.
  ASSERT_TRUE(
      email_
          .UpdateMany(ctx_, db_, "report", Value::parse(R"({"state": "old"})"), Value::parse(R"({"$inc": {"n": 10}})"))
          .has_value());
  mongodb::UpdateOptions upsert;
  // No r4 exists, so with Upsert the update inserts it, taking the "_id" from the filter and the
  // name from "$set".
  upsert.Upsert = true;
  ASSERT_TRUE(email_
                  .UpdateManyWithOption(ctx_, db_, "report", Value::parse(R"({"_id": "r4"})"),
                                        Value::parse(R"({"$set": {"name": "d"}})"), upsert)
                  .has_value());
  EXPECT_EQ(All(), Value::parse(R"([{"id": "r1", "name": "a", "n": 1, "state": "done"},
                                    {"id": "r2", "name": "B"},
                                    {"id": "r3", "name": "c", "n": 13, "state": "old"},
                                    {"id": "r4", "name": "d"}])"));

  ASSERT_TRUE(email_.UpdateAllAny(ctx_, db_, "report", Value::parse(R"({"seen": true})")).has_value());
  auto seen = email_.FindCount(ctx_, mongodb::Collection{email_.DB, db_, "report"},
                               Value::parse(R"([{"$match": {"seen": true}}])"));
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  // All four records were marked, including r4, which came from the upsert.
  EXPECT_EQ(*seen, 4);

  ASSERT_TRUE(email_.Delete(ctx_, db_, "r1").has_value());
  ASSERT_TRUE(email_.DeleteAny(ctx_, db_, "other", "o1").has_value());
  ASSERT_TRUE(email_.DeleteMany(ctx_, db_, Value::parse(R"({"n": {"$gte": 10}})")).has_value());
  Value left = All();
  // r1 was deleted by id, and r3 goes because its n is 13. r2 and r4 have no n, which "$gte" does
  // not match, so they remain.
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(All("other"), Value::array());

  auto missing = email_.Get(ctx_, db_, "r1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "mongo: no documents in result");
  // Callers can tell a missing document from other failures by IsNotFound, without comparing the
  // text.
  EXPECT_TRUE(missing.error().IsNotFound());
  auto counted = email_.FindPipeline(ctx_, db_, Value::parse(R"([{"$match": {"name": "B"}}])"));
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->count, 1);
}

}  // namespace
}  // namespace model
