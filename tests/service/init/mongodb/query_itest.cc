// Query documents translated and run against a real MongoDB wire-protocol
// server (FerretDB). FerretDB has no "$lookup", so joins are covered by the
// stages they build (query_test.cc).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/init/mongodb/mongodb.h"
#include "service/init/mongodb/query.h"
#include "tests/support/ferretdb_suite.h"

namespace mongodb {
namespace {

using json::Value;

// Seeds four records once for the suite, then runs query documents through FindFilterOld and
// FindFilterLimitOld and checks the returned ids, bodies and counts. The base setup has to run
// first, because Coll() is built on the client it creates. The tests only read, so they share the
// records and can run in any order. Each passes in an empty array that receives the records, while
// the count or error comes back as the return value.
class QueryAgainstFerretDB : public testsupport::FerretDBSuite {
 protected:
  static void SetUpTestSuite() {
    FerretDBSuite::SetUpTestSuite();
    // The base setup can end without a client, and saving through a Collection that holds a null
    // one must not be tried.
    if (client() == nullptr) return;
    Collection col = Coll();
    // The last record's "uid" is the very text an emptied "$in" used to be
    // matched against: it must not be selected either.
    for (const char* doc : {
             R"({"id": "a1", "name": "alpha", "kind": "x", "n": 1, "uid": "u1"})",
             R"({"id": "a2", "name": "beta", "kind": "x", "n": 2, "uid": "u2"})",
             R"({"id": "a3", "name": "gamma", "kind": "y", "n": 3, "uid": "u3"})",
             R"({"id": "a4", "name": "delta", "kind": "y", "n": 4, "uid": "dropBadValueEmptyArray"})",
         }) {
      // A failed ASSERT returns from this function, so a record that cannot be saved also skips
      // the references below.
      auto saved = SaveOne(ctx::Context::Background(), col, Value::parse(doc));
      ASSERT_TRUE(saved.has_value()) << saved.error().message();
    }
    // References to other records are stored as {"_id": ...} documents.
    for (const char* id : {"a1", "a2"}) {
      Value ref = Value::object();
      // The id's digit picks the model: a1 refers to m1 and a2 to m2, while a3 and a4 get none.
      ref["model._id"] = std::string("m") + id[1];
      auto set = UpdateByID(ctx::Context::Background(), col, id, ref);
      ASSERT_TRUE(set.has_value()) << set.error().message();
    }
  }
  static Collection Coll() { return Collection{client(), "query_translation", "report"}; }

