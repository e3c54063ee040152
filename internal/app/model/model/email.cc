/*
 * Carries out record operations on a project's collections by building a collection handle from
 * the database and table names and passing it to the generic operations. Reads gather a list and
 * its count through a shared helper, while most writes go through another that adds a stack to a
 * failure. The two uniqueness checks share one routine, which looks up a member's value and
 * decides from the first match whether it belongs to the record being edited. No state is kept
 * between calls beyond the client handles.
 */
#include "internal/app/model/model/email.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace model {

namespace {

// Success passes through unchanged; only a failure is wrapped, so the error keeps its text and
// gains this call's stack.
errors::Status Stacked(errors::Status s) {
  if (!s) return std::unexpected(errors::WithStack(s.error()));
  return s;
}

// A member value as the checks' messages show it: a text as it is,
// anything else in its JSON form.
std::string Shown(const json::Value& v) {
  // Returned without JSON quotes: the text Weekly shows as Weekly, while the number 42 goes
  // through Marshal and shows as 42.
  if (v.is_string()) return v.get<std::string>();
  auto text = json::Marshal(v);
  // If the value cannot be marshalled, the name of its kind stands in, so the check still has a
  // message to give.
  return text ? *text : std::string(json::KindName(v));
}

// Runs `read` into a fresh list; the count it reports goes beside the list.
template <class Read>
errors::Result<QueryResult> Collect(Read&& read) {
  // The list is local, so whatever `read` put into it before failing is dropped with it and the
  // caller sees only the error. The count is the one `read` reports, not one taken from the list's
  // size.
  QueryResult out;
  auto n = read(out.items);
  if (!n) return std::unexpected(n.error());
  out.count = *n;
  return out;
}

}  // namespace

errors::Result<QueryResult> Email::Query(const ctx::Context& ctx, const std::string& dbName, json::Value query) const {
  // The table constant is a string_view, which does not convert to a std::string by itself, hence
  // the explicit copy.
  return QueryAny(ctx, dbName, std::string(kReportTable), std::move(query));
}

errors::Result<QueryResult> Email::QueryAny(const ctx::Context& ctx, const std::string& dbName,
                                            const std::string& tableName, json::Value query) const {
  // The `model::` prefix is needed: inside the class a bare Query would find the member functions
  // and hide the generic operation. Capturing by reference is sound because Collect runs the
  // lambda before it returns. `query` is this call's own copy, so the caller's document cannot
  // change.
  return Collect([&](json::Value& items) { return model::Query(ctx, Table(dbName, tableName), items, query); });
}

errors::Result<QueryResult> Email::QueryLimit(const ctx::Context& ctx, const std::string& dbName,
                                              json::Value query) const {
  return QueryLimitAny(ctx, dbName, std::string(kReportTable), std::move(query));
}

errors::Result<QueryResult> Email::QueryLimitAny(const ctx::Context& ctx, const std::string& dbName,
                                                 const std::string& tableName, json::Value query) const {
  return Collect([&](json::Value& items) { return model::QueryLimit(ctx, Table(dbName, tableName), items, query); });
}

errors::Result<json::Value> Email::Get(const ctx::Context& ctx, const std::string& dbName,
                                       const std::string& id) const {
  return GetAny(ctx, dbName, std::string(kReportTable), id);
}

errors::Result<json::Value> Email::GetAny(const ctx::Context& ctx, const std::string& dbName,
                                          const std::string& tableName, const std::string& id) const {
  // Starts as an empty object for the operation to fill; on failure it is discarded and only the
  // error goes back, without a further stack.
  json::Value out = json::Value::object();
  if (auto s = model::Get(ctx, Table(dbName, tableName), id, out); !s) return std::unexpected(s.error());
  return out;
}

errors::Status Email::Create(const ctx::Context& ctx, const std::string& dbName, json::Value document) const {
  // Goes to the generic operation directly. Routing it through CreateAny while keeping Stacked
  // here would record the stack twice.
  return Stacked(model::Create(ctx, Table(dbName, kReportTable), std::move(document)));
}

