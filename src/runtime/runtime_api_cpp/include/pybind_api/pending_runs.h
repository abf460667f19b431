// Objects of the module that may hold asynchronous runs still in flight
// (contexts and model-file objects). The module waits for all of them when the
// interpreter exits, so that no runtime thread writes into memory that is
// being torn down.
#pragma once

namespace znrt_py {

class PendingRunOwner {
 public:
  virtual ~PendingRunOwner() = default;
  // Waits for every pending asynchronous run and releases what it kept.
  // Called without the interpreter lock.
  virtual void WaitAllPending() = 0;
};

void RegisterPendingRunOwner(PendingRunOwner* owner);
void UnregisterPendingRunOwner(PendingRunOwner* owner);
// Waits for the pending runs of every live owner; call without the
// interpreter lock.
void WaitAllPendingRuns();

// Releases the interpreter lock for its lifetime when the calling thread holds
// it (destructors run both from Python code and during interpreter shutdown).
class ReleaseLockIfHeld {
 public:
  ReleaseLockIfHeld();
  ~ReleaseLockIfHeld();
  ReleaseLockIfHeld(const ReleaseLockIfHeld&) = delete;
  ReleaseLockIfHeld& operator=(const ReleaseLockIfHeld&) = delete;

 private:
  void* state_ = nullptr;  // PyThreadState* saved while released
};

}  // namespace znrt_py
