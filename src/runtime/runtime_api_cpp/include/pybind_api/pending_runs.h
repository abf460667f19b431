// Objects of the module that may hold asynchronous runs still in flight
// (contexts and model-file objects). The module waits for all of them when the
// interpreter exits, so that no runtime thread writes into memory that is
// being torn down.
#pragma once

#include <string>

#include "common/process_owner.h"
#include "rtgraph/rt_stop.h"

namespace znrt_py {

class PendingRunOwner {
 public:
  virtual ~PendingRunOwner() = default;
  // Waits for every pending asynchronous run and releases what it kept.
  // Called without the interpreter lock.
  virtual void WaitAllPending() = 0;
  // Made by the parent of a child made with fork(): its runs are the
  // parent's, and no thread of this process ends them.
  bool Inherited() const { return process_.Inherited(); }

 private:
  runtime::ProcessOwner process_;
};

void RegisterPendingRunOwner(PendingRunOwner* owner);
void UnregisterPendingRunOwner(PendingRunOwner* owner);

// The interpreter's exit, on the thread that ends it (the module's exit
// hook): from now on every other thread that enters or leaves a call of the
// module (ReleaseLockIfHeld) stops there for good, without the interpreter
// lock; this returns once every thread inside such a call has left it or
// stopped, then waits for the pending runs of every live owner. Call without
// the interpreter lock.
void CloseForExit();

// Answers Ctrl-C while the calling thread runs or waits inside a call of the
// module without the interpreter lock: on the main thread, the runtime asks it
// every 50 ms (between layers and loop passes, and in waits), and it takes the
// lock briefly to let Python run its signal handlers. When a handler raised
// (KeyboardInterrupt), the run on this thread stops, a wait gives up, and
// ThrowIfRaised hands the exception on, with a note saying what became of
// the run.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  bool Raised() const { return raised_; }
  void ThrowIfRaised(const std::string& note);

 private:
  static bool Poll(void* self);
  void* type_ = nullptr;  // the fetched exception (PyObject*)
  void* value_ = nullptr;
  void* traceback_ = nullptr;
  bool raised_ = false;
  rt_graph::RunStopScope scope_;
};

// True, after a line naming call, on a thread whose Python signal handlers
// run inside a run or wait of the module (SignalWatch): a handler may read
// there (GetModelInfo, GetZnoConfigInfo) and queue a context's run, but a
// run, a wait, a load or a Zno's AsyncRun could wait for the call the
// handler interrupted (its lock, its runner, or a load of another thread
// that waits for that call), for ever. Such a call is refused with a status
// instead, and the run goes on; a handler sets a flag and the program
// reloads once the call has returned.
bool RefusedInSignalHandler(const char* call);

// Releases the interpreter lock for its lifetime when the calling thread holds
// it (destructors run both from Python code and during interpreter shutdown);
// also the call guard of every bound call that blocks.
//
// A thread may take the lock again only while the interpreter is not being
// finalised: the interpreter ends a thread that tries later with a forced
// unwind, which aborts the process in the first destructor it meets that may
// not throw, and runs the others without the lock. So once the interpreter
// exits (CloseForExit), another thread that would enter or leave a call here
// stops instead, holding nothing of the module's: the process ends with the
// program's own status.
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
