// Element arithmetic shared by the elementwise families. Integer results wrap
// modulo 2^w (two's complement), as the die computes them, without the
// undefined behaviour of signed overflow in C++; the die's division and
// conversion rules come from common/die_arith.h.
#pragma once

#include <type_traits>

#include "common/die_arith.h"

namespace cpu_op {

// Element types of a functor whose inputs and output share one type.
template <typename T>
struct SameTypeElement {
  using in_type = T;
  using out_type = T;
};

// Element types of a comparison: inputs of type T, one bool byte (0 or 1) out.
template <typename T>
struct BoolOutElement {
  using in_type = T;
  using out_type = bool;
};

// True for a NaN; integers never are. Written as a self-comparison so that
// the span loops keep it in vector registers.
template <typename T>
inline bool IsNaNElement(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return v != v;
  } else {
    (void)v;
    return false;
  }
}

template <typename T>
using WrapUnsigned = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, bool>, unsigned char, T>>;

template <typename T>
inline T WrappingAdd(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(static_cast<WrapUnsigned<T>>(static_cast<WrapUnsigned<T>>(a) + static_cast<WrapUnsigned<T>>(b)));
  } else {
    return a + b;
  }
}

template <typename T>
inline T WrappingSub(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(static_cast<WrapUnsigned<T>>(static_cast<WrapUnsigned<T>>(a) - static_cast<WrapUnsigned<T>>(b)));
  } else {
    return a - b;
  }
}

// Narrow unsigned types promote to int, whose product can overflow: multiply
// in at least unsigned int.
template <typename T>
inline T WrappingMul(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::common_type_t<WrapUnsigned<T>, unsigned int>;
    return static_cast<T>(static_cast<WrapUnsigned<T>>(static_cast<U>(static_cast<WrapUnsigned<T>>(a)) *
                                                       static_cast<U>(static_cast<WrapUnsigned<T>>(b))));
  } else {
    return a * b;
  }
}

}  // namespace cpu_op
