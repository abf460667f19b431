// zndev: lists the accelerator devices of the die it runs on.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "zndevice.h"

int main(int argc, char** argv) {
  // Help alone; a word beside it is refused below, by name.
  for (int i = 1; argc == 2 && i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printf(
          "usage: zndev\n"
          "  Searches the die once and prints every device found: product, board, chip\n"
          "  and device index, computing power, address, efuse chip id, unique id and\n"
          "  the engines with their memory zones and device nodes.\n");
      return 0;
    }
  }
  if (argc > 1) {
    const bool help_first = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    fprintf(stderr, "zndev: unexpected argument \"%s\" (it takes none; -h for help)\n", argv[help_first ? 2 : 1]);
    return 2;
  }
  // A die that is refused is said in its one line, not as a board of no devices.
  if (zn::platform::CheckDie() != 0) return 1;
  printf("libzndevice version: v2.6.1.\n");
  {
    ZNDeviceManager manager;
    manager.searchZNDevices();
    for (const ZNDevice& dev : manager.getZNDevices()) dev.dumpZNDeviceInfo();
  }
  return 0;
}
