// Registration of operator keys as one table line per operator.
//
// Each key gets its creator class (operator name, type suffix, "Creator", in
// namespace cpu_op) and a file-level registrar object named g_register_ and
// the creator's name, constructed with the key while the library loads.
// Keys of one file register in the order of its lines and type lists.
//
//   template <typename T> using MulPlugin = BinaryOpPlugin<Eigen::ThreadPoolDevice, mul<T>>;
//   ZN_REGISTER_OP_FAMILY(Mul, MulPlugin, ZN_TYPES_BINARY, float)
// or, for a binary family, only
//   ZN_REGISTER_BINARY_OP(Mul, mul)
#pragma once

#include <memory>

#include "opregister/registry.h"

// Type lists: X(OP, PLUGIN, key suffix, element type).
// The ten types of the elementwise binary families, in their key order.
#define ZN_TYPES_BINARY(X, OP, PLUGIN)  \
  X(OP, PLUGIN, float, float)           \
  X(OP, PLUGIN, double, double)         \
  X(OP, PLUGIN, int8_t, signed char)    \
  X(OP, PLUGIN, int16_t, short)         \
  X(OP, PLUGIN, int32_t, int)           \
  X(OP, PLUGIN, int64_t, long)          \
  X(OP, PLUGIN, uint8_t, unsigned char) \
  X(OP, PLUGIN, uint16_t, unsigned short) \
  X(OP, PLUGIN, uint32_t, unsigned int) \
  X(OP, PLUGIN, uint64_t, unsigned long)

// The eight types most other families register, in their key order.
#define ZN_TYPES_EIGHT(X, OP, PLUGIN)     \
  X(OP, PLUGIN, uint8_t, unsigned char)   \
  X(OP, PLUGIN, int8_t, signed char)      \
  X(OP, PLUGIN, uint16_t, unsigned short) \
  X(OP, PLUGIN, int16_t, short)           \
  X(OP, PLUGIN, int32_t, int)             \
  X(OP, PLUGIN, int64_t, long)            \
  X(OP, PLUGIN, float, float)             \
  X(OP, PLUGIN, double, double)

// The eight integer types, unsigned first (LUT; bare key uint8).
#define ZN_TYPES_INTEGER(X, OP, PLUGIN)   \
  X(OP, PLUGIN, uint8_t, unsigned char)   \
  X(OP, PLUGIN, uint16_t, unsigned short) \
  X(OP, PLUGIN, uint32_t, unsigned int)   \
  X(OP, PLUGIN, uint64_t, unsigned long)  \
  X(OP, PLUGIN, int8_t, signed char)      \
  X(OP, PLUGIN, int16_t, short)           \
  X(OP, PLUGIN, int32_t, int)             \
  X(OP, PLUGIN, int64_t, long)

// The ten types of the reduction families: the integers, then the floats.
#define ZN_TYPES_REDUCE(X, OP, PLUGIN) \
  ZN_TYPES_INTEGER(X, OP, PLUGIN)      \
  X(OP, PLUGIN, float, float)          \
  X(OP, PLUGIN, double, double)

// Floats and the signed integers (Abs, Neg).
#define ZN_TYPES_SIGNED(X, OP, PLUGIN) \
  X(OP, PLUGIN, float, float)          \
  X(OP, PLUGIN, double, double)        \
  X(OP, PLUGIN, int8_t, signed char)   \
  X(OP, PLUGIN, int16_t, short)        \
  X(OP, PLUGIN, int32_t, int)          \
  X(OP, PLUGIN, int64_t, long)

// The two floating types (the transcendental and rounding functions).
#define ZN_TYPES_FLOATING(X, OP, PLUGIN) \
  X(OP, PLUGIN, float, float)            \
  X(OP, PLUGIN, double, double)

// Single precision alone (NMSRotated, ROIAlignRotated).
#define ZN_TYPES_FLOAT_ONLY(X, OP, PLUGIN) X(OP, PLUGIN, float, float)

// The ten element types of Concat, in its key order.
#define ZN_TYPES_CONCAT(X, OP, PLUGIN)     \
  X(OP, PLUGIN, uint8_t, unsigned char)    \
  X(OP, PLUGIN, int8_t, signed char)       \
  X(OP, PLUGIN, uint16_t, unsigned short)  \
  X(OP, PLUGIN, int16_t, short)            \
  X(OP, PLUGIN, int32_t, int)              \
  X(OP, PLUGIN, uint32_t, unsigned int)    \
  X(OP, PLUGIN, int64_t, long)             \
  X(OP, PLUGIN, uint64_t, unsigned long)   \
  X(OP, PLUGIN, float, float)              \
  X(OP, PLUGIN, double, double)

// One creator class and its registrar for an explicit key; the plugin type
// comes last so that it may contain commas:
//   ZN_OP_KEY(AndCreator, "And", BinaryOpPlugin<Eigen::ThreadPoolDevice, logical_and>)
// The class is final: OpCreator's destructor is not virtual (the registrar's
// shared pointer destroys the concrete class), so nothing may derive from it.
#define ZN_OP_KEY(CREATOR, KEY, ...)                                                           \
  class CREATOR final : public OpCreator {                                                     \
   public:                                                                                     \
    std::shared_ptr<OpPlugin> Create() override { return std::make_shared<__VA_ARGS__>(); } \
  };                                                                                           \
  static Registrar<CREATOR> g_register_##CREATOR(KEY);

// "OP_SUFFIX" creating PLUGIN<TYPE>.
#define ZN_OP_TYPED_KEY(OP, PLUGIN, SUFFIX, TYPE) ZN_OP_KEY(OP##SUFFIX##Creator, #OP "_" #SUFFIX, PLUGIN<TYPE>)
// The bare key "OP" creating PLUGIN<TYPE>.
#define ZN_OP_BARE_KEY(OP, PLUGIN, TYPE) ZN_OP_KEY(OP##Creator, #OP, PLUGIN<TYPE>)

// Every type of TYPE_LIST, then the bare key for BARE_TYPE. PLUGIN is a
// template (alias) over the element type, visible in namespace cpu_op.
#define ZN_REGISTER_OP_FAMILY(OP, PLUGIN, TYPE_LIST, BARE_TYPE) \
  namespace cpu_op {                                            \
  TYPE_LIST(ZN_OP_TYPED_KEY, OP, PLUGIN)                        \
  ZN_OP_BARE_KEY(OP, PLUGIN, BARE_TYPE)                         \
  }

// A two-input elementwise family over the ten types, bare key float:
// FUNCTOR is a template over the element type in namespace cpu_op.
#define ZN_REGISTER_BINARY_OP(OP, FUNCTOR)                                     \
  namespace cpu_op {                                                          \
  template <typename T>                                                       \
  using OP##BinaryPlugin = BinaryOpPlugin<Eigen::ThreadPoolDevice, FUNCTOR<T>>; \
  }                                                                           \
  ZN_REGISTER_OP_FAMILY(OP, OP##BinaryPlugin, ZN_TYPES_BINARY, float)
