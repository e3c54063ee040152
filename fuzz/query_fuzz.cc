// Fuzzes the translation of query documents into pipelines. Input: a query
// document as JSON text. Both planners and the filter cleaning end with a
// pipeline of stages or an error, and what they build is encodable. The
// JSON form of the typed query reads back as the same typed query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/init/mongodb/query.h"
#include "service/util/json/json.h"

namespace {

void CheckPlan(const errors::Result<mongodb::QueryPlan>& plan) {
  if (!plan) return;
  if (!plan->pipeline.is_array()) std::abort();
  for (const auto& stage : plan->pipeline) {
    if (!stage.is_object() || stage.size() != 1 || !stage.begin().key().starts_with("$")) std::abort();
  }
  if (!json::Marshal(plan->pipeline)) std::abort();
  if (plan->count && !json::Marshal(*plan->count)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto query = json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!query) return 0;

  json::Value first = *query, second = *query;
  CheckPlan(mongodb::PlanFilterOld(first));
  CheckPlan(mongodb::PlanFilterLimitOld(second));
  if (query->is_object() && query->contains("filter")) {
    auto cleaned = mongodb::RemoveEmptyOrNilArray((*query)["filter"]);
    if (cleaned && !json::Marshal(*cleaned)) std::abort();
  }

  mongodb::QueryOption option;
  if (!mongodb::FromJson(*query, option)) return 0;
  auto text = json::Marshal(mongodb::ToJson(option));
  if (!text) return 0;  // a typed field may hold a number the encoder refuses
  auto back = json::Unmarshal(*text);
  if (!back) std::abort();
  mongodb::QueryOption again;
  if (!mongodb::FromJson(*back, again)) std::abort();
  auto text_again = json::Marshal(mongodb::ToJson(again));
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
