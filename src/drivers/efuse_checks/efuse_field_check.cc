// efuse_field_check: reads (and in write mode burns) the secure-boot public-key
// hash, the debug switches and the reserved area, and prints the status fields
// and the chip id. Burning is permanent: the write mode is for fresh chips.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check_options.h"
#include "platform/platform.h"
#include "znefuse.h"

namespace {

constexpr size_t kHashLength = 48;
constexpr size_t kReservedLength = 16;

// Default public-key hash burned and expected back by the write mode.
const uint8_t kDefaultHash[kHashLength] = {
    0x3a, 0x7c, 0x15, 0xe2, 0x94, 0x0b, 0x6f, 0xd8, 0x21, 0xc4, 0x5e, 0x99, 0x07, 0xb3, 0x48, 0xfa,
    0x62, 0x1d, 0xa0, 0x8e, 0x37, 0xcb, 0x54, 0x09, 0xf1, 0x26, 0x7d, 0xbe, 0x40, 0x93, 0x6a, 0x1f,
    0xd5, 0x88, 0x02, 0x4c, 0xe7, 0x31, 0xaf, 0x5b, 0x16, 0xc9, 0x70, 0x2d, 0x8b, 0xf4, 0x63, 0xb0};

// Default reserved-area pattern: 16 distinct bytes.
const uint8_t kDefaultReserved[kReservedLength] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                                   0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

void Usage() {
  const std::vector<uint8_t> hash(kDefaultHash, kDefaultHash + kHashLength);
  const std::vector<uint8_t> reserved(kDefaultReserved, kDefaultReserved + kReservedLength);
  printf(
      "usage: efuse_field_check [write | read] [--hash HEX] [--reserved HEX]\n"
      "  Prints the secure-boot public-key hash, the key-read, JTAG, CPU-debug and\n"
      "  secure-boot status fields and the chip id.\n"
      "  write           first burn --hash (mode 1, 48 bytes), the JTAG and CPU-debug\n"
      "                  disable bits and --reserved, and compare what reads back.\n"
      "                  Burning is permanent.\n"
      "  read            the default: only read; any other word is refused\n"
      "  --hash HEX      48-byte hash, 96 hexadecimal digits (default %s)\n"
      "  --reserved HEX  16-byte reserved-area pattern, 32 hexadecimal digits (default %s)\n"
      "  --help          this text\n",
      zn::efuse_check::HexText(hash).c_str(), zn::efuse_check::HexText(reserved).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> hash(kDefaultHash, kDefaultHash + kHashLength);
  std::vector<uint8_t> reserved(kDefaultReserved, kDefaultReserved + kReservedLength);
  zn::efuse_check::CheckCommand cmd;
  std::string error;
  if (!zn::efuse_check::ParseCheckCommand(
          argc, argv, {{"hash", kHashLength, &hash}, {"reserved", kReservedLength, &reserved}}, &cmd, &error)) {
    fprintf(stderr, "efuse_field_check: %s\n", error.c_str());
    return 2;
  }
  if (cmd.help) {
    Usage();
    return 0;
  }

  if (zn::platform::CheckDie() != 0) return 1;
  // Without the array nothing can be checked: its open said why.
  if (znefuse_init() != 0) return 1;

  uint8_t buf[64];
  memset(buf, 0, sizeof buf);
  if (cmd.write) {
    znefuse_write_rsa_key_hash(1, hash.data(), kHashLength);
    znefuse_read_rsa_key_hash(1, buf, kHashLength);
    puts(memcmp(buf, hash.data(), kHashLength) != 0 ? "znefuse_read_rsa_key_hash failed \r"
                                                    : "znefuse_read_rsa_key_hash ok \r");
  } else {
    znefuse_read_rsa_key_hash(1, buf, kHashLength);
    printf("rsa hash:");
    for (size_t i = 0; i < kHashLength; ++i) printf("0x%02x ", buf[i]);
    printf("\r\n");
  }

  uint8_t status = 0;
  znefuse_get_aes_key_read_status(0, &status);
  printf("znefuse_get_aes_key_read_a_status:%d \r\n", status);
  status = 0;
  znefuse_get_aes_key_read_status(1, &status);
  printf("znefuse_get_aes_key_read_b_status:%d \r\n", status);

  if (cmd.write) znefuse_disable_jtag();
  status = 0;
  znefuse_get_jtag_status(&status);
  printf("znefuse_get_jtag_status:%d \r\n", status);

  if (cmd.write) znefuse_disable_cpu_debug(15);
  status = 0;
  znefuse_get_cpu_debug_status(&status);
  printf("znefuse_get_cpu_debug_status:0x%x \r\n", status);

  status = 0;
  znefuse_get_secureboot_status(&status);
  printf("znefuse_get_secure_boot_status:%d \r\n", status);

  uint8_t chip[16];
  memset(chip, 0, sizeof chip);
  znefuse_get_chipid(chip);
  printf("chip ID:");
  for (uint8_t b : chip) printf("%02x", b);
  printf("\r\n");

  if (cmd.write) {
    znefuse_write_reserved(reserved.data(), kReservedLength);
    uint8_t back[kReservedLength];
    memset(back, 0, sizeof back);
    znefuse_read_reserved(back, kReservedLength);
    puts(memcmp(back, reserved.data(), kReservedLength) != 0 ? "znefuse_read_reserved failed \r"
                                                             : "znefuse_read_reserved ok \r");
  }

  znefuse_deinit();
  return 0;
}
