// Per-device task pools: 16 workers per device id, created on first use and
// kept until the process ends.
#include "cpu_op/ThreadPool.h"

ThreadPool::ThreadPool(unsigned long n) : num_workers_(n) {
  workers_.reserve(n);
  for (unsigned long i = 0; i < n; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

ThreadPool::~ThreadPool() { Stop(); }

// Workers sleep on cv_ until there is a task or a stop. The predicate is checked under mutex_, so
// a task queued before the wait begins is still seen.
void ThreadPool::WorkerLoop() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // A stop wins over queued work: tasks still in tasks_ at that moment are not run.
      if (stop_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with mutex_ released, so other workers can take tasks meanwhile. An exception leaving
    // the task here would end the process, so a task must carry its own failure, as through a
    // future.
    task();
  }
}

void ThreadPool::Enqueue(const std::vector<std::function<void()>>& tasks) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.insert(tasks_.end(), tasks.begin(), tasks.end());
  }
  cv_.notify_all();
}

void ThreadPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  // Joined after mutex_ is released, because a waking worker must take it again to see stop_.
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

ThreadPoolManager ThreadPoolManager::manager_;

ThreadPoolManager* ThreadPoolManager::GetInstance() { return &manager_; }

ThreadPool* ThreadPoolManager::GetThreadPool(int device_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pools_.find(device_id);
  if (it != pools_.end()) return it->second.get();
  auto pool = std::make_unique<ThreadPool>(16);
  // The map owns the pool through a unique_ptr, so this pointer stays valid when later insertions
  // rehash or rebalance pools_.
  ThreadPool* raw = pool.get();
  pools_.emplace(device_id, std::move(pool));
  return raw;
}

namespace cpu_op {

// Hands all chunks but the last to the pool and runs the last on the calling thread. With n = 100,
// a count of 4 and a chunk of 25, the pool gets [0, 25), [25, 50) and [50, 75), and the caller
// runs [75, 100).
void RunPooledChunks(int device_id, int64_t n, ChunkFn fn, void* body) {
  const ChunkSplit split = SplitIntoChunks(n);
  ThreadPool* pool = ThreadPoolManager::GetInstance()->GetThreadPool(device_id);
  std::vector<std::function<void()>> tasks;
  std::vector<std::future<void>> futures;
  tasks.reserve(static_cast<size_t>(split.count));
  futures.reserve(static_cast<size_t>(split.count));
  for (int64_t i = 0; i + 1 < split.count; ++i) {
    const int64_t begin = i * split.chunk;
    const int64_t end = begin + split.chunk;
    futures.push_back(ThreadPool::CreateTasks([fn, body, begin, end] { fn(body, begin, end); }, tasks));
  }
  try {
    pool->Enqueue(tasks);
  } catch (...) {
    // The batch never reached the pool: run it here so every future is set.
    for (auto& task : tasks) task();
  }
  tasks.clear();
  std::exception_ptr failure;
  try {
    fn(body, (split.count - 1) * split.chunk, n);
  } catch (...) {
    // Held back, not thrown at once: pooled tasks may still be using body, so every future must be
    // waited for before this call can leave.
    failure = std::current_exception();
  }
  std::exception_ptr first_pooled;
  for (auto& future : futures) {
    try {
      future.get();
    } catch (...) {
      if (!first_pooled) first_pooled = std::current_exception();
    }
  }
  if (first_pooled) std::rethrow_exception(first_pooled);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace cpu_op
