// Worker pool of an engine (one bounded queue per worker, round-robin
// hand-out) and the periodic timer of the utilisation sampler.
#ifndef RUNTIME_RTS_SERVER_THREAD_POOL_H_
#define RUNTIME_RTS_SERVER_THREAD_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rts_service {

// A task and what to do instead when the pool stops before running it, so
// that whoever waits for the task is still answered.
struct PoolTask {
  std::function<void()> run;
  std::function<void()> drop;
};

template <typename T>
struct ExecQueue {
  static constexpr size_t kCapacity = 1024;
  explicit ExecQueue(std::string n) : name(std::move(n)) {}
  std::string name;
  std::list<T> tasks;
  std::mutex mtx;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  bool running = true;
  size_t capacity = kCapacity;
};

class ThreadPool {
 public:
  // Workers: "rt_basic/hw_queue" when set (below 1 falls back to n with a
  // warning, above 64 is clamped to 64), else n (at least 1).
  explicit ThreadPool(int n);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues task on the next queue in turn, waiting while that queue is full.
  // A stopped pool does not run it: on_drop runs instead, at once (added
  // after Stop) or when Stop discards the queued tasks.
  void AddTask(std::function<void()>&& task, std::function<void()> on_drop = nullptr);
  void AddTask(const std::function<void()>& task, std::function<void()> on_drop = nullptr);

  // Stops the queues, joins the workers, then runs the drop function of
  // every task still queued. Later calls do nothing.
  void Stop();

  size_t QueueCount() const { return queues_.size(); }
  const std::string& QueueName(size_t i) const { return queues_[i]->name; }

 private:
  void Start(int n);
  void RunInThread(size_t i);

  std::list<std::shared_ptr<std::thread>> threads_;
  uint64_t n_ = 0;
  std::vector<std::shared_ptr<ExecQueue<PoolTask>>> queues_;
  std::atomic<uint64_t> next_{0};
  std::atomic<bool> running_{false};
  std::once_flag stop_once_;
};

// Calls a function every period from its own thread; a wake-up before the
// period ends (a stop) skips the call.
class Timer {
 public:
  Timer() = default;
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts the thread; a timer is started once.
  void StartTimer(long period_ms, std::function<void()> fn);
  // Sets stop under the mutex, so a stop between the thread's test and its
  // wait is never missed, and wakes the thread.
  void StopTimer();

 private:
  std::mutex mtx_;
  std::thread thread_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
};

}  // namespace rts_service

#endif  // RUNTIME_RTS_SERVER_THREAD_POOL_H_
