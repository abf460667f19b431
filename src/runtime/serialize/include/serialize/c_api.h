// C interface for generated model libraries: element kinds, module
// contexts, tensors (heap NDArray handles), typed arrays, constant files and
// debug printing. Every failure is a check report that ends the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "serialize/data_type.h"
#include "serialize/module.h"
#include "serialize/ndarray.h"

typedef int ZNCDataTypeKind;
typedef zn::serialize::NDArray ZNCTensor;
typedef std::vector<zn::serialize::NDArray> ZNCTensorArray;
typedef std::map<std::string, std::unique_ptr<zn::serialize::Module>> ZNCContext;

#define ZNC_FOR_EACH_SUFFIX(X) \
  X(i8, int8_t)                \
  X(i16, int16_t)              \
  X(i32, int32_t)              \
  X(i64, int64_t)              \
  X(f32, float)                \
  X(f64, double)

// Some entry points of this interface return C++ types with C linkage; the
// generated libraries call them from C++ only.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

extern "C" {

const char* ZNTypeCode2Str(int code);
int ZNDataTypeSize(const zn::serialize::DataType* dtype);
int ZNCTensorDtype(ZNCTensor* tensor);
zn::serialize::DataType Convert(ZNCDataTypeKind kind);
int64_t ZNCDataTypeAsInt(ZNCDataTypeKind kind);
void ZNCDataTypeRelease(ZNCDataTypeKind kind);

ZNCContext* ZNCContextEmpty();
void ZNCInsertModule(ZNCContext* context, const char* key, std::unique_ptr<zn::serialize::Module>* module);
void ZNCContextRelease(ZNCContext* context);

ZNCTensor* ZNCTensorEmptyUninit();
ZNCTensor* ZNCTensorEmpty(ZNCDataTypeKind kind, const std::vector<int64_t>& shape);
ZNCTensor* ZNCTensorCopy(ZNCTensor* tensor);
ZNCTensor* ZNCTensorSetData(ZNCTensor* tensor, const void* data);
ZNCTensor* ZNCTensorSetValues(ZNCTensor* tensor, const void* values);
void ZNCTensorAssignment(ZNCTensor* dst, ZNCTensor* src);
void ZNCTensorRelease(ZNCTensor* tensor);
int64_t ZNCTensorDim(ZNCTensor* tensor, int i);
int64_t ZNCTensorRank(ZNCTensor* tensor);
int64_t ZNCTensorSize(ZNCTensor* tensor);
std::vector<int64_t>* ZNCTensorShape(ZNCTensor* tensor);
void ZNCTensorDump(const char* title, ZNCTensor* tensor);

#define ZNC_DECLARE_TYPED(sfx, T)                                                           \
  ZNCTensor* ZNCTensorConstructScalar_##sfx(T value);                                       \
  ZNCTensor* ZNCTensorConstructArray_##sfx(const std::vector<T>& values);                   \
  ZNCTensor* ZNCTensorConstructPtr_##sfx(const T* data, const std::vector<int64_t>& shape); \
  T* ZNCTensorCast_##sfx(ZNCTensor* tensor);                                                \
  T ZNCArrayItemIdx_##sfx(const std::vector<T>* array, long index);                         \
  void ZNCArrayRelease_##sfx(std::vector<T>* array);
ZNC_FOR_EACH_SUFFIX(ZNC_DECLARE_TYPED)
#undef ZNC_DECLARE_TYPED

std::vector<int64_t>* ZNCArrayConstruct_int(long count, ...);
std::vector<double>* ZNCArrayConstruct_fp(long count, ...);
// An int64 array (kind 0..8) or a double array (kind above 8), from count
// pairs (int item kind, value): kinds 0..4 take an int64, 9 and 10 a double.
void* ZNCArrayConstruct(int kind, unsigned long count, ...);

ZNCTensorArray* ZNCArrayEmpty();
ZNCTensorArray* ZNCArrayConstruct_tensor(unsigned long count, ...);
ZNCTensorArray* ZNCArrayPushBack_tensor(ZNCTensorArray* array, ZNCTensor* tensor);
ZNCTensor* ZNCArrayItemIdx_tensor(ZNCTensorArray* array, long index);
void ZNCTensorArrayAssignment(ZNCTensorArray* dst, ZNCTensorArray* src);
void ZNCArrayRelease(ZNCTensorArray* array);
void ZNCArrayRelease_tensor(ZNCTensorArray* array);

char* InitGlobalConst(const char* path);
std::ostream& zn_print_flag();
std::ostream& _zn_print_i64xN(std::ostream& out, const char* name, std::vector<int64_t> values);
void zn_print_i64xN(const char* path, const char* name, long count, ...);

}  // extern "C"

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
