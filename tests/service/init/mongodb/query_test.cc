// Query documents -> pipelines, without a database: the stages each
// translator builds, what it counts, and its errors.
#include "service/init/mongodb/query.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/util/json/record.h"

namespace mongodb {
namespace {

using json::Value;

// Feeds JSON query documents to PlanFilterOld and PlanFilterLimitOld and compares the planned
// stages with expected JSON. A plan carries the pipeline to run, an optional list of stages to
// count, and a flag for queries that want the count alone. Cases() holds the main table and Plan()
// picks the function for a row. The other tests cover what the table cannot show: changes made to
// the caller's query, the nesting bound, literal conditions, the cleaning step by itself, and the
// JSON form of QueryOption.
enum class Translator { kOld, kLimitOld };

// One table row. Query and expectations are JSON text parsed before use, so their spacing and line
// breaks have no effect on the comparison.
struct Case {
  const char* name;
  Translator translator;
  const char* query;
  const char* pipeline;    // expected stages to run
  // Counted stages end before the sort, so skip 1 and limit 1 do not change the number. In the
  // limit variant, withCount includes a $group taken from $lookups but withoutBody leaves it out,
  // so the two can give different counts for the same filter.
  const char* count = "";  // expected counted stages ("" = no count)
  // True for withoutBody, where the pipeline is [] and only the counted stages matter. Rows with
  // withCount keep it false although they have a count too.
  bool count_only = false;
};

// Each surviving filter condition gets a $match of its own, in key order rather than written
// order: tags, a, b, c come out as a, b, c, tags. A trailing Id becomes ._id, so modelId is
// model._id and a bare Id is ._id, but requestId and value.bpmnProcessId are kept. With a caller's
// group, PlanFilterOld matches modelId against model instead. A missing sort means _id ascending,
// while an empty or non-document sort gives no stage. Grouping takes effect only when the query
// has a filter, for which {} is enough.
std::vector<Case> Cases() {
  // With $lookups, PlanFilterOld puts joins listed ahead of the $group before the matches and the
  // others after the group, then sorts, pages and projects. The limit variant pages first and
  // joins afterwards: with x before the group and y after it, y is joined both before the sort and
  // again, following x, after $limit. A group built from groupFields goes behind a leading
  // $project, whose fields it joins, but takes the place of any other first element, so from x
  // disappears and only y is joined.
  return {
      // Plain queries.
      {"no filter: default sort only", Translator::kOld, R"({})", R"([{"$sort": {"_id": 1}}])"},
      {"no filter, limit variant", Translator::kLimitOld, R"({})", R"([{"$sort": {"_id": 1}}])"},
      {"null query is an empty one", Translator::kOld, R"(null)", R"([{"$sort": {"_id": 1}}])"},
      {"paging and projection without filter", Translator::kOld, R"({"skip": 20, "limit": 10, "project": {"name": 1}})",
       R"([{"$sort": {"_id": 1}}, {"$skip": 20}, {"$limit": 10}, {"$project": {"name": 1}}])"},
      {"skip and limit passed on unchanged", Translator::kOld, R"({"skip": "5", "limit": 2.5})",
       R"([{"$sort": {"_id": 1}}, {"$skip": "5"}, {"$limit": 2.5}])"},
      {"id matches _id", Translator::kOld, R"({"filter": {"id": "65a1"}})",
       R"([{"$match": {"_id": "65a1"}}, {"$sort": {"_id": 1}}])"},
      {"xxxId matches xxx._id, requestId kept", Translator::kOld,
       R"({"filter": {"modelId": "m1", "requestId": "r1", "value.bpmnProcessId": "p", "Id": 1}})",
       R"([{"$match": {"._id": 1}}, {"$match": {"model._id": "m1"}}, {"$match": {"requestId": "r1"}},
           {"$match": {"value.bpmnProcessId": "p"}}, {"$sort": {"_id": 1}}])"},
      {"empty document condition gives no stage", Translator::kOld, R"({"filter": {"a": {}, "b": 1}})",
       R"([{"$match": {"b": 1}}, {"$sort": {"_id": 1}}])"},
      {"field compared with an empty list keeps its stage", Translator::kOld, R"({"filter": {"tags": []}})",
       R"([{"$match": {"tags": []}}, {"$sort": {"_id": 1}}])"},
      {"empty $and gives no stage", Translator::kOld, R"({"filter": {"$and": [], "$or": [], "$nor": []}})",
       R"([{"$sort": {"_id": 1}}])"},
      {"nested keys renamed, operators kept", Translator::kOld,
       R"({"filter": {"$or": [{"id": "1"}, {"userId": "u", "age": {"$gt": 3}}]}})",
       R"([{"$match": {"$or": [{"_id": "1"}, {"age": {"$gt": 3}, "user._id": "u"}]}}, {"$sort": {"_id": 1}}])"},
      {"non-empty $in untouched", Translator::kOld, R"({"filter": {"uid": {"$in": ["a", "b"]}}})",
       R"([{"$match": {"uid": {"$in": ["a", "b"]}}}, {"$sort": {"_id": 1}}])"},

      // Empty lists: an emptied "$in" selects nothing, an emptied "$nin"
      // restricts nothing.
      {"empty $in matches nothing", Translator::kOld, R"({"filter": {"uid": {"$in": []}}})",
       R"([{"$match": {"uid": {"$in": []}}}, {"$sort": {"_id": 1}}])"},
      {"null $in matches nothing, other operators dropped", Translator::kOld,
       R"({"filter": {"userId": {"$in": null, "$ne": "x"}}})",
       R"([{"$match": {"user._id": {"$in": []}}}, {"$sort": {"_id": 1}}])"},
      {"$or of only empty $in matches nothing", Translator::kOld, R"({"filter": {"$or": [{"uid": {"$in": []}}]}})",
       R"([{"$match": {"_id": {"$in": []}}}, {"$sort": {"_id": 1}}])"},
      {"$or drops the empty $in alternative", Translator::kOld,
       R"({"filter": {"$or": [{"uid": {"$in": []}}, {"name": "a"}]}})",
       R"([{"$match": {"$or": [{"name": "a"}]}}, {"$sort": {"_id": 1}}])"},
      {"$and with an empty $in matches nothing", Translator::kOld,
       R"({"filter": {"$and": [{"uid": {"$in": []}}, {"name": "a"}]}})",
       R"([{"$match": {"_id": {"$in": []}}}, {"$sort": {"_id": 1}}])"},
      {"empty $in deep inside $and/$or", Translator::kOld,
       R"({"filter": {"$and": [{"name": "a"}, {"$or": [{"x": {"$in": []}}, {"y": {"$elemMatch": {"z": {"$in": null}}}}]}]}})",
       R"([{"$match": {"_id": {"$in": []}}}, {"$sort": {"_id": 1}}])"},
      {"empty $in beside other conditions of one element", Translator::kOld,
       R"({"filter": {"$or": [{"uid": {"$in": []}, "name": "a"}, {"name": "b"}]}})",
       R"([{"$match": {"$or": [{"name": "b"}]}}, {"$sort": {"_id": 1}}])"},
      {"$nor of an empty $in restricts nothing", Translator::kOld,
       R"({"filter": {"$nor": [{"uid": {"$in": []}}], "name": "a"}})",
       R"([{"$match": {"name": "a"}}, {"$sort": {"_id": 1}}])"},
      {"$not of an empty $in restricts nothing", Translator::kOld,
       R"({"filter": {"uid": {"$not": {"$in": []}}, "name": "a"}})",
       R"([{"$match": {"name": "a"}}, {"$sort": {"_id": 1}}])"},
      {"empty $nin drops the field's condition", Translator::kOld, R"({"filter": {"uid": {"$nin": []}, "name": "a"}})",
       R"([{"$match": {"name": "a"}}, {"$sort": {"_id": 1}}])"},
      {"empty $nin keeps the field's other operators", Translator::kOld,
       R"({"filter": {"age": {"$nin": [], "$gt": 3}}})", R"([{"$match": {"age": {"$gt": 3}}}, {"$sort": {"_id": 1}}])"},
      {"$or with an alternative emptied by $nin holds for all", Translator::kOld,
       R"({"filter": {"$or": [{"uid": {"$nin": []}}, {"name": "a"}]}})", R"([{"$sort": {"_id": 1}}])"},
      {"$and drops an alternative emptied by $nin", Translator::kOld,
       R"({"filter": {"$and": [{"uid": {"$nin": []}}, {"name": "a"}]}})",
       R"([{"$match": {"$and": [{"name": "a"}]}}, {"$sort": {"_id": 1}}])"},

      // Any other operator with an empty list goes, and its condition stays.
      {"emptied $all, $eq and $ne leave their fields' conditions", Translator::kOld,
       R"({"filter": {"tags": {"$all": []}, "a": {"$eq": []}, "b": {"$ne": [{}]}, "c": {"$all": [], "$size": 2}}})",
       R"([{"$match": {"a": {}}}, {"$match": {"b": {}}}, {"$match": {"c": {"$size": 2}}}, {"$match": {"tags": {}}},
           {"$sort": {"_id": 1}}])"},
      {"an emptied $all inside $or keeps its alternative", Translator::kOld,
       R"({"filter": {"$or": [{"tags": {"$all": []}}, {"name": "a"}]}})",
       R"([{"$match": {"$or": [{"tags": {}}, {"name": "a"}]}}, {"$sort": {"_id": 1}}])"},
      {"an emptied $all beside an emptied $nin", Translator::kOld, R"({"filter": {"tags": {"$all": [], "$nin": []}}})",
       R"([{"$match": {"tags": {}}}, {"$sort": {"_id": 1}}])"},
      {"an operator's document emptied by $nin stays", Translator::kOld,
       R"({"filter": {"items": {"$elemMatch": {"b": {"$nin": []}}}}})",
       R"([{"$match": {"items": {"$elemMatch": {}}}}, {"$sort": {"_id": 1}}])"},

