// mcu_version: prints the board MCU's firmware version (class 0xDD command 0,
// a 16-byte text).
#include <cstdio>
#include <cstring>

#include "mcu_link.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  const bool help = argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
  if (help && argc == 2) {
    std::printf("Usage: %s\nPrints the firmware version of the board MCU (die 0, /dev/ttyS3).\n", argv[0]);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "%s: unexpected argument \"%s\" (it takes none; -h for help)\n", argv[0], argv[help ? 2 : 1]);
    return 2;
  }
  if (zn::platform::CheckDie() != 0) return 1;
  char version[17] = {0};
  const int rc = to_mcu_cmd_recv_data(0xDD, 0, 0, version, 16);
  if (rc != 0) {
    std::printf("MCU version not read: %s (%d)%s\n", mcu_exchange_step(rc, 1), rc, mcu_exchange_lateness());
    return -1;
  }
  std::printf("MCU VERSION: %s\n", version);
  return 0;
}
