// Context of the Python module: one runtime inference context on a loaded
// model, plus what the runtime may still touch for each pending asynchronous
// run (the input and output tensor groups and the extra value).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "common/pending_waits.h"
#include "hx_rt/hx_rt.h"
#include "pybind_api/mmz_mgr_py.h"
#include "pybind_api/pending_runs.h"

namespace znrt_py {

class ContextPy : public PendingRunOwner {
 public:
  // model and mem may be null; mem is copied, so the caller's record need
  // not outlive the context.
  ContextPy(hx_rt::Model* model, uint32_t runners, bool flag, const HX_DeviceMem* mem);
  // Waits for every pending asynchronous run, destroys the runtime context,
  // then releases the kept tensors and values.
  ~ContextPy() override;
  ContextPy(const ContextPy&) = delete;
  ContextPy& operator=(const ContextPy&) = delete;

  // The status and the output groups as they are after the run.
  std::pair<HX_ErrorCode, hx_rt::TensorGroups> Run(const hx_rt::TensorGroups& inputs,
                                                   hx_rt::TensorGroups outputs);
  uint32_t AsyncRun(const hx_rt::TensorGroups& inputs, const hx_rt::TensorGroups& outputs);
  // HX_CONTEXT_RUN_ASYNC_ID_INVALID and no groups for an id that is not
  // pending, or whose run another thread is already waiting for (then the
  // runtime is not asked, and the run keeps everything it was given).
  std::pair<HX_ErrorCode, hx_rt::TensorGroups> AsyncWait(uint32_t id);

  void WaitAllPending() override;

 private:
  // Everything handed to the runtime for one asynchronous run.
  struct PendingRun {
    RunBlocks blocks;  // not freed until the run has been waited for
    std::shared_ptr<hx_rt::Value> value;
    std::shared_ptr<hx_rt::TensorGroups> inputs;
    std::shared_ptr<hx_rt::TensorGroups> outputs;
    hx_rt::TensorGroups given_outputs;  // as given, with their block stamps
  };

  hx_rt::Context* context_ = nullptr;
  bool owns_context_ = false;
  HX_DeviceMem mem_{};  // the working-memory record the runtime was given
  runtime::PendingWaits<PendingRun> pending_;
};

}  // namespace znrt_py
