// Per-device inference pools of asynchronous graph runs.
#include "rtgraph/infer_thread_pool.h"

#include <cstdlib>
#include <utility>

#include "common/logging.h"

namespace rt_graph {

using namespace runtime::log;

InferThreadPool::InferThreadPool(unsigned long n) {
  try {
    for (unsigned long i = 0; i < n; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  } catch (...) {
    // A constructor that throws gets no destructor call, and destroying a joinable std::thread
    // ends the process, so the workers already started are joined here first.
    Stop();
    throw;
  }
}

InferThreadPool::~InferThreadPool() { Stop(); }

void InferThreadPool::WorkerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // Stop is tested before the queue: tasks still waiting when the pool stops are dropped,
      // while one already running finishes before its worker is joined.
      if (stop_) return;
      task = std::move(tasks_.front());
      tasks_.pop();
    }
    // Runs without the mutex, so other workers and Enqueue go on meanwhile; an exception leaving
    // the task would end the process.
    task();
  }
}

void InferThreadPool::Enqueue(const std::vector<std::function<void()>>& batch) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : batch) tasks_.push(t);
  }
  cv_.notify_all();
}

// Counts the tasks no worker has taken yet; running ones are not included.
int64_t InferThreadPool::Length() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int64_t>(tasks_.size());
}

void InferThreadPool::Stop() {
  if (owner_.Inherited()) {
    // A child made with fork(): the workers are the parent's; their handles
    // stay allocated, never joined.
    runtime::KeepForGood(new std::vector<std::thread>(std::move(workers_)));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    // Set under the mutex so that a worker between testing its condition and sleeping cannot miss
    // the wake-up.
    stop_ = true;
  }
  cv_.notify_all();
  // Joined with the mutex released, since a waking worker must take it to see stop_.
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
}

InferThreadPoolManager InferThreadPoolManager::manager_;

InferThreadPoolManager& InferThreadPoolManager::GetInstance() { return manager_; }

InferThreadPool* InferThreadPoolManager::GetInferThreadPool(int dev_id) {
  // Held until the new pool is stored, so two first callers for one device get the same pool.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pools_.find(dev_id);
  if (it != pools_.end()) return it->second.get();
  int count = kDefaultWorkers;
  const auto configured = runtime::GetEnv<int>("znrt_runner_pool");
  if (!configured || *configured < 1) {
    // A pool without workers would leave every asynchronous run waiting for ever.
    if (configured) cwarn("rt_basic/znrt_runner_pool value %d is below 1, using %d workers.", *configured, count);
  } else if (*configured > kMaxWorkers) {
    cwarn("rt_basic/znrt_runner_pool value %d is above %d, using %d workers.", *configured, kMaxWorkers,
          kMaxWorkers);
    count = kMaxWorkers;
  } else {
    count = *configured;
  }
  auto pool = std::make_unique<InferThreadPool>(static_cast<unsigned long>(count));
  InferThreadPool* raw = pool.get();
  pools_.emplace(dev_id, std::move(pool));
  return raw;
}

// Asking about a device without a pool starts one, workers included.
int64_t GetDeviceInferQueueLength(int dev_id) {
  InferThreadPool* pool = InferThreadPoolManager::GetInstance().GetInferThreadPool(dev_id);
  if (pool == nullptr) {
    ccritical(LogFmt<Level::critical>("Device id: %d.", HX_INFER_GET_THREAD_POOL_ERROR), dev_id);
    runtime::log::LogMananger::Instance().Shutdown();
    std::_Exit(1);
  }
  return pool->Length();
}

}  // namespace rt_graph