errors::Status Email::CreateAny(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                                json::Value document) const {
  return Stacked(model::Create(ctx, Table(dbName, tableName), std::move(document)));
}

errors::Status Email::Update(const ctx::Context& ctx, const std::string& dbName, const std::string& id,
                             const json::Value& changes) const {
  return Stacked(model::Update(ctx, Table(dbName, kReportTable), id, changes));
}

errors::Status Email::UpdateAny(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                                const std::string& id, const json::Value& changes) const {
  return Stacked(model::Update(ctx, Table(dbName, tableName), id, changes));
}

errors::Status Email::UpdateAllAny(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                                   const json::Value& changes) const {
  // Takes neither an id nor a filter, so nothing passed from here narrows which documents of the
  // collection are changed.
  return Stacked(model::UpdateAll(ctx, Table(dbName, tableName), changes));
}

errors::Status Email::Replace(const ctx::Context& ctx, const std::string& dbName, const std::string& id,
                              const json::Value& document) const {
  return Stacked(model::Replace(ctx, Table(dbName, kReportTable), id, document));
}

errors::Status Email::ReplaceAny(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                                 const std::string& id, const json::Value& document) const {
  return Stacked(model::Replace(ctx, Table(dbName, tableName), id, document));
}

errors::Status Email::Delete(const ctx::Context& ctx, const std::string& dbName, const std::string& id) const {
  return Stacked(model::Delete(ctx, Table(dbName, kReportTable), id));
}

errors::Status Email::DeleteAny(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                                const std::string& id) const {
  return Stacked(model::Delete(ctx, Table(dbName, tableName), id));
}

errors::Status Email::DeleteMany(const ctx::Context& ctx, const std::string& dbName, const json::Value& filter) const {
  // The filter alone selects the documents, and it is passed on as the caller gave it.
  return Stacked(model::DeleteMany(ctx, Table(dbName, kReportTable), filter));
}

errors::Result<QueryResult> Email::FindPipeline(const ctx::Context& ctx, const std::string& dbName,
                                                const json::Value& pipeline) const {
  return FindPipelineAny(ctx, dbName, std::string(kReportTable), pipeline);
}

errors::Result<QueryResult> Email::FindPipelineAny(const ctx::Context& ctx, const std::string& dbName,
                                                   const std::string& tableName, const json::Value& pipeline) const {
  return Collect(
      [&](json::Value& items) { return model::FindPipeline(ctx, Table(dbName, tableName), items, pipeline); });
}

errors::Result<HandlerResult> Email::FindPipelineHandler(const ctx::Context& ctx, const std::string& dbName,
                                                         const std::string& tableName,
                                                         const json::Value& pipeline) const {
  HandlerResult out;
  // The results land in a typed list of handler records, which Collect cannot hold, so its steps
  // are repeated here: the count beside the list, and the list dropped on failure.
  auto n = FindPipelineStruct(ctx, Table(dbName, tableName), out.items, pipeline);
  if (!n) return std::unexpected(n.error());
  out.count = *n;
  return out;
}

errors::Result<int64_t> Email::FindCount(const ctx::Context& ctx, const Collection& col,
                                         const json::Value& pipeline) const {
  // The caller supplies the collection handle, so this method does not use Table and the client in
  // `DB` plays no part.
  auto n = model::FindCount(ctx, col, pipeline);
  if (!n) return std::unexpected(errors::WithStack(n.error()));
  return *n;
}

errors::Status Email::UpdateMany(const ctx::Context& ctx, const std::string& dbName, const std::string& tableName,
                                 const json::Value& filter, const json::Value& update) const {
  return model::UpdateMany(ctx, Table(dbName, tableName), filter, update);
}

