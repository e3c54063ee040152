#include "service/init/mongodb/query.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "service/util/formatx/deepcopy.h"
#include "service/util/json/record.h"

namespace mongodb {

using errors::Fail;
using errors::Result;
using errors::Status;
using json::Value;

// ---------------------------------------------------------------------------
// QueryOption

// The field list, read and written in this order; every field is left out
// of the JSON form when empty.
EMAIL_JSON_FIELDS(QueryOption) {
  v("limit", r.Limit, json::kOmitEmpty);
  v("skip", r.Skip, json::kOmitEmpty);
  v("sort", r.Sort, json::kOmitEmpty);
  v("filter", r.Filter, json::kOmitEmpty);
  v("withCount", r.WithCount, json::kOmitEmpty);
  v("withoutBody", r.WithoutBody, json::kOmitEmpty);
  v("project", r.Project, json::kOmitEmpty);
  v("groupFields", r.GroupFields, json::kOmitEmpty);
  v("groupBy", r.GroupBy, json::kOmitEmpty);
  v("hasForeignKey", r.HasForeignKey, json::kOmitEmpty);
  v("queryLookupList", r.QueryLookupList, json::kOmitEmpty);
  v("sortFirst", r.SortFirst, json::kOmitEmpty);
  v("pipeline", r.Pipeline, json::kOmitEmpty);
}

json::Status FromJson(const Value& v, QueryOption& out) { return json::ReadRecord(v, "mongodb.QueryOption", out); }

json::OrderedValue ToJson(const QueryOption& in) { return json::WriteRecord(in); }

namespace {

// ---------------------------------------------------------------------------
// Cleaning filter values

// What a cleaned condition means besides its value.
enum class Outcome {
  kKept,     // an ordinary condition (the value)
  kNothing,  // matches no document
  kEmptied,  // lost all its entries: holds for every document
};

struct Cleaned {
  Value value;
  Outcome outcome = Outcome::kKept;
};

bool IsLogical(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

// "id" -> "_id"; "xxxId" -> "xxx._id".
std::string RenameNested(const std::string& key) {
  if (key == "id") return "_id";
  if (key.size() >= 2 && key.ends_with("Id")) return key.substr(0, key.size() - 2) + "._id";
  return key;
}

Result<Cleaned> Clean(std::string_view parent, Value value, int depth);

Result<Cleaned> CleanLogical(std::string_view op, Value list, int depth) {
  Value out = Value::array();
  bool dropped_nothing = false;
  for (auto& element : list) {
    auto r = Clean("", std::move(element), depth + 1);
    if (!r) return r;
    switch (r->outcome) {
      case Outcome::kNothing:
        // All of "$and" must hold; one alternative of "$or" (or of "$nor")
        // that never holds changes nothing.
        if (op == "$and") return Cleaned{Value(kDropBadValueEmptyArray), Outcome::kNothing};
        dropped_nothing = true;
        break;
      case Outcome::kEmptied:
        if (op == "$or") return Cleaned{Value::object(), Outcome::kEmptied};
        if (op == "$nor") return Cleaned{Value(kDropBadValueEmptyArray), Outcome::kNothing};
        break;  // "$and": a condition that always holds adds nothing
      case Outcome::kKept:
        if (r->value.is_object() && r->value.empty()) break;
        out.push_back(std::move(r->value));
        break;
    }
  }
  if (out.empty() && op == "$or" && dropped_nothing) {
    return Cleaned{Value(kDropBadValueEmptyArray), Outcome::kNothing};
  }
  return Cleaned{std::move(out), Outcome::kKept};
}

Result<Cleaned> CleanDocument(Value doc, int depth) {
  if (doc.empty()) return Cleaned{std::move(doc), Outcome::kKept};
  if (auto in = doc.find("$in"); in != doc.end() && (in->is_null() || (in->is_array() && in->empty()))) {
    return Cleaned{Value(kDropBadValueEmptyArray), Outcome::kNothing};
  }
  Value out = Value::object();
  bool operator_removed = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    if (key == "$in") {
      out[key] = std::move(it.value());
      continue;
    }
    auto r = Clean(key, std::move(it.value()), depth + 1);
    if (!r) return r;
    Outcome outcome = r->outcome;
    if (key == "$not") {
      // The negation of a condition that never holds always holds.
      if (outcome == Outcome::kNothing) continue;
      if (outcome == Outcome::kEmptied) return Cleaned{Value(kDropBadValueEmptyArray), Outcome::kNothing};
    }
    if (outcome == Outcome::kNothing) return Cleaned{Value(kDropBadValueEmptyArray), Outcome::kNothing};
    const bool op = key.starts_with("$");
    // A field whose condition holds for every document restricts nothing.
    if (outcome == Outcome::kEmptied && !op) continue;
    if (r->value.is_array() && r->value.empty() && op) {
      // An emptied "$nin" or logical list restricts nothing; any other
      // operator with an empty list is removed and leaves its condition
      // behind ({"tags": {"$all": []}} becomes {"tags": {}}).
      if (key != "$nin" && !IsLogical(key)) operator_removed = true;
      continue;
    }
    // Anything else stays, an operator's emptied document too
    // ({"$elemMatch": {}}).
    out[RenameNested(key)] = std::move(r->value);
  }
  if (out.empty() && !operator_removed) return Cleaned{std::move(out), Outcome::kEmptied};
  return Cleaned{std::move(out), Outcome::kKept};
}

Result<Cleaned> CleanList(Value list, int depth) {
  Value out = Value::array();
  for (auto& element : list) {
    auto r = Clean("", std::move(element), depth + 1);
    if (!r) return r;
    if (r->outcome == Outcome::kEmptied) continue;
    if (r->value.is_object() && r->value.empty()) continue;
    out.push_back(std::move(r->value));
  }
  return Cleaned{std::move(out), Outcome::kKept};
}

Result<Cleaned> Clean(std::string_view parent, Value value, int depth) {
  if (depth > kMaxFilterDepth) return Fail(std::string(kErrFilterFormat));
  if (value.is_object()) return CleanDocument(std::move(value), depth);
  if (value.is_array()) {
    if (IsLogical(parent)) return CleanLogical(parent, std::move(value), depth);
    return CleanList(std::move(value), depth);
  }
  return Cleaned{std::move(value), Outcome::kKept};
}

// ---------------------------------------------------------------------------
// Building stages

Value Stage(std::string_view op, Value argument) {
  Value stage = Value::object();
  stage[std::string(op)] = std::move(argument);
  return stage;
}

std::string ProjectFormatError() {
  return fmt::format("{}的关联查询时内部project格式错误，不是map[string]interface {{}}", "$lookups");
}

// The query's filter, or null when the query has none.
Value* FilterOf(Value& query) {
  auto it = query.find("filter");
  return it == query.end() ? nullptr : &*it;
}

// The filter's "$lookups" list, or null when absent. Fails when it is not
// a list of documents.
Result<Value*> LookupsOf(Value& query) {
  Value* filter = FilterOf(query);
  if (filter == nullptr || !filter->is_object()) return nullptr;
  auto it = filter->find("$lookups");
  if (it == filter->end()) return nullptr;
  if (!it->is_array()) return Fail(std::string(kErrLookupsFormat));
  for (const auto& element : *it) {
    if (!element.is_object()) return Fail(std::string(kErrLookupsFormat));
  }
  return &*it;
}

// Group preparation: turns "groupFields"/"groupBy"/"group" into a "$group"
// element of the filter's "$lookups", and collects the grouped fields into
// the projection `p`.
Status PrepareGroup(Value& query, Value& p) {
  Value* filter = FilterOf(query);
  if (filter == nullptr) return {};
  if (!filter->is_object()) return Fail(std::string(kErrFilterFormat));

  Value grouping = Value::object();
  bool have_fields = false;
  if (auto g = query.find("groupFields"); g != query.end() && g->is_object()) {
    for (auto it = g->begin(); it != g->end(); ++it) p[it.key()] = 1;
    grouping = std::move(*g);
    query.erase("groupFields");
    have_fields = true;
  }
  if (auto b = query.find("groupBy"); b != query.end() && b->is_object()) {
    grouping["_id"] = std::move(*b);
    query.erase("groupBy");
    query["group"] = std::move(grouping);
  } else if (have_fields) {
    grouping["_id"] = nullptr;
    query.erase("groupBy");
    query["group"] = std::move(grouping);
  }

  auto gr = query.find("group");
  if (gr == query.end() || !gr->is_object()) return {};
  Value group = std::move(*gr);
  query.erase("group");
  group.erase("id");

  filter = FilterOf(query);
  auto lk = filter->find("$lookups");
  if (lk == filter->end() || !lk->is_array()) {
    Value list = Value::array();
    list.push_back(Stage("$project", p));
    list.push_back(Stage("$group", std::move(group)));
    (*filter)["$lookups"] = std::move(list);
    return {};
  }
  Value& list = *lk;
  if (list.empty()) {
    list.push_back(Stage("$group", std::move(group)));
    return {};
  }
  Value rewritten = Value::array();
  Value& first = list[0];
  if (first.is_object()) {
    if (auto proj = first.find("$project"); proj != first.end() && proj->is_object()) {
      for (auto it = p.begin(); it != p.end(); ++it) (*proj)[it.key()] = 1;
      rewritten.push_back(std::move(first));
    }
  }
  rewritten.push_back(Stage("$group", std::move(group)));
  for (size_t i = 1; i < list.size(); ++i) rewritten.push_back(std::move(list[i]));
  list = std::move(rewritten);
  return {};
}

// The key a filter entry is matched under.
std::string MatchKey(const std::string& key, bool grouped) {
  if (key == "id") return "_id";
  if (grouped && key == "modelId") return "model";
  if (key.size() >= 2 && key.ends_with("Id") && key != "requestId" && key != "value.bpmnProcessId") {
    return key.substr(0, key.size() - 2) + "._id";
  }
  return key;
}

// One "$match" stage per filter entry (in the filter's key order), and one
// "$lookup" stage for its "$lookup" entry. `grouped`: a grouping element was
// found in "$lookups" ("modelId" then matches "model").
Status AppendFilterStages(Value& query, bool grouped, Value& stages) {
  Value* filter = FilterOf(query);
  if (filter == nullptr) return {};
  std::vector<std::string> empty_keys;
  for (auto it = filter->begin(); it != filter->end(); ++it) {
    const std::string& key = it.key();
    const Value& value = it.value();
    if (key == "$lookup") {
      stages.push_back(Stage("$lookup", value));
      continue;
    }
    if (key == "$lookups") continue;
    if (value.is_object() && value.empty()) {
      empty_keys.push_back(key);
      continue;
    }
    std::string match_key = MatchKey(key, grouped);
    auto r = Clean(key, value, 1);
    if (!r) return std::unexpected(r.error());
    switch (r->outcome) {
      case Outcome::kNothing: {
        // A condition that can match nothing: a match on an empty "$in",
        // which no document passes.
        Value none = Value::object();
        none[key.starts_with("$") ? std::string("_id") : match_key] = Value::object({{"$in", Value::array()}});
        stages.push_back(Stage("$match", std::move(none)));
        break;
      }
      case Outcome::kEmptied: break;  // holds for every document
      case Outcome::kKept: {
        if (IsLogical(key) && r->value.is_array() && r->value.empty()) break;
        Value match = Value::object();
        match[match_key] = std::move(r->value);
        stages.push_back(Stage("$match", std::move(match)));
        break;
      }
    }
  }
  for (const auto& key : empty_keys) filter->erase(key);
  return {};
}

// The "$group" stages and the joins that follow the first grouping element.
void AppendAfterGroup(const Value& lookups, Value& stages) {
  bool passed = false;
  for (const auto& element : lookups) {
    if (auto g = element.find("$group"); g != element.end()) {
      passed = true;
      stages.push_back(Stage("$group", *g));
    } else if (passed) {
      stages.push_back(Stage("$lookup", element));
    }
  }
}

// Reads a flag of the query: absent is false; not a flag is `error`.
Result<bool> FlagOf(const Value& query, const char* key, std::string_view error) {
  auto it = query.find(key);
  if (it == query.end()) return false;
  if (!it->is_boolean()) return Fail(std::string(error));
  return it->get<bool>();
}

bool IsTrue(const Value& query, const char* key) {
  auto it = query.find(key);
  return it != query.end() && it->is_boolean() && it->get<bool>();
}

// "withoutBody": when true, the stages built so far are only counted.
Result<bool> CountOnlyWhenAsked(const Value& query, QueryPlan& plan) {
  auto without_body = FlagOf(query, "withoutBody", kErrWithoutBodyFormat);
  if (!without_body) return std::unexpected(without_body.error());
  if (*without_body) {
    plan.count = std::move(plan.pipeline);
    plan.pipeline = Value::array();
    plan.count_only = true;
  }
  return *without_body;
}

// "withCount": when true, the documents of the stages built so far are
// counted too (on a copy, so that the counting stage stays out of the
// pipeline).
Status CountWhenAsked(const Value& query, QueryPlan& plan) {
  auto with_count = FlagOf(query, "withCount", kErrWithCountFormat);
  if (!with_count) return std::unexpected(with_count.error());
  if (*with_count) plan.count = formatx::DeepCopy(plan.pipeline);
  return {};
}

void AppendSortSkipLimit(Value& query, Value& stages) {
  if (auto s = query.find("sort"); s == query.end()) {
    stages.push_back(Stage("$sort", Value::object({{"_id", 1}})));
  } else if (s->is_object() && !s->empty()) {
    if (auto id = s->find("id"); id != s->end()) {
      Value v = std::move(*id);
      s->erase("id");
      (*s)["_id"] = std::move(v);
    }
    stages.push_back(Stage("$sort", *s));
  }
  if (auto it = query.find("skip"); it != query.end()) stages.push_back(Stage("$skip", *it));
  if (auto it = query.find("limit"); it != query.end()) stages.push_back(Stage("$limit", *it));
}

void AppendProjection(Value& query, const Value& p, Value& stages) {
  if (auto it = query.find("project"); it != query.end()) {
    if (it->is_object()) {
      for (auto f = p.begin(); f != p.end(); ++f) (*it)[f.key()] = f.value();
    }
    stages.push_back(Stage("$project", *it));
  } else if (!p.empty()) {
    stages.push_back(Stage("$project", p));
  }
}

// True when `value` nests documents and lists more than `limit` levels deep.
// Walks without recursion: the value may come from outside.
bool DeeperThan(const Value& value, int limit) {
  std::vector<std::pair<const Value*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (depth >= limit) return true;
    for (const auto& child : *v) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// Every part of the query within the nesting bound, checked before anything
// is copied or walked recursively; the error names the query key holding the
// offending value.
Status CheckNesting(const Value& query) {
  for (auto it = query.begin(); it != query.end(); ++it) {
    if (DeeperThan(it.value(), kMaxFilterDepth)) return Fail(fmt::format("{}格式不正确", it.key()));
  }
  return {};
}

// Checks common to both translators.
Status CheckQuery(Value& query) {
  if (query.is_null()) query = Value::object();
  if (!query.is_object()) return Fail(std::string(kErrFilterFormat));
  return CheckNesting(query);
}

}  // namespace

errors::Result<Value> RemoveEmptyOrNilArray(Value data) {
  auto r = Clean("", std::move(data), 0);
  if (!r) return std::unexpected(r.error());
  if (r->outcome == Outcome::kEmptied) return Value::object();
  return std::move(r->value);
}

errors::Result<QueryPlan> PlanFilterOld(Value& query, const LiteralEq* literal) {
  if (auto s = CheckQuery(query); !s) return std::unexpected(s.error());
  if (literal != nullptr && DeeperThan(literal->value, kMaxFilterDepth)) return Fail(std::string(kErrFilterFormat));
  QueryPlan plan;
  Value& stages = plan.pipeline;
  Value p = Value::object();
  if (auto s = PrepareGroup(query, p); !s) return std::unexpected(s.error());

  // Joins before the grouping.
  auto lookups = LookupsOf(query);
  if (!lookups) return std::unexpected(lookups.error());
  bool grouped = false;
  if (*lookups != nullptr) {
    for (const auto& element : **lookups) {
      if (element.contains("$group")) {
        grouped = true;
        break;
      }
      if (auto proj = element.find("$project"); proj != element.end()) {
        if (!proj->is_object()) return Fail(ProjectFormatError());
        p = *proj;
      } else {
        stages.push_back(Stage("$lookup", element));
      }
    }
  }

  if (auto s = AppendFilterStages(query, grouped, stages); !s) return std::unexpected(s.error());
  if (literal != nullptr) {
    Value match = Value::object();
    match[MatchKey(literal->field, grouped)] = Value::object({{"$eq", literal->value}});
    stages.push_back(Stage("$match", std::move(match)));
  }
  if (grouped) AppendAfterGroup(**lookups, stages);

  auto count_only = CountOnlyWhenAsked(query, plan);
  if (!count_only) return std::unexpected(count_only.error());
  if (*count_only) return plan;
  if (auto s = CountWhenAsked(query, plan); !s) return std::unexpected(s.error());

  AppendSortSkipLimit(query, stages);
  AppendProjection(query, p, stages);
  return plan;
}

errors::Result<QueryPlan> PlanFilterLimitOld(Value& query) {
  if (auto s = CheckQuery(query); !s) return std::unexpected(s.error());
  QueryPlan plan;
  Value& stages = plan.pipeline;
  Value p = Value::object();
  if (auto s = PrepareGroup(query, p); !s) return std::unexpected(s.error());

  // Leading stages: the filters, with the joins of "queryLookupList"
  // before or after them.
  if (IsTrue(query, "hasForeignKey")) {
    Value joins = Value::array();
    if (auto list = query.find("queryLookupList"); list != query.end() && list->is_array()) {
      for (const auto& lookup : *list) joins.push_back(Stage("$lookup", lookup));
    }
    bool filters_first = IsTrue(query, "sortFirst");
    if (!filters_first) {
      for (auto& j : joins) stages.push_back(std::move(j));
    }
    if (auto s = AppendFilterStages(query, false, stages); !s) return std::unexpected(s.error());
    if (filters_first) {
      for (auto& j : joins) stages.push_back(std::move(j));
    }
  } else {
    if (auto s = AppendFilterStages(query, false, stages); !s) return std::unexpected(s.error());
  }

  auto count_only = CountOnlyWhenAsked(query, plan);
  if (!count_only) return std::unexpected(count_only.error());
  if (*count_only) return plan;

  auto lookups = LookupsOf(query);
  if (!lookups) return std::unexpected(lookups.error());
  bool grouped = false;
  if (*lookups != nullptr) {
    for (const auto& element : **lookups) grouped = grouped || element.contains("$group");
  }
  if (grouped) AppendAfterGroup(**lookups, stages);

  if (auto s = CountWhenAsked(query, plan); !s) return std::unexpected(s.error());

  AppendSortSkipLimit(query, stages);

  // Joins after paging: they touch only the documents of one page.
  if (*lookups != nullptr) {
    for (const auto& element : **lookups) {
      if (auto proj = element.find("$project"); proj != element.end()) {
        if (!proj->is_object()) return Fail(ProjectFormatError());
        p = *proj;
      } else if (!element.contains("$group")) {
        stages.push_back(Stage("$lookup", element));
      }
    }
  }
  AppendProjection(query, p, stages);
  return plan;
}

namespace {

errors::Result<int64_t> Run(const ctx::Context& ctx, const Collection& col, Value& result,
                            errors::Result<QueryPlan> plan) {
  if (!plan) return std::unexpected(plan.error());
  int64_t count = 0;
  if (plan->count) {
    auto n = FindCount(ctx, col, *plan->count);
    if (!n) return std::unexpected(n.error());
    count = *n;
  }
  if (plan->count_only) return count;
  auto docs = FindPipeline(ctx, col, plan->pipeline);
  if (!docs) return std::unexpected(docs.error());
  result = std::move(*docs);
  return count;
}

}  // namespace

errors::Result<int64_t> FindFilterOld(const ctx::Context& ctx, const Collection& col, Value& result, Value& query,
                                      const LiteralEq* literal) {
  return Run(ctx, col, result, PlanFilterOld(query, literal));
}

errors::Result<int64_t> FindFilterLimitOld(const ctx::Context& ctx, const Collection& col, Value& result,
                                           Value& query) {
  return Run(ctx, col, result, PlanFilterLimitOld(query));
}

}  // namespace mongodb
