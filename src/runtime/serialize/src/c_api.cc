// C interface for generated model libraries.
#include "serialize/c_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>

#include "common/die_arith.h"
#include "platform/files.h"
#include "serialize/diagnosis.h"

using zn::serialize::DataType;
using zn::serialize::NDArray;

namespace {

// Hands out tensors, arrays and contexts as raw heap pointers: the constructing functions allocate
// with new, and the caller gives each result back through the release function for its type.
// Element types travel as small kind numbers, which KindToType maps to a DataType and
// ZNCTensorDtype maps back. A tensor handle refers to shared storage, so copying one or putting it
// in an array shares the elements. Buffers from InitGlobalConst stay with a cache instead, under
// the mutex that also guards the print counter.
const std::map<int, DataType>& KindToType() {
  static const std::map<int, DataType> kind_to_type = {
      {0, DataType(zn::serialize::kZNUInt, 1, 1)},   {1, DataType(zn::serialize::kZNInt, 8, 1)},
      {2, DataType(zn::serialize::kZNInt, 16, 1)},   {3, DataType(zn::serialize::kZNInt, 32, 1)},
      {4, DataType(zn::serialize::kZNInt, 64, 1)},   {5, DataType(zn::serialize::kZNUInt, 8, 1)},
      {6, DataType(zn::serialize::kZNUInt, 16, 1)},  {7, DataType(zn::serialize::kZNUInt, 32, 1)},
      {8, DataType(zn::serialize::kZNUInt, 64, 1)},  {9, DataType(zn::serialize::kZNFloat, 32, 1)},
      {10, DataType(zn::serialize::kZNFloat, 64, 1)},
  };
  return kind_to_type;
}

// Constant files and the print counter are shared by every thread.
std::mutex g_shared_mutex;
// Constant buffers stay valid for the life of the process: the cache is
// never destroyed, not even at exit, while generated code may still use them.
std::map<std::string, char*>& global_const_map = *new std::map<std::string, char*>();
// Read and raised only under g_shared_mutex; it is the number the next zn_print_flag line shows,
// starting at 0.
int zn_print_count = 0;

// The width comes from sizeof and the code is float or signed int, so float gives (float, 32) and
// int64_t gives (int, 64).
template <typename T>
DataType TypeOf() {
  if constexpr (std::is_floating_point_v<T>) return DataType(zn::serialize::kZNFloat, sizeof(T) * 8, 1);
  return DataType(zn::serialize::kZNInt, sizeof(T) * 8, 1);
}

// The shape alone sets the element count, so data must hold at least that many T values. The
// caller owns the returned handle.
template <typename T>
ZNCTensor* ConstructPtr(const T* data, const std::vector<int64_t>& shape) {
  auto* t = NDArray::New(std::vector<long>(shape.begin(), shape.end()), TypeOf<T>());
  t->CopyFrom(static_cast<const void*>(data));
  return t;
}

template <typename T>
void CheckIndex(const std::vector<T>& array, long index) {
  // The size is cast to long so that the comparison is signed. An empty array has no valid index,
  // since even 0 fails the second check.
  ZNS_CHECK_GE(index, 0);
  ZNS_CHECK_LT(index, (long)array.size());
}

// Keeps the low bits of v: 300 stored as uint8_t becomes 44, and -1 becomes 255, the same byte as
// an int8_t -1. This is why unsigned T serves signed tensors too.
template <typename T>
void StoreLow(void* dst, int64_t i, int64_t v) {
  static_cast<T*>(dst)[i] = static_cast<T>(v);
}

}  // namespace