      // Sorting.
      {"sort id moves to _id", Translator::kOld, R"({"sort": {"id": -1, "name": 1}})",
       R"([{"$sort": {"_id": -1, "name": 1}}])"},
      {"empty sort: no sort stage at all", Translator::kOld, R"({"sort": {}, "limit": 1})", R"([{"$limit": 1}])"},
      {"non-document sort: no sort stage", Translator::kOld, R"({"sort": "name"})", R"([])"},

      // Grouping.
      {"groupBy and groupFields without $lookups", Translator::kOld,
       R"({"filter": {"status": 1}, "groupBy": {"k": "$kind"}, "groupFields": {"total": {"$sum": 1}}})",
       R"([{"$match": {"status": 1}}, {"$group": {"_id": {"k": "$kind"}, "total": {"$sum": 1}}},
           {"$sort": {"_id": 1}}, {"$project": {"total": 1}}])"},
      {"groupFields alone groups by null", Translator::kOld,
       R"({"filter": {}, "groupFields": {"n": {"$sum": 1}}, "groupBy": 5})",
       R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}, {"$project": {"n": 1}}])"},
      {"grouping ignored without a filter", Translator::kOld, R"({"groupFields": {"n": {"$sum": 1}}})",
       R"([{"$sort": {"_id": 1}}])"},
      {"caller's group loses its id, projection merged", Translator::kOld,
       R"({"filter": {"modelId": "m"}, "group": {"_id": "$model", "id": "x", "n": {"$sum": 1}},
           "project": {"n": 1, "name": 0}})",
       R"([{"$match": {"model": "m"}}, {"$group": {"_id": "$model", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}},
           {"$project": {"n": 1, "name": 0}}])"},
      {"grouped fields merged into the query's projection", Translator::kOld,
       R"({"filter": {}, "groupFields": {"n": {"$sum": 1}}, "project": {"m": 1}})",
       R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}, {"$project": {"m": 1, "n": 1}}])"},
      {"non-document project passed on", Translator::kOld, R"({"project": "name"})",
       R"([{"$sort": {"_id": 1}}, {"$project": "name"}])"},
      {"group with $lookups whose first element projects", Translator::kOld,
       R"({"filter": {"$lookups": [{"$project": {"a": 1}}, {"from": "y"}]}, "groupFields": {"n": {"$sum": 1}}})",
       R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, {"$lookup": {"from": "y"}}, {"$sort": {"_id": 1}},
           {"$project": {"a": 1, "n": 1}}])"},
      {"group replaces a first $lookups element that does not project", Translator::kOld,
       R"({"filter": {"$lookups": [{"from": "x"}, {"from": "y"}]}, "groupBy": {"k": 1}, "groupFields": {"n": {"$sum": 1}}})",
       R"([{"$group": {"_id": {"k": 1}, "n": {"$sum": 1}}}, {"$lookup": {"from": "y"}}, {"$sort": {"_id": 1}},
           {"$project": {"n": 1}}])"},
      {"group into an empty $lookups", Translator::kOld,
       R"({"filter": {"$lookups": []}, "groupFields": {"n": {"$sum": 1}}})",
       R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}, {"$project": {"n": 1}}])"},

      // Joins.
      {"$lookup in the filter", Translator::kOld,
       R"({"filter": {"$lookup": {"from": "user", "as": "u"}, "u.name": "n"}})",
       R"([{"$lookup": {"from": "user", "as": "u"}}, {"$match": {"u.name": "n"}}, {"$sort": {"_id": 1}}])"},
      {"$lookups: joins before the filters, group, joins after", Translator::kOld,
       R"({"filter": {"name": "n", "$lookups": [{"$project": {"a": 1}}, {"from": "x"}, {"$group": {"_id": "$g"}}, {"from": "y"}]}})",
       R"([{"$lookup": {"from": "x"}}, {"$match": {"name": "n"}}, {"$group": {"_id": "$g"}}, {"$lookup": {"from": "y"}},
           {"$sort": {"_id": 1}}, {"$project": {"a": 1}}])"},
      {"$lookups after paging in the limit variant", Translator::kLimitOld,
       R"({"filter": {"name": "n", "$lookups": [{"$project": {"a": 1}}, {"from": "x"}, {"$group": {"_id": "$g"}}, {"from": "y"}]},
           "limit": 5})",
       R"([{"$match": {"name": "n"}}, {"$group": {"_id": "$g"}}, {"$lookup": {"from": "y"}}, {"$sort": {"_id": 1}},
           {"$limit": 5}, {"$lookup": {"from": "x"}}, {"$lookup": {"from": "y"}}, {"$project": {"a": 1}}])"},
      {"limit variant: modelId stays model._id when grouped", Translator::kLimitOld,
       R"({"filter": {"modelId": "m", "$lookups": [{"$group": {"_id": 1}}]}})",
       R"([{"$match": {"model._id": "m"}}, {"$group": {"_id": 1}}, {"$sort": {"_id": 1}}])"},
      {"foreign keys: joins before the filters", Translator::kLimitOld,
       R"({"filter": {"name": "n"}, "hasForeignKey": true, "queryLookupList": [{"from": "a"}, {"from": "b"}]})",
       R"([{"$lookup": {"from": "a"}}, {"$lookup": {"from": "b"}}, {"$match": {"name": "n"}}, {"$sort": {"_id": 1}}])"},
      {"foreign keys, sortFirst: filters before the joins", Translator::kLimitOld,
       R"({"filter": {"name": "n"}, "hasForeignKey": true, "sortFirst": true, "queryLookupList": [{"from": "a"}]})",
       R"([{"$match": {"name": "n"}}, {"$lookup": {"from": "a"}}, {"$sort": {"_id": 1}}])"},
      {"hasForeignKey not a flag: filters alone", Translator::kLimitOld,
       R"({"filter": {"name": "n"}, "hasForeignKey": "yes", "queryLookupList": [{"from": "a"}]})",
       R"([{"$match": {"name": "n"}}, {"$sort": {"_id": 1}}])"},
      {"queryLookupList ignored by the other translator", Translator::kOld,
       R"({"filter": {"name": "n"}, "hasForeignKey": true, "queryLookupList": [{"from": "a"}]})",
       R"([{"$match": {"name": "n"}}, {"$sort": {"_id": 1}}])"},

      // Counting.
      {"withCount counts the stages before sorting and paging", Translator::kOld,
       R"({"filter": {"name": "n"}, "withCount": true, "skip": 1, "limit": 1, "withoutBody": false})",
       R"([{"$match": {"name": "n"}}, {"$sort": {"_id": 1}}, {"$skip": 1}, {"$limit": 1}])",
       R"([{"$match": {"name": "n"}}])"},
      {"withoutBody counts and reads nothing", Translator::kOld,
       R"({"filter": {"name": "n"}, "withoutBody": true, "withCount": "ignored after"})", R"([])",
       R"([{"$match": {"name": "n"}}])", true},
      {"limit variant: withoutBody counts the leading stages only", Translator::kLimitOld,
       R"({"filter": {"name": "n", "$lookups": [{"$group": {"_id": 1}}]}, "withoutBody": true})", R"([])",
       R"([{"$match": {"name": "n"}}])", true},
      {"limit variant: withCount includes the grouping", Translator::kLimitOld,
       R"({"filter": {"name": "n", "$lookups": [{"$group": {"_id": 1}}]}, "withCount": true})",
       R"([{"$match": {"name": "n"}}, {"$group": {"_id": 1}}, {"$sort": {"_id": 1}}])",
       R"([{"$match": {"name": "n"}}, {"$group": {"_id": 1}}])"},
  };
}

