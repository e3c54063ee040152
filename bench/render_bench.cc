// Rendering a job's configuration: a configuration of 30 nodes holding 10
// placeholders, against a variables document of about 10 KB, on one core.
//
// Figures: BM_Render's items_per_second is renders per second (the copy of
// the configuration that rendering consumes is included, as the job frame
// decodes a fresh one per job); BM_ParseVariables parses the variables
// document alone. The ratio of their times is the cost of rendering
// relative to parsing the document. BM_CopyVariablesTree copies and frees
// the decoded tree: the part of parsing that is building the value.
// BM_VariablesDocument is what the job frame does with the variables: the
// encoder's text of the decoded document, written in one pass without the
// tree (reversed:1 with every object's members given in reverse order);
// BM_VariablesDocumentTwoSteps is the same by decoding and encoding.
//
// BM_RenderManyPlaceholders: N variables a0..aN-1 and one text
// "${a0}${a1}...${aN-1}", for N = 20,000 and 40,000; the time per render
// should grow in proportion to N (the document is indexed once per
// rendering and the text is built in one pass).
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/flow/template.h"

namespace {

// About 10 KB: 110 records of a few fields each, plus scalars.
std::string VariablesDocument() {
  json::Value doc = json::Value::object();
  doc["#project"] = "p1";
  doc["title"] = "Pump station report";
  doc["count"] = 110;
  doc["ratio"] = 0.875;
  json::Value records = json::Value::array();
  for (int i = 0; i < 110; ++i) {
    records.push_back({{"id", "device-" + std::to_string(i)},
                       {"name", "Pump number " + std::to_string(i)},
                       {"rpm", 1400 + i},
                       {"ok", i % 3 != 0},
                       {"tags", {"north", "line-" + std::to_string(i % 4)}}});
  }
  doc["devices"] = records;
  doc["owner"] = {{"name", "Li Lei"}, {"email", "lilei@example.com"}, {"dept", {{"id", "d1"}, {"name", "Ops"}}}};
  return json::Marshal(doc).value();
}

// 30 nodes (objects, arrays, texts, other scalars), 10 of the texts with a
// placeholder each.
json::Value Configuration() {
  return json::Value::parse(R"({
    "title": "Report: ${title}",
    "content": "<p>Dear {{owner.name}}, ${count} devices, ratio ${ratio}.</p>",
    "users": [{"id": "${owner.email}", "name": "x"}, {"id": "u2", "name": "y"}],
    "department": {"id": "${owner.dept.id}", "name": "{{owner.dept.name}}"},
    "sendTo": ["${devices.0.name}", "fixed@example.com"],
    "selectType": "user",
    "cc": ["a", "b"],
    "query": {"filter": {"@#$gte": "${devices.109.rpm}", "ok": true}, "limit": 10},
    "extra": {"first": "${devices.0.id}", "n": 1, "b": false, "z": null}
  })");
}

// Renders a fresh copy of `config` once per iteration.
void RenderEach(benchmark::State& state, const std::string& doc, const json::Value& config) {
  auto ctx = flow::Context::Background();
  const flow::RenderOptions render;  // no platform, the default script options
  for (auto _ : state) {
    auto r = flow::ConvertVariable(ctx, render, doc, config);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_Render(benchmark::State& state) {
  const std::string doc = VariablesDocument();
  const json::Value config = Configuration();
  state.counters["document_bytes"] = static_cast<double>(doc.size());
  RenderEach(state, doc, config);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Render);

void BM_RenderManyPlaceholders(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  json::Value vars = json::Value::object();
  std::string text;
  for (int i = 0; i < n; ++i) {
    vars["a" + std::to_string(i)] = i;
    text += "${a" + std::to_string(i) + "}";
  }
  const std::string doc = json::Marshal(vars).value();
  const json::Value config = {{"content", text}};
  RenderEach(state, doc, config);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RenderManyPlaceholders)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_ParseVariables(benchmark::State& state) {
  const std::string doc = VariablesDocument();
  for (auto _ : state) {
    auto v = json::Unmarshal(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseVariables);

// The frame's variables step as it was: decode the job's variables into a
// value, encode the value as the variables document.
void BM_VariablesDocumentTwoSteps(benchmark::State& state) {
  const std::string doc = VariablesDocument();
  for (auto _ : state) {
    auto v = json::Unmarshal(doc);
    auto text = json::Marshal(*v);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VariablesDocumentTwoSteps);

// The frame's variables step: the same document in one pass, no tree.
// Members are given in reverse order, as a writer that does not sort them
// may give them, so that every object is written again in order.
void BM_VariablesDocument(benchmark::State& state) {
  const std::string doc = VariablesDocument();
  const bool reversed = state.range(0) != 0;
  std::string text = doc;
  if (reversed) {
    std::function<json::OrderedValue(const json::OrderedValue&)> reverse = [&](const json::OrderedValue& node) {
      json::OrderedValue r = node;
      if (node.is_object()) {
        r = json::OrderedValue::object();
        std::vector<std::string> keys;
        for (const auto& [k, m] : node.items()) keys.push_back(k);
        for (auto k = keys.rbegin(); k != keys.rend(); ++k) r[*k] = reverse(node.at(*k));
      } else if (node.is_array()) {
        for (auto& e : r) e = reverse(e);
      }
      return r;
    };
    text = reverse(json::OrderedValue::parse(doc)).dump();
  }
  for (auto _ : state) {
    auto out = json::Canonical(text);
    if (!out || *out != doc) {
      state.SkipWithError("not the variables document");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VariablesDocument)->ArgName("reversed")->Arg(0)->Arg(1);

// Copies the decoded document and frees the copy: the cost of the value
// tree itself (one allocation per object, member, array and text), which
// any decoder that yields a json::Value pays on top of reading the text.
void BM_CopyVariablesTree(benchmark::State& state) {
  const json::Value tree = *json::Unmarshal(VariablesDocument());
  for (auto _ : state) {
    json::Value copy = tree;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyVariablesTree);

}  // namespace
