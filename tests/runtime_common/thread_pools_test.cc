// Per-thread pools of the registry and one pool shared by several threads.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "pool_invariants.h"
#include "zn_test/bounded_wait.h"

namespace {

using namespace rts_server_front;

// The pool count is read while the main thread and all four workers are alive, then again after
// the joins, so it shows both that pools are separate and that they end with their threads.
TEST(ThreadPoolsTest, OnePoolPerThreadReleasedWhenTheThreadEnds) {
  auto mine = DynamicMemManager::GetMemOperator(rts_x86_glibc_sytem_allocator, 1024 * 1024);
  ASSERT_NE(mine, nullptr);
  // A second call from the same thread returns its existing pool, whatever size is asked for.
  EXPECT_EQ(DynamicMemManager::GetMemOperator(rts_x86_glibc_sytem_allocator, 1), mine);
  EXPECT_EQ(mine->total_size(), 105119744u);  // a pool of 64 MiB at least
  EXPECT_EQ(DynamicMemManager::PoolCount(), 1u);

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Raw addresses, compared but not dereferenced once the threads have ended. They can prove five
  // distinct pools because all five exist at once; a pool freed early could have its address
  // reused.
  std::vector<MemOperator*> others(4, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto pool = DynamicMemManager::GetMemOperator(t % 2 ? rts_x86_share_mem_allocator : rts_x86_glibc_sytem_allocator,
                                                    1);
      others[t] = pool.get();
      unsigned long phy;
      void* vir;
      for (int i = 0; i < 200; ++i) {
        // Sizes run from 128 to 896 bytes, and each block is freed before the next is taken.
        if (pool->Malloc(128 * (i % 7 + 1), phy, &vir) == 1) pool->Free(reinterpret_cast<void*>(phy));
      }
      // Counted only after the pool work; the thread then spins on go, which keeps its pool
      // registered while PoolCount is read.
      ready++;
      while (!go) std::this_thread::yield();
    });
  }
  zn_test::AwaitOrEnd([&] { return ready.load() == 4; }, "four threads to take their pools");
  EXPECT_EQ(DynamicMemManager::PoolCount(), 5u);
  // Must come before the joins, or the workers would spin for ever.
  go = true;
  for (auto& th : threads) th.join();
  std::set<MemOperator*> distinct(others.begin(), others.end());
  distinct.insert(mine.get());
  EXPECT_EQ(distinct.size(), 5u);
  // Ended threads took their pools with them.
  EXPECT_EQ(DynamicMemManager::PoolCount(), 1u);

  // The count drops to 0 although mine is still in scope: it follows the registry, not the handles
  // callers hold.
  DynamicMemManager::RemoveMemOperator();
  EXPECT_EQ(DynamicMemManager::PoolCount(), 0u);
  DynamicMemManager::RemoveMemOperator();  // nothing left: a warning only
  EXPECT_EQ(DynamicMemManager::PoolCount(), 0u);
}

TEST(ThreadPoolsTest, CreateNewKeepsAnExistingPoolAndInvalidTypeMeansDeviceZone) {
  auto& created = DynamicMemManager::CreateNewMemOperator(rts_x86_glibc_sytem_allocator, 1);
  ASSERT_NE(created, nullptr);
  // The plain address is saved before the second call, since two references to one slot would
  // compare equal even if the pool had been replaced.
  MemOperator* first = created.get();
  auto& again = DynamicMemManager::CreateNewMemOperator(rts_x86_glibc_sytem_allocator, 1);
  EXPECT_EQ(again.get(), first);
  DynamicMemManager::RemoveMemOperator();
  // A new thread has no pool yet, so the type 7 really takes part in creating one.
  std::thread([] {
    auto pool = DynamicMemManager::GetMemOperator(static_cast<AllocatorType>(7), 1);
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(pool->created());  // a device-zone pool on the emulated die
    unsigned long phy;
    void* vir;
    ASSERT_EQ(pool->Malloc(256, phy, &vir), 1);
    EXPECT_NE(vir, reinterpret_cast<void*>(phy));
  }).join();
  EXPECT_EQ(DynamicMemManager::PoolCount(), 0u);
}

TEST(ThreadPoolsTest, SharedPoolUnderConcurrentLockedUse) {
  HXDynamicMemAllocator alloc(0, rts_x86_glibc_sytem_allocator, 1);
  ASSERT_TRUE(alloc.created_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&alloc, t] {
      std::vector<unsigned long> mine;
      for (int i = 0; i < 500; ++i) {
        unsigned long phy;
        void* vir;
        // Adding t staggers the sizes, 128 to 640 bytes, between the threads.
        if (alloc.Malloc(128 * ((i + t) % 5 + 1), phy, &vir) == 1) {
          static_cast<unsigned char*>(vir)[0] = static_cast<unsigned char>(t);
          alloc.IncRefCount(vir, 1);
          mine.push_back(phy);
        }
        // Frees the newest block when i is 0, 3, ... 498: 167 frees, so up to 333 blocks per
        // thread stay live until the last loop.
        if (i % 3 == 0 && !mine.empty()) {
          EXPECT_EQ(alloc.RefCount(reinterpret_cast<void*>(mine.back())), 1);
          EXPECT_EQ(alloc.Free(reinterpret_cast<void*>(mine.back())), 1);
          mine.pop_back();
        }
      }
      for (unsigned long p : mine) EXPECT_EQ(alloc.Free(reinterpret_cast<void*>(p)), 1);
    });
  }
  for (auto& th : threads) th.join();
  // Checked after the joins, when no thread can still change the pool and every block has been
  // given back.
  EXPECT_EQ(alloc.GetCurrentMemStautsIdx(), 0);
  EXPECT_EQ(pooltest::CheckInvariants(*alloc.pool()), "");
  EXPECT_EQ(alloc.pool()->used_size(), 0u);
}

}  // namespace
