// Host-side controllers of the tensor engine (CEController) and the vector
// engine (PPEController): they run block lists through the engine's registers
// and its two DMA channels without the engine firmware, run memory-to-memory
// copies, and write the firmware messages of block lists and copies.
#ifndef DEVICE_RUNNER_ENGINE_CONTROLLERS_H_
#define DEVICE_RUNNER_ENGINE_CONTROLLERS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "device_runner/dma_controller.h"
#include "device_runner/io_helper.h"
#include "talvo_common/engine_records.h"
#include "talvo_common/engine_wire.h"

namespace zndriver {

// Number of special registers a bypass-mode image holds, one word each.
inline constexpr size_t kSregImageWords = 126;

// Hands each address word to the pre-buffer port after its status shows bit 4.
void provide_dbuf_address_with_cpu(unsigned count, unsigned portStatus, unsigned port, unsigned* words,
                                   IOHelper* helper, unsigned long base);
// Writes image word k to registers[k] + base for every listed register.
void config_csr_bypass_epbuf(const std::vector<unsigned>& registers, unsigned* image, IOHelper* helper,
                             unsigned long base);

// The bias, freg and coefficient descriptors of the next prefetch pass.
struct CEPfPreloadInfo {
  VORDADmaDesc bias_info_;
  VORDADmaDesc freg_info_;
  VORDADmaDesc coeff_info_;
};

// What both controllers share: the helper, the two channels, the register
// base, block numbering and the memory-to-memory copies.
class EngineControllerBase {
 public:
  int32_t init(unsigned long base, IOHelper* helper);
  int32_t init();
  void writeCsr(unsigned long offset, unsigned int value);
  // Reads len bytes at a device address into out; the helper's status.
  int32_t getDeviceDataAtAddr(unsigned long addr, unsigned int len, std::vector<char>* out);
  void runMem2Mem(VORDAMem2MemParams& copies);
  std::vector<m2m_param> transParam4R5F(VORDAMem2MemParams& copies);
  void transParam4R5FToDDR(VORDAMem2MemParams& copies, m2m_param* out);

  uint8_t bypassEnable = 0;
  uint8_t printEnable = 0;

 protected:
  EngineControllerBase(__dmaCsrInfo d2e, __dmaCsrInfo e2d, uint32_t m2mSwitch, std::vector<unsigned> sregs);
  // The number of the next block: 0 in each run and whenever the layer changes.
  uint32_t NextBlockNumber(uint32_t layer, bool first, uint32_t* counter);
  // Loads the special registers from the image at sreg_info_ by CPU writes;
  // an image that cannot be read or holds fewer than 126 words writes nothing.
  void LoadSregByCpu(VORDADmaDesc& sreg);
  void Load(VORDADmaDesc& d);

  IOHelper* helper = nullptr;
  std::unique_ptr<DmaController> engine2ddr;
  std::unique_ptr<DmaController> ddr2engine;
  uint32_t lastLayer = 0xFFFFFFFF;
  unsigned long base = 0;
  __dmaCsrInfo ddr2engineMap;
  __dmaCsrInfo engine2ddrMap;
  uint32_t m2mSwitchReg;
  std::vector<unsigned> sregList;
};

class CEController : public EngineControllerBase {
 public:
  CEController();

  using EngineControllerBase::init;
  int run(std::vector<VORDATensorEngineParam>& blocks);
  // Writes the block records back to back into out; returns the length.
  int EncodeTeMsg(std::vector<VORDATensorEngineParam>& blocks, char* out);

  void loadAndStartSreg(VORDATensorEngineParam& b);
  void LoadSregEpbufMode(VORDATensorEngineParam& b);
  void LoadSregBypassEpbufMode(VORDATensorEngineParam& b);
  void startSregMode(VORDATensorEngineParam& b);
  void startNonSregMode(VORDATensorEngineParam& b);
  void loadInputs(VORDATensorEngineParam& b);
  void runFirstPF(VORDATensorEngineParam& b);
  void runFirstPFWithPreloaded(VORDATensorEngineParam& b);
  void runRestPF(VORDATensorEngineParam& b);
  CEPfPreloadInfo GetCurBlockNextPF(VORDATensorEngineParam& b);
  void PreloadCurBlockNextPF(CEPfPreloadInfo info, bool coeffTooLarge);
  void preloadNextBlockFirstPF(bool withCoefficients, VORDATensorEngineParam next);
  void checkCalcFinish();

  uint8_t preloadEnable = 0;

 private:
  void LoadCoefficients(VORDATensorEngineParam& b);
  void InputsAndElmw(VORDATensorEngineParam& b);
  void FinishFirstPF(VORDATensorEngineParam& b);
};

class PPEController : public EngineControllerBase {
 public:
  PPEController();

  using EngineControllerBase::init;
  int run(std::vector<VORDAVectorEngineParam>& blocks);
  int EncodeVeMsg(std::vector<VORDAVectorEngineParam>& blocks, char* out);
  void checkCalcFinish();
};

}  // namespace zndriver

#endif  // DEVICE_RUNNER_ENGINE_CONTROLLERS_H_
