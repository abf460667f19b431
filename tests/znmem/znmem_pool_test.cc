// libznmem_pool over the emulated memory manager.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emu.h"
#include "znmem_pool.h"

namespace {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(znmem_resource_create(&res_), 0); }
  void TearDown() override {
    zn::emu::ClearFaults();
    if (pool_) {
      EXPECT_EQ(znmem_pool_destroy(pool_), 0);
    }
    // Destroy gives the device block back.
    znmem_zone_entry e;
    ASSERT_EQ(znmem_get_zoneinfo_by_name(res_, "AI1", &e), 0);
    EXPECT_EQ(e.free_size, e.size);
    znmem_resource_free(res_);
  }
  void Create(uint64_t size, uint32_t block_size, uint8_t cached = 1, const char* name = "pool") {
    ASSERT_EQ(znmem_pool_create(&res_, name, "AI1", size, block_size, cached, &pool_), 0);
  }
  uint64_t Malloc(uint64_t size) {
    uint64_t phy = 0;
    void* vir = nullptr;
    EXPECT_EQ(znmem_pool_malloc(pool_, size, &phy, &vir), 0);
    EXPECT_EQ(phy - pool_->phy_base, reinterpret_cast<uintptr_t>(vir) - pool_->vir_base);
    return (phy - pool_->phy_base) / pool_->block_size;
  }
  znmem_resource_struct res_{-1, -1, -1};
  znmem_pool* pool_ = nullptr;
};

TEST_F(PoolTest, RoundingOfBlockAndTotalSize) {
  Create(1000, 100);
  EXPECT_EQ(pool_->block_size, 128u);
  EXPECT_EQ(pool_->total_size, 1024u);
  EXPECT_EQ(pool_->block_count, 8u);
  EXPECT_EQ(std::string(pool_->pool_name), "pool");
  EXPECT_EQ(std::string(pool_->zone_name), "AI1");
}

TEST_F(PoolTest, NoNameIsOneBlank) {
  ASSERT_EQ(znmem_pool_create(&res_, nullptr, "AI1", 4096, 64, 0, &pool_), 0);
  EXPECT_EQ(std::string(pool_->pool_name), " ");
  EXPECT_EQ(pool_->cached, 0);
}

TEST_F(PoolTest, FirstFitRuns) {
  Create(1024, 128);
  EXPECT_EQ(Malloc(1), 0u);
  EXPECT_EQ(Malloc(129), 1u) << "block_size + 1 takes two blocks";
  ASSERT_EQ(znmem_pool_free(pool_, 128, pool_->phy_base + 128), 0);  // block 1 free again
  // Blocks 0 and 2 in use: two blocks fit first at 3.
  EXPECT_EQ(Malloc(256), 3u);
  EXPECT_EQ(Malloc(128), 1u);
  uint64_t phy = 0;
  void* vir = nullptr;
  EXPECT_EQ(znmem_pool_malloc(pool_, 4 * 128, &phy, &vir), 604);
  uint64_t n = 0;
  ASSERT_EQ(znmem_pool_statistics_free_number(pool_, &n), 0);
  EXPECT_EQ(n, 3u) << "a failed request leaves the bitmap alone";
}

TEST_F(PoolTest, BadArguments) {
  Create(1024, 128);
  uint64_t phy = 0;
  void* vir = nullptr;
  EXPECT_EQ(znmem_pool_malloc(nullptr, 1, &phy, &vir), 600);
  EXPECT_EQ(znmem_pool_malloc(pool_, 0, &phy, &vir), 600);
  EXPECT_EQ(znmem_pool_malloc(pool_, 1, nullptr, &vir), 600);
  EXPECT_EQ(znmem_pool_free(pool_, 128, pool_->phy_base + 129), 600) << "not on a boundary";
  EXPECT_EQ(znmem_pool_free(pool_, 128, pool_->phy_base - 128), 600);
  EXPECT_EQ(znmem_pool_free(pool_, 0, pool_->phy_base), 600);
  EXPECT_EQ(znmem_pool_free(pool_, 256, pool_->phy_base + 7 * 128), 600) << "past the last block";
  EXPECT_EQ(znmem_pool_free(pool_, UINT64_MAX, pool_->phy_base), 600);
  EXPECT_EQ(znmem_pool_destroy(nullptr), 600);
  znmem_pool* p = reinterpret_cast<znmem_pool*>(0x1);
  EXPECT_EQ(znmem_pool_create(&res_, "x", "AI1", 0, 64, 1, &p), 600);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(znmem_pool_create(&res_, "x", "AI1", 64, 0, 1, &p), 600);
  EXPECT_EQ(znmem_pool_create(&res_, "x", nullptr, 64, 64, 1, &p), 600);
  EXPECT_EQ(znmem_pool_create(nullptr, "x", "AI1", 64, 64, 1, &p), 600);
  EXPECT_EQ(znmem_pool_create(&res_, "x", "AI1", 64, 64, 2, &p), 600);
}

