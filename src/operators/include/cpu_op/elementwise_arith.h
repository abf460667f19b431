// Element arithmetic shared by the elementwise families. Integer results wrap
// modulo 2^w (two's complement), as the die computes them, without the
// undefined behaviour of signed overflow in C++; the die's division and
// conversion rules come from common/die_arith.h.
#pragma once

#include <cmath>
#include <cstdint>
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

// Quotient in T. Integers truncate toward zero with the die's results for a
// zero divisor (0) and INT_MIN / -1 (INT_MIN); floats divide as IEEE 754.
template <typename T>
inline T DieQuotient(T a, T b) {
  if constexpr (std::is_integral_v<T>) return zn::DieDiv(a, b);
  else return a / b;
}

// Remainder in T with the sign of the dividend (C fmod). Integers stay exact
// in their own type and give 0 for a zero divisor; floats give NaN.
template <typename T>
inline T DieRemainder(T a, T b) {
  if constexpr (std::is_integral_v<T>) return zn::DieRem(a, b);
  else return std::fmod(a, b);
}

// A float rounded toward zero through a saturating 64-bit integer, as the
// die converts: clamped to +-2^63, NaN gives +0, a zero is +0. Integers pass.
template <typename T>
inline T TruncThroughInt64(T v) {
  if constexpr (std::is_floating_point_v<T>) return static_cast<T>(zn::SaturatingCast<int64_t>(v));
  else return v;
}

// Two's-complement negation and absolute value: the most negative integer
// gives itself, without the undefined behaviour of negating it in C++.
// Floats flip or clear the sign (NaN stays NaN, -0.0 gives +0.0 in abs).
template <typename T>
inline T WrappingNeg(T v) {
  if constexpr (std::is_integral_v<T>) return WrappingSub(T(0), v);
  else return -v;
}

template <typename T>
inline T WrappingAbs(T v) {
  if constexpr (std::is_integral_v<T>) return v < T(0) ? WrappingSub(T(0), v) : v;
  else return std::fabs(v);
}

// The arithmetic families' element functors (Add, Sub, Mul, RealDiv). They
// live here, with maximum and minimum, so that a fused pass of two of them
// (fused_chain.cc) computes exactly what the two operators compute.
template <typename T>
struct add : SameTypeElement<T> {
  T operator()(T a, T b) const { return WrappingAdd(a, b); }
};

template <typename T>
struct sub : SameTypeElement<T> {
  T operator()(T a, T b) const { return WrappingSub(a, b); }
};

template <typename T>
struct mul : SameTypeElement<T> {
  T operator()(T a, T b) const { return WrappingMul(a, b); }
};

template <typename T>
struct div : SameTypeElement<T> {
  T operator()(T a, T b) const { return DieQuotient(a, b); }
};

// The larger and the smaller of two elements, as numpy's maximum and minimum:
// a NaN in either operand gives NaN, whatever its position; of two equal
// values (+0 and -0) the first is kept. Branch-free selects, so that loops
// over them stay vectorised. The binary Maximum/Minimum families and the
// Max/Min reductions (accumulator first) share them.
template <typename T>
struct maximum : SameTypeElement<T> {
  T operator()(T a, T b) const { return ((b > a) | IsNaNElement(b)) ? b : a; }
};

template <typename T>
struct minimum : SameTypeElement<T> {
  T operator()(T a, T b) const { return ((b < a) | IsNaNElement(b)) ? b : a; }
};

}  // namespace cpu_op
