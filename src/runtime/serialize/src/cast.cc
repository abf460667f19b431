// Conversions between the eleven array element types, found through one
// table keyed "<code name><bits>_<code name><bits>" (e.g. "int32_float32").
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "common/die_arith.h"
#include "serialize/c_api.h"
#include "serialize/diagnosis.h"
#include "serialize/ndarray.h"

namespace zn {
namespace serialize {

namespace {

// Storage type of each element type and its DataType. bool is one byte
// holding 0 or 1; as a source it is read as that byte's number.
struct BoolTag {};
template <typename T>
struct Elem {
  using Storage = T;
  static constexpr int kCode = std::is_floating_point_v<T> ? kZNFloat : (std::is_signed_v<T> ? kZNInt : kZNUInt);
  static constexpr int kBits = sizeof(T) * 8;
};
template <>
struct Elem<BoolTag> {
  using Storage = uint8_t;
  static constexpr int kCode = kZNUInt;
  static constexpr int kBits = 1;
};

template <typename S, typename T>
inline typename Elem<T>::Storage ConvertElem(typename Elem<S>::Storage v) {
  using TS = typename Elem<T>::Storage;
  if constexpr (std::is_same_v<T, BoolTag>) {
    return v != 0 ? 1 : 0;  // NaN is not zero and gives 1
  } else if constexpr (std::is_floating_point_v<typename Elem<S>::Storage> && std::is_integral_v<TS>) {
    // The die's conversion instruction: truncation toward zero, saturating at
    // 32 (or 64) bits with NaN giving 0; narrower targets keep the low bits.
    return DieCast<TS>(v);
  } else {
    return static_cast<TS>(v);
  }
}

}  // namespace

template <typename S, typename T>
struct CastFunctor {
  NDArray operator()(NDArray src) const {
    if constexpr (std::is_same_v<S, T>) {
      return src;  // shares the buffer; no element is touched
    } else {
      const int64_t n = src.Size();
      NDArray out = NDArray::Empty(std::vector<long>(src.Shape().begin(), src.Shape().end()),
                                   DataType(Elem<T>::kCode, Elem<T>::kBits, 1));
      const auto* in = static_cast<const typename Elem<S>::Storage*>(src.Data());
      auto* dst = static_cast<typename Elem<T>::Storage*>(out.Data());
      for (int64_t i = 0; i < n; ++i) dst[i] = ConvertElem<S, T>(in[i]);
      return out;
    }
  }
};

std::string GenKey(ZNTypeCode from_code, unsigned long from_bits, ZNTypeCode to_code, unsigned long to_bits) {
  std::string key = ZNTypeCode2Str(from_code);
  key += std::to_string(from_bits);
  key += "_";
  key += ZNTypeCode2Str(to_code);
  key += std::to_string(to_bits);
  return key;
}

class CastImpl {
 public:
  CastImpl() { AddSources<BoolTag, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float, double>(); }

  NDArray Cast(NDArray src, DataType to) const {
    const DataType from = src.dtype();
    const std::string key = GenKey(static_cast<ZNTypeCode>(from.code), from.bits, static_cast<ZNTypeCode>(to.code),
                                   to.bits);
    auto iter = case_func_map.find(key);
    ZNS_CHECK(iter != case_func_map.end()) << "not find cast func: " << key;
    return iter->second(src);
  }

  std::unordered_map<std::string, std::function<NDArray(NDArray)>> case_func_map;

 private:
  template <typename S, typename... Ts>
  void AddTargets() {
    (case_func_map.emplace(GenKey(static_cast<ZNTypeCode>(Elem<S>::kCode), Elem<S>::kBits,
                                  static_cast<ZNTypeCode>(Elem<Ts>::kCode), Elem<Ts>::kBits),
                           CastFunctor<S, Ts>()),
     ...);
  }
  template <typename... Ss>
  void AddSources() {
    (AddTargets<Ss, BoolTag, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float,
                double>(),
     ...);
  }
};

// Filled during the library's static initialisation, read-only afterwards.
static const CastImpl impl;

NDArray NDArray::Cast(DataType dtype) const { return impl.Cast(*this, dtype); }

}  // namespace serialize
}  // namespace zn
