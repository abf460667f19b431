// Waits of threaded tests that end even when the code under test hangs.
//
// A wait that only a fault can make long gets a limit far above any real
// run on a loaded machine. Once it is reached the test cannot go on (a thread
// still uses the test's state), so the process ends at once with a line that
// names the wait: the test fails in seconds instead of hanging until the
// runner's timeout, and says where.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace zn_test {

inline constexpr std::chrono::seconds kHangLimit{120};

[[noreturn]] inline void EndHungTest(const char* what) {
  std::fprintf(stderr, "FAILED: still waiting after %lld s for %s: the code under test hangs\n",
               static_cast<long long>(kHangLimit.count()), what);
  std::fflush(nullptr);
  std::_Exit(1);
}

// Polls done() until it is true; ends the test after `limit`.
inline void AwaitOrEnd(const std::function<bool()>& done, const char* what,
                       std::chrono::milliseconds limit = kHangLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) EndHungTest(what);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The value of a future, which must be ready within `limit`.
template <class T>
T GetOrEnd(std::future<T>& f, const char* what, std::chrono::milliseconds limit = kHangLimit) {
  if (f.wait_for(limit) != std::future_status::ready) EndHungTest(what);
  return f.get();
}
template <class T>
T GetOrEnd(std::future<T>&& f, const char* what, std::chrono::milliseconds limit = kHangLimit) {
  return GetOrEnd(f, what, limit);
}
template <class T>
T GetOrEnd(std::shared_future<T>& f, const char* what, std::chrono::milliseconds limit = kHangLimit) {
  if (f.wait_for(limit) != std::future_status::ready) EndHungTest(what);
  return f.get();
}

// A thread whose Join has a limit, and whose failure of any kind (an
// exception leaving its body) is raised again by Join in the joining
// thread, so that it fails the test instead of ending the process or
// passing unseen.
class BoundedThread {
 public:
  template <class F>
  explicit BoundedThread(F&& body) {
    std::packaged_task<void()> task(std::forward<F>(body));
    done_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  BoundedThread(BoundedThread&&) = default;
  BoundedThread& operator=(BoundedThread&&) = default;
  ~BoundedThread() {
    if (thread_.joinable()) {
      if (done_.wait_for(kHangLimit) != std::future_status::ready) EndHungTest("a test thread at its end");
      thread_.join();
    }
  }

  void Join(const char* what, std::chrono::milliseconds limit = kHangLimit) {
    if (done_.wait_for(limit) != std::future_status::ready) EndHungTest(what);
    thread_.join();
    done_.get();
  }

 private:
  std::future<void> done_;
  std::thread thread_;
};

}  // namespace zn_test
