// ImageLoader's DDR part: the configuration transfer that every bring-up
// uses, the controller and PHY windows, the PHY training firmware's mailbox,
// the controller parameters derived from its message block, and the clock,
// PLL and reset steps of the DDR subsystems in the clock-and-reset block.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "boardstart/boardstart.h"
#include "boardstart/image_loader.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// DDR configuration handshake registers (system-control block).
constexpr uint32_t kRegDdrReady = 0x708, kRegDdrBlock = 0x70C, kRegDdrFrequency = 0x724, kRegDdrLength = 0x728;
constexpr uint64_t kDdrConfigAddress = 0x3FF020200ULL;  // every block lands here
constexpr uint32_t kDdrBlockSize = 2048;
constexpr uint32_t kBlockSent = 1, kLastBlockSent = 2;

// PHY mailbox registers (16-bit PHY indexes).
constexpr unsigned kPhyMsgStatus = 0x1A0008, kPhyAck = 0x1A0062, kPhyMailLow = 0x1A0064, kPhyMailHigh = 0x1A0068;

// Waits bounded by 60 s of die time, re-read every millisecond.
constexpr int kWaitLimit = 60;
constexpr milliseconds kPace{1};

// Polls read() until accept holds; false once the die clock's whole seconds
// have advanced by more than the limit.
bool PollUntil(const std::function<uint32_t()>& read, const std::function<bool(uint32_t)>& accept) {
  using std::chrono::duration_cast;
  const auto start = duration_cast<seconds>(zn::platform::MonotonicNow()).count();
  for (;;) {
    if (accept(read())) return true;
    if (duration_cast<seconds>(zn::platform::MonotonicNow()).count() - start > kWaitLimit) return false;
    zn::platform::SleepFor(kPace);
  }
}

const char* MajorMessage(unsigned short id) {
  switch (id) {
    case 0: return "End of init.\r";
    case 1: return "End of fine write leveling.\r";
    case 2: return "End of read enable training.\r";
    case 3: return "End of read delay center opt.\r";
    case 4: return "End of write delay center opt.\r";
    case 5: return "End of 2D read delay/voltage center optimization.\r";
    case 6: return "End of 2D write delay /voltage center optimization.\r";
    case 7: return "Training has run successfully (firmware complete).\r";
    case 8: return "Start streaming message mode.\r";
    case 9: return "End of max read latency training.\r";
    case 10: return "End of read dq deskew training.\r";
    case 11: return "Reserved.\r";
    case 12: return "End of all DB training (MREP/DWL/MRD/MWD complete).\r";
    case 13: return "End of CA training.\r";
    case 253: return "End of MPR read delay center optimization.\r";
    case 254: return "End of Write leveling coarse delay.\r";
    case 255: return "Training has failed (firmware complete).\r";
    default: return nullptr;
  }
}

// Frequency codes added to the PLL frequency register; 0 for an unknown one.
uint32_t FrequencyCode(int frequency) {
  static const struct {
    int frequency;
    uint32_t code;
  } kCodes[] = {{50, 0x20000F},   {100, 0x40000F},  {200, 0x80000F},  {800, 0x40000C},  {1600, 0x400009},
                {2400, 0x3C0007}, {2500, 0x320006}, {2600, 0x340006}, {2666, 0x140002}, {2700, 0x360006},
                {2800, 0x380006}, {2900, 0x3A0006}, {3000, 0x3C0006}, {3100, 0x3E0006}, {3200, 0x400006},
                {3300, 0x420006}, {3400, 0x440006}, {3500, 0x460006}, {3600, 0x480006}, {3733, 0x380005},
                {4267, 0x400005}};
  for (const auto& c : kCodes) {
    if (c.frequency == frequency) return c.code;
  }
  return 0;
}

