// Entry of the Python module _pyznrt: registers every bound name in a fixed
// order and waits for asynchronous runs still in flight when the interpreter
// exits.
#include <mutex>
#include <set>

#include <pybind11/pybind11.h>

#include "pybind_api/pending_runs.h"
#include "pybind_api/pybind_api.h"

namespace znrt_py {

namespace {

struct OwnerRegistry {
  std::mutex mutex;
  std::set<PendingRunOwner*> owners;
};

OwnerRegistry& Registry() {
  static OwnerRegistry* registry = new OwnerRegistry();  // outlives every owner
  return *registry;
}

}  // namespace

void RegisterPendingRunOwner(PendingRunOwner* owner) {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  Registry().owners.insert(owner);
}

void UnregisterPendingRunOwner(PendingRunOwner* owner) {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  Registry().owners.erase(owner);
}

void WaitAllPendingRuns() {
  // Holding the registry lock keeps every owner alive while it waits: a
  // destructor unregisters first and blocks here until the wait is done.
  std::lock_guard<std::mutex> lock(Registry().mutex);
  for (PendingRunOwner* owner : Registry().owners) owner->WaitAllPending();
}

ReleaseLockIfHeld::ReleaseLockIfHeld() {
  if (Py_IsInitialized() && PyGILState_Check()) state_ = PyEval_SaveThread();
}

ReleaseLockIfHeld::~ReleaseLockIfHeld() {
  if (state_ != nullptr) PyEval_RestoreThread(static_cast<PyThreadState*>(state_));
}

}  // namespace znrt_py

PYBIND11_MODULE(_pyznrt, m) {
  using namespace znrt_py;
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
    WaitAllPendingRuns();
  }));
}
