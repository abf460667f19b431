// A tensor shape as messages write it, "[a, b, c]": one home for every
// library's lines about shapes (the operators, the registry's tensors, the
// graph's load checks and the runtime API). Header-only, like the element
// counts beside it.
#pragma once

#include <string>
#include <vector>

namespace zn {

template <typename Dim>
std::string ShapeText(const std::vector<Dim>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i != 0 ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace zn