TEST_F(PoolTest, CheckedSizeArithmetic) {
  znmem_pool* p = nullptr;
  // Block size that overflows 32 bits when rounded to 64.
  EXPECT_EQ(znmem_pool_create(&res_, "x", "AI1", 4096, 0xFFFFFFF0u, 1, &p), 600);
  // Total size that overflows 64 bits when rounded up.
  EXPECT_EQ(znmem_pool_create(&res_, "x", "AI1", UINT64_MAX, 128, 1, &p), 600);
  // A block count past the bitmap's signed 32-bit run length.
  EXPECT_EQ(znmem_pool_create(&res_, "x", "AI1", (1ULL << 32) * 64, 64, 1, &p), 600);
  EXPECT_EQ(znmem_pool_create(&res_, "x", "AI1", (1ULL << 31) * 64, 64, 1, &p), 600);
  EXPECT_EQ(p, nullptr);
  Create(1024, 128);
  uint64_t phy = 0;
  void* vir = nullptr;
  EXPECT_EQ(znmem_pool_malloc(pool_, UINT64_MAX, &phy, &vir), 604);
  EXPECT_EQ(znmem_pool_malloc(pool_, 1025, &phy, &vir), 604);
  EXPECT_EQ(znmem_pool_malloc(pool_, 1024, &phy, &vir), 0);
}

TEST_F(PoolTest, FlushRangeChecksStartAndEnd) {
  Create(4096, 64);
  uint64_t phy = 0;
  void* vir = nullptr;
  ASSERT_EQ(znmem_pool_malloc(pool_, 256, &phy, &vir), 0);
  const auto before = zn::emu::GetCounters();
  EXPECT_EQ(znmem_pool_flush(pool_, phy, vir, 256), 0);
  EXPECT_EQ(znmem_pool_invaild(pool_, phy, vir, 256), 0);
  const auto after = zn::emu::GetCounters();
  EXPECT_EQ(after.cache_clean - before.cache_clean, 1u);
  EXPECT_EQ(after.cache_invalidate - before.cache_invalidate, 1u);
  char* end = reinterpret_cast<char*>(pool_->vir_base) + pool_->total_size;
  const uint64_t phy_end = pool_->phy_base + pool_->total_size;
  EXPECT_EQ(znmem_pool_flush(pool_, phy_end - 64, end - 64, 128), 600) << "end past the pool";
  EXPECT_EQ(znmem_pool_invaild(pool_, phy_end - 64, end - 64, 128), 600);
  EXPECT_EQ(znmem_pool_flush(pool_, pool_->phy_base - 1, vir, 1), 600);
  EXPECT_EQ(znmem_pool_flush(pool_, phy, nullptr, 1), 600);
  EXPECT_EQ(znmem_pool_flush(pool_, phy, vir, 0), 600);
  EXPECT_EQ(znmem_pool_flush(nullptr, phy, vir, 1), 600);
  EXPECT_EQ(znmem_pool_flush(pool_, phy_end - 64, end - 64, 64), 0);
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  f.request = 61;
  zn::emu::InjectFault(f);
  f.request = 62;
  zn::emu::InjectFault(f);
  EXPECT_EQ(znmem_pool_flush(pool_, phy, vir, 64), 606);
  EXPECT_EQ(znmem_pool_invaild(pool_, phy, vir, 64), 607);
}

