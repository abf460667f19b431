// Small pieces of the engine driver library: the client of the kernel memory
// manager's user device, a bump allocator and the names of profiling record
// kinds.
#ifndef DEVICE_RUNNER_HMM_H_
#define DEVICE_RUNNER_HMM_H_

#include <cstddef>
#include <cstdint>

// Result of HMM::alloc.
struct _hmm_addr {
  uint64_t vir_addr = 0;  // 0 when mapping failed
  uint64_t phy_addr = 0;  // 0 when allocation failed
  uint64_t size = 0;      // rounded up to 4 KiB
};

// The request record of every block request (120 bytes, little-endian).
struct hmm_block_info {
  uint64_t phy_addr;
  uint64_t special_align;
  uint64_t size;
  uint64_t reserved0;
  uint64_t vir_addr;
  char block_name[32];
  char zone_name[32];  // runs to byte 104, where the map attributes start
  uint32_t map_attr;  // low 20 bits: 0x103 for a map request
  uint8_t reserved2[12];
};
static_assert(sizeof(hmm_block_info) == 120, "memory-manager request record");
static_assert(offsetof(hmm_block_info, block_name) == 40, "memory-manager request record");
static_assert(offsetof(hmm_block_info, map_attr) == 104, "memory-manager request record");

class HMM {
 public:
  static constexpr const char kDevicePath[] = "/dev/halvix_memory_manage_userdev";

  HMM() = default;
  ~HMM();
  HMM(const HMM&) = delete;
  HMM& operator=(const HMM&) = delete;

  int init() { return halvix_mm_init(); }
  int halvix_mm_init();
  int halvix_mm_uninit();
  static unsigned long alignedSize(unsigned long size);
  unsigned long halvix_mm_block_alloc(unsigned long size, unsigned long special_align, const char* zone,
                                      const char* block);
  unsigned long halvix_mm_block_map(unsigned long physical, unsigned long size, unsigned type);
  int halvix_mm_block_unmap(unsigned long physical);
  int halvix_mm_block_free(unsigned long physical);
  int halvix_mm_block_flush();
  _hmm_addr alloc(unsigned long size, const char* zone, const char* block);
  _hmm_addr alloc(unsigned long size);
  void free(_hmm_addr addr);

 private:
  int fd = -1;
};

namespace zndriver {

// Hands out offsets inside [start, end) without touching memory; nothing is
// given back.
class DummyMM {
 public:
  void initMemParam(unsigned long start, unsigned long end);
  // The new block's offset from start; all ones (and no change) when n
  // exceeds the remaining bytes.
  unsigned long alloc(unsigned n);

  unsigned long start = 0;
  unsigned long end = 0;
  unsigned long size = 0;
  unsigned long position = 0;
  unsigned long remaining = 0;
};

}  // namespace zndriver

// 1 "TE" ... 8 "DATACOPY_D2H", anything else "unknow".
const char* ProfileDataType2Char(int kind);

#endif  // DEVICE_RUNNER_HMM_H_
