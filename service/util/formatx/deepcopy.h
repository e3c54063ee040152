// Deep copies of JSON values.
//
// `DeepCopy` gives a value that shares nothing with its source: documents
// and lists are copied member by member, all the way down; any other value
// (text, number, flag, null) is copied as it is. The copy is made without
// recursion, so a value nested arbitrarily deep (a query document from
// outside) cannot exhaust the stack.
#pragma once

#include "service/util/json/json.h"

namespace formatx {

json::Value DeepCopy(const json::Value& value);

}  // namespace formatx
