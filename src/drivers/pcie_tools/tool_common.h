// Helpers shared by znpcie_tool and znpcie_op_bench.
#ifndef ZN_PCIE_TOOLS_TOOL_COMMON_H_
#define ZN_PCIE_TOOLS_TOOL_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zn {
namespace pcie_tools {

// A number with automatic base: decimal, "0x" hexadecimal or leading-zero octal.
uint64_t ParseNumber(const char* text);

// Stores the 32-bit word least significant byte first at `offset`, as far as
// the buffer of `length` bytes reaches.
void StoreWord(uint8_t* buf, uint64_t length, uint64_t offset, uint32_t word);

// The buffer's first bytes (at most four, only those that exist) as "%x"
// joined by '-'.
std::string FirstBytes(const uint8_t* buf, uint64_t length);

// The programs, callable in-process (the tests run them in forked children).
int ZnpcieToolMain(int argc, char** argv);
int ZnpcieOpBenchMain(int argc, char** argv);

}  // namespace pcie_tools
}  // namespace zn

#endif  // ZN_PCIE_TOOLS_TOOL_COMMON_H_
