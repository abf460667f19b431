// Recorded register sequences of the vector engine: reading them from
// descriptor files, patching DMA addresses and colour coefficients for a new
// picture, printing them; and two timing helpers for measuring conversions.
#ifndef ZN_ZNCV_CSR_DESC_H_
#define ZN_ZNCV_CSR_DESC_H_

#include <cstdint>
#include <vector>

// One register access.
struct _CSRDesc {
  uint32_t kind;  // 0 write, 1 read
  uint32_t address;
  uint32_t value;  // value written, or value read
  uint32_t extra;  // third number of a read line; 0 for writes
};
static_assert(sizeof(_CSRDesc) == 16);

// Reads a descriptor file, one access per line: "write_reg 0x<addr> 0x<value>"
// is a write; every other line (blank ones too) a read "read_reg 0x<addr>
// 0x<value> 0x<extra>" whose numbers that do not parse stay 0. Prints each
// access; an unreadable file gives an empty list.
std::vector<_CSRDesc> getCSRDescFromFile(const char* path);
void dumpCSRDesc(const _CSRDesc& desc);

// Replaces the placeholder values 0x11111111 (first address; third address at
// 0x340/0x344) and 0x22222222 (second address) of the DMA address registers
// 0x308 (high 32 bits) and 0x30C (low 32 bits).
void hackCSRDMAAddr(std::vector<_CSRDesc>& list, uint64_t first, uint64_t second, uint64_t third);
// Sets every access to 0x308/0x30C to first and to 0x340/0x344 to second.
void hackCSRDMAAddr2(std::vector<_CSRDesc>& list, uint64_t first, uint64_t second);
// Places coefficient i at the next access to 0xC04 + 4 * i, in list order.
void hackCSRCoeff(std::vector<_CSRDesc>& list, std::vector<int> coefficients);
// The stored words of YUV-to-RGB colour matrix code 0, 1 or 2, each printed;
// empty for other codes.
std::vector<int> calcCoefMatric(int code);

// Start and end of a measurement, microseconds since the epoch.
class TimeRecordHelper {
 public:
  TimeRecordHelper() = default;
  void updateStartTime();
  // end - start in microseconds; then both are cleared, so a second call
  // without updateStartTime measures from the epoch.
  uint64_t getDuration();
  void reset();

  uint64_t start = 0;
  uint64_t end = 0;
};

// A free-running 64-bit count: the generic timer's virtual counter on aarch64,
// the monotonic clock in nanoseconds elsewhere. Only differences are meaningful.
uint64_t get_sys_cnt();

#endif  // ZN_ZNCV_CSR_DESC_H_
