#include "service/util/formatx/deepcopy.h"

#include <utility>
#include <vector>

namespace formatx {

json::Value DeepCopy(const json::Value& value) {
  if (!value.is_structured()) return value;
  json::Value root = value.is_object() ? json::Value::object() : json::Value::array();
  // Each pending entry: a source container and its (still empty) copy.
  std::vector<std::pair<const json::Value*, json::Value*>> pending{{&value, &root}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    if (src->is_object()) {
      for (auto it = src->begin(); it != src->end(); ++it) {
        const json::Value& v = it.value();
        json::Value& slot = (*dst)[it.key()];
        if (v.is_object()) {
          slot = json::Value::object();
          pending.emplace_back(&v, &slot);
        } else if (v.is_array()) {
          slot = json::Value::array();
          pending.emplace_back(&v, &slot);
        } else {
          slot = v;
        }
      }
    } else {
      // Size the list first: references into it must stay valid while the
      // elements wait on the stack.
      auto& out = dst->get_ref<json::Value::array_t&>();
      out.resize(src->size());
      for (size_t i = 0; i < src->size(); ++i) {
        const json::Value& v = (*src)[i];
        if (v.is_object()) {
          out[i] = json::Value::object();
          pending.emplace_back(&v, &out[i]);
        } else if (v.is_array()) {
          out[i] = json::Value::array();
          pending.emplace_back(&v, &out[i]);
        } else {
          out[i] = v;
        }
      }
    }
  }
  return root;
}

}  // namespace formatx
