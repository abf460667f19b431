// Chip 0 of board 0 is the emulated die itself: what the host moves into its
// memory over the board, the die reads in its own blocks, and back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emulator/emu.h"
#include "znmem.h"
#include "znpcie.h"

namespace {

TEST(DieMemory, HostAndDieShareChipZeroOfBoardZero) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  znmem_resource_struct die{-1, -1, -1};
  ASSERT_EQ(znmem_resource_create(&die), 0);
  uint64_t phy = 0;
  ASSERT_EQ(znmem_block_alloc(die, 0x3000, "AI2", &phy), 0);
  void* vir = nullptr;
  ASSERT_EQ(znmem_block_map_no_cache(die, phy, 0x3000, &vir), 0);
  auto* bytes = static_cast<uint8_t*>(vir);

  znpcie_board_struct host{};
  ASSERT_EQ(znpcie_open(&host, 0), 0);
  std::vector<uint8_t> image(0x2000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0xa5 ^ i);
  ASSERT_EQ(znpcie_dma_write(&host, 0x1000, image.data(), phy + 0x800, 0), 0);
  ASSERT_EQ(znpcie_transfer_write(&host, image.data() + 0x1000, 0x1000, phy + 0x1800), 0);
  EXPECT_EQ(std::memcmp(bytes + 0x800, image.data(), image.size()), 0);
  EXPECT_EQ(bytes[0x7ff], 0) << "nothing before the written range";

  // The die writes, the host reads; another chip of the board is other memory.
  std::memset(bytes, 0x3c, 0x100);
  std::vector<uint8_t> back(0x100);
  ASSERT_EQ(znpcie_dma_read(&host, back.size(), back.data(), phy, 0), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(0x100, 0x3c));
  ASSERT_EQ(znpcie_dma_read(&host, back.size(), back.data(), phy, 1), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(0x100, 0));

  EXPECT_EQ(znpcie_close(&host, 0), 0);
  EXPECT_EQ(znmem_block_unmap(die, vir, 0x3000), 0);
  EXPECT_EQ(znmem_block_free(die, phy), 0);
  znmem_resource_free(die);
}

}  // namespace
