/*
 * Runs closures on a fixed set of workers, each with its own bounded queue, and calls a function
 * periodically on a separate timer thread. AddTask deals tasks to the queues in turn and blocks
 * while the chosen queue is full. Stop closes the queues, joins the workers, then calls the drop
 * handlers of tasks that never ran.
 */
#include "runtime_rts_server/thread_pool.h"

#include <chrono>

#include "common/logging.h"

namespace rts_service {

namespace {
constexpr int64_t kMaxWorkers = 64;

uint64_t WorkerCount(int n) {
  // At least one worker, as AddTask divides by the count. Without a setting, n = 0 gives 1; a
  // setting of 100 gives 64. The cap applies to the setting, not to n.
  const int64_t fallback = n < 1 ? 1 : n;
  const auto configured = runtime::GetEnv<int64_t>("hw_queue");
  if (!configured) return static_cast<uint64_t>(fallback);
  if (*configured < 1) {
    runtime::log::cwarn("rt_basic/hw_queue %lld is below 1, using %lld workers",
                        static_cast<long long>(*configured), static_cast<long long>(fallback));
    return static_cast<uint64_t>(fallback);
  }
  if (*configured > kMaxWorkers) {
    runtime::log::cwarn("rt_basic/hw_queue %lld is above %lld, using %lld workers",
                        static_cast<long long>(*configured), static_cast<long long>(kMaxWorkers),
                        static_cast<long long>(kMaxWorkers));
    return kMaxWorkers;
  }
  return static_cast<uint64_t>(*configured);
}
}  // namespace

ThreadPool::ThreadPool(int n) : n_(WorkerCount(n)) {
  for (uint64_t i = 0; i < n_; ++i) {
    queues_.push_back(std::make_shared<ExecQueue<PoolTask>>("queue" + std::to_string(i)));
  }
  Start(static_cast<int>(n_));
}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::Start(int n) {
  running_.store(true);
  for (int i = 0; i < n; ++i) {
    threads_.push_back(std::make_shared<std::thread>([this, i] { RunInThread(static_cast<size_t>(i)); }));
  }
}

void ThreadPool::AddTask(const std::function<void()>& task, std::function<void()> on_drop) {
  std::function<void()> copy = task;
  AddTask(std::move(copy), std::move(on_drop));
}

void ThreadPool::AddTask(std::function<void()>&& task, std::function<void()> on_drop) {
  // Round robin: with 4 queues, tickets 4 and 5 go to queues 0 and 1.
  auto& q = *queues_[next_.fetch_add(1) % n_];
  {
    std::unique_lock<std::mutex> lock(q.mtx);
    while (q.running) {
      if (q.tasks.size() < q.capacity) {
        q.tasks.push_back(PoolTask{std::move(task), std::move(on_drop)});
        q.not_empty.notify_one();
        return;
      }
      q.not_full.wait(lock);
    }
  }
  // Reached only when the queue has stopped; the handler runs on the caller's thread, outside the
  // lock.
  if (on_drop) on_drop();
}

void ThreadPool::RunInThread(size_t i) {
  auto& q = *queues_[i];
  while (running_.load()) {
    PoolTask task;
    bool taken = false;
    {
      std::unique_lock<std::mutex> lock(q.mtx);
      while (q.running) {
        if (!q.tasks.empty()) {
          task = std::move(q.tasks.front());
          q.tasks.pop_front();
          q.not_full.notify_one();
          taken = true;
          break;
        }
        q.not_empty.wait(lock);
      }
      if (!taken && !q.running) return;  // the pool is stopping
    }
    if (taken && task.run) task.run();
  }
}

void ThreadPool::Stop() {
  std::call_once(stop_once_, [this] {
    for (auto& q : queues_) {
      std::lock_guard<std::mutex> lock(q->mtx);
      // Cleared under the mutex so that a thread about to wait cannot miss the wake-up.
      q->running = false;
      q->not_empty.notify_all();
      q->not_full.notify_all();
    }
    running_.store(false);
    for (auto& t : threads_) {
      // A running task is allowed to finish. Stop must not be called from a task, since a worker
      // cannot join itself.
      if (t->joinable()) t->join();
    }
    threads_.clear();
    // Tasks that never ran are answered now, outside every queue lock.
    for (auto& q : queues_) {
      std::list<PoolTask> left;
      {
        std::lock_guard<std::mutex> lock(q->mtx);
        left.swap(q->tasks);
      }
      for (auto& t : left) {
        if (t.drop) t.drop();
      }
    }
  });
}

Timer::~Timer() {
  StopTimer();
  try {
    if (thread_.joinable()) thread_.join();
  } catch (...) {
  }
}

void Timer::StartTimer(long period_ms, std::function<void()> fn) {
  thread_ = std::thread([this, period_ms, fn = std::move(fn)] {
    std::unique_lock<std::mutex> lock(mtx_);
    while (!stop_.load()) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(period_ms);
      cv_.wait_until(lock, deadline, [this] { return stop_.load(); });
      // fn runs with mtx_ held, so it must not call StopTimer. The next period starts after fn
      // returns.
      if (!stop_.load() && std::chrono::steady_clock::now() >= deadline) fn();
    }
  });
}

void Timer::StopTimer() {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    stop_.store(true);
  }
  cv_.notify_all();
}

}  // namespace rts_service
