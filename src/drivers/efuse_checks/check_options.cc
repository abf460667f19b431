// Command-line parsing shared by the efuse check programs.
#include "check_options.h"

#include <cstring>

namespace zn {
namespace efuse_check {

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool ParseHexBytes(const std::string& text, size_t length, std::vector<uint8_t>* out) {
  std::string t = text;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.size() != 2 * length) return false;
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) {
    const int hi = HexDigit(t[2 * i]);
    const int lo = HexDigit(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  *out = std::move(bytes);
  return true;
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

bool ParseCheckCommand(int argc, char** argv, const std::vector<ByteSetting>& settings, CheckCommand* cmd,
                       std::string* error) {
  bool seen_word = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Help takes nothing after it: a word there is refused, not dropped.
      if (i + 1 < argc) {
        *error = "unexpected argument \"" + std::string(argv[i + 1]) + "\" after " + arg;
        return false;
      }
      cmd->help = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      // The one command word burns the efuse: a mistyped one ("Write",
      // "wirte") or any second word is refused, never read as the read mode.
      if (seen_word) {
        *error = "unexpected argument \"" + arg + "\" (one command word at most)";
        return false;
      }
      if (arg != "write" && arg != "read") {
        *error = "unknown command \"" + arg + "\" (\"write\" or \"read\"; without one the efuse is read)";
        return false;
      }
      cmd->write = arg == "write";
      seen_word = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    const size_t eq = name.find('=');
    bool have_value = false;
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      have_value = true;
    }
    const ByteSetting* setting = nullptr;
    for (const ByteSetting& s : settings) {
      if (name == s.name) setting = &s;
    }
    if (!setting) {
      *error = "unknown option " + arg;
      return false;
    }
    if (!have_value) {
      if (i + 1 >= argc) {
        *error = "option --" + name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    if (!ParseHexBytes(value, setting->length, setting->value)) {
      *error = "option --" + name + " needs exactly " + std::to_string(2 * setting->length) + " hexadecimal digits";
      return false;
    }
  }
  return true;
}

}  // namespace efuse_check
}  // namespace zn
