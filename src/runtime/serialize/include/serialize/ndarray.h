// Host n-dimensional arrays. An NDArray owns a tensor record (ZNTensor) that
// refers to a shared storage block (DataBuffer): copies, reshapes and
// same-type casts share the storage and never copy elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "serialize/data_type.h"

namespace zn {
namespace serialize {

// Storage block; frees its data with free() when the last record goes.
struct DataBuffer {
  uint64_t size = 0;
  int32_t aux = 0;
  void* data = nullptr;
  bool own = false;
  ~DataBuffer();
};

struct ZNTensor {
  std::shared_ptr<DataBuffer> buffer_;
  void* aux_ptr_ = nullptr;
  std::vector<int64_t> shape_;
  std::vector<int64_t> aux_dims_;
  DataType dtype_;
  int32_t aux_flag_ = 0;
  uint32_t aux_tail_ = 0;
};

// Byte size: element count * ((bits * lanes + 7) / 8).
size_t GetDataSize(ZNTensor* t);
// Releases a record obtained from NDArray::detach_tensor.
void FromNDArrayDeleter(ZNTensor* t);

class NDArray {
 public:
  NDArray();
  NDArray(const NDArray& other);
  NDArray& operator=(const NDArray& other);
  ~NDArray();

  const std::vector<int64_t>& Shape() const;
  int64_t Dim(int i) const;
  int Rank() const;
  int64_t Size() const;
  size_t bytes() const;
  DataType dtype() const;
  void* Data() const;
  ZNTensor* get_tensor() const { return data_; }
  ZNTensor* detach_tensor();
  void Dump(const char* path) const;

  void CopyFrom(const void* data);
  void CopyFrom(void* data);
  void CopyFrom(const NDArray& other);
  void CopyFromTensor(ZNTensor* t);

  NDArray Reshape(std::vector<long> shape) const;
  NDArray Copy() const;
  NDArray Cast(DataType dtype) const;

  static NDArray Empty(const std::vector<long>& shape, DataType dtype);
  static NDArray* New(const std::vector<long>& shape, DataType dtype);
  static NDArray MoveFromZNTensor(ZNTensor* t);

 private:
  ZNTensor* data_;
};

}  // namespace serialize
}  // namespace zn

extern "C" {
void* ZNTensorGetDataPtr(zn::serialize::ZNTensor* t);
int ZNTensorCreateWithOwnership(void* data, const int64_t* shape, size_t ndim, const zn::serialize::DataType* dtype,
                                zn::serialize::ZNTensor* out);
void ZNTensorRelease(zn::serialize::ZNTensor* t);
}
