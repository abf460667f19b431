// Host arrays through the C interface of generated model libraries: the input
// is a program of calls (make, fill, reshape, cast, copy, move, index) over a
// few tensor handles, with shapes, element types and element bytes taken from
// the input.
//
// A failed check of this interface ends the process by design, so the
// harness only issues calls whose documented preconditions hold (dimensions
// of new storage at least 0, byte sizes that fit, known element kinds, equal
// element counts for a reshape, indices in range) and otherwise skips the
// call. A legal call that still ends the process, or any sanitizer report,
// is a finding. After every call each array's whole storage is read, so a
// record that claims more bytes than its storage holds is caught.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "serialize/c_api.h"

namespace {

using zn::serialize::DataType;
using zn::serialize::NDArray;
using zn::serialize::ZNTensor;

// New storage stays small so that one input runs in microseconds.
constexpr uint64_t kMaxBytes = 1 << 16;
constexpr size_t kMaxHandles = 8;
constexpr int kMaxRank = 6;
constexpr int kMaxCalls = 64;

// The exact element count of a shape when every dimension is at least 0 and
// the count fits in 63 bits.
bool NonNegativeCount(const std::vector<int64_t>& shape, uint64_t* count) {
  uint64_t n = 1;
  bool zero = false;
  for (int64_t d : shape) {
    if (d < 0) return false;
    if (d == 0) zero = true;
  }
  if (zero) {
    *count = 0;
    return true;
  }
  for (int64_t d : shape) {
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(d), &n) || n > uint64_t(INT64_MAX)) return false;
  }
  *count = n;
  return true;
}

// True when the mathematical product of the dimensions equals want (which is
// at least 0); dimensions may be negative.
bool ProductEquals(const std::vector<int64_t>& shape, int64_t want) {
  bool negative = false;
  uint64_t magnitude = 1;
  for (int64_t d : shape) {
    if (d == 0) return want == 0;
  }
  for (int64_t d : shape) {
    const uint64_t m = d < 0 ? uint64_t(0) - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    if (__builtin_mul_overflow(magnitude, m, &magnitude)) return false;
    negative ^= d < 0;
  }
  return !negative && magnitude == static_cast<uint64_t>(want);
}

// Element types the library makes storage for (one lane; bits a power of two
// that is a whole number of bytes, or bool/int1/int4 for the integer codes).
bool StorableType(const DataType& t) {
  if (t.lanes != 1) return false;
  const bool narrow_int = (t.code == zn::serialize::kZNInt || t.code == zn::serialize::kZNUInt) &&
                          (t.bits == 1 || t.bits == 4);
  return narrow_int || (t.bits % 8 == 0 && (t.bits & (t.bits - 1)) == 0);
}

uint64_t ElemBytes(const DataType& t) { return (t.bits + 7) / 8; }

bool FitsStorage(const std::vector<int64_t>& shape, const DataType& t) {
  uint64_t count = 0;
  return StorableType(t) && NonNegativeCount(shape, &count) &&
         (ElemBytes(t) == 0 || count <= kMaxBytes / ElemBytes(t));
}

// Types with an entry in the cast table.
bool CastableType(const DataType& t) {
  if (t.lanes != 1) return false;
  switch (t.code) {
    case zn::serialize::kZNInt: return t.bits == 8 || t.bits == 16 || t.bits == 32 || t.bits == 64;
    case zn::serialize::kZNUInt: return t.bits == 1 || t.bits == 8 || t.bits == 16 || t.bits == 32 || t.bits == 64;
    case zn::serialize::kZNFloat: return t.bits == 32 || t.bits == 64;
    default: return false;
  }
}

bool HasStorage(const NDArray& a) { return a.Data() != nullptr || a.Size() == 0; }

std::vector<int64_t> TakeShape(FuzzedDataProvider& in, bool any_value) {
  std::vector<int64_t> shape(in.ConsumeIntegralInRange<int>(0, kMaxRank));
  for (auto& d : shape) {
    d = any_value ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegralInRange<int64_t>(0, 40);
  }
  return shape;
}