// Registers and bits of DDR subsystem d in the clock-and-reset block.
struct DdrClock {
  uint32_t pll;      // PLL control register R; the frequency register F is R + 8
  uint32_t divider;  // V
  uint32_t gate_bit;   // in 0x374
  uint32_t reset_bit;  // in 0x800, 0x808, 0x810
  uint32_t mask1, mask2, mask3, mask4;  // in 0x624, 0xF4, 0x624, 0x24
};
constexpr DdrClock kDdrClocks[3] = {
    {0x43C, 0x310, 0, 8, 0xF, 0x1E, 0x1F0, 0xFF},
    {0x448, 0x314, 5, 9, 0xF000, 0x780, 0x1F0000, 0xFF00},
    {0x454, 0x318, 10, 10, 0x1E00000, 0x1E000, 0x3E000000, 0xFF0000},
};
constexpr uint32_t kPrcmPllSwitch = 0x210, kPrcmGate = 0x374, kPrcmResetSet = 0x800, kPrcmResetAck1 = 0x808,
                   kPrcmResetAck2 = 0x810, kPrcmReset1 = 0x624, kPrcmReset2 = 0xF4, kPrcmReset4 = 0x24;

const DdrClock* ClockOf(int d) { return d >= 0 && d <= 2 ? &kDdrClocks[d] : nullptr; }

uint8_t Lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
uint8_t Hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

}  // namespace

// ---- Configuration transfer ------------------------------------------------

int ImageLoader::wait_ddr_config_transfer_ready() {
  uint32_t v = 0;
  if (!boardstart::WaitForRegister(board_, kRegDdrReady, [](uint32_t x) { return (x & 1) != 0; }, kWaitLimit,
                                   kPace, &v)) {
    std::printf("board %d ddr config transfer ready timeout\n", boardNumber());
    log_message(ERROR, "board %d ddr config transfer ready timeout.", boardNumber());
    return -1;
  }
  znpcie_write_sysctrl_reg(board_, kRegDdrReady, 0);
  return 0;
}

void ImageLoader::notify_ddr_config_transfer_block_done() {
  znpcie_write_sysctrl_reg(board_, kRegDdrBlock, kBlockSent);
}

void ImageLoader::notify_ddr_config_transfer_all_done() {
  znpcie_write_sysctrl_reg(board_, kRegDdrBlock, kLastBlockSent);
}

int ImageLoader::ddr_trainning(int ddr_index, const char* path) {
  if (ddr_index < 0 || ddr_index > 2) {
    std::printf("ddr index is invalid \r");
    return -1;
  }
  FILE* f = path != nullptr ? zn::platform::Fopen(path, "rb") : nullptr;
  if (f == nullptr) {
    std::printf("open %s failed \r\n", path != nullptr ? path : "");
    return -1;
  }
  // Header words missing from a short file count as 0.
  uint32_t header[3] = {0, 0, 0};
  (void)std::fread(header, 1, sizeof header, f);
  const uint32_t length = header[0], frequency = header[1];
  ddr_type_ = header[2];
  if (length % 16 != 0) {
    std::printf("length is invalid %d \r\n", static_cast<int>(length));
    std::fclose(f);
    return -1;
  }
  std::printf("DDR:%d freq:%d file len:%d \r\n", ddr_index, static_cast<int>(frequency), static_cast<int>(length));
  znpcie_write_sysctrl_reg(board_, kRegDdrFrequency, frequency);
  int rc = 0;
  uint8_t block[kDdrBlockSize];
  for (uint32_t remaining = length; remaining > 0;) {
    const uint32_t size = std::min(kDdrBlockSize, remaining);
    std::memset(block, 0, sizeof block);
    const size_t got = std::fread(block, 1, size, f);
    if (got != size) {
      std::printf("read failed len:%d real_len:%ld \r\n", static_cast<int>(size), static_cast<long>(got));
      rc = -1;
      break;
    }
    if (wait_ddr_config_transfer_ready() != 0) {
      rc = -1;
      break;
    }
    if (znpcie_transfer_write(board_, block, size, kDdrConfigAddress) != 0) {
      std::printf("ddr config transfer fail\r");
      log_message(ERROR, "board %d ddr%d config transfer fail.", boardNumber(), ddr_index);
      rc = -1;
      break;
    }
    znpcie_write_sysctrl_reg(board_, kRegDdrLength, size);
    remaining -= size;
    if (remaining > 0) {
      notify_ddr_config_transfer_block_done();
    } else {
      notify_ddr_config_transfer_all_done();
    }
  }
  std::fclose(f);
  return rc;
}