Value Parse(const char* text) { return Value::parse(text); }

// The query is taken by non-const reference because both functions rewrite it, so every call needs
// a freshly parsed document. The literal condition that PlanFilterOld also accepts is not passed
// here; tests that need one call it directly.
errors::Result<QueryPlan> Plan(Translator t, Value& query) {
  return t == Translator::kOld ? PlanFilterOld(query) : PlanFilterLimitOld(query);
}

// Rows are independent, and the trace adds the row's name to a failure. A plan that returns an
// error ends the whole test through ASSERT, while a mismatch in the stages is reported and the
// next row still runs.
TEST(QueryPlan, BuildsTheStagesOfEachQueryDocument) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Value query = Parse(c.query);
    auto plan = Plan(c.translator, query);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->pipeline, Parse(c.pipeline)) << plan->pipeline.dump();
    // An empty string demands that no count is present at all, which is not the same as an empty
    // stage list. The failure text reads through count, but gtest evaluates it only when the check
    // fails, and then count holds a value.
    if (*c.count == '\0') {
      EXPECT_FALSE(plan->count.has_value()) << plan->count->dump();
    } else {
      // Has to be an ASSERT, since the next check reads through the optional.
      ASSERT_TRUE(plan->count.has_value());
      EXPECT_EQ(*plan->count, Parse(c.count)) << plan->count->dump();
    }
    EXPECT_EQ(plan->count_only, c.count_only);
  }
}

