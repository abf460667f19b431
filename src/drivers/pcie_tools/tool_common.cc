// Helpers shared by znpcie_tool and znpcie_op_bench.
#include "tool_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zn {
namespace pcie_tools {

namespace {

// Small bounds read best in decimal, addresses and lengths in hexadecimal.
std::string Bound(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, v <= 0xffff ? "%llu" : "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

uint64_t NumberArgs::Get(const char* name, const char* text, uint64_t min, uint64_t max) {
  if (!ok_) return min;
  // strtoull alone would take blanks, a sign (wrapping "-1" to 2^64 - 1) and
  // a number followed by anything.
  const bool digits_first = text != nullptr && text[0] >= '0' && text[0] <= '9';
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = digits_first ? std::strtoull(text, &end, 0) : 0;
  if (!digits_first || end == text || *end != '\0') {
    Refuse(name, text ? text : "", "not a number");
    return min;
  }
  if (errno == ERANGE || v < min || v > max) {
    Refuse(name, text, "out of range " + Bound(min) + ".." + Bound(max));
    return min;
  }
  return v;
}

void NumberArgs::Refuse(const char* name, const std::string& text, const std::string& why) {
  if (!ok_) return;
  ok_ = false;
  std::printf("%s: %s \"%s\": %s\n", program_, name, text.c_str(), why.c_str());
}

HostBuffer ZeroedBuffer(uint64_t length) {
  if (length == 0 || length > kMaxHostBuffer) return HostBuffer();
  return HostBuffer(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(length), 1)));
}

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
