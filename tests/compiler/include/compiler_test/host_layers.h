// Data layers for compiler tests whose data lives in host memory that the
// layer owns (through its data buffer), with a made-up device address.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vesk/desc_types.h"
#include "vesk/op_names.h"

namespace compiler_test {

namespace detail {
// The data buffer and the bytes it points at, released together.
struct HostBuffer {
  zndriver::DataBuffer buf;
  std::vector<uint8_t> bytes;
};
}  // namespace detail

// A layer of `shape` and `type` with zeroed host data of the tensor's size
// (at least `min_bytes`); the device address goes into the layer and its buffer.
inline std::shared_ptr<zndriver::HXLayer> MakeHostLayer(const std::string& name, std::vector<int32_t> shape,
                                                        zndriver::HXSimType type, uint64_t device_addr,
                                                        size_t min_bytes = 0) {
  auto layer = std::make_shared<zndriver::HXLayer>();
  layer->name_ = name;
  layer->tensor_.shape_ = std::move(shape);
  layer->tensor_.dataType_ = type;
  const int size = zndriver::getDataSize(layer->tensor_);
  auto holder = std::make_shared<detail::HostBuffer>();
  holder->bytes.assign(std::max(static_cast<size_t>(size > 0 ? size : 0), min_bytes), 0);
  holder->buf.phyAddr_ = device_addr;
  holder->buf.virAddr_ = holder->bytes.empty() ? nullptr : holder->bytes.data();
  layer->dataBuf_ = std::shared_ptr<zndriver::DataBuffer>(holder, &holder->buf);
  layer->deviceAddr_ = device_addr;
  layer->dataSize_ = size;
  return layer;
}

// A layer whose host data starts with `values` (small host-side values such
// as a region box or an output extent).
template <typename T>
std::shared_ptr<zndriver::HXLayer> MakeValueLayer(const std::string& name, std::vector<int32_t> shape,
                                                  zndriver::HXSimType type, uint64_t device_addr,
                                                  const std::vector<T>& values) {
  auto layer = MakeHostLayer(name, std::move(shape), type, device_addr, values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(layer->GetVirAddr(), values.data(), values.size() * sizeof(T));
  return layer;
}

}  // namespace compiler_test
