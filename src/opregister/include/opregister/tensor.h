// Tensor: non-owning handle of one CPU-operator input or output (device id,
// data pointer, shape, element type, element count, element size).
#pragma once

#include <cstddef>
#include <vector>

#include "opregister/data_type.h"

class Tensor {
 public:
  // A handle that only exists to be assigned to: no data, device 0,
  // HX_Unknown, empty shape, element count and element size 0.
  Tensor();
  // A handle over memory owned by somebody else. The element count is the
  // product of the dimensions (1 for an empty shape); a negative dimension or
  // a count whose byte size overflows 64 bits gives a count of 0 with a
  // message, so that CheckEmpty() is true and nothing sizes memory from it.
  Tensor(void* data, const std::vector<long>& shape, HX_DataType dtype, int device_id);
  Tensor(const Tensor& other);
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(const Tensor& other);
  Tensor& operator=(Tensor&& other) noexcept;
  ~Tensor();

  // Replaces the shape and recomputes the element count (same checks as the
  // constructor); data, type, device and element size stay.
  void UpdateShape(const std::vector<long>& shape);
  // Points the handle at other memory, as the four-argument constructor does
  // (same checks), keeping its record and shape storage: a caller that wraps
  // its tensors anew on every run allocates nothing once the shapes have
  // been seen. dims holds rank dimensions.
  void Reset(void* data, const long* dims, size_t rank, HX_DataType dtype, int device_id);

  void* VirPtr() const;
  const std::vector<long>& Shape() const;
  HX_DataType Dtype() const;
  int DeviceId() const;
  long Size() const;
  long ElemSize() const;
  long Bytes() const;
  // True when the tensor has no elements or no data.
  bool CheckEmpty() const;

 private:
  struct Impl;
  Impl* impl_;
};
