// Translation of the platform's query documents into aggregation pipelines.
//
// A query document describes one list query: match conditions ("filter"),
// grouping ("groupBy", "groupFields", "group"), joins ("$lookup" and
// "$lookups" inside the filter, "queryLookupList"), sorting, paging,
// projection and counting ("withCount", "withoutBody"). `QueryOption` is
// its typed form, as the templating's extra variables send it to the
// platform.
//
// Two translators build the pipeline; they differ in where the joins go:
//   - `PlanFilterOld`: the joins listed before the grouping, the match
//     stages, the grouping and the joins after it, then sort, skip, limit
//     and projection; filters may name fields that a join brings in.
//   - `PlanFilterLimitOld`: the match stages (optionally around the joins
//     of "queryLookupList"), the grouping, sort, skip and limit, and only
//     then the joins of "$lookups", so that they touch one page only.
// `FindFilterOld` and `FindFilterLimitOld` build the plan, count when asked
// and run the pipeline on a collection.
//
// The planners change the query document they are given (group keys
// removed, "$lookups" rewritten, the sort's "id" moved to "_id", the
// projection merged): callers build a fresh document per call and never
// share one between threads. The functions keep no state of their own.
//
// Query documents come from the platform's stored queries, that is from
// outside: a malformed one is an error with the texts below, and a value
// nested deeper than `kMaxFilterDepth` levels is refused ("<key>格式不正确",
// naming the query key that holds it, e.g. "filter格式不正确") before it is
// copied or walked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/init/mongodb/mongodb.h"
#include "service/util/ctx/context.h"
#include "service/util/json/json.h"

namespace mongodb {

// The typed form of a query document; every field left out of the JSON
// form when empty.
struct QueryOption {
  std::optional<int64_t> Limit;         // "limit"
  std::optional<int64_t> Skip;          // "skip"
  std::map<std::string, int64_t> Sort;  // "sort"
  json::Value Filter;                   // "filter" (object; null = none)
  std::optional<bool> WithCount;        // "withCount"
  std::optional<bool> WithoutBody;      // "withoutBody"
  json::Value Project;                  // "project"
  json::Value GroupFields;              // "groupFields"
  json::Value GroupBy;                  // "groupBy"
  std::optional<bool> HasForeignKey;    // "hasForeignKey"
  json::Value QueryLookupList;          // "queryLookupList" (array; null = none)
  std::optional<bool> SortFirst;        // "sortFirst"
  std::optional<json::Value> Pipeline;  // "pipeline" (not read by the translators)
};

json::Status FromJson(const json::Value& v, QueryOption& out);
json::OrderedValue ToJson(const QueryOption& in);

// The text a cleaned condition is replaced by when an "$in" over an empty
// or missing list means it can match nothing.
inline constexpr std::string_view kDropBadValueEmptyArray = "dropBadValueEmptyArray";

// Deepest nesting of documents and lists accepted in a query document.
inline constexpr int kMaxFilterDepth = 100;

// Error texts of the translation.
inline constexpr std::string_view kErrFilterFormat = "filter格式不正确";
inline constexpr std::string_view kErrLookupsFormat = "$lookups的值数据格式不正确";
inline constexpr std::string_view kErrWithoutBodyFormat = "withoutBody格式不正确";
inline constexpr std::string_view kErrWithCountFormat = "withCount格式不正确";

// Cleans one filter value:
//   - a document holding "$in" with null or an empty list can match nothing
//     and becomes the text `kDropBadValueEmptyArray`; so does a document any
//     of whose conditions can match nothing (the conditions of a document
//     all have to hold), and an "$and" with such an element;
//   - inside "$or" such an element is left out, and an "$or" that loses all
//     its elements that way can match nothing; inside "$nor" it is left out;
//   - an "$nin" or a logical list ("$and", "$or", "$nor") that is empty
//     restricts nothing and is removed, and a field's condition left without
//     any entry by that ("a": {"$nin": []}) holds for every document and is
//     removed too (a value that is such a condition comes back as an empty
//     document);
//   - any other operator with an empty list ("$all": [], "$eq": [], "$ne":
//     []) is removed and its condition stays, empty if nothing else is left:
//     {"tags": {"$all": []}} becomes {"tags": {}};
//   - inside lists, elements that come back as empty documents are left out;
//   - keys are renamed on the way: "id" to "_id", "xxxId" to "xxx._id".
// Fails with "filter格式不正确" beyond `kMaxFilterDepth` levels.
errors::Result<json::Value> RemoveEmptyOrNilArray(json::Value data);

// A built pipeline and what to count.
struct QueryPlan {
  json::Value pipeline = json::Value::array();  // the stages to run
  std::optional<json::Value> count;             // stages whose documents are counted, when asked
  bool count_only = false;                      // "withoutBody": count, read no documents
};

// A condition compared as a literal: `field` equals `value`, whatever
// `value` holds ({"$eq": value}). Unlike a filter entry, the value is neither
// translated nor cleaned: a document in it is a value to equal, never
// operators or keys to rename. The field is named as a filter key would be
// ("id" matches "_id"). Its "$match" stage follows those of the filter; a
// value nested deeper than `kMaxFilterDepth` fails as a filter would. The
// data-access object's uniqueness checks compare the values of outside
// documents this way.
struct LiteralEq {
  std::string field;
  json::Value value;
};

errors::Result<QueryPlan> PlanFilterOld(json::Value& query, const LiteralEq* literal = nullptr);
errors::Result<QueryPlan> PlanFilterLimitOld(json::Value& query);

// Builds the plan of `query` (see PlanFilterOld / PlanFilterLimitOld), counts
// when the query asks ("withCount", "withoutBody"), and runs the pipeline on
// `col` into `result` (a list of objects with "id" for "_id"; untouched when
// only counting). Returns the count, 0 when none was asked. Errors: the
// translation's texts above, or the database's error unchanged.
errors::Result<int64_t> FindFilterOld(const ctx::Context& ctx, const Collection& col, json::Value& result,
                                      json::Value& query, const LiteralEq* literal = nullptr);
errors::Result<int64_t> FindFilterLimitOld(const ctx::Context& ctx, const Collection& col, json::Value& result,
                                           json::Value& query);

}  // namespace mongodb