TEST_F(PoolTest, HealthAndStatistics) {
  Create(100 * 64, 64);
  EXPECT_EQ(znmem_pool_health_statistics(pool_), 1);
  uint64_t n = 0;
  ASSERT_EQ(znmem_pool_statistics_max_free_block(pool_, &n), 0);
  EXPECT_EQ(n, 100u);
  uint64_t phy = 0;
  void* vir = nullptr;
  ASSERT_EQ(znmem_pool_malloc(pool_, 98 * 64, &phy, &vir), 0);
  EXPECT_EQ(znmem_pool_health_statistics(pool_), 0) << "2 % free is below 3 %";
  ASSERT_EQ(znmem_pool_malloc(pool_, 2 * 64, &phy, &vir), 0);
  ASSERT_EQ(znmem_pool_statistics_max_free_block(pool_, &n), 0);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(znmem_pool_statistics_free_number(pool_, &n), 0);
  EXPECT_EQ(n, 0u);
  // Every other block free: plenty free, no run of two.
  for (uint64_t b = 0; b < 100; b += 2) ASSERT_EQ(znmem_pool_free(pool_, 64, pool_->phy_base + b * 64), 0);
  EXPECT_EQ(znmem_pool_health_statistics(pool_), 0);
  EXPECT_EQ(znmem_pool_statistics_free_number(nullptr, &n), 600);
}

TEST_F(PoolTest, TinyPoolsSkipRunTests) {
  Create(64, 64);
  EXPECT_EQ(pool_->block_count, 1u);
  EXPECT_EQ(znmem_pool_health_statistics(pool_), 1);
}

TEST_F(PoolTest, MemoryIsTheDeviceBlock) {
  Create(8192, 1024, 0);
  uint64_t phy = 0;
  void* vir = nullptr;
  ASSERT_EQ(znmem_pool_malloc(pool_, 1024, &phy, &vir), 0);
  std::memset(vir, 0x3C, 1024);
  void* other = nullptr;
  ASSERT_EQ(znmem_block_share_map_cache(res_, phy, 1024, &other), 0);
  EXPECT_EQ(static_cast<unsigned char*>(other)[1023], 0x3C);
  ASSERT_EQ(znmem_block_share_unmap(res_, other, 1024), 0);
}

TEST(PoolCreate, FailuresLeaveNothingAllocated) {
  znmem_resource_struct res;
  ASSERT_EQ(znmem_resource_create(&res), 0);
  znmem_pool* p = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(znmem_pool_create(&res, "x", "NOPE", 4096, 64, 1, &p), 602);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "znmem_pool_create struct mmz malloc fail\n");
  EXPECT_EQ(p, nullptr);
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  f.request = 6;
  zn::emu::InjectFault(f);
  f.request = 5;
  zn::emu::InjectFault(f);
  testing::internal::CaptureStdout();
  EXPECT_EQ(znmem_pool_create(&res, "x", "AI1", 4096, 64, 1, &p), 603);
  EXPECT_EQ(znmem_pool_create(&res, "x", "AI1", 4096, 64, 0, &p), 603);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "znmem_pool_create struct mmz cache map fail\n"
            "znmem_pool_create struct mmz no cache map fail\n");
  EXPECT_EQ(p, nullptr);
  znmem_zone_entry e;
  ASSERT_EQ(znmem_get_zoneinfo_by_name(res, "AI1", &e), 0);
  EXPECT_EQ(e.free_size, e.size);
  zn::emu::ClearFaults();
  znmem_resource_free(res);
}

TEST_F(PoolTest, ThreadsShareOnePool) {
  Create(256 * 64, 64);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        uint64_t phy = 0;
        void* vir = nullptr;
        const uint64_t size = 64 * (1 + (t + i) % 4);
        if (znmem_pool_malloc(pool_, size, &phy, &vir) != 0) {
          ++failures;
          continue;
        }
        // Each run is this thread's alone while it holds it.
        std::memset(vir, t, size);
        for (uint64_t k = 0; k < size; ++k) {
          if (static_cast<unsigned char*>(vir)[k] != t) ++failures;
        }
        if (znmem_pool_free(pool_, size, phy) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  uint64_t n = 0;
  ASSERT_EQ(znmem_pool_statistics_free_number(pool_, &n), 0);
  EXPECT_EQ(n, 256u);
}

}  // namespace