  // Keeps the order of the result, so comparing ids also checks sorting. A record without an id
  // shows up as "?" instead of silently vanishing from the list.
  static std::vector<std::string> Ids(const Value& docs) {
    std::vector<std::string> ids;
    for (const auto& d : docs) ids.push_back(d.value("id", std::string("?")));
    return ids;
  }
};

// Each case runs through both functions, which have to agree as long as no joins or grouping are
// involved. Cases without a sort rely on the default ascending order of _id. In the paging case, n
// descending gives a4, a3, a2, a1, and skip 1 with limit 2 leaves a3, a2.
TEST_F(QueryAgainstFerretDB, RunsTheTranslatedPipelines) {
  struct Case {
    const char* query;
    std::vector<std::string> ids;
    // Stays 0 unless the query asks for a count. With kind x and limit 1, one id comes back but
    // the count is 2, because paging does not affect it.
    int64_t count = 0;
  } cases[] = {
      {R"({})", {"a1", "a2", "a3", "a4"}},
      {R"({"filter": {"id": "a2"}})", {"a2"}},
      {R"({"filter": {"modelId": "m1"}})", {"a1"}},
      {R"({"filter": {"kind": "y", "name": {}}})", {"a3", "a4"}},
      {R"({"filter": {"$or": [{"name": "alpha"}, {"n": {"$gte": 4}}]}})", {"a1", "a4"}},
      {R"({"filter": {"uid": {"$in": ["u2", "u3"]}}})", {"a2", "a3"}},
      // An emptied "$in" selects nothing, alone, inside "$and" and "$or".
      {R"({"filter": {"uid": {"$in": []}}})", {}},
      {R"({"filter": {"uid": {"$in": null}}})", {}},
      {R"({"filter": {"$or": [{"uid": {"$in": []}}]}})", {}},
      {R"({"filter": {"$and": [{"uid": {"$in": []}}, {"kind": "x"}]}})", {}},
      {R"({"filter": {"$or": [{"uid": {"$in": []}}, {"name": "beta"}]}})", {"a2"}},
      // An emptied "$nin" restricts nothing.
      {R"({"filter": {"uid": {"$nin": []}, "kind": "x"}})", {"a1", "a2"}},
      {R"({"filter": {"$or": [{"uid": {"$nin": []}}, {"name": "beta"}]}})", {"a1", "a2", "a3", "a4"}},
      // Another operator emptied leaves its field's condition: no record
      // holds an empty document there.
      {R"({"filter": {"uid": {"$all": []}}})", {}},
      {R"({"filter": {"$or": [{"uid": {"$eq": []}}, {"name": "beta"}]}})", {"a2"}},
      // Sorting and paging.
      {R"({"sort": {"n": -1}, "skip": 1, "limit": 2})", {"a3", "a2"}},
      {R"({"sort": {"id": -1}, "limit": 1})", {"a4"}},
      // Counting before paging.
      {R"({"filter": {"kind": "x"}, "withCount": true, "limit": 1})", {"a1"}, 2},
      {R"({"filter": {"uid": {"$in": []}}, "withCount": true})", {}, 0},
  };
  for (const auto& c : cases) {
    for (bool limit_variant : {false, true}) {
      SCOPED_TRACE(std::string(c.query) + (limit_variant ? " (limit variant)" : ""));
      // Parsed again for each run, because translating a query rewrites the document in place.
      Value query = Value::parse(c.query);
      Value result = Value::array();
      auto count = limit_variant ? FindFilterLimitOld(ctx::Context::Background(), Coll(), result, query)
                                 : FindFilterOld(ctx::Context::Background(), Coll(), result, query);
      ASSERT_TRUE(count.has_value()) << count.error().message();
      EXPECT_EQ(*count, c.count);
      EXPECT_EQ(Ids(result), c.ids);
    }
  }
}

// withoutBody yields a count even though withCount is not set, and the result array stays as it
// was passed in.
TEST_F(QueryAgainstFerretDB, WithoutBodyOnlyCounts) {
  Value query = Value::parse(R"({"filter": {"kind": "x"}, "withoutBody": true})");
  Value result = Value::array();
  auto count = FindFilterOld(ctx::Context::Background(), Coll(), result, query);
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(result, Value::array());
}

// The id comes back although only name is projected, since MongoDB includes _id unless it is
// excluded.
TEST_F(QueryAgainstFerretDB, ProjectsAndGroups) {
  Value query = Value::parse(R"({"filter": {"kind": "x"}, "project": {"name": 1}})");
  Value result = Value::array();
  ASSERT_TRUE(FindFilterOld(ctx::Context::Background(), Coll(), result, query).has_value());
  EXPECT_EQ(result, Value::parse(R"([{"id": "a1", "name": "alpha"}, {"id": "a2", "name": "beta"}])"));

  // n >= 2 leaves a2 in kind x and a3, a4 in kind y, so the totals are 2 and 3 + 4 = 7. The group
  // key returns under id as a document, and the default sort on _id puts x before y.
  query = Value::parse(R"({"filter": {"n": {"$gte": 2}}, "groupBy": {"k": "$kind"},
                           "groupFields": {"total": {"$sum": "$n"}}})");
  result = Value::array();
  auto count = FindFilterOld(ctx::Context::Background(), Coll(), result, query);
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(result, Value::parse(R"([{"id": {"k": "x"}, "total": 2}, {"id": {"k": "y"}, "total": 7}])"));
}

// A text filter is refused while the query is translated, so the error is the translator's own and
// the result array is untouched.
TEST_F(QueryAgainstFerretDB, TranslationErrorsReachNoServer) {
  Value query = Value::parse(R"({"filter": "kind"})");
  Value result = Value::array();
  auto count = FindFilterOld(ctx::Context::Background(), Coll(), result, query);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().message(), "filter格式不正确");
  EXPECT_EQ(result, Value::array());
}

}  // namespace
}  // namespace mongodb
