// The pooled block allocator and the allocator facade on host heap and
// System V memory.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <climits>
#include <cstring>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "mem_reuse/X86SharMemoryAllocator.h"
#include "pool_invariants.h"

namespace {

using namespace rts_server_front;
using pooltest::CheckInvariants;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kFirstChunk = 105119744;  // 100.25 MiB

void* P(unsigned long v) { return reinterpret_cast<void*>(v); }

TEST(ChunkSizeTest, SeriesTable) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {128, kFirstChunk},
      {100 * kMiB, kFirstChunk},
      {100 * kMiB + 128, 157548544},
      {150 * kMiB + 128, 236191744},
      {MemOperator::kMaxRequest, MemOperator::ChunkSizeFor(MemOperator::kMaxRequest)},
      {MemOperator::kMaxRequest + 128, 0},
  };
  for (auto c : cases) EXPECT_EQ(MemOperator::ChunkSizeFor(c.first), c.second) << c.first;
  EXPECT_GE(MemOperator::ChunkSizeFor(MemOperator::kMaxRequest), MemOperator::kMaxRequest);
}

TEST(MemPoolTest, FirstChunkAndSplit) {
  MemOperator pool(0, rts_x86_glibc_sytem_allocator, 10 * kMiB);
  ASSERT_TRUE(pool.created());
  EXPECT_EQ(pool.total_size(), kFirstChunk);
  EXPECT_EQ(pool.idle_blocks().size(), 1u);
  EXPECT_EQ(pool.blocks().size(), 6u);
  unsigned long phy = 0;
  void* vir = nullptr;
  ASSERT_EQ(pool.Malloc(1, phy, &vir), 1);
  EXPECT_EQ(pool.used_size(), 128u);
  EXPECT_EQ(pool.block_count(), 2u);
  EXPECT_EQ(phy % 128, 0u);
  EXPECT_EQ(vir, P(phy));  // host pools: the process address is the data address
  std::memset(vir, 0xAB, 128);
  EXPECT_EQ(CheckInvariants(pool), "");
}

TEST(MemPoolTest, BestFitTakesEarliestOfSmallestFittingSize) {
  MemOperator pool(0, rts_x86_glibc_sytem_allocator, 1);
  ASSERT_TRUE(pool.created());
  const unsigned long sizes[] = {256, 128, 512, 128, 512, 128};
  unsigned long a[6];
  void* v;
  for (int i = 0; i < 6; ++i) ASSERT_EQ(pool.NoLockMalloc(sizes[i], a[i], &v), 1);
  ASSERT_EQ(pool.NoLockFree(P(a[0])), 1);
  ASSERT_EQ(pool.NoLockFree(P(a[2])), 1);
  ASSERT_EQ(pool.NoLockFree(P(a[4])), 1);
  unsigned long got = 0;
  ASSERT_EQ(pool.NoLockMalloc(300, got, &v), 1);
  EXPECT_EQ(got, a[2]);
  // The 128-byte rest stays idle right behind it.
  bool found = false;
  for (const auto& kv : pool.idle_blocks())
    if (kv.first == 128 && pool.blocks()[kv.second].data_ == P(a[2] + 384)) found = true;
  EXPECT_TRUE(found);
  EXPECT_EQ(CheckInvariants(pool), "");
}

TEST(MemPoolTest, MergeSendsRecordToGarbageAndReusesItFirst) {
  MemOperator pool(0, rts_x86_glibc_sytem_allocator, 1);
  unsigned long a, b, c;
  void* v;
  ASSERT_EQ(pool.NoLockMalloc(128, a, &v), 1);
  ASSERT_EQ(pool.NoLockMalloc(128, b, &v), 1);
  ASSERT_EQ(pool.NoLockMalloc(128, c, &v), 1);  // keeps b away from the idle rest
  ASSERT_EQ(pool.NoLockFree(P(a)), 1);
  EXPECT_EQ(pool.garbage_head(), -1);
  ASSERT_EQ(pool.NoLockFree(P(b)), 1);  // merges into a
  const int64_t g = pool.garbage_head();
  ASSERT_NE(g, -1);
  EXPECT_EQ(pool.blocks()[g].size_, 0u);
  EXPECT_EQ(CheckInvariants(pool), "");
  unsigned long d;
  ASSERT_EQ(pool.NoLockMalloc(128, d, &v), 1);  // splits the 256 block: takes a record
  EXPECT_EQ(d, a);
  EXPECT_EQ(pool.garbage_head(), -1);
  EXPECT_EQ(pool.blocks()[g].data_, P(a + 128));
  EXPECT_EQ(CheckInvariants(pool), "");
}