// ---- Controller and PHY windows ---------------------------------------------

unsigned ImageLoader::getDDRCBase(int ddr_index) {
  return ddr_index == 0 ? 0x10000 : ddr_index == 1 ? 0x20000 : 0;
}

unsigned ImageLoader::getDDRPhyBase(int ddr_index) {
  return ddr_index == 1 ? 0x1000000 : ddr_index == 2 ? 0x2000000 : 0;
}

unsigned ImageLoader::ddr_ctl_read(unsigned offset) {
  uint32_t v = 0;
  return znpcie_read_ddr_ctrl_reg(board_, getDDRCBase(static_cast<int>(ddr_index_)) + offset, &v) == 0 ? v : 0;
}

void ImageLoader::ddr_write(unsigned offset, unsigned value) {
  znpcie_write_ddr_ctrl_reg(board_, getDDRCBase(static_cast<int>(ddr_index_)) + offset, value);
}

unsigned short ImageLoader::ddr_phy_read(unsigned index) {
  uint16_t v = 0;
  return znpcie_read_ddr_phy_reg(board_, getDDRPhyBase(static_cast<int>(ddr_index_)) + index, &v) == 0 ? v : 0;
}

void ImageLoader::ddr_phy_write(unsigned index, unsigned short value) {
  znpcie_write_ddr_phy_reg(board_, getDDRPhyBase(static_cast<int>(ddr_index_)) + index, value);
}

int ImageLoader::ddr_read(unsigned offset) {
  std::function<bool(uint32_t)> done;
  switch (offset) {
    case 0x4: done = [](uint32_t v) { return (v & 7) == 1; }; break;
    case 0x1BC:
    case 0x324: done = [](uint32_t v) { return (v & 1) != 0; }; break;
    case 0x4000: done = [](uint32_t v) { return (v & 0x3000) == 0x2000; }; break;
    default: return 0;
  }
  if (!PollUntil([&] { return ddr_ctl_read(offset); }, done)) {
    std::printf("board %d ddr controller 0x%x wait timeout\n", boardNumber(), offset);
    log_message(ERROR, "board %d ddr controller 0x%x wait timeout.", boardNumber(), offset);
    return -1;
  }
  return 0;
}

// ---- PHY training firmware mailbox -----------------------------------------

int ImageLoader::waiting_pmu_msg() {
  if (!PollUntil([&] { return ddr_phy_read(kPhyMsgStatus); }, [](uint32_t v) { return (v & 1) == 0; })) {
    std::printf("board %d ddr phy mailbox message timeout\n", boardNumber());
    log_message(ERROR, "board %d ddr phy mailbox message timeout.", boardNumber());
    return -1;
  }
  return 0;
}

void ImageLoader::send_ack_2_pmu() { ddr_phy_write(kPhyAck, 0); }

int ImageLoader::complete_protocol() {
  if (!PollUntil([&] { return ddr_phy_read(kPhyMsgStatus); }, [](uint32_t v) { return (v & 1) != 0; })) {
    std::printf("board %d ddr phy mailbox protocol timeout\n", boardNumber());
    log_message(ERROR, "board %d ddr phy mailbox protocol timeout.", boardNumber());
    return -1;
  }
  ddr_phy_write(kPhyAck, 1);
  return 0;
}

unsigned ImageLoader::get_mail(int width) {
  if (waiting_pmu_msg() != 0) return kNoMail;
  unsigned mail = ddr_phy_read(kPhyMailLow);
  if (width == 32) mail |= static_cast<unsigned>(ddr_phy_read(kPhyMailHigh)) << 16;
  send_ack_2_pmu();
  if (complete_protocol() != 0) return kNoMail;
  return mail;
}

void ImageLoader::decode_major_msg(unsigned short id) {
  if (const char* text = MajorMessage(id)) std::printf("%s\n", text);
}

