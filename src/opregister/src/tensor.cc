// Tensor handle: a small record over memory that somebody else owns.
#include "opregister/tensor.h"

#include "common/element_count.h"
#include "common/shape_text.h"

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

struct Tensor::Impl {
  int device_id = 0;
  void* data = nullptr;
  std::vector<long> shape;
  HX_DataType dtype = HX_Unknown;
  long size = 0;
  long elem_size = 0;
};

long HXDataTypeSize(HX_DataType dtype) {
  switch (dtype) {
    case HX_Bool:
    case HX_Int8:
    case HX_Uint8:
      return 1;
    case HX_Int16:
    case HX_Uint16:
      return 2;
    case HX_Int32:
    case HX_Uint32:
    case HX_Float32:
      return 4;
    case HX_Int64:
    case HX_Uint64:
    case HX_Float64:
      return 8;
    default:
      return 0;
  }
}

namespace {

long ElementSizeOf(HX_DataType dtype) {
  const long size = HXDataTypeSize(dtype);
  if (size == 0) std::printf("Data type(%d) is not support!\n", static_cast<int>(dtype));
  return size;
}

using zn::ShapeText;

// Product of the dimensions, 0 for a negative dimension or when the product
// (times the element size, so that Bytes() cannot overflow either) leaves the
// signed 64-bit range.
long CheckedElementCount(const std::vector<long>& shape, long elem_size) {
  int64_t count = 0, bytes = 0;
  const bool valid = elem_size > 0 ? zn::CheckedShapeBytes(shape, elem_size, &bytes) && zn::CheckedElementCount(shape, &count)
                                   : zn::CheckedElementCount(shape, &count);
  if (!valid) {
    std::printf("Tensor shape %s is invalid: negative dimension or element count overflow!\n",
                ShapeText(shape).c_str());
    return 0;
  }
  return count;
}

}  // namespace

Tensor::Tensor() : impl_(new Impl()) {}

Tensor::Tensor(void* data, const std::vector<long>& shape, HX_DataType dtype, int device_id) : impl_(new Impl()) {
  impl_->device_id = device_id;
  impl_->data = data;
  impl_->shape = shape;
  impl_->dtype = dtype;
  impl_->elem_size = ElementSizeOf(dtype);
  impl_->size = CheckedElementCount(impl_->shape, impl_->elem_size);
}

Tensor::Tensor(const Tensor& other) : impl_(new Impl(*other.impl_)) {}

Tensor::Tensor(Tensor&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

Tensor& Tensor::operator=(const Tensor& other) {
  if (this == &other) return *this;
  if (impl_ == nullptr) {
    impl_ = new Impl(*other.impl_);
  } else {
    *impl_ = *other.impl_;
  }
  return *this;
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this == &other) return *this;
  delete impl_;
  impl_ = other.impl_;
  other.impl_ = nullptr;
  return *this;
}

Tensor::~Tensor() { delete impl_; }

void Tensor::UpdateShape(const std::vector<long>& shape) {
  impl_->shape = shape;
  impl_->size = CheckedElementCount(impl_->shape, impl_->elem_size);
}

void Tensor::Reset(void* data, const long* dims, size_t rank, HX_DataType dtype, int device_id) {
  if (impl_ == nullptr) impl_ = new Impl();  // a handle that was moved from
  impl_->device_id = device_id;
  impl_->data = data;
  // A handle wrapped anew on every run mostly gets the shape and type it
  // had: its element count, checked then, stands (a count of 0 is checked
  // again, so that an invalid shape is reported every time).
  if (impl_->size > 0 && impl_->elem_size > 0 && dtype == impl_->dtype && rank == impl_->shape.size() &&
      std::equal(dims, dims + rank, impl_->shape.begin())) {
    return;
  }
  impl_->shape.assign(dims, dims + rank);
  impl_->dtype = dtype;
  impl_->elem_size = ElementSizeOf(dtype);
  impl_->size = CheckedElementCount(impl_->shape, impl_->elem_size);
}

void* Tensor::VirPtr() const { return impl_->data; }
const std::vector<long>& Tensor::Shape() const { return impl_->shape; }
HX_DataType Tensor::Dtype() const { return impl_->dtype; }
int Tensor::DeviceId() const { return impl_->device_id; }
long Tensor::Size() const { return impl_->size; }
long Tensor::ElemSize() const { return impl_->elem_size; }
long Tensor::Bytes() const { return impl_->size * impl_->elem_size; }

bool Tensor::CheckEmpty() const {
  if (impl_->size == 0) return true;
  return impl_->data == nullptr;
}
