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

#include "common/logging.h"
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
  bool pending_done = false;     // the exit hook has waited for every pending run
};

// How long the exit waits for runs before it stops them.
constexpr std::chrono::milliseconds kExitGrace{500};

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
  runtime::KeepForGood(g_registry);
  runtime::KeepForGood(g_gate);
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

namespace {

unsigned long g_main_thread = 0;  // Python's main thread (signals run there)
// Python signal handlers running inside a run or wait of the module on this
// thread (SignalWatch::Poll).
thread_local int t_signal_handlers = 0;

// What a SignalWatch raised, handed to Python by the exception translator.
struct Interrupted {
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  std::string note;
};

}  // namespace

SignalWatch::SignalWatch() : scope_(nullptr, &SignalWatch::Poll, this) {}

SignalWatch::~SignalWatch() {
  if (type_ == nullptr && value_ == nullptr && traceback_ == nullptr) return;
  // Not handed on (another exception left first): dropped with the lock.
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  Py_XDECREF(static_cast<PyObject*>(type_));
  Py_XDECREF(static_cast<PyObject*>(value_));
  Py_XDECREF(static_cast<PyObject*>(traceback_));
  PyGILState_Release(state);
}

bool SignalWatch::Poll(void* self) {
  auto* watch = static_cast<SignalWatch*>(self);
  if (watch->raised_) return true;
  if (PyThread_get_thread_ident() != g_main_thread || !Py_IsInitialized() || _Py_IsFinalizing()) return false;
  {
    // Once the interpreter exits, no thread takes the lock back here.
    std::lock_guard<std::mutex> lock(Gate().mutex);
    if (Gate().closed) return false;
  }
  PyGILState_STATE state = PyGILState_Ensure();
  ++t_signal_handlers;
  const int checked = PyErr_CheckSignals();
  --t_signal_handlers;
  if (checked != 0) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    watch->type_ = type;
    watch->value_ = value;
    watch->traceback_ = traceback;
    watch->raised_ = true;
  }
  PyGILState_Release(state);
  return watch->raised_;
}

bool RefusedInSignalHandler(const char* call) {
  if (t_signal_handlers == 0) return false;
  runtime::log::cerror("%s: refused: called by a signal handler that runs inside a run or wait of the module on the "
                       "same thread; only reading calls and Context.AsyncRun are served there. The run goes on: call it "
                       "once that call has returned.",
                       call);
  return true;
}

void SignalWatch::ThrowIfRaised(const std::string& note) {
  if (!raised_) return;
  Interrupted e{static_cast<PyObject*>(type_), static_cast<PyObject*>(value_), static_cast<PyObject*>(traceback_),
                note};
  type_ = value_ = traceback_ = nullptr;
  throw e;
}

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
    // A daemon thread's run is waited for only so long: then every run of
    // the process stops at its next layer or loop pass.
    if (!gate.left.wait_for(lock, kExitGrace, [&] { return gate.inside == 0; })) {
      rt_graph::StopAllRuns();
      gate.left.wait(lock, [&] { return gate.inside == 0; });
    }
  }
  {
    // Owners made by a parent before a fork() have no runs here: with no
    // other, there is nothing to wait for (and no thread to start).
    std::lock_guard<std::mutex> lock(Registry().mutex);
    bool any = false;
    for (PendingRunOwner* owner : Registry().owners) any = any || !owner->Inherited();
    if (!any) return;
  }
  // The runs nobody waited for: as long, then stopped.
  std::thread stopper([] {
    std::unique_lock<std::mutex> lock(Gate().mutex);
    if (!Gate().left.wait_for(lock, kExitGrace, [] { return Gate().pending_done; })) rt_graph::StopAllRuns();
  });
  WaitAllPendingRuns();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.pending_done = true;
  }
  gate.left.notify_all();
  stopper.join();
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
  g_main_thread = static_cast<unsigned long>(
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long long>());
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Interrupted& e) {
      PyErr_NormalizeException(const_cast<PyObject**>(&e.type), const_cast<PyObject**>(&e.value),
                               const_cast<PyObject**>(&e.traceback));
      if (e.value != nullptr) {
        PyObject* r = PyObject_CallMethod(e.value, "add_note", "s", e.note.c_str());
        if (r == nullptr) PyErr_Clear();
        Py_XDECREF(r);
      }
      PyErr_Restore(e.type, e.value, e.traceback);
    }
  });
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
