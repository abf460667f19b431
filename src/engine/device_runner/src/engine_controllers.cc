// Tensor-engine and vector-engine controllers (see engine_controllers.h).
#include "device_runner/engine_controllers.h"

#include <cstdio>
#include <cstring>

namespace zndriver {

namespace {

// A register list as runs of registers 4 bytes apart.
struct RegisterRun {
  unsigned first;
  unsigned count;
};

template <size_t N>
std::vector<unsigned> Expand(const RegisterRun (&runs)[N]) {
  std::vector<unsigned> list;
  for (const RegisterRun& r : runs) {
    for (unsigned i = 0; i < r.count; ++i) list.push_back(r.first + 4 * i);
  }
  return list;
}

// The 126 special registers of each engine, in image order.
constexpr RegisterRun kTeSregRuns[] = {{0x4, 1},   {0xC, 1},    {0x1C, 1},  {0x24, 7},   {0x44, 1},  {0x54, 3},
                                       {0x80, 16}, {0x100, 48}, {0x21C, 1}, {0x200, 2},  {0x290, 23}, {0x300, 9},
                                       {0x404, 3}, {0x508, 5},  {0x600, 4}, {0xF0C, 1}};
constexpr RegisterRun kVeSregRuns[] = {{0x10, 2},  {0x24, 1},  {0x100, 6}, {0x200, 59}, {0x2F4, 1},
                                       {0x2FC, 1}, {0x400, 3}, {0x410, 1}, {0x600, 1},  {0x610, 32},
                                       {0x800, 2}, {0x80C, 1}, {0xC00, 14}, {0xD08, 2}};

// A channel map: registers 0..11 from first in steps of 4, then start,
// status and the memory-to-memory switch.
__dmaCsrInfo ChannelMap(uint32_t first, uint32_t start, uint32_t status, uint32_t m2m) {
  __dmaCsrInfo c;
  uint32_t* r = reinterpret_cast<uint32_t*>(&c);
  for (uint32_t i = 0; i < 12; ++i) r[i] = first + 4 * i;
  c.start = start;
  c.status = status;
  c.m2m_switch = m2m;
  return c;
}

// Tensor-engine registers.
constexpr uint32_t kTeSregMode = 0x4C, kTeSregStart = 0x48, kTeDone = 0x50, kTeStart = 0x08, kTeModuleEn = 0x20,
                   kTePbufStatus = 0xC0, kTePbufPort = 0xFF, kTeM2M = 0xE68;
// Vector-engine registers.
constexpr uint32_t kVeSregStart = 0xC3C, kVeSregMode = 0xC38, kVeModuleEn = 0x18, kVePbufStatus = 0x4,
                   kVePbufPort = 0xF0, kVeBypassDone = 0x808, kVeM2M = 0x3A0, kVeDone = 0x2F0, kVeFinish = 0xD10;

void PrintLine(bool on, const char* what, int site, uint32_t layer, uint32_t block, bool start) {
  if (on) std::printf("[%s:%d] layer%d block%d %s.\n", what, site, layer, block, start ? "start" : "end");
}

}  // namespace

void provide_dbuf_address_with_cpu(unsigned count, unsigned portStatus, unsigned port, unsigned* words,
                                   IOHelper* helper, unsigned long base) {
  if (helper == nullptr) return;
  for (unsigned i = 0; i < count; ++i) {
    helper->pollCsr(portStatus + base, 0x10);
    helper->writeCsr(port + base, words[i]);
  }
}

void config_csr_bypass_epbuf(const std::vector<unsigned>& registers, unsigned* image, IOHelper* helper,
                             unsigned long base) {
  if (helper == nullptr) return;
  for (size_t k = 0; k < registers.size(); ++k) helper->writeCsr(registers[k] + base, image[k]);
}

// ---- Shared part ----------------------------------------------------------

EngineControllerBase::EngineControllerBase(__dmaCsrInfo d2e, __dmaCsrInfo e2d, uint32_t m2mSwitch,
                                           std::vector<unsigned> sregs)
    : ddr2engineMap(d2e), engine2ddrMap(e2d), m2mSwitchReg(m2mSwitch), sregList(std::move(sregs)) {}

int32_t EngineControllerBase::init(unsigned long b, IOHelper* h) {
  base = b;
  helper = h;
  updateDmaCsr(ddr2engineMap, base);
  updateDmaCsr(engine2ddrMap, base);
  return init();
}

int32_t EngineControllerBase::init() {
  engine2ddr = std::make_unique<DmaController>(engine2ddrMap, helper, "engine2ddr");
  ddr2engine = std::make_unique<DmaController>(ddr2engineMap, helper, "ddr2engine");
  return 0;
}

void EngineControllerBase::writeCsr(unsigned long offset, unsigned int value) {
  if (helper != nullptr) helper->writeCsr(base + offset, value);
}

int32_t EngineControllerBase::getDeviceDataAtAddr(unsigned long addr, unsigned int len, std::vector<char>* out) {
  out->assign(len, 0);
  if (helper == nullptr) return -1;
  return helper->readData(out->data(), static_cast<int>(len), addr);
}

uint32_t EngineControllerBase::NextBlockNumber(uint32_t layer, bool first, uint32_t* counter) {
  if (first || layer != lastLayer) {
    *counter = 0;
  } else {
    ++*counter;
  }
  lastLayer = layer;
  return *counter;
}

void EngineControllerBase::LoadSregByCpu(VORDADmaDesc& sreg) {
  std::vector<char> image;
  if (sreg.len_ < kSregImageWords * 4 || getDeviceDataAtAddr(sreg.addr_, sreg.len_, &image) != 0) {
    std::printf("fatal error: get device data from phy addrress is error!\n");
    return;
  }
  std::vector<unsigned> words(kSregImageWords);
  std::memcpy(words.data(), image.data(), kSregImageWords * 4);
  config_csr_bypass_epbuf(sregList, words.data(), helper, base);
}

void EngineControllerBase::Load(VORDADmaDesc& d) {
  if (ddr2engine) ddr2engine->moveData(d, true);
}

void EngineControllerBase::runMem2Mem(VORDAMem2MemParams& copies) {
  for (size_t i = 0; i < copies.m2m_params_.size(); ++i) {
    VORDAMem2MemParam& c = copies.m2m_params_[i];
    const uint32_t layer = static_cast<uint32_t>(copies.layer_number_);
    if (helper) helper->setLayerBlockNum(copies.layer_number_, static_cast<int>(i));
    PrintLine(printEnable, "runMem2Mem", __LINE__, layer, static_cast<uint32_t>(i), true);
    writeCsr(m2mSwitchReg, 1);
    if (ddr2engine) ddr2engine->moveData(c.input_info_, false);
    if (engine2ddr) engine2ddr->moveData(c.output_info_, false);
    if (c.input_info_.valid_ && ddr2engine) ddr2engine->checkDMAFinish();
    if (c.output_info_.valid_ && engine2ddr) engine2ddr->checkDMAFinish();
    PrintLine(printEnable, "runMem2Mem", __LINE__, layer, static_cast<uint32_t>(i), false);
  }
  writeCsr(m2mSwitchReg, 0);
}

std::vector<m2m_param> EngineControllerBase::transParam4R5F(VORDAMem2MemParams& copies) {
  std::vector<m2m_param> out;
  for (const auto& c : copies.m2m_params_) out.push_back(wire::MakeM2MRecord(copies.layer_number_, c));
  return out;
}

void EngineControllerBase::transParam4R5FToDDR(VORDAMem2MemParams& copies, m2m_param* out) {
  for (size_t i = 0; i < copies.m2m_params_.size(); ++i) {
    out[i] = wire::MakeM2MRecord(copies.layer_number_, copies.m2m_params_[i]);
  }
}

// ---- Tensor engine ---------------------------------------------------------

CEController::CEController()
    : EngineControllerBase(ChannelMap(0xE00, 0xE30, 0xE34, kTeM2M), ChannelMap(0xE38, 0xE6C, 0xE80, kTeM2M), kTeM2M,
                           Expand(kTeSregRuns)) {}

void CEController::startSregMode(VORDATensorEngineParam& b) {
  writeCsr(kTeSregMode, 1);
  writeCsr(kTeModuleEn, b.module_en_);
  writeCsr(kTeStart, 1);
  writeCsr(kTeSregStart, 1);
}

void CEController::startNonSregMode(VORDATensorEngineParam& b) {
  writeCsr(kTeSregMode, 0);
  writeCsr(kTeModuleEn, b.module_en_);
  writeCsr(kTeStart, 1);
}

void CEController::checkCalcFinish() {
  if (helper) helper->pollCsrValue(base + kTeDone, 0xF0);
  writeCsr(kTeStart, 2);
}

void CEController::LoadSregEpbufMode(VORDATensorEngineParam& b) { Load(b.sreg_info_); }
void CEController::LoadSregBypassEpbufMode(VORDATensorEngineParam& b) { LoadSregByCpu(b.sreg_info_); }

void CEController::loadAndStartSreg(VORDATensorEngineParam& b) {
  if (!bypassEnable) {
    LoadSregEpbufMode(b);
    startSregMode(b);
  } else {
    LoadSregBypassEpbufMode(b);
    startNonSregMode(b);
  }
}

void CEController::loadInputs(VORDATensorEngineParam& b) {
  if (b.bpbuf_info_.bypass_pbuf_) {
    if (ddr2engine) ddr2engine->moveData(b.input_info_, false);
    provide_dbuf_address_with_cpu(static_cast<unsigned>(b.bpbuf_info_.pbuf_address_.size()), kTePbufStatus,
                                  kTePbufPort, b.bpbuf_info_.pbuf_address_.data(), helper, base);
    if (ddr2engine) ddr2engine->checkDMAFinish();
  } else {
    Load(b.input_info_);
  }
  Load(b.extra_input_info_);
  Load(b.third_input_info_);
}

void CEController::LoadCoefficients(VORDATensorEngineParam& b) {
  if (!b.load_coef_repeated_) {
    Load(b.coeff_info_);
    return;
  }
  for (uint32_t i = 0; i < b.coeff_repeated_times_; ++i) Load(b.coeff_info_);
}

void CEController::InputsAndElmw(VORDATensorEngineParam& b) {
  if (b.load_input_first_) {
    loadInputs(b);
    Load(b.elmw_info_);
  } else {
    Load(b.elmw_info_);
    loadInputs(b);
  }
}

void CEController::FinishFirstPF(VORDATensorEngineParam& b) {
  if (preloadEnable && b.pf_loop_cnt_ > 1) PreloadCurBlockNextPF(GetCurBlockNextPF(b), b.coeff_too_large_);
  if (!b.output_at_last_ && b.output_info_.valid_ && engine2ddr) engine2ddr->checkDMAFinish();
}

void CEController::runFirstPF(VORDATensorEngineParam& b) {
  loadAndStartSreg(b);
  if (engine2ddr) engine2ddr->moveData(b.output_info_, false);
  Load(b.lut_info_);
  Load(b.bias_info_);
  Load(b.freg_info_);
  if (b.coeff_too_large_) {
    InputsAndElmw(b);
    LoadCoefficients(b);
  } else {
    Load(b.coeff_info_);
    InputsAndElmw(b);
  }
  FinishFirstPF(b);
}

void CEController::runFirstPFWithPreloaded(VORDATensorEngineParam& b) {
  if (bypassEnable) {
    LoadSregBypassEpbufMode(b);
    startNonSregMode(b);
  } else {
    startSregMode(b);
  }
  if (engine2ddr) engine2ddr->moveData(b.output_info_, false);
  if (b.coeff_too_large_) {
    InputsAndElmw(b);
    if (!b.last_block_preloaded_) LoadCoefficients(b);
  } else {
    if (!b.last_block_preloaded_) Load(b.coeff_info_);
    InputsAndElmw(b);
  }
  FinishFirstPF(b);
}

CEPfPreloadInfo CEController::GetCurBlockNextPF(VORDATensorEngineParam& b) {
  CEPfPreloadInfo info{b.bias_info_, b.freg_info_, b.coeff_info_};
  info.bias_info_.addr_ += info.bias_info_.addr_step_;
  info.freg_info_.addr_ += info.freg_info_.addr_step_;
  info.coeff_info_.addr_ += info.coeff_info_.addr_step_;
  return info;
}

void CEController::PreloadCurBlockNextPF(CEPfPreloadInfo info, bool coeffTooLarge) {
  Load(info.bias_info_);
  Load(info.freg_info_);
  if (!coeffTooLarge) Load(info.coeff_info_);
}

void CEController::runRestPF(VORDATensorEngineParam& b) {
  const bool waitOutput = b.output_at_last_ && b.output_info_.valid_;
  if (b.pf_loop_cnt_ <= 1) {
    if (waitOutput && engine2ddr) engine2ddr->checkDMAFinish();
    return;
  }
  const bool elmwLoad = b.elmw_too_large_ && b.elmw_info_.addr_step_ != 0;
  for (uint32_t p = 0; p + 2 <= b.pf_loop_cnt_; ++p) {
    for (VORDADmaDesc* d : {&b.coeff_info_, &b.bias_info_, &b.output_info_, &b.elmw_info_, &b.freg_info_}) {
      d->addr_ += d->addr_step_;
    }
    if (b.is_bilinear_ && !b.coeff_too_large_) b.coeff_info_.valid_ = false;
    if (!b.output_at_last_ && engine2ddr) engine2ddr->moveData(b.output_info_, false);
    if (!preloadEnable) {
      Load(b.bias_info_);
      Load(b.freg_info_);
      if (!b.coeff_too_large_) {
        Load(b.coeff_info_);
        if (elmwLoad) Load(b.elmw_info_);
      } else {
        if (elmwLoad) Load(b.elmw_info_);
        LoadCoefficients(b);
      }
    } else {
      if (b.coeff_too_large_) {
        if (elmwLoad) Load(b.elmw_info_);
        LoadCoefficients(b);
      } else if (elmwLoad) {
        Load(b.elmw_info_);
      }
      if (p != b.pf_loop_cnt_ - 2) PreloadCurBlockNextPF(GetCurBlockNextPF(b), b.coeff_too_large_);
    }
    if (!b.output_at_last_ && b.output_info_.valid_ && engine2ddr) engine2ddr->checkDMAFinish();
  }
  if (waitOutput && engine2ddr) engine2ddr->checkDMAFinish();
}

void CEController::preloadNextBlockFirstPF(bool withCoefficients, VORDATensorEngineParam next) {
  if (!bypassEnable) LoadSregEpbufMode(next);
  Load(next.lut_info_);
  Load(next.bias_info_);
  Load(next.freg_info_);
  if (withCoefficients) Load(next.coeff_info_);
}

int CEController::run(std::vector<VORDATensorEngineParam>& blocks) {
  if (blocks.empty()) return 0;
  uint32_t number = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    VORDATensorEngineParam b = blocks[i];
    const uint32_t block = NextBlockNumber(b.layer_num_, i == 0, &number);
    if (helper) helper->setLayerBlockNum(static_cast<int>(b.layer_num_), static_cast<int>(block));
    PrintLine(printEnable, "run", __LINE__, b.layer_num_, block, true);
    if (i > 0 && preloadEnable) {
      runFirstPFWithPreloaded(b);
    } else {
      runFirstPF(b);
    }
    runRestPF(b);
    if (i + 1 < blocks.size() && preloadEnable) preloadNextBlockFirstPF(b.preload_next_block_, blocks[i + 1]);
    checkCalcFinish();
    PrintLine(printEnable, "run", __LINE__, b.layer_num_, block, false);
  }
  return static_cast<int>(blocks.size());
}