bool ImageLoader::dwc_ddrphy_phyinit_userCustom_G_waitFwDone() {
  for (;;) {
    const unsigned mail = get_mail(16);
    if (mail == kNoMail) return false;
    decode_major_msg(static_cast<unsigned short>(mail));
    if (mail == 7 || mail == 255) return true;
  }
}

void ImageLoader::dwc_ddrphy_phyinit_userCustom_H_readMsgBlock(int status) {
  max_[0] = max_[1] = max_[2] = 0;
  if (status != 0) return;
  const auto w = [&](unsigned index) { return static_cast<uint16_t>(ddr_phy_read(index)); };
  max_[0] = std::max({Hi(w(0xA8026)), Lo(w(0xA8026)), Lo(w(0xA805A)), Hi(w(0xA8058))});
  max_[1] = std::max({Lo(w(0xA8030)), Hi(w(0xA8030)), Hi(w(0xA8062)), Lo(w(0xA8064))});
  max_[2] = std::max({Hi(w(0xA802A)), Lo(w(0xA802A)), Hi(w(0xA8028)), Lo(w(0xA8028)), Lo(w(0xA805E)),
                      Hi(w(0xA805C)), Lo(w(0xA805C)), Hi(w(0xA805A))});
}

void ImageLoader::calculate_ctrl_parameter() {
  const int k = ddr_type_ != 0 ? 36 : 32;
  dwc_ddrphy_phyinit_userCustom_H_readMsgBlock(0);
  const int a = max_[0], b = max_[1], c = max_[2];
  // max over bytes: both arguments reduced modulo 256.
  const auto bmax = [](int x, int y) { return std::max(x & 0xFF, y & 0xFF); };
  param_[0] = static_cast<uint8_t>(((bmax(a + 3, 7) >> 1) & 0x7F) + 1);
  param_[1] = static_cast<uint8_t>(((bmax(b + 5, 13) >> 1) & 0x7F) + 1);
  const int t = std::max(b - k + 28, 0);
  param_[2] = static_cast<uint8_t>(((bmax(8, t) >> 1) & 0x7F) + 1);
  param_[3] = static_cast<uint8_t>(((b + 44) >> 1) + 1);
  param_[4] = static_cast<uint8_t>(((k + c + 9) >> 1) + 1);
}

void ImageLoader::update_controller() {
  if (std::all_of(param_, param_ + 5, [](uint8_t p) { return p == 0; })) return;
  const auto field = [&](unsigned offset, std::initializer_list<std::pair<uint32_t, uint32_t>> fields) {
    uint32_t v = ddr_ctl_read(offset);
    for (const auto& [mask, value] : fields) v = (v & ~mask) | (value & mask);
    ddr_write(offset, v);
  };
  field(0xF4, {{0xF0u, static_cast<uint32_t>(param_[0]) << 4}, {0xF00u, static_cast<uint32_t>(param_[1]) << 8}});
  field(0xF8, {{0x3Fu, param_[2]}});
  field(0x108, {{0x3Fu, param_[3]}, {0x3F00u, static_cast<uint32_t>(param_[4]) << 8}});
  std::fill(param_, param_ + 5, 0);
}

int ImageLoader::special_ddr_config_dealed(ddr_config_info_t* entry) {
  if (entry == nullptr) return 0;
  switch (entry->address) {
    case 0x4012E:
      if (entry->kind != 9) return 0;
      PollUntil([&] { return ddr_phy_read(0x4012E); }, [](uint32_t v) { return (v & 1) == 0; });
      return 1;
    case 0xA8026:
      if (entry->kind != 9) return 0;
      calculate_ctrl_parameter();
      return 1;
    case 0x100000:
      if (entry->kind != 5) return 0;
      update_controller();
      return 1;
    case kPhyMsgStatus:
    case kPhyAck:
      return 1;
    case kPhyMailLow:
      dwc_ddrphy_phyinit_userCustom_G_waitFwDone();
      return 1;
    default:
      return 0;
  }
}

// ---- Clock set-up ------------------------------------------------------------

