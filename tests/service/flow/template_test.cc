#include "service/flow/template.h"

#include <regex>

#include <gtest/gtest.h>

namespace {

using flow::Context;

// No platform, the default script options.
const flow::RenderOptions kRender;

// Renders a node against a variables document.
errors::Result<json::Value> Render(std::string_view doc, json::Value node) {
  return flow::ConvertVariable(Context::Background(), kRender, doc, std::move(node));
}

std::string Encoded(const json::Value& v) { return json::Marshal(v).value_or("<unencodable>"); }

TEST(FindAll, MatchesAreLeftmostShortestAndStayOnOneLine) {
  struct Case {
    std::string text;
    flow::Marker marker;
    std::vector<std::string> bodies;
  } cases[] = {
      {"${a}${b}", flow::kReg, {"a", "b"}},
      {"$${a}", flow::kReg, {"a"}},
      {"${a${b}}", flow::kReg, {"a${b"}},  // no nesting: the first "}" closes
      {"${}", flow::kReg, {}},             // a name needs one character
      {"${}}", flow::kReg, {"}"}},
      {"${a\n}${b}", flow::kReg, {"b"}},
      {"${\n}", flow::kReg, {}},
      {"{{{a}}}", flow::kRegTemplate, {"{a"}},
      {"{{}}", flow::kRegTemplate, {}},
      {"{##}", flow::kRegScripts, {}},
      {"{###}", flow::kRegScripts, {"#"}},
      {"{#1#}\n{#2\n#}", flow::kRegScripts, {"1"}},
      {"<js>1</js><js>2</js>", flow::kRegJS, {"1", "2"}},
      {"<js></js></js>", flow::kRegJS, {"</js>"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& m : flow::FindAll(c.text, c.marker)) {
      EXPECT_EQ(m.text, std::string(c.marker.open) + std::string(m.body) + std::string(c.marker.close));
      got.emplace_back(m.body);
    }
    EXPECT_EQ(got, c.bodies) << c.text;
  }
}

// The worked examples of the templating language, and the edge cases around
// them, against one small variables document.
constexpr std::string_view kDoc = R"({"#project":"p1","a${b":"nested","e":"","f":2.5,"n":5,"o":{"k":[1,2]},)"
                                  R"("obj":{"s":"a@#$b","tpl":"${n}"},"q\"":1,"t":"x","t2":"a@#$b","z":null})";

TEST(ConvertVariable, Texts) {
  struct Case {
    std::string text;
    json::Value want;
  } cases[] = {
      {"${n}", 5},
      {"{{n}}", 5},
      {"n=${n}", "n=5"},
      {"${o.k.1}", 2},
      {"${o}", json::Value::parse(R"({"k":[1,2]})")},
      {"o=${o}", R"(o={"k":[1,2]})"},
      {"${f}!", "2.5!"},
      {"${f}", 2.5},
      {"${z}", nullptr},
      {"[${z}]", "[]"},
      {" ${t}", " x"},
      {"${t}-{{t}}", "x-x"},
      {"${t}${t}", "xx"},
      {"a@#$b", "a$b"},
      {"", ""},
      {"${}", "${}"},
      {"{{}}", "{{}}"},
      {"${n\n}", "${n\n}"},
      {"${a${b}}", "nested}"},
      {"${#project}", "p1"},
      {"${t2}", "a$b"},                                                 // "@#$" in a rendered text
      {"${obj}", json::Value::parse(R"({"s":"a@#$b","tpl":"${n}"})")},  // not rendered again
      {"${obj.tpl}", "${n}"},
      {"{#${e}#}${n}", 5},  // the script leaves exactly one placeholder
      {"{#${o}.missing#}", nullptr},
      {"a{#${o}.missing#}", "aundefined"},
      {"{#${n}+1#}", 6},
      {"<js>${n}+1</js>-{#${n}+1#}", "6-6"},
      {"{#${n}#}{#${t}#}", "5x"},
      {"{#1+2#}", "1+2"},
  };
  for (const auto& c : cases) {
    auto r = Render(kDoc, c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(Encoded(*r), Encoded(c.want)) << c.text;
    EXPECT_EQ(r->type(), c.want.type()) << c.text;
  }
}

TEST(ConvertVariable, ObjectsAndArraysInPlace) {
  auto r = Render(
      kDoc, json::Value::parse(R"({"@#$gte":"${n}","a":["${t}",{"b":"{{f}}"},3,true,null],"x@#$@#$y":{},"e":[]})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Encoded(*r), R"({"$gte":5,"a":["x",{"b":2.5},3,true,null],"e":[],"x$$y":{}})");
}

TEST(ConvertVariable, Errors) {
  struct Case {
    json::Value node;
    std::string want;
  } cases[] = {
      {"${missing}", "替换模版[${missing}]数据错误,变量值[missing]不存在或格式不正确"},
      {"Hello ${user.name}", "替换模版[Hello ${user.name}]数据错误,变量值[user.name]不存在或格式不正确"},
      // Nested nodes pass the text node's error up unchanged.
      {json::Value::parse(R"({"a":{"b":[1,"x${n}y${nope}"]}})"),
       "替换模版[x${n}y${nope}]数据错误,变量值[nope]不存在或格式不正确"},
      {"{#${nope}+1#}", "替换模版[{#${nope}+1#}]数据错误,变量值[nope]不存在或格式不正确"},
      // A quote in a path breaks the generated member reference when the
      // variable exists; when it does not, the lookup fails first.
      {"{#${q\"}#}", "替换模版[{#${q\"}#}]数据错误,脚本执行错误,"},
      {"{#${w\"}#}", "替换模版[{#${w\"}#}]数据错误,变量值[w\"]不存在或格式不正确"},
      {"${#$time.date}", "替换模版[${#$time.date}]数据错误,系统时间变量格式不正确"},
      {"${#$timer}", "替换模版[${#$timer}]数据错误,系统时间变量格式不正确"},
  };
  for (const auto& c : cases) {
    auto r = Render(kDoc, c.node);
    ASSERT_FALSE(r.has_value()) << c.node.dump();
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

TEST(ConvertVariable, TimeNames) {
  auto now = Render(kDoc, "${#$time}");
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(std::regex_match(now->get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  auto date = Render(kDoc, "on {{#$time,date}}");
  ASSERT_TRUE(date.has_value());
  EXPECT_TRUE(std::regex_match(date->get<std::string>(), std::regex(R"(on \d{4}-\d\d-\d\d)")));
  auto other = Render(kDoc, "${#$time,hours,x}");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->get<std::string>().size(), 19u);
  // A "." makes the path unreadable as one member name: missing, no error.
  auto dotted = Render(kDoc, json::Value::array({"${#$time,date.x}", "[${#$time,date.x}]"}));
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ(Encoded(*dotted), R"([null,"[]"])");
  // The variables document wins over the clock.
  EXPECT_EQ(Render(R"({"#$time":"fixed"})", "${#$time}").value(), "fixed");
}

// Numbers as the job frame hands them over (decoded, then encoded again):
// their text form is the shortest decimal that reads back the same.
TEST(ConvertVariable, LargeNumbersAsShortestDecimals) {
  auto vars = json::Unmarshal(R"({"a":1e23,"c":123456789012345678901234567890,"m":1e308,"s":-2.5e-7})");
  ASSERT_TRUE(vars.has_value());
  const std::string doc = json::Marshal(*vars).value();
  EXPECT_EQ(Render(doc, "t=${a} ${c}").value(), "t=100000000000000000000000 123456789012345680000000000000");
  EXPECT_EQ(Render(doc, "${m}|${s}").value(), "1" + std::string(308, '0') + "|-0.00000025");
}

// One rendering produces at most 16 MiB, however the configuration
// multiplies its variables.
TEST(ConvertVariable, RenderedOutputIsBounded) {
  const std::string doc = R"({"#project":"p","big":")" + std::string(size_t{1} << 20, 'v') + R"(","n":1})";
  const std::string too_large = "渲染结果超过16777216字节的上限";
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += "${big}";
  json::Value whole_texts = json::Value::array();
  json::Value texts = json::Value::array();
  for (int i = 0; i < 17; ++i) {
    whole_texts.push_back("${big}");
    texts.push_back("x{{big}}");
  }
  struct Case {
    const char* name;
    json::Value node;
  } cases[] = {
      {"one text", seventeen},
      {"typed values of many texts", whole_texts},
      {"many texts", texts},
      {"a script's text", "{#${n} && 'q'.repeat(17000000)#}!"},
      {"a script's value", "{#${n} && 'q'.repeat(17000000)#}"},
      {"many scripts", "{#${n} && 'q'.repeat(6000000)#}{#${n} && 'r'.repeat(6000000)#}{#${n} && 's'.repeat(6000000)#}"},
      // 17 distinct paths, each to the same 1 MiB.
      {"many paths to one value",
       "${big}${b\\ig}${bi\\g}${\\big}${bi?}${b?g}${?ig}${b*}${bi*}${*ig}${*g}${?i?}${??g}${b??}${???}${big*}${*big}"},
      {"a script bringing placeholders", "{#${n} && ('$' + '{big}').repeat(17)#}!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();  // the script's diagnostic lines
    auto r = Render(doc, c.node);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("替换模版[")) << r.error().message().substr(0, 200);
    EXPECT_TRUE(r.error().message().ends_with(too_large)) << r.error().message().substr(0, 200);
  }
  // Just below the bound is fine.
  whole_texts.erase(0);
  whole_texts.erase(0);
  EXPECT_TRUE(Render(doc, whole_texts).has_value());
}

TEST(ConvertVariable, OneRenderingIsBoundedInTime) {
  constexpr std::string_view doc = R"({"n":1})";
  // Long enough that the interpreter and both libraries are loaded before it
  // runs out, also in a sanitizer build on a loaded machine: the call is what
  // must meet the bound.
  flow::RenderState state(kRender, doc, std::chrono::seconds(2));
  testing::internal::CaptureStdout();
  auto r = flow::TemplateParse(Context::Background(), "{#(function () { for (;;) {} })(${n})#}", state);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "脚本函数执行错误,RangeError: execution timeout (rendering limit 30000 ms)");
  // Whatever comes after fails at once.
  r = flow::TemplateParse(Context::Background(), "${n}", state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "渲染超过30000毫秒的时限");
}

// Paths through platform records and system variables: the checks made
// before any request, and the requests without a platform (the requests
// themselves: extra_itest.cc).
TEST(ConvertVariable, RecordReferences) {
  constexpr std::string_view doc =
      R"({"#$noid":{"_tableName":"node"},"#$notable":{"id":"X"},"#$odd":{"_tableName":"other","id":"X"},)"
      R"("#$pump":{"_tableName":"node","id":"A17"},"#project":"p1","a#$b":{"_tableName":"other","id":"Y"}})";
  EXPECT_EQ(Render(doc, "${#$pump.uid}").value(), "A17");
  struct Case {
    std::string doc;
    std::string path;
    std::string want;
  } cases[] = {
      {std::string(doc), "#$other", "变量[#$other]配置格式不正确"},
      {std::string(doc), "#$odd.colour", "项目[p1]变量[#$odd.colour]变量不存在"},
      {std::string(doc), "a#$b.c", "项目[p1]变量[a#$b.c]变量不存在"},
      {std::string(doc), "#$noid.name", "项目[p1]变量[#$noid.name]ID变量为空"},
      {std::string(doc), "#$notable.name", "项目[p1]变量[#$notable.name]表名变量为空"},
      {R"({"#project":null,"#$pump":{"id":"A17","_tableName":"node"}})", "#$pump.name", "项目ID变量为空"},
      {R"({"#project":"","#$pump":{"id":"A17","_tableName":"node"}})", "x.#$systemVariable.rate", "项目ID变量为空"},
      {std::string(doc), "#$pump.name", "项目[p1]变量[#$pump.name]查询资产错误,API客户端未配置"},
      {std::string(doc), "#$systemVariable.rate", "项目[p1]查询系统变量[#$systemVariable.rate]错误,API客户端未配置"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.doc, "${" + c.path + "}");
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), "替换模版[${" + c.path + "}]数据错误," + c.want);
  }
  // Time names need no project.
  EXPECT_TRUE(Render(R"({"#project":null})", "${#$time}").has_value());
}

}  // namespace
