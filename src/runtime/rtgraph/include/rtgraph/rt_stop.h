// Stopping runs between steps. A run looks at its stop requests before each
// layer and before each pass of a loop: a run that was asked to stop ends
// there with HX_UNKNOWN_ERROR and the text "the run was stopped". Requests
// come from the process (StopAllRuns: the Python module's exit) and from the
// scopes the calling thread holds (a context that is being released, a
// caller that answers a signal). A run also ends once its loops have made
// its pass budget of passes together (kMaxRunLoopPasses unless the process's
// configuration or the model's caller sets another).
#pragma once

#include <atomic>
#include <cstdint>

namespace rt_graph {

// The error text of a stopped run.
inline constexpr const char* kRunStoppedText = "the run was stopped";

// Every run of the process, from now on. Async-signal-safe.
void StopAllRuns();
// Whether StopAllRuns was called: the program is ending its work (a
// measurement's end, the interpreter's exit), and the runs it stops are no
// failures to report.
bool AllRunsStopped();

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
// the budget ends within seconds instead of after hours. The default of a
// process; "rt_basic/max_loop_passes" of ./rt_config.json sets another.
inline constexpr uint64_t kMaxRunLoopPasses = uint64_t{1} << 20;

// The range a pass budget may be set to: a budget of 0 would refuse every
// loop, and the passes of a run are counted in an int64_t index's range.
inline constexpr uint64_t kMinLoopPassBudget = 1;
inline constexpr uint64_t kMaxLoopPassBudget = uint64_t{INT64_MAX};

// The pass budget of every run of the process that its model leaves at 0:
// "rt_basic/max_loop_passes" of ./rt_config.json, read once with the rest of
// the configuration, or kMaxRunLoopPasses when the key is absent or refused
// (a value that is no integer from 1 to 2^63-1, refused with one line).
uint64_t ProcessLoopPassBudget();

// The pass budget of the run on the calling thread: the outermost scope of
// the thread holds it, so the loops of nested graphs, which run on their
// run's thread, take from their run's budget. A full run and a sliced run
// each open one; a loop layer run on its own opens its own. passes is the
// budget of a run that this scope opens (0: the process's).
class RunPassBudget {
 public:
  explicit RunPassBudget(uint64_t passes = 0);
  ~RunPassBudget();
  RunPassBudget(const RunPassBudget&) = delete;
  RunPassBudget& operator=(const RunPassBudget&) = delete;

  // Takes one loop pass from the calling thread's run: false, taking
  // nothing, once the budget has been taken (or outside every scope).
  static bool TakePass();
  // The budget of the calling thread's run; 0 outside every scope.
  static uint64_t Budget();

 private:
  bool outermost_;
  uint64_t budget_ = 0;
  uint64_t left_ = 0;
};

}  // namespace rt_graph