extern "C" {

// The cast table in cast.cc builds its keys with this function during static initialisation, so it
// must not come to depend on globals that are set up at run time.
const char* ZNTypeCode2Str(int code) {
  switch (code) {
    case 0: return "int";
    case 1: return "uint";
    case 2: return "float";
    case 10: return "str";
    case 12: return "dltensor";
    case 13: return "packed_func";
    case 99: return "opaque_handle";
    case 100: return "nullptr";
    default: break;
  }
  ZNS_FATAL() << "unknown type_code=" << code;
  return "";
}

// Rounds up to whole bytes, so a 1-bit type takes (1 + 7) / 8 = 1 byte and a 32-bit one 4. The
// lanes are not counted.
int ZNDataTypeSize(const DataType* dtype) { return (dtype->bits + 7) / 8; }

// The inverse of KindToType: signed kinds start at 1 and unsigned ones at 5, each in the order 8,
// 16, 32, 64 bits. A uint16 tensor gives 5 + 1 = 6. A type outside the table gives -1, which
// Convert does not accept.
int ZNCTensorDtype(ZNCTensor* tensor) {
  const DataType t = tensor->dtype();
  if ((t.code == zn::serialize::kZNInt || t.code == zn::serialize::kZNUInt) && t.bits == 1) return 0;
  if (t.code == zn::serialize::kZNInt || t.code == zn::serialize::kZNUInt) {
    const int base = t.code == zn::serialize::kZNInt ? 1 : 5;
    switch (t.bits) {
      case 8: return base;
      case 16: return base + 1;
      case 32: return base + 2;
      case 64: return base + 3;
      default: return -1;
    }
  }
  if (t.code == zn::serialize::kZNFloat) {
    if (t.bits == 32) return 9;
    if (t.bits == 64) return 10;
  }
  return -1;
}

// at() throws std::out_of_range for a kind outside 0 to 10.
DataType Convert(ZNCDataTypeKind kind) { return KindToType().at(kind); }

int64_t ZNCDataTypeAsInt(ZNCDataTypeKind kind) { return static_cast<int64_t>(kind); }

void ZNCDataTypeRelease(ZNCDataTypeKind) {}

ZNCContext* ZNCContextEmpty() { return new ZNCContext(); }

// Ownership moves out of the caller's unique_ptr into the context. Keys must be unique within a
// context, and a repeated one is a fatal error.
void ZNCInsertModule(ZNCContext* context, const char* key, std::unique_ptr<zn::serialize::Module>* module) {
  const std::string k(key);
  if (context->count(k) != 0) {
    ZNS_FATAL() << "致命错误: 在zno中出现重复的key = " << k;
  }
  (*context)[k] = std::move(*module);
}

void ZNCContextRelease(ZNCContext* context) { delete context; }

ZNCTensor* ZNCTensorEmptyUninit() { return new NDArray(); }

ZNCTensor* ZNCTensorEmpty(ZNCDataTypeKind kind, const std::vector<int64_t>& shape) {
  return NDArray::New(std::vector<long>(shape.begin(), shape.end()), Convert(kind));
}

ZNCTensor* ZNCTensorCopy(ZNCTensor* tensor) {
  // The new handle shares the source's storage (no fresh block is made only
  // to be dropped again).
  return new NDArray(*tensor);
}

ZNCTensor* ZNCTensorSetData(ZNCTensor* tensor, const void* data) {
  auto* out = new NDArray(tensor->Copy());
  out->CopyFrom(data);
  return out;
}

ZNCTensor* ZNCTensorSetValues(ZNCTensor* tensor, const void* values) {
  // Items are 8 bytes: int64 for integer and bool tensors, double bit
  // patterns for float tensors (arrays from ZNCArrayConstruct*).
  const auto& vec = *static_cast<const std::vector<int64_t>*>(values);
  NDArray ndarray = tensor->Copy();
  const DataType t = ndarray.dtype();
  const bool integer = t.code == zn::serialize::kZNInt || t.code == zn::serialize::kZNUInt;
  // Has to list the same widths as the store loop below, whose default branch takes whatever is
  // left as 64 bits wide.
  const bool supported = (integer && (t.bits == 1 || t.bits == 8 || t.bits == 16 || t.bits == 32 || t.bits == 64)) ||
                         (t.code == zn::serialize::kZNFloat && (t.bits == 32 || t.bits == 64));
  if (!supported) {
    ZNS_FATAL() << "不支持的数据类型";
  }
  // The loop runs to the tensor's element count and indexes vec without a bounds check, so the two
  // counts must agree.
  if (vec.size() != static_cast<size_t>(ndarray.Size())) {
    ZNS_REPORT("(vec.size())==(ndarray.Size())")
                                      << "Check failed: " << "vec.size() == ndarray.Size()" << " ";
  }
  void* dst = ndarray.Data();
  const int64_t n = ndarray.Size();
  for (int64_t i = 0; i < n; ++i) {
    const int64_t item = vec[i];
    if (integer) {
      switch (t.bits) {
        case 1:
        case 8: StoreLow<uint8_t>(dst, i, item); break;
        case 16: StoreLow<uint16_t>(dst, i, item); break;
        case 32: StoreLow<uint32_t>(dst, i, item); break;
        default: StoreLow<uint64_t>(dst, i, item); break;
      }
    } else {
      double d;
      // Takes the bits over unchanged. The double 1.5 sits in the array as the integer
      // 4609434218613702656; a numeric cast would store that huge number instead of 1.5.
      std::memcpy(&d, &item, sizeof(d));
      if (t.bits == 32) {
        static_cast<float*>(dst)[i] = static_cast<float>(d);
      } else {
        static_cast<double*>(dst)[i] = d;
      }
    }
  }
  // The new handle shares the local one's storage, which therefore outlives the local handle.
  return new NDArray(ndarray);
}

// Rebinds dst to the storage of src without copying elements, so later writes through either
// handle show in both.
void ZNCTensorAssignment(ZNCTensor* dst, ZNCTensor* src) { *dst = *src; }

void ZNCTensorRelease(ZNCTensor* tensor) { delete tensor; }

int64_t ZNCTensorDim(ZNCTensor* tensor, int i) { return tensor->Dim(i); }

int64_t ZNCTensorRank(ZNCTensor* tensor) { return tensor->Rank(); }

int64_t ZNCTensorSize(ZNCTensor* tensor) { return tensor->Size(); }

// The caller owns this copy of the shape; changing it leaves the tensor as it is.
std::vector<int64_t>* ZNCTensorShape(ZNCTensor* tensor) { return new std::vector<int64_t>(tensor->Shape()); }

void ZNCTensorDump(const char*, ZNCTensor*) {}

// Expanded once for each suffix and element type pair. ZNCTensorCast_ reinterprets the data
// pointer without looking at the dtype, so the suffix must match the tensor. ZNCArrayRelease_ must
// likewise match the vector's element type, because delete runs that type's destructor.
#define ZNC_DEFINE_TYPED(sfx, T)                                                                      \
  ZNCTensor* ZNCTensorConstructScalar_##sfx(T value) { return ConstructPtr<T>(&value, {}); }          \
  ZNCTensor* ZNCTensorConstructArray_##sfx(const std::vector<T>& values) {                            \
    return ConstructPtr<T>(values.data(), {static_cast<int64_t>(values.size())});                     \
  }                                                                                                   \
  ZNCTensor* ZNCTensorConstructPtr_##sfx(const T* data, const std::vector<int64_t>& shape) {          \
    return ConstructPtr<T>(data, shape);                                                              \
  }                                                                                                   \
  T* ZNCTensorCast_##sfx(ZNCTensor* tensor) { return static_cast<T*>(tensor->Data()); }               \
  T ZNCArrayItemIdx_##sfx(const std::vector<T>* array, long index) {                                  \
    CheckIndex(*array, index);                                                                        \
    return (*array)[index];                                                                           \
  }                                                                                                   \
  void ZNCArrayRelease_##sfx(std::vector<T>* array) { delete array; }
