// The boot code of an emulated PCIe host board (emulator/boot_model.h): a
// thread that walks the board's boot script, polling the system-control
// registers that the host writes through its shared mapping.
#include "emulator/boot_model.h"

#include <chrono>

#include "emulator/pcie_board.h"
#include "pcie_board.h"

namespace zn {
namespace emu {

namespace {
// Registers of the system-control block (offsets within it).
constexpr uint32_t kReady = 0x700, kDone = 0x704, kDdrReady = 0x708, kDdrBlock = 0x70C, kOsUp = 0x714,
                   kFinished = 0x718, kStarted = 0x71C, kDdrLength = 0x728,
                   kProductId = 0x72C;
// The host's stores are plain memory: the model sees them by polling.
constexpr auto kPoll = std::chrono::microseconds(50);
}  // namespace

PcieBootModel::PcieBootModel(int board) : board_(board) {
  internal::PcieBootScriptOf(board, &script_);
  thread_ = std::thread([this] { Run(); });
}

PcieBootModel::~PcieBootModel() {
  stop_.store(true);
  thread_.join();
}

std::vector<DdrBlock> PcieBootModel::DdrBlocks() const {
  std::lock_guard<std::mutex> g(mutex_);
  return blocks_;
}

std::vector<uint32_t> PcieBootModel::DoneBits() const {
  std::lock_guard<std::mutex> g(mutex_);
  return done_;
}

bool PcieBootModel::Load(uint32_t offset, uint32_t* value) {
  return PcieRegionLoad(board_, PcieRegion::kRegisterWindow, kPcieSysctrlBase + offset, 4, value) == 0;
}

void PcieBootModel::Store(uint32_t offset, uint32_t value) {
  PcieRegionStore(board_, PcieRegion::kRegisterWindow, kPcieSysctrlBase + offset, 4, value);
}

bool PcieBootModel::WaitFor(uint32_t offset, uint32_t mask, uint32_t* value) {
  while (!stop_.load()) {
    if (Load(offset, value) && (*value & mask) != 0) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

void PcieBootModel::Run() {
  uint32_t v = 0;
  // One image: raise its bit, wait for the host's done bit, take both back.
  // The done register is cleared before the next bit rises, so a host that
  // writes the same done bit for the next image is never mistaken for this one.
  const auto image = [&](uint32_t bit) {
    if (bit == script_.stuck_bit) return false;
    Store(kReady, bit);
    if (!WaitFor(kDone, bit, &v)) return false;
    {
      std::lock_guard<std::mutex> g(mutex_);
      done_.push_back(bit);
    }
    Store(kDone, 0);
    Store(kReady, 0);
    return true;
  };
  if (!image(1)) return;
  if (script_.product_id != 0) Store(kProductId, script_.product_id);

  // The host may write the next configuration's frequency as soon as it has
  // written a last 0x70C, so the frequency of a block is the one latched
  // with its transfer (no other transfer comes before the next 0x708).
  for (uint32_t configs = 0; configs < script_.ddr_configs;) {
    Store(kDdrReady, 1);
    DdrBlock b;
    if (!WaitFor(kDdrBlock, 3, &v)) return;
    b.code = v;
    Load(kDdrLength, &b.length);
    const auto transfers = PcieBoardTransfers(board_);
    if (!transfers.empty()) b.frequency = transfers.back().ddr_frequency;
    {
      std::lock_guard<std::mutex> g(mutex_);
      blocks_.push_back(b);
    }
    Store(kDdrBlock, 0);  // taken: kept before the host can see it
    if (b.code == 2) ++configs;
  }

  for (uint32_t bit : script_.image_bits) {
    if (!image(bit)) return;
  }
  if (!script_.os_up) return;
  Store(kOsUp, 1);
  if (!script_.finished) return;
  Store(kStarted, script_.started);
  Store(kFinished, 1);
}

}  // namespace emu
}  // namespace zn
