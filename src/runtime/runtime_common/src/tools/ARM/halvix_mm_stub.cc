// Stub memory-manager client: standard input stands in for the device node.
#include "tools/ARM/halvix_mm_stub.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace halvix_stub {

namespace {

int g_stub_fd = -1;
constexpr unsigned long kMaxBlock = 1UL << 30;  // 1 GiB
constexpr size_t kNameMax = 30;                 // characters that fit a 32-byte field

struct StubBlockRequest {
  unsigned long special_align;
  unsigned long size;
  char block_name[32];
  char zone_name[32];
};

void CopyName(char (&field)[32], const char* name) {
  if (name != nullptr && std::strlen(name) <= kNameMax) std::strcpy(field, name);
}

}  // namespace

int halvix_mm_init() {
  g_stub_fd = open("/dev/stdin", O_RDWR | O_CLOEXEC);
  if (g_stub_fd < 0) {
    std::printf("Cannot open file %s \n", "/dev/stdin");
    return -1;
  }
  return 0;
}

int halvix_mm_uninit() {
  if (g_stub_fd >= 0) close(g_stub_fd);
  g_stub_fd = -1;
  return 0;
}

unsigned long halvix_mm_block_alloc(unsigned long size, unsigned long align, char const* zone_name,
                                    char const* block_name) {
  if (size == 0 || size > kMaxBlock) return 0;
  StubBlockRequest req;
  std::memset(&req, 0, sizeof req);
  req.special_align = align;
  req.size = size;
  CopyName(req.block_name, block_name);
  CopyName(req.zone_name, zone_name);
  std::printf("halvix_mm_block_alloc hmbi.block_name = %s hmbi.zone_name = %s hmbi.size = 0x%lx hmbi.special_align = 0x%lx\n",
              req.block_name, req.zone_name, req.size, req.special_align);
  return 12345678UL;
}

int halvix_mm_block_free(unsigned long) { return 0; }

unsigned long halvix_mm_block_map(unsigned long, unsigned long, unsigned int cached) {
  return cached <= 1 ? 456789UL : 0;
}

int halvix_mm_block_unmap(unsigned long) { return 0; }

int halvix_mm_block_flush() { return 0; }

}  // namespace halvix_stub
