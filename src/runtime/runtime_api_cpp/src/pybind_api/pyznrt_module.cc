// Entry of the Python module _pyznrt: registers every bound name in a fixed
// order and waits for asynchronous runs still in flight when the interpreter
// exits.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

#include <pybind11/pybind11.h>

#include "common/runtime_env.h"
#include "platform/platform.h"
#include "pybind_api/pending_runs.h"
#include "pybind_api/pybind_api.h"

namespace znrt_py {

namespace {

struct OwnerRegistry {
  std::mutex mutex;
  std::set<PendingRunOwner*> owners;
};

OwnerRegistry* g_registry = new OwnerRegistry();  // outlives every owner

OwnerRegistry& Registry() { return *g_registry; }

// Which threads may still take the interpreter lock back.
struct ExitGate {
  std::mutex mutex;
  std::condition_variable left;  // a thread left a call (or stopped in it)
  bool closed = false;           // the interpreter exits
  std::thread::id exiting;       // the thread that ends the interpreter
  size_t inside = 0;             // threads in a call, the lock released and not yet back
};

ExitGate* g_gate = new ExitGate();  // used by threads that outlive the interpreter

ExitGate& Gate() { return *g_gate; }

// A child made with fork() has only the thread that forked, which holds the
// interpreter lock: no thread of it is inside a call, whatever the parent's
// were doing, and the locks those threads held are not held here. The old
// records stay allocated, unreachable (a lock held at the fork may not be
// destroyed).
void AfterForkInChild() {
  auto* registry = new OwnerRegistry();
  registry->owners = g_registry->owners;
  g_registry = registry;
  g_gate = new ExitGate();
}

// Without the lock a thread stopped here holds nothing: the process ends
// around it (as the interpreter's newer releases also do with such threads).
[[noreturn]] void StopForExit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool MustStop(const ExitGate& gate) { return gate.closed && std::this_thread::get_id() != gate.exiting; }

void WaitAllPendingRuns() {
  // Holding the registry lock keeps every owner alive while it waits: a
  // destructor unregisters first and blocks here until the wait is done.
  std::lock_guard<std::mutex> lock(Registry().mutex);
  for (PendingRunOwner* owner : Registry().owners) owner->WaitAllPending();
}

}  // namespace

void ReadEnvironmentForLoad() { runtime::RereadEnvironment(); }

void RegisterPendingRunOwner(PendingRunOwner* owner) {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  Registry().owners.insert(owner);
}

void UnregisterPendingRunOwner(PendingRunOwner* owner) {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  Registry().owners.erase(owner);
}

void CloseForExit() {
  ExitGate& gate = Gate();
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.closed = true;
    gate.exiting = std::this_thread::get_id();
    // A thread already taking the lock back gets it (the interpreter is not
    // yet finalised); every later one stops. Then no call is under way and
    // none starts: the runs left pending are all there is to wait for.
    gate.left.wait(lock, [&] { return gate.inside == 0; });
  }
  WaitAllPendingRuns();
}

ReleaseLockIfHeld::ReleaseLockIfHeld() {
  if (!(Py_IsInitialized() && PyGILState_Check())) return;
  ExitGate& gate = Gate();
  bool stop = false;
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    stop = MustStop(gate);
    if (!stop) ++gate.inside;
  }
  state_ = PyEval_SaveThread();
  if (stop) StopForExit();
}

ReleaseLockIfHeld::~ReleaseLockIfHeld() {
  if (state_ == nullptr) return;
  ExitGate& gate = Gate();
  bool stop = false;
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    stop = MustStop(gate);
    if (stop) --gate.inside;
  }
  if (stop) {
    gate.left.notify_all();
    StopForExit();
  }
  PyEval_RestoreThread(static_cast<PyThreadState*>(state_));
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    --gate.inside;
  }
  gate.left.notify_all();
}

}  // namespace znrt_py

PYBIND11_MODULE(_pyznrt, m) {
  using namespace znrt_py;
  pthread_atfork(nullptr, nullptr, &AfterForkInChild);
  // The emulated die's settings are read once, where the die is first used:
  // here, with the interpreter lock held, rather than on the thread of a
  // first load while Python code may be changing the environment.
  if (zn::platform::IsEmulated()) (void)zn::platform::EmuRoot();
  BindErrorCodes(m);
  BindDataTypes(m);
  BindEntryPointTypes(m);
  BindModelInfoTypes(m);
  BindTensor(m);
  BindZno(m);
  BindDevice(m);
  BindDeviceManager(m);
  BindMmzMgr(m);
  BindGraph(m);
  BindContext(m);
  BindModel(m);

  // Runs that nobody waited for (objects kept alive to the end, or in
  // reference cycles) are waited for before the interpreter tears down.
  py::module_::import("atexit").attr("register")(py::cpp_function([]() {
    py::gil_scoped_release unlocked;
    CloseForExit();
  }));
}