DataType TakeType(FuzzedDataProvider& in) {
  static const uint8_t kBits[] = {0, 1, 4, 8, 12, 16, 24, 32, 64, 128};
  const uint8_t code = in.ConsumeIntegralInRange<uint8_t>(0, 3);
  return DataType(code, in.PickValueInArray(kBits), in.ConsumeIntegralInRange<uint16_t>(0, 2));
}

// A buffer of exactly n bytes, filled from the input (zeros once it runs out).
// Its data pointer is never null: callers pass it where a source is required
// even when no byte is read.
std::vector<uint8_t> TakeBytes(FuzzedDataProvider& in, size_t n) {
  std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(n);
  bytes.reserve(1);
  bytes.resize(n);
  return bytes;
}

// Reads every byte the array says it holds.
void Touch(const NDArray& a) {
  if (a.Data() == nullptr) return;
  const auto* p = static_cast<const volatile uint8_t*>(a.Data());
  uint8_t sum = 0;
  for (size_t i = 0; i < a.bytes(); ++i) sum ^= p[i];
  (void)sum;
}

// The typed constructors of the interface, as overloads on the element type.
#define ZN_FUZZ_TYPED(sfx, T)                                                                                  \
  ZNCTensor* ConstructScalar(T v) { return ZNCTensorConstructScalar_##sfx(v); }                                \
  ZNCTensor* ConstructArray(const std::vector<T>& v) { return ZNCTensorConstructArray_##sfx(v); }              \
  ZNCTensor* ConstructPtr(const T* d, const std::vector<int64_t>& s) { return ZNCTensorConstructPtr_##sfx(d, s); }
ZNC_FOR_EACH_SUFFIX(ZN_FUZZ_TYPED)
#undef ZN_FUZZ_TYPED

template <typename T>
std::vector<T> TakeValues(FuzzedDataProvider& in, size_t count) {
  std::vector<T> values(count);
  const auto bytes = TakeBytes(in, count * sizeof(T));
  if (count) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

// form 0: a scalar, 1: a one-dimensional array, 2: any shape from caller data.
template <typename T>
ZNCTensor* ConstructTyped(FuzzedDataProvider& in, int form) {
  if (form == 0) return ConstructScalar(TakeValues<T>(in, 1)[0]);
  if (form == 1) return ConstructArray(TakeValues<T>(in, in.ConsumeIntegralInRange<size_t>(0, 64)));
  const std::vector<int64_t> shape = TakeShape(in, in.ConsumeBool());
  uint64_t count = 0;
  if (!NonNegativeCount(shape, &count) || count > kMaxBytes / sizeof(T)) return nullptr;
  return ConstructPtr(TakeValues<T>(in, count).data(), shape);
}

class Program {
 public:
  ~Program() {
    for (ZNCTensor* h : handles_) ZNCTensorRelease(h);
  }

  void Run(FuzzedDataProvider& in) {
    for (int call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
      Step(in);
      for (ZNCTensor* h : handles_) Touch(*h);
      for (const NDArray& a : array_) Touch(a);
    }
  }

 private:
  void Add(ZNCTensor* h) {
    if (h == nullptr) return;
    if (handles_.size() == kMaxHandles) {
      ZNCTensorRelease(handles_.front());
      handles_.erase(handles_.begin());
    }
    handles_.push_back(h);
  }

  ZNCTensor* Pick(FuzzedDataProvider& in) {
    if (handles_.empty()) return nullptr;
    return handles_[in.ConsumeIntegralInRange<size_t>(0, handles_.size() - 1)];
  }

  void Step(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 16)) {
      case 0: {  // a tensor of a kind; kinds outside 0..10 are an out-of-range lookup
        const int kind = in.ConsumeIntegralInRange<int>(-1, 12);
        const std::vector<int64_t> shape = TakeShape(in, in.ConsumeBool());
        if (kind < 0 || kind > 10) {
          try {
            Add(ZNCTensorEmpty(kind, shape));
            std::abort();  // an unknown kind must not make a tensor
          } catch (const std::out_of_range&) {
          }
          return;
        }
        if (FitsStorage(shape, Convert(kind))) Add(ZNCTensorEmpty(kind, shape));
        return;
      }
      case 1: {  // storage of any element type the library accepts
        const DataType t = TakeType(in);
        const std::vector<int64_t> shape = TakeShape(in, in.ConsumeBool());
        if (FitsStorage(shape, t)) Add(NDArray::New(std::vector<long>(shape.begin(), shape.end()), t));
        return;
      }
      case 2: {
        const int form = in.ConsumeIntegralInRange<int>(0, 2);
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
          case 0: Add(ConstructTyped<int8_t>(in, form)); break;
          case 1: Add(ConstructTyped<int16_t>(in, form)); break;
          case 2: Add(ConstructTyped<int32_t>(in, form)); break;
          case 3: Add(ConstructTyped<int64_t>(in, form)); break;
          case 4: Add(ConstructTyped<float>(in, form)); break;
          default: Add(ConstructTyped<double>(in, form)); break;
        }
        return;
      }
      case 3: {  // a copy filled with bytes
        ZNCTensor* h = Pick(in);
        if (h == nullptr || !HasStorage(*h) || !FitsStorage(h->Shape(), h->dtype())) return;
        const auto bytes = TakeBytes(in, h->bytes());
        Add(ZNCTensorSetData(h, bytes.data()));
        return;
      }
      case 4: {  // a copy filled with 8-byte values
        ZNCTensor* h = Pick(in);
        if (h == nullptr || !HasStorage(*h) || !FitsStorage(h->Shape(), h->dtype())) return;
        const DataType t = h->dtype();
        const bool integer = t.code == zn::serialize::kZNInt || t.code == zn::serialize::kZNUInt;
        const bool supported = (integer && (t.bits == 1 || t.bits == 8 || t.bits == 16 || t.bits == 32 ||
                                            t.bits == 64)) ||
                               (t.code == zn::serialize::kZNFloat && (t.bits == 32 || t.bits == 64));
        if (!supported) return;
        std::vector<int64_t> values = TakeValues<int64_t>(in, static_cast<size_t>(h->Size()));
        Add(ZNCTensorSetValues(h, &values));
        return;
      }
      case 5: {  // any dimensions whose product is the element count
        ZNCTensor* h = Pick(in);
        if (h == nullptr) return;
        const std::vector<int64_t> shape = TakeShape(in, true);
        if (ProductEquals(shape, h->Size())) Add(new NDArray(h->Reshape(std::vector<long>(shape.begin(), shape.end()))));
        return;
      }
      case 6: {
        ZNCTensor* h = Pick(in);
        if (h == nullptr) return;
        const DataType to = Convert(in.ConsumeIntegralInRange<int>(0, 10));
        const DataType from = h->dtype();
        if (!CastableType(from)) return;
        if (!(from == to) && (!HasStorage(*h) || !FitsStorage(h->Shape(), to))) return;
        Add(new NDArray(h->Cast(to)));
        return;
      }
      case 7: {  // a second handle on the same storage, or an independent copy
        ZNCTensor* h = Pick(in);
        if (h == nullptr) return;
        if (in.ConsumeBool()) {
          Add(ZNCTensorCopy(h));
        } else if (HasStorage(*h) && FitsStorage(h->Shape(), h->dtype())) {
          Add(new NDArray(h->Copy()));
        }
        return;
      }
      case 8: {  // dimensions, rank, size and shape agree
        ZNCTensor* h = Pick(in);
        if (h == nullptr) return;
        const int i = in.ConsumeIntegralInRange<int>(-1, kMaxRank);
        if (i >= 0 && i < ZNCTensorRank(h) && ZNCTensorDim(h, i) != h->Shape()[i]) std::abort();
        std::unique_ptr<std::vector<int64_t>> shape(ZNCTensorShape(h));
        if (*shape != h->Shape() || static_cast<size_t>(ZNCTensorRank(h)) != shape->size()) std::abort();
        if (ZNCTensorSize(h) != h->Size()) std::abort();
        return;
      }
      case 9: {  // element bytes between two records of the same byte size
        ZNCTensor* dst = Pick(in);
        ZNCTensor* src = Pick(in);
        if (dst == nullptr || dst->Data() == nullptr || src->Data() == nullptr) return;
        if (zn::serialize::GetDataSize(dst->get_tensor()) != zn::serialize::GetDataSize(src->get_tensor())) return;
        dst->CopyFromTensor(src->get_tensor());
        return;
      }
      case 10: {
        ZNCTensor* dst = Pick(in);
        ZNCTensor* src = Pick(in);
        if (dst != nullptr) ZNCTensorAssignment(dst, src);
        return;
      }
      case 11: {  // the tensor array: push, index, assign
        ZNCTensor* h = Pick(in);
        if (h != nullptr && array_.size() < 16) {
          std::unique_ptr<ZNCTensorArray> grown(ZNCArrayPushBack_tensor(&array_, h));
          ZNCTensorArrayAssignment(&array_, grown.get());
        }
        const long index = in.ConsumeIntegralInRange<long>(-1, 16);
        if (index >= 0 && index < static_cast<long>(array_.size())) Add(ZNCArrayItemIdx_tensor(&array_, index));
        return;
      }
      case 12: {  // a record moved out of its array and adopted by a new one
        if (handles_.empty()) return;
        const size_t i = in.ConsumeIntegralInRange<size_t>(0, handles_.size() - 1);
        ZNTensor* record = handles_[i]->detach_tensor();
        ZNCTensorRelease(handles_[i]);
        handles_[i] = new NDArray(NDArray::MoveFromZNTensor(record));
        if (in.ConsumeBool()) {
          ZNTensorRelease(record);
        } else {
          zn::serialize::FromNDArrayDeleter(record);
        }
        return;
      }
      case 13: {  // a record over caller storage
        const DataType t = TakeType(in);
        const std::vector<int64_t> shape = TakeShape(in, in.ConsumeBool());
        if (!FitsStorage(shape, t)) return;
        uint64_t count = 0;
        NonNegativeCount(shape, &count);
        const size_t n = count * ElemBytes(t);
        void* storage = in.ConsumeBool() ? std::malloc(n == 0 ? 1 : n) : nullptr;
        if (storage != nullptr && n > 0) std::memcpy(storage, TakeBytes(in, n).data(), n);
        auto* record = new ZNTensor();
        if (ZNTensorCreateWithOwnership(storage, shape.data(), shape.size(), &t, record) != 0) std::abort();
        if (record->buffer_->size != (storage != nullptr ? n : 0)) std::abort();
        Add(new NDArray(NDArray::MoveFromZNTensor(record)));
        ZNTensorRelease(record);
        return;
      }
      case 14: {
        if (!handles_.empty()) {
          const size_t i = in.ConsumeIntegralInRange<size_t>(0, handles_.size() - 1);
          ZNCTensorRelease(handles_[i]);
          handles_.erase(handles_.begin() + static_cast<long>(i));
        }
        return;
      }
      case 15: {  // an empty handle, and the element kind of any handle
        if (in.ConsumeBool()) Add(ZNCTensorEmptyUninit());
        ZNCTensor* h = Pick(in);
        if (h != nullptr) {
          // Kind 0 stands for every one-bit integer type.
          const int kind = ZNCTensorDtype(h);
          if (kind > 0 && !(Convert(kind) == h->dtype())) std::abort();
        }
        return;
      }
      default: {  // one element of a typed array
        std::vector<int64_t> values(in.ConsumeIntegralInRange<size_t>(0, 8));
        for (auto& v : values) v = in.ConsumeIntegral<int64_t>();
        const long index = in.ConsumeIntegralInRange<long>(-1, 9);
        if (index >= 0 && index < static_cast<long>(values.size()) &&
            ZNCArrayItemIdx_i64(&values, index) != values[static_cast<size_t>(index)]) {
          std::abort();
        }
        return;
      }
    }
  }

  std::vector<ZNCTensor*> handles_;
  ZNCTensorArray array_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Program program;
  program.Run(in);
  return 0;
}
