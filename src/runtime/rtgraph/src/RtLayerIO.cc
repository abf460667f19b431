// Run tensors, their size helpers and the caller's tensor set of one run.
#include "rtgraph/rt_io.h"

#include <algorithm>
#include <utility>

#include "common/element_count.h"
#include "common/logging.h"
#include "rtgraph/rt_debug.h"

namespace rt_graph {

using namespace runtime::log;

// Returns -1 when no element count can be formed, which keeps a failure distinct from a count of
// 0.
int64_t RtIOTensorHelper::GetDataSize(const std::vector<int64_t>& shape) {
  int64_t n = 0;
  return zn::CheckedElementCount(shape, &n) ? n : -1;
}

int64_t RtIOTensorHelper::GetDataSize(const RtIOTensor& tensor) { return GetDataSize(tensor.shape); }

int64_t RtIOTensorHelper::GetElementSize(int sim_type) {
  // Sizes are in bytes per declared element-type code. An unlisted code is logged and yields 0, so
  // callers that multiply or divide by the result must allow for 0.
  switch (sim_type) {
    case 0: case 1: case 33: return 1;
    case 2: case 34: return 2;
    case 3: case 4: case 36: return 4;
    case 8: case 35: case 40: return 8;
    default:
      cerror("Data type(%s) is not support!", SimDataTypeToStringName(sim_type).c_str());
      return 0;
  }
}

int64_t RtIOTensorHelper::GetElementSize(const RtIOTensor& tensor) { return GetElementSize(tensor.dtype); }

int64_t RtIOTensorHelper::GetBytes(const RtIOTensor& tensor) { return GetBytes(tensor.shape, tensor.dtype); }

// Pads a tensor's byte size with one row of the last dimension plus 128 bytes. For shape {2, 3, 4}
// of float32 (code 3), 96 bytes get a 16-byte row and 128 more, 240 in all. A size of 0 or the -1
// of GetBytes gives 0, and a sum past int64 gives the unpadded size.
int64_t RtIOTensorHelper::GetDmaBlockBytes(int64_t bytes, const std::vector<int64_t>& shape, int sim_type) {
  if (bytes <= 0) return 0;
  constexpr int64_t kWidestAlignment = 128;
  int64_t row = shape.empty() || shape.back() <= 0 ? bytes : shape.back() * std::max<int64_t>(GetElementSize(sim_type), 1);
  // A row is never counted as larger than the tensor itself.
  if (row <= 0 || row > bytes) row = bytes;
  int64_t total = 0;
  if (__builtin_add_overflow(bytes, row, &total) || __builtin_add_overflow(total, kWidestAlignment, &total)) return bytes;
  return total;
}

int64_t RtIOTensorHelper::GetBytes(const std::vector<int64_t>& shape, int sim_type) {
  int64_t n = 0;
  return zn::CheckedShapeBytes(shape, GetElementSize(sim_type), &n) ? n : -1;
}

// Stores the strides as given, without comparing them with the shape.
void RtIOTensorHelper::UpdateStrides(RtIOTensor& tensor, const std::vector<int64_t>& strides) {
  tensor.strides = strides;
}

// Strides count elements, not bytes, for a densely packed row-major layout: {2, 3, 4} starts from
// 24 and yields 12, 4, 1.
void RtIOTensorHelper::UpdateStrides(RtIOTensor& tensor) {
  tensor.strides.clear();
  // A shape without an element count (refused wherever it is bound) gets
  // strides of 0.
  int64_t n = std::max<int64_t>(GetDataSize(tensor.shape), 0);
  for (int64_t d : tensor.shape) {
    if (d != 0) n /= d;  // n is already 0 when a dimension is 0
    tensor.strides.push_back(n);
  }
}

HX_DataType ConvertDataType(int sim_type) {
  // Indexed directly by type code, so the position of each entry matters. Codes without a type of
  // their own hold float32, and code 0 stays HX_Bool here, whereas the operator checks see it as
  // uint8.
  static const HX_DataType table[41] = {
      HX_Bool,    HX_Uint8,   HX_Uint16,  HX_Float32, HX_Uint32,  HX_Float32, HX_Float32, HX_Float32, HX_Uint64,
      HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Float32,
      HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Float32,
      HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Float32, HX_Int8,    HX_Int16,   HX_Float64,
      HX_Int32,   HX_Float32, HX_Float32, HX_Float32, HX_Int64};
  // A negative code becomes a large unsigned value, so the single bound check below covers both
  // ends.
  const auto u = static_cast<unsigned int>(sim_type);
  return u > 40 ? HX_Float32 : table[u];
}

RtLayerIO::RtLayerIO() : impl_(std::make_unique<RtLayerIOImpl>()) {}
// Blocks until a pending run ends, since the tensors are destroyed right after this body. The
// run's result is not read.
RtLayerIO::~RtLayerIO() {
  if (impl_) RtLayerIOImpl::WaitPending(*this);
}

// Replaces the tensor already held under the same name, if there is one.
void RtLayerIO::SetIO(const std::string& name, RtIOTensor tensor) { impl_->tensors[name] = std::move(tensor); }

RtIOTensor* RtLayerIO::GetIO(const std::string& name) {
  auto it = impl_->tensors.find(name);
  if (it == impl_->tensors.end()) {
    cwarn("RtLayerIO does not have a RtIOTensor named %s!", name.c_str());
    return nullptr;
  }
  return &it->second;
}

const RtIOTensor* RtLayerIO::GetIO(const std::string& name) const {
  auto it = impl_->tensors.find(name);
  if (it == impl_->tensors.end()) {
    cwarn("RtLayerIO does not have a RtIOTensor named %s!", name.c_str());
    return nullptr;
  }
  return &it->second;
}

RtIOMap& RtLayerIO::GetAllIO() { return impl_->tensors; }
const RtIOMap& RtLayerIO::GetAllIO() const { return impl_->tensors; }

RtLayerIO::RtLayerIOImpl::RtLayerIOImpl() : tensors(1) { tensors.max_load_factor(1.0f); }

void RtLayerIO::RtLayerIOImpl::SetRunStatus(RtLayerIO& io, std::future<RtLayerErrInfo> f) {
  // Declared before the lock so that it is destroyed after the unlock: releasing a future from
  // std::async can block until its task ends.
  std::future<RtLayerErrInfo> dropped;  // an earlier run's future goes outside the lock
  std::lock_guard<std::mutex> lock(io.impl_->status_mu);
  dropped = std::move(io.impl_->run_status);
  io.impl_->run_status = std::move(f);
}

void RtLayerIO::RtLayerIOImpl::WaitPending(RtLayerIO& io) {
  // Held while the run ends: a Wait meanwhile then takes the finished run.
  std::lock_guard<std::mutex> lock(io.impl_->status_mu);
  // Waits without taking the result, so a later Wait can still collect it. The valid() test is
  // needed because waiting on a future without state is undefined.
  if (io.impl_->run_status.valid()) io.impl_->run_status.wait();
}

// Moves the future out under the lock but blocks outside it, so SetRunStatus is not held up
// meanwhile. Each run's result can be taken once: a second Wait without a new run throws no_state,
// and WaitPending no longer sees the run.
RtLayerErrInfo RtLayerIO::RtLayerIOImpl::Wait(RtLayerIO& io) {
  std::future<RtLayerErrInfo> f;
  {
    std::lock_guard<std::mutex> lock(io.impl_->status_mu);
    f = std::move(io.impl_->run_status);
    io.impl_->run_status = std::future<RtLayerErrInfo>();
  }
  if (!f.valid()) throw std::future_error(std::future_errc::no_state);
  // Rethrows an exception stored by the run.
  return f.get();
}

}  // namespace rt_graph
