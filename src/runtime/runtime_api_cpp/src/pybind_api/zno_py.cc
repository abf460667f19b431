// Zno of the Python module: a model file loaded from a path or from the bytes
// of a numpy array and run through its entry functions.
#include "pybind_api/zno_py.h"

#include <optional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/logging.h"
#include "pybind_api/mmz_mgr_py.h"
#include "pybind_api/pybind_api.h"

namespace znrt_py {

namespace {

std::shared_ptr<hx_rt::Params> RunParams(const hx_rt::TensorGroups& inputs,
                                         const hx_rt::TensorGroups& outputs) {
  auto params = std::make_shared<hx_rt::Params>();
  params->args["input"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From(inputs);
  params->args["output"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From(outputs);
  return params;
}

// The "output" groups of a parameter block, or `fallback` when the runtime
// left something that is no longer a list of tensor groups.
hx_rt::TensorGroups OutputsOf(const hx_rt::Params& params, const hx_rt::TensorGroups& fallback) {
  hx_rt::TensorGroups groups;
  if (params.args.HasKey("output") &&
      hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::To(params.args["output"], &groups)) {
    return groups;
  }
  return fallback;
}

}  // namespace

ZnoPy::ZnoPy() : zno_(new hx_rt::Zno()), owns_zno_(true) { RegisterPendingRunOwner(this); }

ZnoPy::~ZnoPy() {
  // Without the interpreter lock: a runtime thread of a pending run may
  // need it, and the exit hook may hold the owner registry while it waits.
  ReleaseLockIfHeld unlocked;
  UnregisterPendingRunOwner(this);
  if (owns_zno_) {
    // The runtime object ends every run it holds (it stops one that does
    // not end), and waits for it: then no run uses what the records keep.
    if (Inherited()) {
      runtime::KeepForGood(zno_);
    } else {
      delete zno_;
    }
  } else {
    WaitAllPending();
  }
  zno_ = nullptr;
  owns_zno_ = false;
  pending_params_.Clear();
}

template <typename Load>
int ZnoPy::Reload(Load&& load) {
  if (RefusedInSignalHandler("Zno.LoadZnoModel")) return HX_ZNO_OBJECT_INIT_IS_FAILD;
  // No asynchronous run is filed meanwhile; the waits go on until their runs
  // have ended or the runtime's load has stopped them (synchronous runs that
  // start meanwhile wait in the runtime for the new model).
  std::unique_lock<std::shared_mutex> issue(issue_mutex_);
  const int status = load();
  // A failed load changed nothing. A successful one has destroyed the
  // earlier model's runners once every run they had queued had ended: the
  // waits for them return (a wait that claims one of their ids now finds no
  // such run), and then their records go.
  if (status != HX_SUCCESS) return status;
  std::unique_lock<std::shared_mutex> lock(load_mutex_);
  pending_params_.Clear();
  return status;
}

int ZnoPy::LoadZnoModel(const std::string& path, int device, const std::string& text,
                        unsigned long number) {
  return Reload([&] { return zno_->LoadZnoModel(path, device, text, number); });
}

int ZnoPy::LoadZnoModel(const void* data, unsigned long size, int device, const std::string& text,
                        unsigned long number) {
  return Reload([&] { return zno_->LoadZnoModel(data, size, device, text, number); });
}

hx_rt::ZnoConfigInfo ZnoPy::GetZnoConfigInfo() const { return zno_->GetZnoConfigInfo(); }

int ZnoPy::SetMaxLoopPasses(uint64_t passes) { return zno_->SetMaxLoopPasses(passes); }

hx_rt::ModelIOInfo ZnoPy::GetModelInfo() {
  hx_rt::Params params;
  const int status = zno_->CallFunc("getinfo", params);
  if (status != HX_SUCCESS) runtime::log::cerror("Get model info is error, ret: %d. ! \n", status);
  hx_rt::ModelIOInfo info;
  hx_rt::detail::ValueConverter<hx_rt::ModelIOInfo>::To(params.result, &info);
  return info;
}

std::pair<int, hx_rt::TensorGroups> ZnoPy::Run(const hx_rt::TensorGroups& inputs,
                                               const hx_rt::TensorGroups& outputs) {
  if (RefusedInSignalHandler("Zno.Run")) return {HX_UNKNOWN_ERROR, outputs};
  const RunBlocks held(inputs, outputs, "Zno.Run");
  auto params = RunParams(inputs, outputs);
  SignalWatch watch;
  const int status = zno_->CallFunc("run", *params);
  watch.ThrowIfRaised("the run was stopped");
  if (status != HX_SUCCESS) runtime::log::cerror("Run zno is error, ret: %d. ! \n", status);
  hx_rt::TensorGroups returned = OutputsOf(*params, outputs);
  KeepBlockGenerations(outputs, &returned);
  return {status, std::move(returned)};
}

std::pair<int, uint32_t> ZnoPy::AsyncRun(const hx_rt::TensorGroups& inputs,
                                         const hx_rt::TensorGroups& outputs) {
  // A load of another thread may hold the issue lock while it waits for the
  // call this handler interrupted.
  if (RefusedInSignalHandler("Zno.AsyncRun")) return {HX_UNKNOWN_ERROR, 0};
  auto run = std::make_shared<PendingRun>(PendingRun{RunBlocks(inputs, outputs, "Zno.AsyncRun"),
                                                     RunParams(inputs, outputs)});
  std::shared_lock<std::shared_mutex> issue(issue_mutex_);
  int status = HX_SUCCESS;
  uint32_t id = 0;
  PendingRun& r = *run;
  pending_params_.Add(std::move(run), [&]() -> std::optional<uint32_t> {
    // A refusal has been logged by the runtime, which says why (and keeps a
    // caller's loop of refused calls from filling the log).
    status = zno_->CallFunc("asyncrun", *r.params);
    id = r.params->result.IsInt() ? static_cast<uint32_t>(r.params->result.Int()) : 0;
    // A refused run queued nothing: the caller gets the status and the id
    // the runtime gave, and no record or hold on its blocks stays behind.
    if (status != HX_SUCCESS) return std::nullopt;
    return id;
  });
  return {status, id};
}

namespace {

int WaitFor(hx_rt::Zno& zno, uint32_t id) {
  hx_rt::Params params;
  params.args.SetInt(static_cast<int64_t>(id));
  return zno.CallFunc("asyncwait", params);
}

}  // namespace

std::pair<int, hx_rt::TensorGroups> ZnoPy::AsyncWait(uint32_t id) {
  if (RefusedInSignalHandler("Zno.AsyncWait")) return {HX_UNKNOWN_ERROR, {}};
  std::shared_lock<std::shared_mutex> load(load_mutex_);
  std::shared_ptr<PendingRun> run;
  const auto found = pending_params_.Claim(id, &run);
  // The runtime is asked for a run this wait claimed, or for an id the
  // module does not know (ids are filed as they are handed out: the runtime
  // has none pending under it). A run another thread has claimed is that
  // thread's to wait for: asking the runtime could take it from under it.
  int status = HX_CONTEXT_RUN_ASYNC_ID_INVALID;
  if (found == runtime::PendingWaits<PendingRun>::Found::kClaimed) {
    SignalWatch watch;
    status = pending_params_.WaitClaimed(id, run, [&] {
      const int waited = WaitFor(*zno_, id);
      // The run stays pending: a later AsyncWait(id) takes it.
      watch.ThrowIfRaised("the run goes on: AsyncWait(" + std::to_string(id) + ") waits for it again");
      return waited;
    });
  } else if (found == runtime::PendingWaits<PendingRun>::Found::kAbsent) {
    status = WaitFor(*zno_, id);
  }
  if (status != HX_SUCCESS) runtime::log::cerror("AsyncWait is error, ret: %d. ! \n", status);
  if (!run) {
    runtime::log::cerror("AsyncWait is error, can not find async infer id: %d. ! \n", id);
    return {status, {}};
  }
  return {status, OutputsOf(*run->params, {})};
}

void ZnoPy::WaitAllPending() {
  if (Inherited()) return;
  std::shared_lock<std::shared_mutex> load(load_mutex_);
  pending_params_.WaitAll([this](uint32_t id) { WaitFor(*zno_, id); });
}

void BindZno(py::module_& m) {
  py::class_<ZnoPy>(m, "Zno")
      .def(py::init<>())
      .def(
          "LoadZnoModel",
          [](ZnoPy& self, const std::string& path, int device, const std::string& text, unsigned long number) {
            ReleaseLockIfHeld unlocked;
            return self.LoadZnoModel(path, device, text, number);
          })
      // The file's bytes in a numpy array: size may not exceed the array, and
      // the array must be one C-contiguous block, because the runtime reads
      // size bytes straight from its start.
      .def("LoadZnoModel",
           [](ZnoPy& self, py::array data, unsigned long size, int device, const std::string& text,
              unsigned long number) {
             const py::buffer_info info = data.request();
             if (!(data.flags() & py::array::c_style)) {
               throw py::value_error("LoadZnoModel: the array is not C-contiguous");
             }
             if (size > static_cast<unsigned long>(data.nbytes())) {
               throw py::value_error("LoadZnoModel: size " + std::to_string(size) + " exceeds the array's " +
                                     std::to_string(data.nbytes()) + " bytes");
             }
             ReleaseLockIfHeld unlocked;
             return self.LoadZnoModel(info.ptr, size, device, text, number);
           })
      .def("GetZnoConfigInfo", &ZnoPy::GetZnoConfigInfo)
      // What operator.index takes (Python and numpy integers, any object
      // with __index__): one outside the runtime's 1..2^63-1 is refused with
      // the runtime's status and a line naming it, as the runtime refuses. A
      // bool (Python's or numpy's) is no count of passes: True would set a
      // budget of 1.
      .def("SetMaxLoopPasses",
           [](ZnoPy& self, const py::object& given) {
             const std::string type_name = Py_TYPE(given.ptr())->tp_name;
             if (PyBool_Check(given.ptr()) || type_name == "numpy.bool_" || type_name == "numpy.bool") {
               throw py::type_error("SetMaxLoopPasses: " + py::repr(given).cast<std::string>() + " (" + type_name +
                                    ") is no count of passes; give an integer");
             }
             const py::object passes = py::reinterpret_steal<py::object>(PyNumber_Index(given.ptr()));
             if (!passes) throw py::error_already_set();
             int overflow = 0;
             const long long value = PyLong_AsLongLongAndOverflow(passes.ptr(), &overflow);
             if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
             if (overflow != 0 || value < 1) {
               const std::string shown = py::repr(passes).cast<std::string>().substr(0, 64);
               runtime::log::cerror("SetMaxLoopPasses %s: refused, the budget stays: a run makes 1 to "
                                    "9223372036854775807 (2^63-1) loop passes at most.",
                                    shown.c_str());
               return static_cast<int>(HX_INPUT_PARAMS_IS_EMPTY);
             }
             // A load of another thread may hold the object's load lock while
             // the runs it stops answer their stop polls, which take the
             // interpreter lock.
             ReleaseLockIfHeld unlocked;
             return self.SetMaxLoopPasses(static_cast<uint64_t>(value));
           })
      .def("GetModelInfo", &ZnoPy::GetModelInfo, py::call_guard<ReleaseLockIfHeld>())
      .def("Run", &ZnoPy::Run, py::call_guard<ReleaseLockIfHeld>())
      .def("AsyncRun", &ZnoPy::AsyncRun, py::call_guard<ReleaseLockIfHeld>())
      .def("AsyncWait", &ZnoPy::AsyncWait, py::call_guard<ReleaseLockIfHeld>());
}

}  // namespace znrt_py