TEST(MemPoolTest, GrowsTableAndChunksWithoutMergingChunks) {
  MemOperator pool(0, rts_x86_glibc_sytem_allocator, 1);
  std::vector<unsigned long> addrs;
  unsigned long p;
  void* v;
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(pool.NoLockMalloc(1000, p, &v), 1);
    addrs.push_back(p);
  }
  EXPECT_EQ(pool.blocks().size(), 12u);
  EXPECT_EQ(CheckInvariants(pool), "");
  // Larger than every idle block: a new chunk of the next size of the series.
  unsigned long big;
  ASSERT_EQ(pool.NoLockMalloc(101 * kMiB, big, &v), 1);
  EXPECT_EQ(pool.total_size(), kFirstChunk + 157548544);
  EXPECT_EQ(pool.chunks().size(), 2u);
  EXPECT_EQ(CheckInvariants(pool), "");
  ASSERT_EQ(pool.NoLockFree(P(big)), 1);
  for (unsigned long a : addrs) ASSERT_EQ(pool.NoLockFree(P(a)), 1);
  EXPECT_EQ(pool.idle_blocks().size(), 2u);  // one per chunk
  EXPECT_EQ(CheckInvariants(pool), "");
}

TEST(MemPoolTest, BadFreesChangeNothing) {
  MemOperator pool(0, rts_x86_glibc_sytem_allocator, 1);
  unsigned long a;
  void* v;
  ASSERT_EQ(pool.Malloc(256, a, &v), 1);
  EXPECT_EQ(pool.Free(nullptr), 0);
  EXPECT_EQ(pool.Free(P(a + 128)), 0);  // inside a block
  ASSERT_EQ(pool.Free(P(a)), 1);
  EXPECT_EQ(pool.Free(P(a)), 0);  // twice
  EXPECT_EQ(pool.used_size(), 0u);
  EXPECT_EQ(CheckInvariants(pool), "");
}

TEST(MemPoolTest, OversizedRequestsFail) {
  MemOperator pool(0, rts_x86_glibc_sytem_allocator, 1);
  unsigned long a = 77;
  void* v = P(99);
  EXPECT_EQ(pool.Malloc(ULONG_MAX, a, &v), 0);  // would wrap when rounded
  EXPECT_EQ(pool.Malloc(MemOperator::kMaxRequest + 1, a, &v), 0);
  EXPECT_EQ(pool.Malloc(0, a, &v), 0);
  EXPECT_EQ(a, 77u);
  EXPECT_EQ(v, P(99));
  EXPECT_EQ(CheckInvariants(pool), "");
  MemOperator huge(0, rts_x86_glibc_sytem_allocator, ULONG_MAX);
  EXPECT_FALSE(huge.created());
  MemOperator bad_type(0, static_cast<AllocatorType>(5), 1);
  EXPECT_FALSE(bad_type.created());
  EXPECT_EQ(bad_type.Malloc(128, a, &v), 0);
}

TEST(MemPoolTest, StatusIndexAndRollBack) {
  MemOperator pool(0, rts_x86_glibc_sytem_allocator, 1);
  unsigned long a[5];
  void* v;
  for (auto& x : a) ASSERT_EQ(pool.NoLockMalloc(200, x, &v), 1);
  ASSERT_EQ(pool.NoLockFree(P(a[1])), 1);
  ASSERT_EQ(pool.NoLockFree(P(a[3])), 1);
  EXPECT_EQ(pool.GetCurrentMemStatusIdx(), 3);
  pool.MemReset(1);
  EXPECT_EQ(pool.GetCurrentMemStatusIdx(), 1);
  EXPECT_EQ(pool.allocation_order(), std::vector<void*>{P(a[0])});
  pool.MemReset(5);  // beyond the count: nothing
  EXPECT_EQ(pool.GetCurrentMemStatusIdx(), 1);
  EXPECT_EQ(CheckInvariants(pool), "");
}

