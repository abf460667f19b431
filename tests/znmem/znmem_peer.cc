// Second process of the cross-process memory tests: maps a block that another
// process allocated, by its physical address alone, checks its bytes, writes
// new ones, allocates a block of its own and holds it until told to go.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "znmem.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: znmem_peer PHY SIZE EXPECT_BYTE WRITE_BYTE OWN_SIZE\n");
    return 0;
  }
  if (argc != 6) {
    std::fprintf(stderr, "usage: znmem_peer PHY SIZE EXPECT_BYTE WRITE_BYTE OWN_SIZE\n");
    return 2;
  }
  const uint64_t phy = std::strtoull(argv[1], nullptr, 0);
  const uint64_t size = std::strtoull(argv[2], nullptr, 0);
  const int expect = static_cast<int>(std::strtol(argv[3], nullptr, 0));
  const int write = static_cast<int>(std::strtol(argv[4], nullptr, 0));
  const uint64_t own_size = std::strtoull(argv[5], nullptr, 0);
  znmem_resource_struct res;
  if (znmem_resource_create(&res) != 0) {
    std::printf("fail create\n");
    return 1;
  }
  void* vir = nullptr;
  if (znmem_block_share_map_no_cache(res, phy, size, &vir) != 0) {
    std::printf("fail map\n");
    return 1;
  }
  auto* bytes = static_cast<unsigned char*>(vir);
  for (uint64_t i = 0; i < size; ++i) {
    if (bytes[i] != expect) {
      std::printf("fail bytes at %llu\n", static_cast<unsigned long long>(i));
      return 1;
    }
  }
  std::memset(vir, write, size);
  if (znmem_block_share_unmap(res, vir, size) != 0) {
    std::printf("fail unmap\n");
    return 1;
  }
  uint64_t own = 0;
  if (znmem_block_alloc(res, own_size, "AI1", &own) != 0) {
    std::printf("fail alloc\n");
    return 1;
  }
  std::printf("ok %d %llu\n", static_cast<int>(getpid()), static_cast<unsigned long long>(own));
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) {
    // The parent went away: still release the block.
  }
  znmem_block_free(res, own);
  znmem_resource_free(res);
  return 0;
}