// The matched stages appear in both lists, so a caller must be able to alter the counted ones
// without changing what the pipeline reads. The test edits a value three levels down and appends a
// stage; shared storage would show up as b being 2 or as a trailing $count.
TEST(QueryPlan, CountedStagesAreACopy) {
  Value query = Parse(R"({"filter": {"a": {"b": 1}}, "withCount": true})");
  auto plan = PlanFilterOld(query);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->count.has_value());
  (*plan->count)[0]["$match"]["a"]["b"] = 2;
  plan->count->push_back(Parse(R"({"$count": "count"})"));
  EXPECT_EQ(plan->pipeline, Parse(R"([{"$match": {"a": {"b": 1}}}, {"$sort": {"_id": 1}}])"));
}

// After planning, the caller's document holds the translated form, so code that uses it again sees
// that and not the original. The empty condition on a is gone, groupBy and groupFields have moved
// into a $lookups list inside the filter, and the sort key id has become _id. The added $project
// names n so that the grouped field is kept in the output.
TEST(QueryPlan, ChangesTheQueryDocumentInPlace) {
  Value query = Parse(R"({"filter": {"a": {}, "b": 1}, "groupFields": {"n": {"$sum": 1}}, "groupBy": {"k": 1},
                          "sort": {"id": 1}})");
  ASSERT_TRUE(PlanFilterOld(query).has_value());
  EXPECT_EQ(query, Parse(R"({"filter": {"b": 1, "$lookups": [{"$project": {"n": 1}},
                                   {"$group": {"_id": {"k": 1}, "n": {"$sum": 1}}}]},
                              "sort": {"_id": 1}})"));
}

