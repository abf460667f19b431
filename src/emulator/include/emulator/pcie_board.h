// The emulated PCIe host boards: what tests and models of the board's own
// logic use beside the nodes ("/dev/Q710x<N>", "/dev/pcie_mailbox") that
// libznplatform serves. Layout and behaviour: src/emulator/README.md.
#ifndef ZN_EMULATOR_PCIE_BOARD_H_
#define ZN_EMULATOR_PCIE_BOARD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zn {
namespace emu {

// The four regions of a board, in the order the board node hands them out.
enum class PcieRegion { kRegisterWindow = 0, kBar0 = 1, kBar2 = 2, kDmaWriteBuffer = 3 };
inline constexpr uint64_t kPcieBar0Length = 0x4000000;
inline constexpr uint64_t kPcieBar2Length = 0x800000;

// Queues a down message of the die for request 2327 on that board (shared by
// every process of the emulator root). 0, or -1 for a board that does not exist.
int PostPcieDownMessage(int board, uint32_t value);

// What the board recorded of requests 2328, 2329 and 2330 (and, for board -1,
// the mailbox's request 256), one line each, oldest first, from every process:
// "down_send", "down_clear", "start_status <first> <second>", "up_msg 0x<value>".
std::vector<std::string> PcieBoardRecords(int board);

// Bytes of a chip's memory (device addresses are the die's physical
// addresses; the range must lie in one zone). 0, or -1 with errno set.
int ReadChipMemory(int board, int chip, uint64_t addr, void* buf, size_t length);
int WriteChipMemory(int board, int chip, uint64_t addr, const void* buf, size_t length);

// The register window and the BARs are plain shared memory: the host's loads
// and stores through its mappings go straight to it. A model of the board's
// own logic (boot code, status registers) reaches the same bytes through
// PcieRegionLoad/PcieRegionStore, and sees every such access through one hook
// per process: a store calls it after the bytes were written, a load after
// they were read, and the hook may change `value` (a load then returns it).
struct PcieRegionAccess {
  int board = 0;
  PcieRegion region = PcieRegion::kRegisterWindow;
  uint64_t offset = 0;
  unsigned width = 4;  // 1, 2 or 4 bytes
  bool store = false;
  uint32_t value = 0;
};
using PcieRegionHook = std::function<void(PcieRegionAccess* access)>;
// Replaces the hook of this process (an empty function removes it).
void SetPcieRegionHook(PcieRegionHook hook);
int PcieRegionStore(int board, PcieRegion region, uint64_t offset, unsigned width, uint32_t value);
int PcieRegionLoad(int board, PcieRegion region, uint64_t offset, unsigned width, uint32_t* value);

}  // namespace emu
}  // namespace zn

#endif  // ZN_EMULATOR_PCIE_BOARD_H_
