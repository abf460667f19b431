// Stopping runs between steps. A run looks at its stop requests before each
// layer and before each pass of a loop: a run that was asked to stop ends
// there with HX_UNKNOWN_ERROR and the text "the run was stopped". Requests
// come from the process (StopAllRuns: the Python module's exit) and from the
// scopes the calling thread holds (a context that is being released, a
// caller that answers a signal).
#pragma once

#include <atomic>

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

}  // namespace rt_graph