// Both translators must give the same text for each malformed query, including a query that is not
// a document, which is reported as a bad filter. Flags have to be JSON booleans: "true" and 1 are
// refused, not converted. Two exceptions appear in Cases(): withCount is not checked once
// withoutBody is true, and a hasForeignKey that is not a boolean merely leaves the joins out.
TEST(QueryPlan, MalformedQueryDocumentsFailWithTheirTexts) {
  const std::string project_error = "$lookups的关联查询时内部project格式错误，不是map[string]interface {}";
  struct ErrorCase {
    const char* query;
    std::string error;
  } cases[] = {
      {R"({"filter": "name"})", "filter格式不正确"},
      {R"({"filter": ["name"]})", "filter格式不正确"},
      {R"("text")", "filter格式不正确"},
      {R"({"filter": {"$lookups": {"from": "x"}}})", "$lookups的值数据格式不正确"},
      {R"({"filter": {"$lookups": [{"from": "x"}, 5]}})", "$lookups的值数据格式不正确"},
      {R"({"filter": {"$lookups": [{"$project": 3}]}})", project_error},
      {R"({"withoutBody": "true"})", "withoutBody格式不正确"},
      {R"({"withCount": 1})", "withCount格式不正确"},
  };
  for (const auto& c : cases) {
    for (Translator t : {Translator::kOld, Translator::kLimitOld}) {
      SCOPED_TRACE(c.query);
      Value query = Parse(c.query);
      auto plan = Plan(t, query);
      ASSERT_FALSE(plan.has_value()) << plan->pipeline.dump();
      EXPECT_EQ(plan.error().message(), c.error);
    }
  }
}

