// One engine DMA channel ("ddr2engine" or "engine2ddr"), driven through the
// register access helper from one descriptor at a time.
#ifndef DEVICE_RUNNER_DMA_CONTROLLER_H_
#define DEVICE_RUNNER_DMA_CONTROLLER_H_

#include <cstdint>

#include "device_runner/io_helper.h"
#include "talvo_common/engine_records.h"

namespace zndriver {

// Register map of one channel: fifteen register offsets in this order.
struct __dmaCsrInfo {
  uint32_t offset_addr_hi;
  uint32_t offset_addr_lo;
  uint32_t addr_hi;
  uint32_t addr_lo;
  uint32_t len;
  uint32_t loop;
  uint32_t loop3d;
  uint32_t stride_hi;
  uint32_t stride_lo;
  uint32_t stride3d_hi;
  uint32_t stride3d_lo;
  uint32_t sif_ch;
  uint32_t start;
  uint32_t status;      // bit 1: the transfer has finished
  uint32_t m2m_switch;  // the engine's memory-to-memory switch
};

// Adds the low 32 bits of base to every offset of the map (wrapping).
void updateDmaCsr(__dmaCsrInfo& map, unsigned long base);

class DmaController {
 public:
  DmaController();
  // The name is copied, cut to 127 characters.
  DmaController(__dmaCsrInfo map, IOHelper* helper, const char* name);

  void setDmaCsrInfo(__dmaCsrInfo map) { csrInfo = map; }
  void setCsrHelper(IOHelper* h) { helper = h; }
  const char* getName() const { return name; }

  // Programs registers 0..11, starts, and waits when asked. Nothing for an
  // invalid descriptor or without a helper.
  void moveData(VORDADmaDesc& desc, bool wait);
  void PreCfgDMAInfo(VORDADmaDesc& desc);
  void StartDMAMoveData();
  void checkDMAFinish();
  uint32_t calcDataLen(VORDADmaDesc& desc);
  void dumpDmaInfo(VORDADmaDesc& desc);

  uint8_t printEnable = 0;

 private:
  __dmaCsrInfo csrInfo{};
  IOHelper* helper = nullptr;
  char name[128] = {0};
};

}  // namespace zndriver

#endif  // DEVICE_RUNNER_DMA_CONTROLLER_H_
