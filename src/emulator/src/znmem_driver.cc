// Emulated memory-manager and system-DMA drivers.
#include <cerrno>

#include "internal.h"

namespace zn {
namespace emu {
namespace internal {

size_t ZnmemRecordSize(unsigned long request) {
  switch (request) {
    case 1: case 3: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12:
    case 41: case 42:
      return 120;
    case 61: case 62: case 111: case 112:
      return 24;
    case 81: case 82: case 83:
      return 1800;
    case 101:
      return 1032;
    default:
      return 0;
  }
}

int ZnmemRequest(int, unsigned long, void*) { errno = ENOSYS; return -1; }
int SysdmaRequest(int, int, unsigned long, void*) { errno = ENOSYS; return -1; }
void ZnmemClosed(int) {}
void ZnmemForgetRange(uintptr_t, size_t) {}

}  // namespace internal
}  // namespace emu
}  // namespace zn
