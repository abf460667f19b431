// The boot code of an emulated PCIe host board, as the host's bring-up meets
// it through the board's system-control registers (register window + 0x40000):
// image ready bits in 0x700 answered by done bits in 0x704, the product id in
// 0x72C, the DDR configuration handshake (0x708, 0x70C, 0x724, 0x728), and the
// dies' start reports in 0x714, 0x718 and 0x71C.
//
// What a board's boot code does is data: the "boot" object of the board's
// entry in die.json ("pcie_boards"/"boards"), read into BootScript. A
// PcieBootModel runs that script for one board on a thread of the process
// that creates it; the host side may run in any process of the same emulator
// root (the registers are the board's shared files). Besides the model, the
// board's transfer request (2315) lowers 0x700 on a board with a script: the
// boot code takes the ready bit back as soon as the host starts writing the
// image, so a bit that two images share in a row is seen rising twice.
#ifndef ZN_EMULATOR_BOOT_MODEL_H_
#define ZN_EMULATOR_BOOT_MODEL_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zn {
namespace emu {

// Offsets of the system-control registers within the register window.
inline constexpr uint64_t kPcieSysctrlBase = 0x40000;

// The "boot" object of a board (every key optional):
//   "product_id": 0x72C after the boot loader's done bit (0: never set)
//   "ddr_configs": configurations whose last block (0x70C = 2) the boot code
//                  waits for before the images (default 3)
//   "image_bits": ready bits raised in order after the DDR configurations
//                 (default [2, 4, 4, 8]: secure firmware, device tree, root
//                 file system, kernel)
//   "stuck_bit": a ready bit that never rises; the script stops there (0: none)
//   "os_up": 0x714 = 1 after the last image (default true)
//   "finished": 0x71C = "started", then 0x718 = 1 after that (default true)
//   "started": the 0x71C bits (default 3)
struct BootScript {
  uint32_t product_id = 11;
  uint32_t ddr_configs = 3;
  std::vector<uint32_t> image_bits{2, 4, 4, 8};
  uint32_t stuck_bit = 0;
  bool os_up = true;
  bool finished = true;
  uint32_t started = 3;
};

// One block of a DDR configuration as the boot code took it: the frequency
// (0x724, latched when the block arrived), the length (0x728) and the host's
// code (0x70C: 1 a block, 2 the last).
struct DdrBlock {
  uint32_t frequency = 0;
  uint32_t length = 0;
  uint32_t code = 0;
};

// One transfer request (2315) that a board carried out: the board address,
// the length, and the DDR frequency register (0x724) as the board latched it
// when the bytes arrived; from every process of the root, oldest first.
struct BoardTransfer {
  uint64_t address = 0;
  uint32_t length = 0;
  uint32_t ddr_frequency = 0;
};
std::vector<BoardTransfer> PcieBoardTransfers(int board);

class PcieBootModel {
 public:
  // Starts the script of the board's "boot" object (the defaults when the
  // board has none).
  explicit PcieBootModel(int board);
  ~PcieBootModel();  // stops the thread wherever the script stands
  PcieBootModel(const PcieBootModel&) = delete;
  PcieBootModel& operator=(const PcieBootModel&) = delete;

  // What the boot code took so far: the DDR blocks and the done bits (the
  // boot loader's 1 first), in order.
  std::vector<DdrBlock> DdrBlocks() const;
  std::vector<uint32_t> DoneBits() const;

 private:
  void Run();
  bool Load(uint32_t offset, uint32_t* value);
  void Store(uint32_t offset, uint32_t value);
  // Waits until (register & mask) is non-zero; false when stopped.
  bool WaitFor(uint32_t offset, uint32_t mask, uint32_t* value);

  const int board_;
  BootScript script_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<DdrBlock> blocks_;  // guarded
  std::vector<uint32_t> done_;    // guarded
  std::thread thread_;
};

}  // namespace emu
}  // namespace zn

#endif  // ZN_EMULATOR_BOOT_MODEL_H_
