// Engine DMA channel (see dma_controller.h).
#include "device_runner/dma_controller.h"

#include <cstdio>
#include <cstring>

namespace zndriver {

void updateDmaCsr(__dmaCsrInfo& map, unsigned long base) {
  uint32_t* regs = reinterpret_cast<uint32_t*>(&map);
  for (size_t i = 0; i < sizeof map / sizeof(uint32_t); ++i) regs[i] += static_cast<uint32_t>(base);
}

DmaController::DmaController() = default;

DmaController::DmaController(__dmaCsrInfo map, IOHelper* h, const char* n) : csrInfo(map), helper(h) {
  if (n != nullptr) std::snprintf(name, sizeof name, "%s", n);
}

void DmaController::PreCfgDMAInfo(VORDADmaDesc& d) {
  if (!d.valid_ || helper == nullptr) return;
  const __dmaCsrInfo& c = csrInfo;
  helper->writeCsr(c.offset_addr_hi, static_cast<uint32_t>(d.offset_addr_ >> 32));
  helper->writeCsr(c.offset_addr_lo, static_cast<uint32_t>(d.offset_addr_));
  helper->writeCsr(c.addr_hi, static_cast<uint32_t>(d.addr_ >> 32));
  helper->writeCsr(c.addr_lo, static_cast<uint32_t>(d.addr_));
  helper->writeCsr(c.len, d.len_);
  helper->writeCsr(c.loop, d.loop_);
  helper->writeCsr(c.loop3d, d.loop3d_);
  helper->writeCsr(c.stride_hi, static_cast<uint32_t>(d.stride_ >> 32));
  helper->writeCsr(c.stride_lo, static_cast<uint32_t>(d.stride_));
  helper->writeCsr(c.stride3d_hi, static_cast<uint32_t>(d.stride3d_ >> 32));
  helper->writeCsr(c.stride3d_lo, static_cast<uint32_t>(d.stride3d_));
  helper->writeCsr(c.sif_ch, d.sif_ch_);
}

void DmaController::StartDMAMoveData() {
  if (helper != nullptr) helper->writeCsr(csrInfo.start, 1);
}

void DmaController::moveData(VORDADmaDesc& d, bool wait) {
  if (!d.valid_ || helper == nullptr) return;
  if (printEnable) dumpDmaInfo(d);
  PreCfgDMAInfo(d);
  StartDMAMoveData();
  if (wait) checkDMAFinish();
}

void DmaController::checkDMAFinish() {
  if (helper != nullptr) helper->pollCsr(csrInfo.status, 0x2);
}

uint32_t DmaController::calcDataLen(VORDADmaDesc& d) {
  return d.valid_ ? d.len_ * (d.loop_ + 1) : 0;
}

void DmaController::dumpDmaInfo(VORDADmaDesc& d) {
  std::printf("[device:%s] addr: 0x%llx, len: 0x%x, loop: 0x%x, loop_3d: 0x%x, stride: 0x%llx, stride_3d: 0x%llx, "
              "sif_ch: 0x%x.\n",
              name, static_cast<unsigned long long>(d.addr_), d.len_, d.loop_, d.loop3d_,
              static_cast<unsigned long long>(d.stride_), static_cast<unsigned long long>(d.stride3d_), d.sif_ch_);
}

}  // namespace zndriver
