// The register tool "devmem" of the emulated die: reads and writes words of
// the register file ("/dev/mem", byte a = physical byte a, little-endian),
// printing what the tool prints.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "die_files.h"
#include "internal.h"

namespace zn {
namespace emu {

namespace {

// Base 0 lets the prefix decide: "0x10" is 16, "010" is 8 and "10" is 10. A leading minus is
// refused because strtoull would accept it and wrap the value round.
bool ParseNumber(const std::string& text, uint64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would look
  // like a new one.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

// A width in bits, or one of the tool's letters: b(yte), h(alf word), w(ord), l(ong).
bool ParseWidth(const std::string& text, uint64_t* width) {
  static const struct {
    char letter;
    uint64_t bits;
  } kLetters[] = {{'b', 8}, {'h', 16}, {'w', 32}, {'l', 64}};
  if (text.size() == 1) {
    for (const auto& l : kLetters) {
      // Setting bit 0x20 turns an upper-case letter into lower case. A digit such as "8" (0x38)
      // has the bit already, matches no letter and goes on to ParseNumber.
      if ((text[0] | 0x20) == l.letter) {
        *width = l.bits;
        return true;
      }
    }
  }
  return ParseNumber(text, width) && (*width == 8 || *width == 16 || *width == 32 || *width == 64);
}

int Fail(std::string* output, const std::string& why) {
  if (output) *output = "devmem: " + why + "\n";
  return 1;
}

// The tool itself: 0 or 1, with what it prints in *output.
int Devmem(const std::vector<std::string>& argv, std::string* output) {
  // The count includes the program name: 2 reads a 32-bit word, 3 adds a width and 4 makes it a
  // write.
  if (argv.size() < 2 || argv.size() > 4) return Fail(output, "usage: devmem ADDRESS [WIDTH [VALUE]]");
  uint64_t addr = 0;
  uint64_t width = 32;
  uint64_t value = 0;
  if (!ParseNumber(argv[1], &addr)) return Fail(output, "bad address " + argv[1]);
  if (argv.size() >= 3 && !ParseWidth(argv[2], &width)) return Fail(output, "bad width " + argv[2]);
  const bool write = argv.size() == 4;
  if (write && !ParseNumber(argv[3], &value)) return Fail(output, "bad value " + argv[3]);
  const size_t bytes = width / 8;
  auto layout = internal::CurrentLayout();
  if (!layout) return Fail(output, "no die");
  // Subtracting instead of adding keeps a huge address from overflowing. In a file of 0x4000000
  // bytes, 0x3fffffc leaves 4 bytes, just enough for 32 bits.
  if (addr % bytes != 0 || addr > layout->phys_mem_size || layout->phys_mem_size - addr < bytes) {
    return Fail(output, "address out of range " + argv[1]);
  }
  const int fd = internal::OpenDieFile(RootPath("/dev/mem"), write ? O_RDWR : O_RDONLY, 0);
  if (fd < 0) return Fail(output, "cannot open /dev/mem");
  uint8_t b[8] = {0};
  bool ok;
  if (write) {
    // The lowest byte goes first: 0x12345678 at width 16 stores 0x78 and 0x56, and the higher bits
    // are dropped.
    for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
    ok = ::pwrite(fd, b, bytes, static_cast<off_t>(addr)) == static_cast<ssize_t>(bytes);
  } else {
    ok = ::pread(fd, b, bytes, static_cast<off_t>(addr)) == static_cast<ssize_t>(bytes);
  }
  ::close(fd);
  if (!ok) return Fail(output, "register file access failed");
  if (write) {
    if (output) output->clear();
    return 0;
  }
  uint64_t word = 0;
  for (size_t i = 0; i < bytes; ++i) word |= static_cast<uint64_t>(b[i]) << (8 * i);
  char text[32];
  // One hex digit for every 4 bits, so 0x400 read at width 32 prints as 0x00000400.
  std::snprintf(text, sizeof text, "0x%0*" PRIX64 "\n", static_cast<int>(width / 4), word);
  if (output) *output = text;
  return 0;
}

}  // namespace

// False means that the program is not answered here, and output and exit_status are then
// untouched. Both may be null.
bool AnswerProgram(const std::vector<std::string>& argv, std::string* output, int* exit_status) {
  if (argv.empty()) return false;
  const auto name = [](const std::string& prog) {
    const size_t slash = prog.rfind('/');
    return prog.substr(slash == std::string::npos ? 0 : slash + 1);
  };
  // For the list of failing commands sudo is looked through: "/usr/bin/sudo /sbin/reboot" counts
  // as "reboot".
  const std::string program = name(argv[0]) == "sudo" && argv.size() > 1 ? name(argv[1]) : name(argv[0]);
  if (auto layout = internal::CurrentLayout()) {
    const auto& failing = layout->failing_commands;
    if (std::find(failing.begin(), failing.end(), program) != failing.end()) {
      if (output) output->clear();
      if (exit_status) *exit_status = 1;
      return true;
    }
  }
  if (name(argv[0]) != "devmem") return false;
  const int rc = Devmem(argv, output);
  if (exit_status) *exit_status = rc;
  return true;
}

}  // namespace emu
}  // namespace zn