ZNC_FOR_EACH_SUFFIX(ZNC_DEFINE_TYPED)
#undef ZNC_DEFINE_TYPED

std::vector<int64_t>* ZNCArrayConstruct_int(long count, ...) {
  auto* out = new std::vector<int64_t>();
  va_list ap;
  va_start(ap, count);
  // Variadic arguments are not converted to the type read here, so the caller must pass each value
  // as 64 bits; a plain int literal would not do.
  for (long i = 0; i < count; ++i) out->push_back(va_arg(ap, int64_t));
  va_end(ap);
  return out;
}

std::vector<double>* ZNCArrayConstruct_fp(long count, ...) {
  auto* out = new std::vector<double>();
  va_list ap;
  va_start(ap, count);
  // A float argument reaches this point already promoted to double.
  for (long i = 0; i < count; ++i) out->push_back(va_arg(ap, double));
  va_end(ap);
  return out;
}

// After count come pairs of an int item kind and its value. The result is a vector of double for
// kind 9 and up, otherwise a vector of int64_t, and the caller must cast the pointer accordingly.
// With the pairs (3, 7) and (10, 2.5), kind 9 yields {7.0, 2.5} and kind 3 yields {7, 2}.
void* ZNCArrayConstruct(int kind, unsigned long count, ...) {
  if (kind < 0) {
    ZNS_FATAL() << "致命错误: kind不合法";
  }
  const bool as_double = kind > 8;
  // Exactly one of the two vectors exists, chosen by as_double; the other pointer is null and must
  // not be touched. The smart pointers free the vector if building stops early.
  std::unique_ptr<std::vector<int64_t>> ints(as_double ? nullptr : new std::vector<int64_t>());
  std::unique_ptr<std::vector<double>> fps(as_double ? new std::vector<double>() : nullptr);
  va_list ap;
  va_start(ap, count);
  for (unsigned long i = 0; i < count; ++i) {
    const int item_kind = va_arg(ap, int);
    if (item_kind >= 0 && item_kind <= 4) {
      const int64_t v = va_arg(ap, int64_t);
      if (as_double) {
        fps->push_back(static_cast<double>(v));
      } else {
        ints->push_back(v);
      }
    } else if (item_kind == 9 || item_kind == 10) {
      const double v = va_arg(ap, double);
      if (as_double) {
        fps->push_back(v);
      } else {
        ints->push_back(zn::DieCast<int64_t>(v));
      }
    } else {
      // The item kind decides which type to read next, so the list cannot be walked past an
      // unknown one. va_end comes first because the fatal line may not return.
      va_end(ap);
      ZNS_FATAL() << "致命错误: 无法支持的构造类型kind: " << item_kind;
      return nullptr;
    }
  }
  va_end(ap);
  if (as_double) return fps.release();
  return ints.release();
}