TEST(MemPoolTest, ReferenceCounts) {
  MemOperator pool(0, rts_x86_glibc_sytem_allocator, 1);
  unsigned long a;
  void* v;
  ASSERT_EQ(pool.Malloc(128, a, &v), 1);
  void* p = P(a);
  struct Step { const char* op; int arg; int expect; };
  const Step steps[] = {{"get", 0, 0}, {"set", 5, 5}, {"inc", 3, 8}, {"dec", 10, -2}, {"inc", -1, -3},
                        {"nlget", 0, -3}, {"nlset", 1, 1}, {"nlinc", 2, 3}, {"nldec", 1, 2}};
  for (const auto& s : steps) {
    int r = 0;
    std::string op = s.op;
    if (op == "get") r = pool.GetRefCount(p);
    if (op == "set") r = pool.SetRefCount(p, s.arg);
    if (op == "inc") r = pool.IncRefCount(p, s.arg);
    if (op == "dec") r = pool.DecRefCount(p, s.arg);
    if (op == "nlget") r = pool.NoLockGetRefCount(p);
    if (op == "nlset") r = pool.NoLockSetRefCount(p, s.arg);
    if (op == "nlinc") r = pool.NoLockIncRefCount(p, s.arg);
    if (op == "nldec") r = pool.NoLockDecRefCount(p, s.arg);
    EXPECT_EQ(r, s.expect) << s.op;
  }
  // Free ignores the count; afterwards the address has none.
  ASSERT_EQ(pool.Free(p), 1);
  EXPECT_EQ(pool.DecRefCount(p, 1), -1);
  EXPECT_EQ(pool.GetRefCount(p), -1);
  EXPECT_EQ(pool.SetRefCount(P(a + 128), 1), -1);
  // A block handed out again starts from 0.
  ASSERT_EQ(pool.Malloc(128, a, &v), 1);
  EXPECT_EQ(pool.GetRefCount(P(a)), 0);
}

// Random allocations, frees and roll-backs, checked against the invariants
// after every step; every live block is filled with its own byte so that
// overlapping blocks would show.
void RandomSequence(AllocatorType type, unsigned seed, int steps) {
  MemOperator pool(0, type, 1);
  ASSERT_TRUE(pool.created());
  std::mt19937 rng(seed);
  std::vector<std::pair<unsigned long, uint64_t>> live;  // allocation order
  std::map<unsigned long, unsigned char> fill;
  for (int step = 0; step < steps; ++step) {
    const unsigned op = rng() % 100;
    if (op < 55 || live.empty()) {
      uint64_t size = (rng() % 4 == 0) ? rng() % (8 * kMiB) + 1 : rng() % 4096 + 1;
      if (rng() % 200 == 0) size = 100 * kMiB + rng() % kMiB;  // forces a new chunk
      unsigned long phy = 0;
      void* vir = nullptr;
      ASSERT_EQ(pool.NoLockMalloc(size, phy, &vir), 1);
      const unsigned char b = static_cast<unsigned char>(rng());
      std::memset(vir, b, std::min<uint64_t>(size, 512));
      live.emplace_back(phy, size);
      fill[phy] = b;
    } else if (op < 95) {
      const size_t i = rng() % live.size();
      const unsigned long phy = live[i].first;
      const auto* bytes = static_cast<const unsigned char*>(P(phy));
      for (uint64_t k = 0; k < std::min<uint64_t>(live[i].second, 512); ++k)
        ASSERT_EQ(bytes[k], fill[phy]) << "block overwritten";
      ASSERT_EQ(pool.NoLockFree(P(phy)), 1);
      live.erase(live.begin() + static_cast<long>(i));
      fill.erase(phy);
    } else {
      const unsigned idx = rng() % (live.size() + 1);
      pool.MemReset(idx);
      for (size_t i = idx; i < live.size(); ++i) fill.erase(live[i].first);
      live.resize(idx);
      std::vector<void*> expect;
      for (const auto& l : live) expect.push_back(P(l.first));
      ASSERT_EQ(pool.allocation_order(), expect) << "roll-back kept the wrong blocks";
    }
    ASSERT_EQ(pool.GetCurrentMemStatusIdx(), static_cast<int>(live.size()));
    const std::string bad = CheckInvariants(pool);
    ASSERT_EQ(bad, "") << "step " << step << " seed " << seed;
  }
}

TEST(MemPoolTest, RandomSequenceHostHeap) {
  for (unsigned seed : {1u, 2u, 3u}) RandomSequence(rts_x86_glibc_sytem_allocator, seed, 1500);
}

TEST(MemPoolTest, RandomSequenceSharedMemory) { RandomSequence(rts_x86_share_mem_allocator, 7, 800); }

// ---- Facade ----

