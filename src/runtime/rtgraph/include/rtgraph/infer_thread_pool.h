// Per-device pools of threads that serve asynchronous graph runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "common/process_owner.h"

namespace rt_graph {

class InferThreadPool {
 public:
  explicit InferThreadPool(unsigned long n);
  ~InferThreadPool();
  InferThreadPool(const InferThreadPool&) = delete;
  InferThreadPool& operator=(const InferThreadPool&) = delete;

  void Enqueue(const std::vector<std::function<void()>>& batch);
  // Tasks queued and not yet taken by a worker.
  int64_t Length();
  // Workers leave after their current task; queued tasks never run.
  void Stop();
  size_t WorkerCount() const { return workers_.size(); }

 private:
  void WorkerLoop();

  std::vector<std::thread> workers_;
  runtime::ProcessOwner owner_;  // the workers' process
  std::queue<std::function<void()>> tasks_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

class InferThreadPoolManager {
 public:
  // Workers per pool when "rt_basic/znrt_runner_pool" is absent, unreadable
  // or below 1, and the most a configuration may ask for.
  static constexpr int kDefaultWorkers = 8;
  static constexpr int kMaxWorkers = 256;

  static InferThreadPoolManager& GetInstance();
  // The device's pool, made on first request.
  InferThreadPool* GetInferThreadPool(int dev_id);

 private:
  std::mutex mutex_;
  std::map<int, std::unique_ptr<InferThreadPool>> pools_;
  static InferThreadPoolManager manager_;
};

int64_t GetDeviceInferQueueLength(int dev_id);

}  // namespace rt_graph
