// Integers read from JSON and MessagePack documents. The JSON library's own
// get<integer>() converts a floating-point number with a plain cast, which is
// undefined behaviour outside the integer's range (a document holding
// 5.5e115 where a size belongs); the model file's configuration records and
// the graph documents take their integers through this helper instead.
#pragma once

#include <vector>

#include "common/die_arith.h"

namespace zn {

// A fractional number is cut toward zero and one outside T's range saturates
// (NaN gives 0); integers, booleans and the library's type errors for other
// kinds are left to the library's get.
template <typename T, typename Json>
T JsonInteger(const Json& j) {
  if (j.is_number_float()) return SaturatingCast<T>(j.template get<double>());
  return j.template get<T>();
}

// An array of such integers; anything but an array gets the library's error.
template <typename T, typename Json>
std::vector<T> JsonIntegers(const Json& j) {
  if (!j.is_array()) return j.template get<std::vector<T>>();
  std::vector<T> out;
  out.reserve(j.size());
  for (const Json& e : j) out.push_back(JsonInteger<T>(e));
  return out;
}

}  // namespace zn