// Values nested beyond the bound are refused before they are copied or
// walked; one inside the bound is translated.
TEST(QueryPlan, NestingIsBounded) {
  // Wraps the number 1 in alternating layers, beginning with $and, so two levels give {"x":
  // {"$and": [1]}}. An $and layer adds an object and a list, so 40 levels make 60 nested
  // containers. The loop moves the value outwards at each step, which lets it build 100000 levels
  // without recursing or copying what it already has.
  auto nested = [](int levels) {
    Value leaf = 1;
    for (int i = 0; i < levels; ++i) {
      Value wrap = Value::object();
      if (i % 2 == 0) {
        Value list = Value::array();
        list.push_back(std::move(leaf));
        wrap["$and"] = std::move(list);
      } else {
        wrap["x"] = std::move(leaf);
      }
      // The finished layer becomes the content of the next one, so the last layer added is the
      // outermost.
      leaf = std::move(wrap);
    }
    return leaf;
  };
  // The filter is tried with a modest depth, just past the bound and far past it. The other keys
  // get only the extreme depth, and their errors name the key that was too deep.
  struct {
    const char* key;
    int levels;
    const char* error;  // "" = translated
  } cases[] = {
      {"filter", 40, ""},
      {"filter", kMaxFilterDepth + 1, "filter格式不正确"},
      {"filter", 100000, "filter格式不正确"},
      {"project", 100000, "project格式不正确"},
      {"queryLookupList", 100000, "queryLookupList格式不正确"},
  };
  for (const auto& c : cases) {
    // PlanFilterOld must refuse an overly deep queryLookupList as well, even though that list
    // never reaches its pipeline in the rows above.
    for (Translator t : {Translator::kOld, Translator::kLimitOld}) {
      SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.levels));
      Value query = Value::object();
      // The filter must itself be a document, so the nested value goes under a field of it; the
      // other keys take the value directly.
      if (std::string_view(c.key) == "filter") {
        query["filter"]["a"] = nested(c.levels);
      } else {
        query[c.key] = nested(c.levels);
      }
      auto plan = Plan(t, query);
      if (*c.error == '\0') {
        EXPECT_TRUE(plan.has_value()) << plan.error().message();
      } else {
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error().message(), c.error);
      }
    }
  }
  // The cleaning function enforces the bound itself, so calling it directly with a deep value
  // gives an error and not unbounded recursion.
  auto deep = RemoveEmptyOrNilArray(nested(kMaxFilterDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "filter格式不正确");
  // A literal condition is held to the same bound.
  Value query = Value::object();
  // The query is an empty document, so the error can only come from the literal, which shares the
  // filter's message.
  LiteralEq literal{"name", nested(100000)};
  auto plan = PlanFilterOld(query, &literal);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(), "filter格式不正确");
}

