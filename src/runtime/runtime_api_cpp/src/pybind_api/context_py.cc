// Context of the Python module: synchronous and asynchronous runs of one
// loaded model, keeping what each pending run hands to the runtime alive
// until that run has been waited for.
#include "pybind_api/context_py.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/logging.h"
#include "pybind_api/mmz_mgr_py.h"
#include "pybind_api/model_py.h"
#include "pybind_api/pybind_api.h"

namespace znrt_py {

ContextPy::ContextPy(hx_rt::Model* model, uint32_t runners, bool flag, const HX_DeviceMem* mem) {
  if (mem != nullptr) mem_ = *mem;
  context_ = new hx_rt::Context(model, runners, flag, mem != nullptr ? &mem_ : nullptr);
  owns_context_ = true;
  RegisterPendingRunOwner(this);
}

ContextPy::~ContextPy() {
  // Without the interpreter lock: a runtime thread of a pending run may
  // need it, and the exit hook may hold the owner registry while it waits.
  ReleaseLockIfHeld unlocked;
  UnregisterPendingRunOwner(this);
  if (owns_context_) {
    // The runtime object ends every run it holds (it stops one that does
    // not end), and waits for it: then no run uses what the records keep.
    if (Inherited()) {
      runtime::KeepForGood(context_);
    } else {
      delete context_;
    }
  } else {
    WaitAllPending();
  }
  context_ = nullptr;
  owns_context_ = false;
  pending_.Clear();
}

std::pair<HX_ErrorCode, hx_rt::TensorGroups> ContextPy::Run(const hx_rt::TensorGroups& inputs,
                                                            hx_rt::TensorGroups outputs) {
  if (RefusedInSignalHandler("Context.Run")) return {HX_UNKNOWN_ERROR, outputs};
  const RunBlocks held(inputs, outputs, "Context.Run");
  const hx_rt::TensorGroups given = outputs;
  hx_rt::Value value;
  SignalWatch watch;
  const HX_ErrorCode status = context_->Run(inputs, outputs, value);
  watch.ThrowIfRaised("the run was stopped");
  KeepBlockGenerations(given, &outputs);
  return {status, std::move(outputs)};
}

uint32_t ContextPy::AsyncRun(const hx_rt::TensorGroups& inputs, const hx_rt::TensorGroups& outputs) {
  auto run = std::make_shared<PendingRun>(PendingRun{
      RunBlocks(inputs, outputs, "Context.AsyncRun"), std::make_shared<hx_rt::Value>(),
      std::make_shared<hx_rt::TensorGroups>(inputs), std::make_shared<hx_rt::TensorGroups>(outputs), outputs});
  PendingRun& r = *run;
  return pending_.Add(std::move(run), [&] { return context_->AsyncRun(*r.inputs, *r.outputs, *r.value); });
}

std::pair<HX_ErrorCode, hx_rt::TensorGroups> ContextPy::AsyncWait(uint32_t id) {
  if (RefusedInSignalHandler("Context.AsyncWait")) return {HX_UNKNOWN_ERROR, {}};
  std::shared_ptr<PendingRun> run;
  const auto found = pending_.Claim(id, &run);
  if (found != runtime::PendingWaits<PendingRun>::Found::kClaimed) {
    // An id the module does not know is not pending in the runtime either
    // (ids are filed as they are handed out); the runtime answers it. A run
    // another thread has claimed is that thread's to wait for: asking the
    // runtime could take the run from under it.
    if (found == runtime::PendingWaits<PendingRun>::Found::kAbsent) context_->AsyncWait(id);
    runtime::log::cerror("AsyncWait is error, can not find async infer id: %d. ! \n", id);
    return {HX_CONTEXT_RUN_ASYNC_ID_INVALID, {}};
  }
  SignalWatch watch;
  const HX_ErrorCode status = pending_.WaitClaimed(id, run, [&] {
    const HX_ErrorCode waited = context_->AsyncWait(id);
    // The run stays pending: a later AsyncWait(id) takes it.
    watch.ThrowIfRaised("the run goes on: AsyncWait(" + std::to_string(id) + ") waits for it again");
    return waited;
  });
  // The run's own groups, as the runtime left them. The runtime is done
  // with the run: its blocks go with the last share of its record.
  hx_rt::TensorGroups outputs = *run->outputs;
  KeepBlockGenerations(run->given_outputs, &outputs);
  return {status, std::move(outputs)};
}

void ContextPy::WaitAllPending() {
  if (Inherited()) return;
  pending_.WaitAll([this](uint32_t id) { context_->AsyncWait(id); });
}

void BindContext(py::module_& m) {
  py::class_<ContextPy>(m, "Context")
      // keep_alive: a model defined in Python must outlive the context that
      // runs it.
      .def(py::init([](hx_rt::Model* model, uint32_t runners, bool flag, const HX_DeviceMem* mem) {
             if (mem != nullptr) RefuseFreedRecord(*mem, "Context");
             return std::make_unique<ContextPy>(UsableModel(model, "Context"), runners, flag, mem);
           }),
           py::keep_alive<1, 2>())
      .def("Run", &ContextPy::Run, py::call_guard<ReleaseLockIfHeld>())
      .def("AsyncRun", &ContextPy::AsyncRun, py::call_guard<ReleaseLockIfHeld>())
      .def("AsyncWait", &ContextPy::AsyncWait, py::call_guard<ReleaseLockIfHeld>());
}

}  // namespace znrt_py