void ImageLoader::pll_switch_output() { prcm_write(kPrcmPllSwitch, 0xFFFFFFFFu); }

void ImageLoader::prcm_clk_init() { pll_switch_output(); }

void ImageLoader::pll_ddr_enable(int d) {
  const DdrClock* c = ClockOf(d);
  if (c == nullptr) return;
  const uint32_t r = prcm_read(c->pll);
  if (static_cast<int32_t>(r) >= 0) prcm_write(c->pll, r | 0x80000000u);
}

void ImageLoader::ddr_clk_select(int d, int frequency) {
  const DdrClock* c = ClockOf(d);
  if (c == nullptr) return;
  const uint32_t r = prcm_read(c->pll);
  if (r & (1u << 24)) prcm_write(c->pll, r & ~(1u << 24));
  const uint32_t code = FrequencyCode(frequency);
  if (code == 0) std::printf("freq %d is not support \r\n", frequency);
  prcm_write(c->pll + 8, (prcm_read(c->pll + 8) & 0xF000FFF0u) + code);
  const uint32_t gate = 1u << c->gate_bit;
  if (frequency == 50 || frequency == 100) {
    prcm_write(kPrcmGate, prcm_read(kPrcmGate) & ~gate);
    prcm_write(c->divider, prcm_read(c->divider) | 0x30000u);
    prcm_write(kPrcmGate, prcm_read(kPrcmGate) | gate);
  } else if (prcm_read(c->divider) & 0x70000u) {
    prcm_write(kPrcmGate, prcm_read(kPrcmGate) & ~gate);
    prcm_write(c->divider, prcm_read(c->divider) & ~0x70000u);
    prcm_write(kPrcmGate, prcm_read(kPrcmGate) | gate);
  }
  prcm_write(c->pll, prcm_read(c->pll) | (1u << 24));
}

void ImageLoader::ddr_clk_reset(int d) {
  const DdrClock* c = ClockOf(d);
  if (c == nullptr) return;
  const uint32_t bit = 1u << c->reset_bit;
  prcm_write(kPrcmResetSet, prcm_read(kPrcmResetSet) | bit);
  for (uint32_t ack : {kPrcmResetAck1, kPrcmResetAck2}) {
    if (!PollUntil([&] { return prcm_read(ack); }, [&](uint32_t v) { return (v & bit) != 0; })) {
      std::printf("board %d ddr%d reset 0x%x wait timeout\n", boardNumber(), d, ack);
      log_message(ERROR, "board %d ddr%d reset 0x%x wait timeout.", boardNumber(), d, ack);
    }
  }
  prcm_write(kPrcmReset1, prcm_read(kPrcmReset1) | c->mask1);
  prcm_write(kPrcmReset2, prcm_read(kPrcmReset2) & ~c->mask2);
  prcm_write(kPrcmReset1, prcm_read(kPrcmReset1) | c->mask3);
  prcm_write(kPrcmReset4, prcm_read(kPrcmReset4) & ~c->mask4);
}

void ImageLoader::ddr_clk_dereset(int d) {
  const DdrClock* c = ClockOf(d);
  if (c == nullptr) return;
  prcm_write(kPrcmReset1, prcm_read(kPrcmReset1) & ~c->mask1);
  prcm_write(kPrcmReset2, prcm_read(kPrcmReset2) | c->mask2);
  prcm_write(kPrcmResetSet, prcm_read(kPrcmResetSet) & ~(1u << c->reset_bit));
  prcm_write(kPrcmReset1, prcm_read(kPrcmReset1) & ~c->mask3);
  prcm_write(kPrcmReset4, prcm_read(kPrcmReset4) | c->mask4);
}

void ImageLoader::ddr_reset_release(int d) {
  ddr_clk_reset(d);
  zn::platform::SleepFor(seconds(1));
  ddr_clk_dereset(d);
}

void ImageLoader::vesk_ddr_clk_init(int ddr_index, int frequency) {
  prcm_clk_init();
  pll_ddr_enable(ddr_index);
  ddr_clk_select(ddr_index, frequency);
  ddr_reset_release(ddr_index);
}
