// Reading index tensors (int32 or int64) as 64-bit values, with the one
// range rule every indexing operator applies: an index lies in [-limit, limit)
// and a negative one counts from the end. Values are compared in full 64 bits,
// so an int64 2^32 + 1 is out of range, never row 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "opregister/tensor.h"

namespace cpu_op {

// A view of an index tensor's elements. Valid() is false for element types
// other than HX_Int32 and HX_Int64 (and for a tensor with elements but no
// data); callers refuse such tensors before reading.
class IndexReader {
 public:
  explicit IndexReader(const Tensor& indices)
      : data_(indices.VirPtr()), count_(indices.Size()), is64_(indices.Dtype() == HX_Int64) {
    valid_ = (indices.Dtype() == HX_Int32 || indices.Dtype() == HX_Int64) && (count_ == 0 || data_ != nullptr);
  }

  bool Valid() const { return valid_; }
  int64_t Count() const { return count_; }
  // Element i, widened to 64 bits. i must lie in [0, Count()).
  int64_t operator[](int64_t i) const {
    return is64_ ? static_cast<const int64_t*>(data_)[i] : static_cast<const int32_t*>(data_)[i];
  }

 private:
  const void* data_;
  int64_t count_;
  bool is64_;
  bool valid_ = false;
};

// True when index lies in [-limit, limit); *position is then the index with
// limit added once when it was negative.
inline bool NormalizeIndex(int64_t index, int64_t limit, int64_t* position) {
  if (index < -limit || index >= limit) return false;
  *position = index < 0 ? index + limit : index;
  return true;
}

// True for int32 and int64 index tensors; otherwise prints
// "<name> : indices must be int32 or int64, not type <code>!" and gives false.
inline bool CheckIndexType(const Tensor& indices, const std::string& name) {
  if (indices.Dtype() == HX_Int32 || indices.Dtype() == HX_Int64) return true;
  std::printf("%s : indices must be int32 or int64, not type %d!\n", name.c_str(), static_cast<int>(indices.Dtype()));
  return false;
}

}  // namespace cpu_op