// A literal condition is matched as given: nothing in its value is
// translated or cleaned, while the filter beside it still is.
TEST(QueryPlan, LiteralConditionsAreComparedAsGiven) {
  // The value is wrapped in $eq so that content resembling operators stays data: {"$all": []} is
  // compared as a document. Only the field name is translated, so id becomes _id while {"id": "x"}
  // keeps its key. In the last row the filter's empty $nin removes the condition on tags, but the
  // same text in the literal survives, and the literal's $match follows the filter's.
  struct Case {
    const char* field;
    const char* value;
    const char* query;
    const char* pipeline;
  } cases[] = {
      {"name", R"({"$all": []})", R"({})", R"([{"$match": {"name": {"$eq": {"$all": []}}}}, {"$sort": {"_id": 1}}])"},
      {"id", R"({"id": "x"})", R"({})", R"([{"$match": {"_id": {"$eq": {"id": "x"}}}}, {"$sort": {"_id": 1}}])"},
      {"name", R"([{"ownerId": 1}, {}, {"$in": []}])", R"({})",
       R"([{"$match": {"name": {"$eq": [{"ownerId": 1}, {}, {"$in": []}]}}}, {"$sort": {"_id": 1}}])"},
      {"name", R"({"$nin": []})", R"({"filter": {"userId": "u", "tags": {"$nin": []}}})",
       R"([{"$match": {"user._id": "u"}}, {"$match": {"name": {"$eq": {"$nin": []}}}}, {"$sort": {"_id": 1}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value);
    Value query = Parse(c.query);
    LiteralEq literal{c.field, Parse(c.value)};
    // The literal is handed over by address beside the query, and works with or without a filter
    // in it.
    auto plan = PlanFilterOld(query, &literal);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->pipeline, Parse(c.pipeline)) << plan->pipeline.dump();
  }
}

