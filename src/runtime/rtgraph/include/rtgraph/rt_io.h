// Run tensors: where one named tensor of a request lies in device memory, the
// helpers that size it, and the caller's set of tensors for one run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/hx_error_code.h"
#include "opregister/data_type.h"
#include "znmem.h"

namespace rt_graph {

// Value of loop_mark on a tensor that stands for one slice of a batch-loop
// output; hardware layers and dynamic ops refuse to write such a tensor.
inline constexpr uint64_t kBatchLoopSliceMark = 0xAAAAAAAAAAAAAAAAULL;

// [a, a + a_bytes) and [b, b + b_bytes) share a byte (empty ranges share none).
inline bool BytesOverlap(uint64_t a, uint64_t a_bytes, uint64_t b, uint64_t b_bytes) {
  return a_bytes > 0 && b_bytes > 0 && a < b + b_bytes && b < a + a_bytes;
}

// The process address offset bytes past base, in integer arithmetic. A layer
// forms the address of a tensor that reuses run-time memory (a graph input,
// a block of the run) before it checks the offset against that memory, and
// an address past the end of any object is undefined in pointer arithmetic.
inline uint8_t* AtOffset(void* base, uint64_t offset) {
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(base) + offset);
}

// Five 64-bit words: the device-memory resource of the block (three 32-bit
// descriptors, padded to two words), the batch-loop mark, the physical and
// the process address.
struct RtIOData {
  znmem_resource_struct resource{};
  uint32_t resource_pad = 0;
  uint64_t loop_mark = 0;
  uint64_t phy_address = 0;
  void* vir_address = nullptr;
};
static_assert(sizeof(znmem_resource_struct) == 12, "three descriptors");
static_assert(offsetof(RtIOData, loop_mark) == 16 && offsetof(RtIOData, phy_address) == 24 &&
                  offsetof(RtIOData, vir_address) == 32 && sizeof(RtIOData) == 40,
              "the record is five 64-bit words");

struct RtIOTensor {
  int32_t dtype = 0;  // HXSimType code
  std::shared_ptr<RtIOData> data;
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;  // in elements
  int64_t bytes = 0;
  uint64_t data_offset = 0;
  bool is_const_output = false;
};

using RtIOMap = std::unordered_map<std::string, RtIOTensor>;

struct RtIOTensorHelper {
  // Elements (GetDataSize) and bytes (GetBytes) of a shape, checked
  // (common/element_count.h): -1 for a negative dimension or a count past
  // 2^63 - 1, which no tensor has; bytes of an element type without a size
  // are 0.
  static int64_t GetDataSize(const std::vector<int64_t>& shape);
  static int64_t GetDataSize(const RtIOTensor& tensor);
  static int64_t GetElementSize(int sim_type);
  static int64_t GetElementSize(const RtIOTensor& tensor);
  static int64_t GetBytes(const RtIOTensor& tensor);
  static int64_t GetBytes(const std::vector<int64_t>& shape, int sim_type);
  // Bytes of the device block of a tensor of `bytes` bytes: the compiler may
  // align an engine transfer of the tensor up to one row (the innermost
  // dimension) plus 128 bytes (the widest alignment) past its end, so blocks
  // taken at run time carry that slack. 0 when bytes is not positive.
  static int64_t GetDmaBlockBytes(int64_t bytes, const std::vector<int64_t>& shape, int sim_type);
  static void UpdateStrides(RtIOTensor& tensor, const std::vector<int64_t>& strides);
  static void UpdateStrides(RtIOTensor& tensor);
};

// HXSimType code to HX_DataType; every unlisted code gives HX_Float32.
HX_DataType ConvertDataType(int sim_type);

struct RtLayerErrInfo {
  HX_ErrorCode code = HX_SUCCESS;
  std::string message;
};

class RtLayerIO {
 public:
  class RtLayerIOImpl;

  RtLayerIO();
  // Waits for a pending asynchronous run, which reads and writes the tensors.
  ~RtLayerIO();
  RtLayerIO(const RtLayerIO&) = delete;
  RtLayerIO& operator=(const RtLayerIO&) = delete;

  void SetIO(const std::string& name, RtIOTensor tensor);
  RtIOTensor* GetIO(const std::string& name);
  const RtIOTensor* GetIO(const std::string& name) const;
  RtIOMap& GetAllIO();
  const RtIOMap& GetAllIO() const;

 private:
  std::unique_ptr<RtLayerIOImpl> impl_;
};

class RtLayerIO::RtLayerIOImpl {
 public:
  RtLayerIOImpl();
  // Replaces a stored future without waiting for it.
  static void SetRunStatus(RtLayerIO& io, std::future<RtLayerErrInfo> f);
  // Blocks for the stored run; the future is emptied whatever the outcome.
  // Throws std::future_error (no_state) without a stored run.
  static RtLayerErrInfo Wait(RtLayerIO& io);
  // Blocks until a stored run has finished, leaving its result stored.
  static void WaitPending(RtLayerIO& io);

  RtIOMap tensors;
  // Guards run_status: waits from several threads take the run once (the
  // others find no stored run), never the same future twice.
  std::mutex status_mu;
  std::future<RtLayerErrInfo> run_status;
};

}  // namespace rt_graph
