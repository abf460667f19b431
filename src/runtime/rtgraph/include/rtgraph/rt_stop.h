// Stopping runs between steps. A run looks at its stop requests before each
// layer and before each pass of a loop: a run that was asked to stop ends
// there with HX_UNKNOWN_ERROR and the text "the run was stopped". Requests
// come from the process (StopAllRuns: the Python module's exit) and from the
// scopes the calling thread holds (a context that is being released, a
// caller that answers a signal). A run also ends once its loops have made
// kMaxRunLoopPasses passes together.
#pragma once

#include <atomic>
#include <cstdint>

namespace rt_graph {

// The error text of a stopped run.
inline constexpr const char* kRunStoppedText = "the run was stopped";

// Every run of the process, from now on. Async-signal-safe.
void StopAllRuns();

// While it lives, the runs made on the calling thread also stop when *flag
// is set, or when poll(arg) answers true (asked at most every 50 ms; the
// Python module answers Ctrl-C with it). Scopes nest.
class RunStopScope {
 public:
  explicit RunStopScope(const std::atomic<bool>* flag, bool (*poll)(void*) = nullptr, void* arg = nullptr);
  ~RunStopScope();
  RunStopScope(const RunStopScope&) = delete;
  RunStopScope& operator=(const RunStopScope&) = delete;

 private:
  friend bool ScopeStopRequested();
  const std::atomic<bool>* flag_;
  bool (*poll_)(void*);
  void* arg_;
  RunStopScope* outer_;
  bool latched_ = false;  // poll_ answered true: the scope asks to stop from then on
};

// Whether the run on the calling thread has been asked to stop.
bool RunStopRequested();

// Whether a scope of the calling thread asks it to stop (StopAllRuns not
// counted): a wait ends early only for its own caller's request, never while
// a run it waits for may still be stopping.
bool ScopeStopRequested();

// Loop passes one run makes at most: the passes of every loop layer of the
// run's graph and of all its nested graphs, at every depth, counted together.
// A loop's bound may come from the caller or from a layer (a while-loop whose
// condition ends it is commonly given the largest bound), and loops nest, so
// no bound of the model file limits a run's passes; real models make
// thousands (a decoder's steps, one loop inside another). A pass of the
// smallest bodies takes 0.5 to 3 microseconds here, so a run that reaches
// the budget ends within seconds instead of after hours.
inline constexpr uint64_t kMaxRunLoopPasses = uint64_t{1} << 20;

// The pass budget of the run on the calling thread: the outermost scope of
// the thread holds it, so the loops of nested graphs, which run on their
// run's thread, take from their run's budget. A full run and a sliced run
// each open one; a loop layer run on its own opens its own.
class RunPassBudget {
 public:
  RunPassBudget();
  ~RunPassBudget();
  RunPassBudget(const RunPassBudget&) = delete;
  RunPassBudget& operator=(const RunPassBudget&) = delete;

  // Takes one loop pass from the calling thread's run: false, taking
  // nothing, once kMaxRunLoopPasses have been taken (or outside every scope).
  static bool TakePass();

 private:
  bool outermost_;
  uint64_t left_ = kMaxRunLoopPasses;
};

}  // namespace rt_graph
