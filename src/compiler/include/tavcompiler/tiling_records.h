// Records shared by every tiling class and code generator: tensor extents,
// before/after amounts, tensor descriptions, transfer descriptions, block
// extents and the element-size rule.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace vorda {

// Element types of the hardware ops: 1 one-byte, 2 two-byte, 3 four-byte
// floating point, 4 four-byte.
enum VordaDType : uint32_t {
  VORDA_DTYPE_8 = 1,
  VORDA_DTYPE_16 = 2,
  VORDA_DTYPE_FP32 = 3,
  VORDA_DTYPE_32 = 4,
};

namespace backend {

// Bytes per element of a data-type code; any other code writes
// "dtype: <n> is not supported!" to standard error and gives 0.
int SizeofDType(uint32_t dtype);

// Four extents (D, H, W, C), channel-last storage.
struct HxShape {
  int32_t depth = 1;
  int32_t height = 0;
  int32_t width = 0;
  int32_t channel = 1;
};

// Before/after amounts per direction ("before" is the side of index 0).
struct PadShape {
  int32_t h_before = 0;
  int32_t h_after = 0;
  int32_t w_before = 0;
  int32_t w_after = 0;
  int32_t c_before = 0;
  int32_t c_after = 0;
  int32_t d_before = 0;
  int32_t d_after = 0;
};

// One tensor of an op parameter record.
struct HxInput {
  std::string name;
  uint32_t dtype = 1;
  int32_t zero_point = 0;
  float scale = 1.0f;
  HxShape shape;
  int32_t data_mode = 0;  // the tiling only tests it for 2
};

// One tensor's transfer between external memory and the engine.
struct DataInfo {
  uint32_t data_kind = 0;  // 1 scratch pad, 2 constant, 4 outside data, else ordinary
  bool valid = false;
  uint64_t addr = 0;       // external address of the first byte
  uint32_t len = 0;        // bytes per run
  uint32_t loop = 0;       // number of runs
  uint64_t stride = 0;     // bytes from the end of one run to the start of the next
  uint32_t loop3d = 0;     // number of run groups
  uint64_t stride3d = 0;   // bytes between run groups
  uint8_t ram_mode = 0;    // mask of the on-chip RAM banks (bits 0 to 3)
  uint32_t ram_size = 0;   // on-chip RAM bytes for the tensor
  uint64_t ram_offset = 0; // byte offset in the on-chip RAM
  uint32_t in_ram = 0;     // 1: the tensor stays in on-chip RAM
  bool keep_offset = false;
};

// The four transfers of one op or block; copied byte for byte.
struct IOData {
  DataInfo input;
  DataInfo extra_input;
  DataInfo third_input;
  DataInfo output;
};

static_assert(std::is_trivially_copyable_v<IOData>, "IOData is copied byte for byte");

// Blocking direction codes; only 1 to 4 block.
enum BlockDir : int32_t {
  kDirInvalid = -1,  // no direction could be found
  kDirNone = 0,
  kDirH = 1,
  kDirW = 2,
  kDirC = 3,
  kDirD = 4,
};

// One block's extents along the current direction.
struct BlockOut {
  int32_t in_size = 0;
  int32_t out_size = 0;
  int32_t start = 0;    // op-specific position; 0 from the generic algorithms
  int32_t overlap = 0;  // input extent shared with the next block
};

// Before/after amounts given to one block.
struct BlockPadParam {
  bool is_first = false;
  bool is_last = false;
  bool keep_size = false;  // SetPadding* return the block size unreduced
  int32_t before = 0;
  int32_t after = 0;
  int32_t size = 0;
};

// A piece of host data handed to the command generator (a register image, a
// table). Owns `data`; a move leaves the source without data, length 0 and
// not allocated (its address unchanged).
template <typename T>
class HxMemory {
 public:
  HxMemory() = default;
  HxMemory(const HxMemory&) = delete;
  HxMemory& operator=(const HxMemory&) = delete;
  HxMemory(HxMemory&& other) noexcept { TakeFrom(other); }
  HxMemory& operator=(HxMemory&& other) noexcept {
    if (this != &other) {
      data.reset();
      TakeFrom(other);
    }
    return *this;
  }

  std::unique_ptr<T[]> data;
  int32_t len = 0;  // bytes
  uint64_t addr = 0;
  bool allocated = false;

 private:
  void TakeFrom(HxMemory& other) {
    data = std::move(other.data);
    len = other.len;
    addr = other.addr;
    allocated = other.allocated;
    other.len = 0;
    other.allocated = false;
  }
};

// D x H x W x C in 64 bits; false when a factor is negative or the product
// does not fit (extents come from model content and may be anything).
inline bool CheckedElements(const HxShape& s, int64_t& count) {
  const int64_t factors[4] = {s.depth, s.height, s.width, s.channel};
  int64_t n = 1;
  for (int64_t f : factors) {
    if (f < 0 || __builtin_mul_overflow(n, f, &n)) return false;
  }
  count = n;
  return true;
}

// Extent of a shape along a blocking direction (D, H, W or C); other codes
// have none (null, or 0 for the value).
inline int32_t* MutableExtent(HxShape& s, int32_t dir) {
  switch (dir) {
    case kDirD: return &s.depth;
    case kDirH: return &s.height;
    case kDirW: return &s.width;
    case kDirC: return &s.channel;
    default: return nullptr;
  }
}
inline int32_t ExtentAlong(const HxShape& s, int32_t dir) {
  switch (dir) {
    case kDirD: return s.depth;
    case kDirH: return s.height;
    case kDirW: return s.width;
    case kDirC: return s.channel;
    default: return 0;
  }
}

// Before/after amount of a PadShape along a blocking direction (null for
// other codes).
inline int32_t* BeforeAlong(PadShape& p, int32_t dir) {
  switch (dir) {
    case kDirD: return &p.d_before;
    case kDirH: return &p.h_before;
    case kDirW: return &p.w_before;
    case kDirC: return &p.c_before;
    default: return nullptr;
  }
}
inline int32_t* AfterAlong(PadShape& p, int32_t dir) {
  switch (dir) {
    case kDirD: return &p.d_after;
    case kDirH: return &p.h_after;
    case kDirW: return &p.w_after;
    case kDirC: return &p.c_after;
    default: return nullptr;
  }
}
inline const int32_t* BeforeAlong(const PadShape& p, int32_t dir) { return BeforeAlong(const_cast<PadShape&>(p), dir); }
inline const int32_t* AfterAlong(const PadShape& p, int32_t dir) { return AfterAlong(const_cast<PadShape&>(p), dir); }

}  // namespace backend
}  // namespace vorda
