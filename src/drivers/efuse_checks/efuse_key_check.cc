// efuse_key_check: writes two test keys into AES-128 key groups (write mode)
// and reads the key groups back. Burning is permanent: the write mode is for
// fresh chips on the bench.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check_options.h"
#include "platform/platform.h"
#include "znefuse.h"

namespace {

constexpr size_t kKeyLength = 16;

// The default test keys: byte i of the first key is 0x11 * i, of the second
// 0xFF - 0x11 * i, so the keys differ in every byte.
std::vector<uint8_t> DefaultKey(bool second) {
  std::vector<uint8_t> key(kKeyLength);
  for (size_t i = 0; i < kKeyLength; ++i) {
    const uint8_t v = static_cast<uint8_t>(0x11 * i);
    key[i] = second ? static_cast<uint8_t>(0xFF - v) : v;
  }
  return key;
}

void CheckKey(uint8_t mode, uint8_t group, const std::vector<uint8_t>& expected) {
  uint8_t buf[32];
  memset(buf, 0, sizeof buf);
  znefuse_read_aes_key(mode, group, buf, static_cast<uint8_t>(expected.size()));
  if (memcmp(buf, expected.data(), expected.size()) != 0) {
    printf("znefuse_read_aes_key key_mode %d group%d failed \r\n", mode, group);
  } else {
    printf("znefuse_read_aes_key key_mode %d group%d ok \r\n", mode, group);
  }
}

void ReadGroup(uint8_t mode, uint8_t group, uint8_t length) {
  uint8_t buf[32];
  memset(buf, 0, sizeof buf);
  znefuse_read_aes_key(mode, group, buf, length);
  // The key bytes themselves are never shown.
  printf("aes key mode %d group %d:\r\n", mode, group);
}

void Usage(const std::vector<uint8_t>& key1, const std::vector<uint8_t>& key2) {
  printf(
      "usage: efuse_key_check [write | read] [--key1 HEX] [--key2 HEX]\n"
      "  Reads AES key groups 1 and 2 of the efuse (the key bytes are not shown).\n"
      "  write       first burn --key1 into AES-128 group 1, try --key2 into group 1\n"
      "              (refused, the group being in use) and burn --key2 into group 2.\n"
      "              Burning is permanent.\n"
      "  read        the default: only read; any other word is refused\n"
      "  --key1 HEX  first test key, 32 hexadecimal digits (default %s)\n"
      "  --key2 HEX  second test key, 32 hexadecimal digits (default %s)\n"
      "  --help      this text\n",
      zn::efuse_check::HexText(key1).c_str(), zn::efuse_check::HexText(key2).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> key1 = DefaultKey(false);
  std::vector<uint8_t> key2 = DefaultKey(true);
  zn::efuse_check::CheckCommand cmd;
  std::string error;
  if (!zn::efuse_check::ParseCheckCommand(argc, argv, {{"key1", kKeyLength, &key1}, {"key2", kKeyLength, &key2}},
                                          &cmd, &error)) {
    fprintf(stderr, "efuse_key_check: %s\n", error.c_str());
    return 2;
  }
  if (cmd.help) {
    Usage(DefaultKey(false), DefaultKey(true));
    return 0;
  }

  if (zn::platform::CheckDie() != 0) return 1;
  // Without the array nothing can be checked: its open said why.
  if (znefuse_init() != 0) return 1;
  if (cmd.write) {
    znefuse_write_aes_key(1, key1.data(), kKeyLength);
    CheckKey(1, 1, key1);
    znefuse_write_aes_key(1, key2.data(), kKeyLength);
    CheckKey(1, 1, key2);
    znefuse_write_aes_key(2, key2.data(), kKeyLength);
    CheckKey(1, 2, key2);
  }
  ReadGroup(1, 1, 16);
  ReadGroup(1, 2, 16);
  ReadGroup(2, 1, 24);
  ReadGroup(3, 1, 32);
  znefuse_deinit();
  return 0;
}