int CEController::EncodeTeMsg(std::vector<VORDATensorEngineParam>& blocks, char* out) {
  size_t pos = 0;
  for (const auto& b : blocks) pos += wire::WriteTeRecord(b, reinterpret_cast<uint8_t*>(out) + pos);
  return static_cast<int>(pos);
}

// ---- Vector engine ---------------------------------------------------------

PPEController::PPEController()
    : EngineControllerBase(ChannelMap(0x300, 0x330, 0x334, kVeM2M), ChannelMap(0x338, 0x368, 0x36C, kVeM2M), kVeM2M,
                           Expand(kVeSregRuns)) {}

void PPEController::checkCalcFinish() {
  if (helper) helper->pollCsrValue(base + kVeDone, 1);
  writeCsr(kVeFinish, 1);
}

int PPEController::run(std::vector<VORDAVectorEngineParam>& blocks) {
  if (blocks.empty()) return 0;
  uint32_t number = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    VORDAVectorEngineParam b = blocks[i];
    const uint32_t block = NextBlockNumber(b.layer_num_, i == 0, &number);
    if (helper) helper->setLayerBlockNum(static_cast<int>(b.layer_num_), static_cast<int>(block));
    PrintLine(printEnable, "run", __LINE__, b.layer_num_, block, true);
    // Unlike the tensor engine, the start registers come before the
    // special-register transfer.
    if (bypassEnable) {
      writeCsr(kVeSregMode, 0);
      writeCsr(kVeModuleEn, b.module_en_);
      LoadSregByCpu(b.sreg_info_);
      writeCsr(kVeBypassDone, 1);
    } else {
      writeCsr(kVeSregMode, 1);
      writeCsr(kVeModuleEn, b.module_en_);
      writeCsr(kVeSregStart, 1);
      Load(b.sreg_info_);
    }
    if (engine2ddr) engine2ddr->moveData(b.output_info_, false);
    Load(b.coeff_info_);
    Load(b.extra_coeff_info_);
    if (b.bpbuf_info_.bypass_pbuf_) {
      if (ddr2engine) ddr2engine->moveData(b.input_info_, false);
      provide_dbuf_address_with_cpu(static_cast<unsigned>(b.bpbuf_info_.pbuf_address_.size()), kVePbufStatus,
                                    kVePbufPort, b.bpbuf_info_.pbuf_address_.data(), helper, base);
      if (ddr2engine) ddr2engine->checkDMAFinish();
    } else {
      Load(b.input_info_);
    }
    Load(b.extra_input_info_);
    if (b.output_info_.valid_ && engine2ddr) engine2ddr->checkDMAFinish();
    checkCalcFinish();
    writeCsr(kVeModuleEn, 0);
    PrintLine(printEnable, "run", __LINE__, b.layer_num_, block, false);
  }
  return static_cast<int>(blocks.size());
}

int PPEController::EncodeVeMsg(std::vector<VORDAVectorEngineParam>& blocks, char* out) {
  size_t pos = 0;
  for (const auto& b : blocks) pos += wire::WriteVeRecord(b, reinterpret_cast<uint8_t*>(out) + pos);
  return static_cast<int>(pos);
}

}  // namespace zndriver
