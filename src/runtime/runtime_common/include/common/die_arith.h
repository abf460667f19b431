// The die's (aarch64) arithmetic, made explicit so that results are the same
// on every build machine: integer division and remainder by zero give 0,
// INT_MIN / -1 gives INT_MIN, and float-to-integer conversion saturates with
// NaN giving 0.
// Plain char is unsigned on the die; the build passes -funsigned-char.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace zn {

// Integer quotient as the die's sdiv/udiv computes it.
template <typename T>
constexpr T DieDiv(T a, T b) {
  static_assert(std::is_integral_v<T>, "DieDiv is for integers");
  if (b == 0) return T(0);
  if constexpr (std::is_signed_v<T>) {
    if (a == std::numeric_limits<T>::min() && b == T(-1)) return a;
  }
  return T(a / b);
}

// Integer remainder with the sign of the dividend, defined for every pair:
// a % 0 gives 0 (like the quotient above, a zero divisor yields 0, not the
// dividend that a bare sdiv+msub would leave), INT_MIN % -1 gives 0.
template <typename T>
constexpr T DieRem(T a, T b) {
  static_assert(std::is_integral_v<T>, "DieRem is for integers");
  if (b == 0) return T(0);
  if constexpr (std::is_signed_v<T>) {
    if (b == T(-1)) return T(0);
  }
  return T(a % b);
}

// Float to integer clamped to the range of To; NaN gives 0.
template <typename To, typename From>
constexpr To SaturatingCast(From v) {
  static_assert(std::is_integral_v<To>, "SaturatingCast converts to integers");
  if constexpr (std::is_floating_point_v<From>) {
    if (std::isnan(v)) return To(0);
    // Compare in long double so that the limits of 64-bit types are exact.
    const long double x = static_cast<long double>(v);
    if (x <= static_cast<long double>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (x >= static_cast<long double>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    return static_cast<To>(v);
  }
}

// Exactly what static_cast<To>(float) does on the die: the conversion
// instruction saturates to 32 bits (or 64 for 64-bit targets) and narrower
// targets then keep the low bits. Integer sources convert as C++ does.
template <typename To, typename From>
constexpr To DieCast(From v) {
  if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To> && !std::is_same_v<To, bool>) {
    if constexpr (sizeof(To) >= 8) {
      return SaturatingCast<To>(v);
    } else if constexpr (std::is_signed_v<To>) {
      return static_cast<To>(SaturatingCast<int32_t>(v));
    } else {
      return static_cast<To>(SaturatingCast<uint32_t>(v));
    }
  } else {
    return static_cast<To>(v);
  }
}

}  // namespace zn
