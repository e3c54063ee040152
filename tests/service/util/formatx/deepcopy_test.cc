/*
 * Checks that a deep copy equals its source, shares nothing with it, keeps number kinds and
 * survives extreme nesting.
 */
#include "service/util/formatx/deepcopy.h"

#include <gtest/gtest.h>

namespace formatx {
namespace {

using json::Value;

TEST(DeepCopy, CopiesDocumentsAndListsAllTheWayDown) {
  Value source = Value::parse(R"({"a": {"b": [1, {"c": "x"}, [2.5, null]]}, "n": 7, "t": true})");
  Value copy = DeepCopy(source);
  EXPECT_EQ(copy, source);

  copy["a"]["b"][1]["c"] = "changed";
  copy["a"]["b"][2].push_back(3);
  copy["n"] = 8;
  EXPECT_EQ(source, Value::parse(R"({"a": {"b": [1, {"c": "x"}, [2.5, null]]}, "n": 7, "t": true})"));

  // Integers and doubles keep their kinds.
  EXPECT_TRUE(copy["a"]["b"][0].is_number_integer());
  EXPECT_TRUE(copy["a"]["b"][2][0].is_number_float());
}

TEST(DeepCopy, ScalarsAndEmptyContainers) {
  for (const char* text : {"null", "\"x\"", "0", "-3", "18446744073709551615", "1.5", "false", "{}", "[]"}) {
    Value v = Value::parse(text);
    Value copy = DeepCopy(v);
    EXPECT_EQ(copy, v) << text;
    // Equality alone is too weak here, because the JSON library treats 1 and 1.0 as equal across
    // number kinds.
    EXPECT_EQ(copy.type(), v.type()) << text;
  }
}

TEST(DeepCopy, DeepNestingDoesNotExhaustTheStack) {
  constexpr int kDepth = 200000;
  Value root = Value::object();
  Value* cur = &root;
  for (int i = 0; i < kDepth; ++i) {
    Value& next = (i % 2 == 0) ? (*cur)["k"] : (*cur)["l"];
    next = (i % 3 == 0) ? Value::array() : Value::object();
    if (next.is_array()) {
      next.push_back(Value::object());
      // Stepping into the array's object keeps cur on an object, so the next key can be added.
      // Every third level thus nests two containers instead of one.
      cur = &next[0];
    } else {
      cur = &next;
    }
  }
  (*cur)["leaf"] = 1;

  Value copy = DeepCopy(root);
  // Walked with a pointer, since comparing the two trees with == would recurse once per level and
  // could itself exhaust the stack.
  const Value* walk = &copy;
  int levels = 0;
  while (!walk->contains("leaf")) {
    const Value& next = walk->contains("k") ? (*walk)["k"] : (*walk)["l"];
    walk = next.is_array() ? &next[0] : &next;
    ++levels;
  }
  EXPECT_EQ(levels, kDepth);
  EXPECT_EQ((*walk)["leaf"], 1);
}

}  // namespace
}  // namespace formatx