TEST(AllocatorFacadeTest, ArgumentChecks) {
  HXDynamicMemAllocator alloc(0, rts_x86_glibc_sytem_allocator, 1);
  ASSERT_TRUE(alloc.created_);
  unsigned long phy = 5;
  void* vir = nullptr;
  EXPECT_EQ(alloc.Malloc(0, phy, &vir), 0);
  EXPECT_EQ(alloc.NoLockMalloc(0, phy, &vir), 0);
  EXPECT_EQ(phy, 5u);
  EXPECT_EQ(alloc.Free(nullptr), 1);
  EXPECT_EQ(alloc.NoLockFree(nullptr), 1);
  EXPECT_EQ(alloc.Free(P(4096)), 0);
  EXPECT_EQ(alloc.ClearMemPool(-1), 0);
  EXPECT_EQ(alloc.RefCount(nullptr), -1);
  EXPECT_EQ(alloc.IncRefCount(nullptr, 1), -1);
  const int before = alloc.GetCurrentMemStautsIdx();
  ASSERT_EQ(alloc.Malloc(128, phy, &vir), 1);
  ASSERT_EQ(alloc.NoLockMalloc(128, phy, &vir), 1);
  EXPECT_EQ(alloc.ClearMemPool(before), 1);
  EXPECT_EQ(alloc.GetCurrentMemStautsIdx(), before);
  EXPECT_EQ(alloc.GetDeviceId(), 0u);
  EXPECT_NE(alloc.GetDevMemResourceHandle(), nullptr);
  alloc.DestoryMemResource();
  EXPECT_EQ(alloc.GetCurrentMemStautsIdx(), -1);
  EXPECT_EQ(alloc.Malloc(128, phy, &vir), 0);
  EXPECT_EQ(alloc.ClearMemPool(0), 0);
}

TEST(AllocatorFacadeTest, CallerMemoryChecks) {
  struct Case { void* addr; unsigned long size; };
  const Case cases[] = {{P(0x10000), 127}, {nullptr, 4096}, {P(0x10040), 4096}, {P(0x10000), 4100}};
  for (const auto& c : cases) {
    HXDynamicMemAllocator alloc(0, c.addr, c.size, rts_arm_mmz_allocator, 0);
    EXPECT_FALSE(alloc.created_);
    EXPECT_EQ(alloc.GetCurrentMemStautsIdx(), -1);
    hxmm_resource_info info;
    std::memset(&info, 0, sizeof info);
    HXDynamicMemAllocator alloc3(info, c.addr, c.size, rts_arm_mmz_allocator, 0);
    EXPECT_FALSE(alloc3.created_);
  }
}

// ---- System V backing ----

TEST(SharedMemoryTest, SegmentLifecycle) {
  X86SharedMemory seg;
  EXPECT_TRUE(seg.Detach());  // nothing attached: no system call needed
  ASSERT_TRUE(seg.Create(4096));
  const int id = seg.id();
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  ASSERT_TRUE(seg.Attach());
  ASSERT_NE(seg.address(), nullptr);
  ASSERT_TRUE(seg.Detach());
  ASSERT_TRUE(seg.Destroy());
  EXPECT_EQ(seg.id(), -1);
  EXPECT_EQ(shmctl(id, IPC_STAT, &ds), -1);
  X86SharedMemory refused;
  EXPECT_FALSE(refused.Create(ULONG_MAX));
  EXPECT_EQ(refused.id(), -1);
}

TEST(SharedMemoryTest, ManagerMallocFree) {
  X86SharedMemoryManager mgr;
  void* out = P(1);
  EXPECT_EQ(mgr.MemMalloc(ULONG_MAX, &out), 2);
  EXPECT_EQ(out, P(1));
  ASSERT_EQ(mgr.MemMalloc(8192, &out), 0);
  std::memset(out, 0x42, 8192);
  EXPECT_EQ(mgr.MemFree(out), 0);
  EXPECT_EQ(mgr.MemFree(out), 13);
  EXPECT_EQ(mgr.MemFree(nullptr), 13);
  ASSERT_EQ(mgr.NoLockMemMalloc(4096, &out), 0);
  EXPECT_EQ(mgr.NoLockMemFree(out), 0);
}

TEST(SharedMemoryTest, PoolRemovesItsSegmentsWhenDestroyed) {
  int id = -1;
  {
    MemOperator pool(0, rts_x86_share_mem_allocator, 1);
    ASSERT_TRUE(pool.created());
    unsigned long phy;
    void* vir;
    ASSERT_EQ(pool.Malloc(1000, phy, &vir), 1);
    std::memset(vir, 1, 1000);
    // Find the segment attached at the chunk's address.
    struct shmid_ds ds;
    struct shm_info info;
    const int max = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
    for (int i = 0; i <= max; ++i) {
      const int sid = shmctl(i, SHM_STAT, &ds);
      if (sid >= 0 && ds.shm_cpid == getpid() && ds.shm_segsz == kFirstChunk) id = sid;
    }
    ASSERT_NE(id, -1);
  }
  struct shmid_ds ds;
  EXPECT_EQ(shmctl(id, IPC_STAT, &ds), -1);
}

}  // namespace
