// Command line of the efuse check programs: an optional word, "write" for the
// burning mode or "read" (the default); byte-valued settings are given as
// --name HEX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zn {
namespace efuse_check {

struct ByteSetting {
  const char* name;             // option name without the leading "--"
  size_t length;                // exact number of bytes
  std::vector<uint8_t>* value;  // holds the default; replaced when given
};

struct CheckCommand {
  bool write = false;
  bool help = false;
};

// Parses argv. The mode is "write" when the one argument that is not an
// option is "write", the read mode when it is "read" or absent. Returns false
// with a message in *error that names the argument on any other word, a
// second word, an unknown option or a value of the wrong form.
bool ParseCheckCommand(int argc, char** argv, const std::vector<ByteSetting>& settings, CheckCommand* cmd,
                       std::string* error);

// Exactly 2 * length hexadecimal digits (an optional "0x" prefix is allowed).
bool ParseHexBytes(const std::string& text, size_t length, std::vector<uint8_t>* out);

std::string HexText(const std::vector<uint8_t>& bytes);

}  // namespace efuse_check
}  // namespace zn
