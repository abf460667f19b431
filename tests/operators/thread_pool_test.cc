// Task pools and the chunk runner.
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_op/ThreadPool.h"
#include "zn_test/bounded_wait.h"

namespace {

// Runs loops split into chunks, and tasks queued on pools, and checks what ran, where and in which
// order. The split tests record the range and thread of each body call and compare them with
// expected sizes. The failure tests make one chunk throw and count the others, since an exception
// may reach the caller only after the rest have ended. The pool tests use a single worker, which
// makes task order observable, and stop the pool to see what becomes of later tasks.
struct Chunk {
  int64_t begin, end;
  std::thread::id thread;
};

// Chunks may finish in any order, so the records are sorted by begin. The body writes to locals of
// this function, which holds only because RunChunks returns after its last chunk has ended.
std::vector<Chunk> RunAndRecord(int64_t n) {
  std::mutex m;
  std::vector<Chunk> chunks;
  cpu_op::RunChunks(0, n, [&](int64_t b, int64_t e) {
    std::lock_guard<std::mutex> lock(m);
    chunks.push_back({b, e, std::this_thread::get_id()});
  });
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.begin < b.begin; });
  return chunks;
}

TEST(RunChunks, SplitTable) {
  struct Row { int64_t n, chunks, chunk, last; };
  // The chunk size is n / 8 rounded up and the last chunk takes the rest: 5001 gives 626, and 5001
  // - 7 * 626 = 619. 4999 is still one chunk.
  const Row rows[] = {{4999, 1, 4999, 4999}, {5000, 8, 625, 625}, {5001, 8, 626, 619}, {80000, 8, 10000, 10000}};
  for (const auto& r : rows) {
    const auto chunks = RunAndRecord(r.n);
    ASSERT_EQ(static_cast<int64_t>(chunks.size()), r.chunks) << r.n;
    int64_t next = 0;
    int inline_chunks = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].begin, next);
      const int64_t size = chunks[i].end - chunks[i].begin;
      EXPECT_EQ(size, i + 1 == chunks.size() ? r.last : r.chunk) << r.n << " chunk " << i;
      next = chunks[i].end;
      if (chunks[i].thread == std::this_thread::get_id()) ++inline_chunks;
    }
    EXPECT_EQ(next, r.n);
    // The calling thread runs the last chunk (the whole loop under the threshold).
    EXPECT_EQ(chunks.back().thread, std::this_thread::get_id());
    EXPECT_EQ(inline_chunks, 1);
  }
}

TEST(RunChunks, SplitArithmetic) {
  EXPECT_EQ(cpu_op::SplitIntoChunks(0).count, 0);
  EXPECT_EQ(cpu_op::SplitIntoChunks(3).count, 3);
  // 49 / 8 rounds up to 7, and seven chunks of 7 already cover 49, so no empty eighth chunk is
  // counted.
  EXPECT_EQ(cpu_op::SplitIntoChunks(49).count, 7);
  EXPECT_EQ(cpu_op::SplitIntoChunks(49).chunk, 7);
  // From 57 on the rounded-up size is at least 8 and seven chunks no longer suffice: 7 * 8 = 56.
  for (int64_t n = 57; n < 3000; ++n) ASSERT_EQ(cpu_op::SplitIntoChunks(n).count, 8) << n;
  const int64_t big = int64_t{1} << 40;
  EXPECT_EQ(cpu_op::SplitIntoChunks(big).chunk, big / 8);
}

TEST(RunChunks, FailureIsRethrownAfterEveryChunkFinished) {
  std::atomic<int> finished{0};
  std::atomic<bool> slow_done{false};
  auto body = [&](int64_t b, int64_t) {
    if (b == 0) throw std::runtime_error("first chunk failed");
    if (b == 625) {
      // The delay keeps this chunk running long after the first has thrown; an early rethrow would
      // find slow_done still false.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      slow_done = true;
    }
    ++finished;
  };
  try {
    cpu_op::RunChunks(0, 5000, body);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first chunk failed");
  }
  EXPECT_TRUE(slow_done.load());
  EXPECT_EQ(finished.load(), 7);
}

TEST(RunChunks, InlineChunkFailureStillWaitsForPooledChunks) {
  std::atomic<int> pooled{0};
  auto body = [&](int64_t b, int64_t e) {
    // The chunk that ends at 5000 is the last one, run by the calling thread, so it throws while
    // the seven pooled chunks are still asleep.
    if (e == 5000) throw std::logic_error("last");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)b;
    ++pooled;
  };
  EXPECT_THROW(cpu_op::RunChunks(1, 5000, body), std::logic_error);
  EXPECT_EQ(pooled.load(), 7);
}

TEST(ThreadPoolManager, OnePoolPerDeviceId) {
  ThreadPoolManager* m = ThreadPoolManager::GetInstance();
  ThreadPool* p0 = m->GetThreadPool(0);
  EXPECT_EQ(p0, m->GetThreadPool(0));
  EXPECT_NE(p0, m->GetThreadPool(1));
  EXPECT_EQ(p0->NumWorkers(), 16u);
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  ThreadPool* seen[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, m, i] { seen[i] = m->GetThreadPool(3); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(ThreadPool, TasksRunInOrderOfBatchesAndNotAfterStop) {
  ThreadPool pool(1);
  std::vector<std::function<void()>> tasks;
  std::vector<int> order;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 5; ++i) {
    futures.push_back(ThreadPool::CreateTasks([&order](int v) { order.push_back(v); }, tasks, i));
  }
  pool.Enqueue(tasks);
  for (auto& f : futures) zn_test::GetOrEnd(f, "a batch's task");
  EXPECT_EQ(order, std::vector<int>({0, 1, 2, 3, 4}));
  pool.Stop();
  pool.Stop();
  std::atomic<bool> ran{false};
  std::vector<std::function<void()>> late;
  auto future = ThreadPool::CreateTasks([&ran] { ran = true; }, late);
  pool.Enqueue(late);
  // With the test's copies gone, the future stays pending only because the pool still holds the
  // task; losing the last owner would make it ready with broken_promise.
  late.clear();
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPool, DroppedTaskBreaksItsPromise) {
  // Declared outside the block so that it outlives both the pool and the task vector, the last
  // owners of the task.
  std::future<int> future;
  {
    ThreadPool pool(1);
    pool.Stop();
    std::vector<std::function<void()>> tasks;
    future = ThreadPool::CreateTasks([] { return 1; }, tasks);
    pool.Enqueue(tasks);
  }
  try {
    future.get();
    FAIL() << "no exception";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

}  // namespace