ZNCTensorArray* ZNCArrayEmpty() { return new ZNCTensorArray(); }

ZNCTensorArray* ZNCArrayConstruct_tensor(unsigned long count, ...) {
  auto* out = new ZNCTensorArray();
  va_list ap;
  va_start(ap, count);
  // Stores a handle and not the elements, so the caller may release its own tensor afterwards and
  // the array still keeps the storage alive.
  for (unsigned long i = 0; i < count; ++i) out->push_back(*va_arg(ap, ZNCTensor*));
  va_end(ap);
  return out;
}

// The given array is left unchanged. The result is a separate array sharing the tensors' storage,
// and both have to be released.
ZNCTensorArray* ZNCArrayPushBack_tensor(ZNCTensorArray* array, ZNCTensor* tensor) {
  auto* out = new ZNCTensorArray(*array);
  out->push_back(*tensor);
  return out;
}

// The returned handle stays valid after the array is released, and needs its own release.
ZNCTensor* ZNCArrayItemIdx_tensor(ZNCTensorArray* array, long index) {
  CheckIndex(*array, index);
  return new NDArray((*array)[index]);
}

void ZNCTensorArrayAssignment(ZNCTensorArray* dst, ZNCTensorArray* src) {
  if (dst == src) return;
  *dst = *src;
}

void ZNCArrayRelease(ZNCTensorArray* array) { delete array; }

void ZNCArrayRelease_tensor(ZNCTensorArray* array) { delete array; }

// The result belongs to the cache and must not be freed. The lock is held across the whole read,
// so threads asking for the same path load it once. The path text is the key: two spellings of one
// file give two buffers, and a later change to the file is not picked up.
char* InitGlobalConst(const char* path) {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  auto it = global_const_map.find(path);
  if (it != global_const_map.end()) return it->second;
  // The platform's reader of a user's file: a FIFO or device at the path is
  // refused at once (a FIFO without a writer would hold the open for ever).
  const int fd = zn::platform::OpenRegularFile(path);
  struct stat st;
  size_t filelen = 0;
  char* data = nullptr;
  // The order matters, as st is filled only when fstat succeeds. An empty file leaves data null
  // and so ends in the report below.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
    filelen = static_cast<size_t>(st.st_size);
    data = static_cast<char*>(std::malloc(filelen));
  }
  // Exactly the size taken: a file that shrank since is not read completely.
  size_t done = 0;
  while (data != nullptr && done < filelen) {
    // One read may return less than was asked for. With a 10-byte file and a first read of 6, the
    // next asks for 4 bytes at offset 6.
    const ssize_t n = ::pread(fd, data + done, filelen - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size fstat gave; done then stays short of filelen and
    // the buffer is dropped.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  const bool read_all = data != nullptr && done == filelen;
  if (!read_all) std::free(data);
  if (!read_all) {
    ZNS_REPORT("fread(data, filelen, 1, fileptr) != 0");
  }
  global_const_map[path] = data;
  return data;
}

// The lock covers the separator line and the counter only; what the caller writes to the returned
// stream comes after it is released.
std::ostream& zn_print_flag() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  std::cout << "-------------------------------: " << zn_print_count << std::endl;
  ++zn_print_count;
  return std::cout;
}

// Writes "name: [1, 2, 3];" and a newline; an empty list gives "name: [];".
std::ostream& _zn_print_i64xN(std::ostream& out, const char* name, std::vector<int64_t> values) {
  out << name << ": [";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out << ", ";
    out << values[i];
  }
  out << "];" << std::endl;
  return out;
}

void zn_print_i64xN(const char* path, const char* name, long count, ...) {
  std::vector<int64_t> values;
  va_list ap;
  va_start(ap, count);
  for (long i = 0; i < count; ++i) values.push_back(va_arg(ap, int64_t));
  va_end(ap);
  if (path == nullptr) {
    _zn_print_i64xN(std::cout, name, values);
    return;
  }
  // Appended to a file of the caller's naming, never through a link at it
  // and never into a FIFO or device there (the platform's opener of appended
  // files); the line goes in one write.
  std::ostringstream text;
  _zn_print_i64xN(text, name, values);
  const std::string line = text.str();
  const int fd = zn::platform::OpenAppendFile(path);
  // Without a usable file the line is dropped, and the caller is not told.
  if (fd < 0) return;
  (void)zn::platform::WriteAll(fd, line.data(), line.size());
  ::close(fd);
}

}  // extern "C"