errors::Status Email::UpdateManyWithOption(const ctx::Context& ctx, const std::string& dbName,
                                           const std::string& tableName, const json::Value& filter,
                                           const json::Value& update, const mongodb::UpdateOptions& options) const {
  return model::UpdateManyWithOption(ctx, Table(dbName, tableName), filter, update, options);
}

errors::Result<InsertManyResult> Email::SaveManyWithoutConvert(const ctx::Context& ctx, const std::string& dbName,
                                                               const std::string& tableName,
                                                               const std::vector<json::Value>& documents) const {
  // Calls the mongodb layer directly instead of a generic operation of this namespace, which
  // leaves the documents as the caller built them.
  return mongodb::InsertMany(ctx, Table(dbName, tableName), documents);
}

namespace {

// The uniqueness check of one member (see CheckID and CheckName).
errors::Status CheckUnique(const ctx::Context& ctx, const Collection& col, const json::Value& document,
                           const char* member, const std::string& id, std::string_view taken_new,
                           std::string_view taken_other) {
  // A document that is not an object has no member to compare, so it passes without a query.
  if (!document.is_object()) return {};
  auto it = document.find(member);
  if (it == document.end()) return {};
  // The value comes from outside: a document or list in it is compared as
  // it is, a literal, never operators of the query or keys to rename.
  json::Value query = json::Value::object();
  // Lives until the function returns, so the pointer handed to the lookup stays valid during the
  // call.
  std::optional<mongodb::LiteralEq> literal;
  // A name such as {"$ne":1} takes this branch and must equal a stored value as a whole. `query`
  // then stays an empty object and the literal carries the condition.
  if (it->is_structured()) {
    literal = mongodb::LiteralEq{member, *it};
  } else {
    // Plain values become an ordinary filter: "Weekly" for "name" gives
    // {"filter":{"name":"Weekly"}}. A null member comes this way too, since only a missing one
    // skips the check.
    query["filter"][member] = *it;
  }

  json::Value found = json::Value::array();
  // A failed lookup is returned as an error, so it is never mistaken for a free value.
  if (auto n = mongodb::FindFilterOld(ctx, col, found, query, literal ? &*literal : nullptr); !n) {
    return std::unexpected(n.error());
  }
  if (found.empty()) return {};

  std::string shown = Shown(*it);
  // While a record is being created, any match means the value is taken, so the found id need not
  // be read. fmt::runtime is required because the template arrives as a parameter and not as a
  // compile-time constant.
  if (id.empty()) return std::unexpected(errors::New(fmt::format(fmt::runtime(taken_new), shown)));
  const json::Value& first = found[0];
  // For a non-object, both this and the comparison below yield end(), so it ends in the id type
  // error instead of a member access.
  auto found_id = first.is_object() ? first.find("id") : first.end();
  if (found_id == first.end() || !found_id->is_string()) {
    return std::unexpected(errors::New(std::string(kErrFoundIDType)));
  }
  // The first match is the edited record itself, so keeping its own value is no conflict. With
  // `id` "7", a match whose id is "7" passes and one with "9" falls through to the error.
  if (found_id->get<std::string>() == id) return {};
  return std::unexpected(errors::New(fmt::format(fmt::runtime(taken_other), shown)));
}

}  // namespace

errors::Status Email::CheckID(const ctx::Context& ctx, const std::string& dbName, const json::Value& document,
                              const std::string& id) const {
  // Creating and editing share one text here, so the number message is passed twice.
  return CheckUnique(ctx, Table(dbName, kReportTable), document, "id", id, kErrNumberTaken, kErrNumberTaken);
}

errors::Status Email::CheckName(const ctx::Context& ctx, const std::string& dbName, const json::Value& document,
                                const std::string& id) const {
  // The wording depends on the case: the first text is used when `id` is empty, the second when
  // another record holds the name.
  return CheckUnique(ctx, Table(dbName, kReportTable), document, "name", id, kErrNameTaken, kErrEmailNameTaken);
}

}  // namespace model