// An empty or null $in turns its document into a marker string, which spreads outwards through
// enclosing fields and overrides sibling conditions. In an $or the marked alternative is dropped:
// with a emptied and b equal to 1, only {"b": 1} remains, and if nothing remains the $or becomes
// the marker too. When the translators build stages, they replace the marker with an empty $in, so
// that it selects nothing and is not compared as text.
TEST(RemoveEmptyOrNilArray, CleansValues) {
  // An emptied $nin removes its field, while an emptied $all or $eq leaves the field with {}. That
  // difference matters in an $or: an alternative that ends up as {} holds for every record and
  // removes the whole $or, but {"a": {}} is still a condition. In a plain list, empty documents
  // are dropped, whereas empty lists and markers stay, so five elements shrink to three.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"$in": []})", R"("dropBadValueEmptyArray")"},
      {R"({"$in": null, "b": 1})", R"("dropBadValueEmptyArray")"},
      {R"({"$in": 5})", R"({"$in": 5})"},
      {R"({"a": {"$in": []}, "b": 1})", R"("dropBadValueEmptyArray")"},
      {R"({"$nin": []})", R"({})"},
      {R"({"id": 1, "ownerId": {"groupId": 2}, "$all": []})", R"({"_id": 1, "owner._id": {"group._id": 2}})"},
      {R"([{}, {"$in": []}, {"a": {"$nin": []}}, 1, []])", R"(["dropBadValueEmptyArray", 1, []])"},
      {R"({"$or": [{"a": {"$in": []}}]})", R"("dropBadValueEmptyArray")"},
      {R"({"$or": [{"a": {"$in": []}}, {"b": 1}]})", R"({"$or": [{"b": 1}]})"},
      {R"({"$or": [{}]})", R"({})"},
      {R"({"a": {"$all": []}})", R"({"a": {}})"},
      {R"({"$ne": []})", R"({})"},
      {R"({"$or": [{"a": {"$eq": []}}]})", R"({"$or": [{"a": {}}]})"},
      {R"("x")", R"("x")"},
      {R"(null)", R"(null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto cleaned = RemoveEmptyOrNilArray(Parse(c.in));
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message();
    EXPECT_EQ(*cleaned, Parse(c.out)) << cleaned->dump();
  }
}

// A field that was never set is left out of the JSON, but one set to 0 or false is kept. The text
// sets skip to 0 and sortFirst to false on purpose: if zero counted as unset, the round trip would
// lose both.
TEST(QueryOption, JsonFormLeavesEmptyFieldsOut) {
  QueryOption empty;
  EXPECT_EQ(json::ToValue(ToJson(empty)), Value::object());

  Value text = Parse(R"({"limit": 10, "skip": 0, "sort": {"_id": -1}, "filter": {"name": "n"}, "withCount": true,
                         "withoutBody": false, "project": {"a": 1}, "groupFields": {"n": {"$sum": 1}},
                         "groupBy": {"k": 1}, "hasForeignKey": true, "queryLookupList": [{"from": "a"}],
                         "sortFirst": false, "pipeline": [{"$match": {}}]})");
  QueryOption option;
  ASSERT_TRUE(FromJson(text, option).has_value());
  EXPECT_EQ(option.Limit, 10);
  EXPECT_EQ(option.Skip, 0);
  EXPECT_EQ(option.Sort.at("_id"), -1);
  EXPECT_EQ(option.SortFirst, false);
  EXPECT_EQ(json::ToValue(ToJson(option)), text);

  // Field order of the record.
  auto encoded = json::Marshal(ToJson(option));
  // Order is checked on the encoded text, where limit has to come first; sorting by key would put
  // filter there instead.
  ASSERT_TRUE(encoded.has_value());
  EXPECT_TRUE(encoded->starts_with(R"({"limit":10,"skip":0,"sort":{"_id":-1},"filter":)")) << *encoded;

  // Text is not converted to a number, and the error names the record, the JSON key and the
  // expected type, so the bad field can be found from the message alone.
  QueryOption bad;
  auto status = FromJson(Parse(R"({"limit": "ten"})"), bad);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "json: cannot unmarshal string into field mongodb.QueryOption.limit of type int64");
}

}  // namespace
}  // namespace mongodb
