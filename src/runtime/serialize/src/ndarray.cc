// Host arrays: tensor records over shared, malloc'd storage.
#include "serialize/ndarray.h"

#include <cstdlib>
#include <cstring>

#include "serialize/diagnosis.h"

namespace zn {
namespace serialize {

namespace {
// The product of the dimensions in 64-bit two's complement: the true count
// for every shape whose count fits, and no undefined overflow for a record a
// caller filled with larger dimensions.
int64_t ElementCount(const std::vector<int64_t>& shape) {
  uint64_t count = 1;
  for (int64_t d : shape) count *= static_cast<uint64_t>(d);
  return static_cast<int64_t>(count);
}

// The exact product of the dimensions (any signs); false when it does not
// fit in int64. A zero dimension makes it 0 whatever the others are.
bool ExactProduct(const std::vector<long>& shape, int64_t* out) {
  for (long d : shape) {
    if (d == 0) {
      *out = 0;
      return true;
    }
  }
  int64_t product = 1;
  for (long d : shape) {
    if (__builtin_mul_overflow(product, static_cast<int64_t>(d), &product)) return false;
  }
  *out = product;
  return true;
}

// Byte size of a shape for allocation: every dimension at least 0 and the
// byte size within size_t, so that malloc is asked for the true size (0 when
// a dimension is 0, however large the others are).
size_t CheckedStorageBytes(const std::vector<long>& shape, size_t elem_bytes) {
  for (long d : shape) ZNS_CHECK_GE(d, 0) << "negative dimension";
  int64_t count = 0;
  const bool count_fits = ExactProduct(shape, &count);
  ZNS_CHECK(count_fits) << "element count of the shape overflows";
  size_t bytes = 0;
  const bool overflow = __builtin_mul_overflow(static_cast<size_t>(count), elem_bytes, &bytes);
  ZNS_CHECK(!overflow) << "byte size of the array overflows";
  return bytes;
}

void CheckDtype(const DataType& dtype) {
  ZNS_CHECK_GE(dtype.lanes, 1);
  // Every array the system makes has one lane; wider lanes would need
  // storage sizes the tensor record does not agree on.
  ZNS_CHECK(dtype.lanes == 1) << "arrays with more than one lane are not supported";
  if (dtype.code == kZNFloat) {
    ZNS_CHECK_EQ(dtype.bits % 8, 0);
    ZNS_CHECK_EQ(dtype.bits & (dtype.bits - 1), 0);
  } else if (!((dtype.code == kZNInt || dtype.code == kZNUInt) && (dtype.bits == 1 || dtype.bits == 4))) {
    ZNS_CHECK_EQ(dtype.bits % 8, 0);
    ZNS_CHECK_EQ(dtype.bits & (dtype.bits - 1), 0);
  }
}

void FillStorage(ZNTensor* record, const std::vector<long>& shape, DataType dtype) {
  const size_t bytes = CheckedStorageBytes(shape, (dtype.bits + 7) / 8);
  void* storage = std::malloc(bytes);
  ZNS_CHECK(storage != nullptr || bytes == 0) << "cannot allocate " << bytes << " bytes of array storage";
  const std::vector<int64_t> dims(shape.begin(), shape.end());
  const int status = ZNTensorCreateWithOwnership(storage, dims.data(), dims.size(), &dtype, record);
  ZNS_CHECK_EQ(status, 0);
}
}  // namespace

DataBuffer::~DataBuffer() {
  if (data != nullptr && own) std::free(data);
}

size_t GetDataSize(ZNTensor* t) {
  const int64_t count = ElementCount(t->shape_);
  return static_cast<size_t>(count) * ((t->dtype_.bits * t->dtype_.lanes + 7) / 8);
}

void FromNDArrayDeleter(ZNTensor* t) { delete t; }

NDArray::NDArray() : data_(new ZNTensor()) {}

NDArray::NDArray(const NDArray& other) : data_(new ZNTensor(*other.data_)) {}

NDArray& NDArray::operator=(const NDArray& other) {
  if (this != &other) *data_ = *other.data_;
  return *this;
}

NDArray::~NDArray() { delete data_; }

const std::vector<int64_t>& NDArray::Shape() const { return data_->shape_; }

int64_t NDArray::Dim(int i) const {
  ZNS_CHECK_GE(i, 0);
  ZNS_CHECK_LT(i, (int)data_->shape_.size());
  return data_->shape_[i];
}

int NDArray::Rank() const { return static_cast<int>(data_->shape_.size()); }

int64_t NDArray::Size() const { return ElementCount(data_->shape_); }

size_t NDArray::bytes() const { return GetDataSize(data_); }

DataType NDArray::dtype() const { return data_->dtype_; }

void* NDArray::Data() const { return data_->buffer_ ? data_->buffer_->data : nullptr; }

ZNTensor* NDArray::detach_tensor() {
  ZNTensor* t = data_;
  data_ = nullptr;
  return t;
}

void NDArray::Dump(const char*) const {}

void NDArray::CopyFrom(const void* data) {
  if (Size() == 0) return;
  ZNS_CHECK_NOTNULL(data);
  const size_t n = bytes();
  if (n) std::memcpy(Data(), data, n);
}

void NDArray::CopyFrom(void* data) { CopyFrom(static_cast<const void*>(data)); }

void NDArray::CopyFrom(const NDArray& other) {
  // The other array must hold at least as many bytes as this one reads.
  ZNS_CHECK_GE(other.bytes(), bytes());
  CopyFrom(other.Data());
}

void NDArray::CopyFromTensor(ZNTensor* t) {
  const size_t size = GetDataSize(t);
  ZNS_CHECK_EQ(GetDataSize(data_), size);
  if (size) std::memcpy(Data(), ZNTensorGetDataPtr(t), size);
}

NDArray NDArray::Reshape(std::vector<long> shape) const {
  const int64_t size = Size();
  // A product that overflows int64 equals no element count (-1 never does).
  int64_t in_size = 0;
  if (!ExactProduct(shape, &in_size)) in_size = -1;
  ZNS_CHECK_EQ(size, in_size);
  NDArray out(*this);
  out.data_->shape_.assign(shape.begin(), shape.end());
  return out;
}

NDArray NDArray::Copy() const {
  NDArray out = Empty(std::vector<long>(Shape().begin(), Shape().end()), dtype());
  out.CopyFrom(*this);
  return out;
}

NDArray NDArray::Empty(const std::vector<long>& shape, DataType dtype) {
  CheckDtype(dtype);
  NDArray out;
  FillStorage(out.data_, shape, dtype);
  return out;
}

NDArray* NDArray::New(const std::vector<long>& shape, DataType dtype) {
  std::unique_ptr<NDArray> out(new NDArray());
  CheckDtype(dtype);
  FillStorage(out->data_, shape, dtype);
  return out.release();
}

NDArray NDArray::MoveFromZNTensor(ZNTensor* t) {
  NDArray out;
  *out.data_ = *t;
  return out;
}

}  // namespace serialize
}  // namespace zn

using zn::serialize::DataBuffer;
using zn::serialize::ZNTensor;

extern "C" {

void* ZNTensorGetDataPtr(ZNTensor* t) { return t->buffer_->data; }

int ZNTensorCreateWithOwnership(void* data, const int64_t* shape, size_t ndim, const zn::serialize::DataType* dtype,
                                ZNTensor* out) {
  std::vector<int64_t> dims(shape, shape + ndim);
  const int64_t count = zn::serialize::ElementCount(dims);
  auto buffer = std::make_shared<DataBuffer>();
  buffer->size = data ? static_cast<uint64_t>(count) * ((dtype->bits + 7) / 8) : 0;
  buffer->aux = 1;
  buffer->data = data;
  buffer->own = true;
  out->buffer_ = std::move(buffer);
  out->aux_ptr_ = nullptr;
  out->shape_ = std::move(dims);
  out->aux_dims_.clear();
  out->dtype_ = *dtype;
  out->aux_flag_ = 1;
  return 0;
}

void ZNTensorRelease(ZNTensor* t) { delete t; }

}  // extern "C"
