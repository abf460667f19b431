// Per-device task pools of the operators that loop over their elements
// themselves, and the chunk runner that splits such loops over them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <deque>
#include <type_traits>
#include <vector>

class ThreadPool {
 public:
  explicit ThreadPool(unsigned long n);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Appends the tasks in order and wakes the workers; one lock for the batch.
  void Enqueue(const std::vector<std::function<void()>>& tasks);
  // Joins the workers after their current task; queued tasks never run.
  void Stop();
  unsigned long NumWorkers() const { return num_workers_; }

  // Wraps f(args...) in a packaged task, appends a runner of it to tasks and
  // returns its future. Touches no pool.
  template <typename F, typename... Args>
  static auto CreateTasks(F&& f, std::vector<std::function<void()>>& tasks, Args&&... args)
      -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<R> future = task->get_future();
    tasks.emplace_back([task] { (*task)(); });
    return future;
  }

 private:
  void WorkerLoop();

  std::vector<std::thread> workers_;
  std::deque<std::function<void()>> tasks_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  unsigned long num_workers_ = 0;
};

class ThreadPoolManager {
 public:
  static ThreadPoolManager* GetInstance();
  // The pool of device_id, created with 16 workers on first use; pools live
  // until the process ends, so the pointer stays valid.
  ThreadPool* GetThreadPool(int device_id);

  static ThreadPoolManager manager_;

 private:
  std::map<int, std::unique_ptr<ThreadPool>> pools_;
  std::mutex mutex_;
};

namespace cpu_op {

// Loops of this many units or more are split over the device's task pool.
constexpr int64_t kSplitThreshold = 5000;
constexpr int64_t kMaxChunks = 8;

// The split of n units: chunk units per chunk, count chunks (the last one
// holds the rest). count is 0 when n is 0.
struct ChunkSplit {
  int64_t chunk;
  int64_t count;
};
inline ChunkSplit SplitIntoChunks(int64_t n) {
  const int64_t chunk = (n + kMaxChunks - 1) / kMaxChunks;
  return {chunk, chunk == 0 ? 0 : (n + chunk - 1) / chunk};
}

// The pooled part of RunChunks (n at or above its threshold), built once for
// every body: body is reached through fn(body, begin, end), so that the
// packaged tasks, futures and pool hand-off are not instantiated again for
// each loop of each operator. The loop itself stays the caller's, inlined
// into the body.
using ChunkFn = void (*)(void* body, int64_t begin, int64_t end);
void RunPooledChunks(int device_id, int64_t n, ChunkFn fn, void* body);

// Runs body(begin, end) over [0, n). Under threshold units it runs inline;
// otherwise all chunks but the last go to the task pool of device_id in one
// batch and the last runs on the calling thread. Every chunk has finished
// before this returns or throws: the first failure (in chunk order) is
// rethrown only then, so no chunk outlives the caller's locals.
template <typename Body>
void RunChunks(int device_id, int64_t n, Body&& body, int64_t threshold = kSplitThreshold) {
  if (n <= 0) return;
  if (n < threshold) {
    body(int64_t{0}, n);
    return;
  }
  using B = std::remove_reference_t<Body>;
  RunPooledChunks(
      device_id, n, [](void* b, int64_t begin, int64_t end) { (*static_cast<B*>(b))(begin, end); },
      const_cast<void*>(static_cast<const void*>(std::addressof(body))));
}

}  // namespace cpu_op
