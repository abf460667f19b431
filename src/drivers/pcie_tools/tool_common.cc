// Helpers shared by znpcie_tool and znpcie_op_bench.
#include "tool_common.h"

#include <cstdio>
#include <cstdlib>

namespace zn {
namespace pcie_tools {

uint64_t ParseNumber(const char* text) { return std::strtoull(text, nullptr, 0); }

void StoreWord(uint8_t* buf, uint64_t length, uint64_t offset, uint32_t word) {
  for (uint64_t i = 0; i < 4 && offset < length && i < length - offset; ++i) {
    buf[offset + i] = static_cast<uint8_t>(word >> (8 * i));
  }
}

std::string FirstBytes(const uint8_t* buf, uint64_t length) {
  std::string s;
  for (uint64_t i = 0; i < 4 && i < length; ++i) {
    char part[8];
    std::snprintf(part, sizeof part, i == 0 ? "%x" : "-%x", buf[i]);
    s += part;
  }
  return s;
}

}  // namespace pcie_tools
}  // namespace zn
