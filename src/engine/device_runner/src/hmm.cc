// Memory-manager client, bump allocator and profile names (see hmm.h).
#include "device_runner/hmm.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace zp = zn::platform;

namespace {

constexpr unsigned long kReqAlloc = 1, kReqFree = 3, kReqMap0 = 5, kReqMap1 = 6, kReqUnmap = 7, kReqFlush = 41;
constexpr uint32_t kMapAttr = 0x103;
constexpr size_t kMaxName = 30;

// A name is copied with its terminator only when given and short enough;
// otherwise the field stays empty.
void CopyName(char* field, const char* name) {
  if (name != nullptr && std::strlen(name) <= kMaxName) std::memcpy(field, name, std::strlen(name) + 1);
}

}  // namespace

HMM::~HMM() { halvix_mm_uninit(); }

int HMM::halvix_mm_init() {
  fd = zp::Open(kDevicePath, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Cannot open file %s \n", kDevicePath);
    return -1;
  }
  return 0;
}

int HMM::halvix_mm_uninit() {
  if (fd >= 0) zp::Close(fd);
  fd = -1;
  return 0;
}

unsigned long HMM::alignedSize(unsigned long size) { return (size + 4095) & ~4095UL; }

unsigned long HMM::halvix_mm_block_alloc(unsigned long size, unsigned long special_align, const char* zone,
                                         const char* block) {
  hmm_block_info r;
  std::memset(&r, 0, sizeof r);
  r.size = size;
  r.special_align = special_align;
  CopyName(r.block_name, block);
  CopyName(r.zone_name, zone);
  std::printf("halvix_mm_block_alloc hmbi.block_name = %s hmbi.zone_name = %s hmbi.size = 0x%lx "
              "hmbi.special_align = 0x%lx\n",
              r.block_name, r.zone_name, size, special_align);
  if (zp::Ioctl(fd, kReqAlloc, &r) != 0) return 0;
  return r.phy_addr;
}

unsigned long HMM::halvix_mm_block_map(unsigned long physical, unsigned long size, unsigned type) {
  if (type > 1) return 0;
  hmm_block_info r;
  std::memset(&r, 0, sizeof r);
  r.phy_addr = physical;
  r.size = size;
  r.map_attr = kMapAttr;
  if (zp::Ioctl(fd, type == 0 ? kReqMap0 : kReqMap1, &r) != 0) return 0;
  return r.vir_addr;
}

int HMM::halvix_mm_block_unmap(unsigned long physical) {
  hmm_block_info r;
  std::memset(&r, 0, sizeof r);
  r.phy_addr = physical;
  return zp::Ioctl(fd, kReqUnmap, &r);
}

int HMM::halvix_mm_block_free(unsigned long physical) {
  hmm_block_info r;
  std::memset(&r, 0, sizeof r);
  r.phy_addr = physical;
  return zp::Ioctl(fd, kReqFree, &r);
}

int HMM::halvix_mm_block_flush() { return zp::Ioctl(fd, kReqFlush, nullptr); }

_hmm_addr HMM::alloc(unsigned long size, const char* zone, const char* block) {
  _hmm_addr a;
  a.size = alignedSize(size);
  a.phy_addr = halvix_mm_block_alloc(a.size, 4096, zone, block);
  if (a.phy_addr == 0) {
    std::puts("hmm alloc failed");
    return a;
  }
  a.vir_addr = halvix_mm_block_map(a.phy_addr, a.size, 0);
  return a;
}

_hmm_addr HMM::alloc(unsigned long size) { return alloc(size, "DDR", "AI"); }

void HMM::free(_hmm_addr addr) {
  halvix_mm_block_unmap(addr.phy_addr);
  halvix_mm_block_free(addr.phy_addr);
}

namespace zndriver {

void DummyMM::initMemParam(unsigned long s, unsigned long e) {
  start = s;
  end = e;
  size = e - s;
  position = s;
  remaining = e - s;
}

unsigned long DummyMM::alloc(unsigned n) {
  if (n > remaining) return ~0UL;
  const unsigned long offset = position - start;
  position += n;
  remaining -= n;
  return offset;
}

}  // namespace zndriver

const char* ProfileDataType2Char(int kind) {
  static const char* const kNames[] = {"TE", "VE", "TE_M2M", "VE_M2M", "TE_COMP", "VE_COMP", "DATACOPY_H2D",
                                       "DATACOPY_D2H"};
  return kind >= 1 && kind <= 8 ? kNames[kind - 1] : "unknow";
}
