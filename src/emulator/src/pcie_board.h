// Internal pieces of the emulated PCIe host boards ("/dev/Q710x<N>") and the
// PCIe mailbox ("/dev/pcie_mailbox"), shared with the die and node tables.
#ifndef ZN_EMULATOR_SRC_PCIE_BOARD_H_
#define ZN_EMULATOR_SRC_PCIE_BOARD_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "emulator/boot_model.h"

namespace zn {
namespace emu {
namespace internal {

struct Layout;

inline constexpr const char kPcieBoardPrefix[] = "/dev/Q710x";          // + board number
inline constexpr const char kPcieMailboxNode[] = "/dev/pcie_mailbox";

struct PcieBoardLayout {
  uint32_t bdf = 0;    // bus/device/function word that request 2324 answers
  uint32_t chips = 3;  // dies on the board, chip indexes 0 .. chips-1
  bool has_boot = false;  // the board's entry has a "boot" object
  BootScript boot;
};

// The boards of "die.json" ("pcie_boards"); no boards when the key is absent.
struct PcieLayout {
  uint32_t region_size0 = 0;    // first word of the 2312 reply
  uint32_t dma_buf_len = 0;     // DMA write buffer length (second word)
  uint32_t reg_len = 0;         // register window length (third word)
  uint32_t down_wait_ms = 200;  // how long 2327 waits for a posted message
  std::vector<PcieBoardLayout> boards;
};

// Fills l->pcie from the "pcie_boards" object of a die document and adds the
// board and mailbox nodes to l->nodes; throws when malformed.
void ParsePcieLayout(const nlohmann::json& die, Layout* l);
// A number of "die.json": a JSON number or a string such as "0x1000" (die.cc).
uint64_t JsonNumber(const nlohmann::json& v);

// True for "/dev/Q710x" followed by a board number in decimal.
bool IsPcieBoardPath(const std::string& system_path);

// Creates the board and mailbox node markers and empties the boards' state
// (chip memory other than the die's own zones, allocations, messages,
// records, register window and BAR contents).
int MaterialisePcie(const std::string& root, const Layout& l);
// The die's files are being re-created: close the cached backing files.
void PcieForgetState();

size_t PcieBoardRecordSize(unsigned long request);
size_t PcieMailboxRecordSize(unsigned long request);
int PcieBoardRequest(int fd, const std::string& path, unsigned long request, void* arg);
int PcieMailboxRequest(unsigned long request, void* arg);
void* PcieBoardMmap(int fd, const std::string& path, void* addr, size_t length, int prot, int flags,
                    off_t offset);
void PcieBoardClosed(int fd);

// The boot script of a board (the defaults when its entry has none); false
// for a board that does not exist.
bool PcieBootScriptOf(int board, BootScript* out);

}  // namespace internal
}  // namespace emu
}  // namespace zn

#endif  // ZN_EMULATOR_SRC_PCIE_BOARD_H_
