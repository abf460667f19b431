// Helpers shared by znpcie_tool and znpcie_op_bench.
#ifndef ZN_PCIE_TOOLS_TOOL_COMMON_H_
#define ZN_PCIE_TOOLS_TOOL_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "pcie_requests.h"

namespace zn {
namespace pcie_tools {

// The numbers of a program's arguments, each with automatic base (decimal,
// "0x" hexadecimal or leading-zero octal): the whole text, without sign or
// blanks, within the range that the argument allows, so that nothing is cut
// to fit the type it goes into. The first refused argument is reported on
// standard output in one line, `<program>: <name> "<text>": <why>`; Get then
// returns `min` and ok() stays false.
class NumberArgs {
 public:
  explicit NumberArgs(const char* program) : program_(program) {}
  uint64_t Get(const char* name, const char* text, uint64_t min, uint64_t max);
  bool ok() const { return ok_; }
  // Reports a refusal that depends on several arguments (same line format).
  void Refuse(const char* name, const std::string& text, const std::string& why);

 private:
  const char* program_;
  bool ok_ = true;
};

// Host buffers of the programs move at most one DMA request of the driver,
// so that a length that no request could carry is refused before any memory
// is taken.
constexpr uint64_t kMaxHostBuffer = ZN_PCIE_MAX_HOST_DMA;
// Dies of a board.
constexpr uint64_t kMaxChip = 2;
// Boards the programs open ("/dev/Q710x0" to "/dev/Q710x9").
constexpr uint64_t kMaxBoard = 9;

// Stores the 32-bit word least significant byte first at `offset`, as far as
// the buffer of `length` bytes reaches.
void StoreWord(uint8_t* buf, uint64_t length, uint64_t offset, uint32_t word);

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using HostBuffer = std::unique_ptr<uint8_t[], FreeDeleter>;
// A zeroed buffer of length bytes (at most kMaxHostBuffer): calloc leaves the
// pages to the kernel's zero pages until a transfer touches them, so a long
// buffer costs nothing before it is used. Null when there is no memory.
HostBuffer ZeroedBuffer(uint64_t length);

// The buffer's first bytes (at most four, only those that exist) as "%x"
// joined by '-'.
std::string FirstBytes(const uint8_t* buf, uint64_t length);

// The programs, callable in-process (the tests run them in forked children).
int ZnpcieToolMain(int argc, char** argv);
int ZnpcieOpBenchMain(int argc, char** argv);

}  // namespace pcie_tools
}  // namespace zn

#endif  // ZN_PCIE_TOOLS_TOOL_COMMON_H_
