// Zno of the Python module: one runtime model-file object driven through its
// entry functions, plus the parameter block of every pending asynchronous run.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/pending_waits.h"
#include "hx_rt/hx_rt.h"
#include "pybind_api/mmz_mgr_py.h"
#include "pybind_api/pending_runs.h"

namespace znrt_py {

class ZnoPy : public PendingRunOwner {
 public:
  ZnoPy();
  // Waits for every pending asynchronous run, destroys the runtime object,
  // then releases the kept parameter blocks.
  ~ZnoPy() override;
  ZnoPy(const ZnoPy&) = delete;
  ZnoPy& operator=(const ZnoPy&) = delete;

  // A model loaded in place of another ends that model's runs first: their
  // records (and the holds on their blocks) go once the load has succeeded.
  int LoadZnoModel(const std::string& path, int device, const std::string& text,
                   unsigned long number);
  int LoadZnoModel(const void* data, unsigned long size, int device, const std::string& text,
                   unsigned long number);
  hx_rt::ZnoConfigInfo GetZnoConfigInfo() const;
  // hx_rt::Zno::SetMaxLoopPasses.
  int SetMaxLoopPasses(uint64_t passes);
  hx_rt::ModelIOInfo GetModelInfo();
  // The status and the output groups (as many as were given, in order).
  std::pair<int, hx_rt::TensorGroups> Run(const hx_rt::TensorGroups& inputs,
                                          const hx_rt::TensorGroups& outputs);
  // The status and the async id.
  std::pair<int, uint32_t> AsyncRun(const hx_rt::TensorGroups& inputs,
                                    const hx_rt::TensorGroups& outputs);
  // For an id whose run another thread is already waiting for: the
  // runtime's answer for an id not pending (HX_CONTEXT_RUN_ASYNC_ID_INVALID)
  // and no groups, without asking the runtime; the run keeps its blocks.
  std::pair<int, hx_rt::TensorGroups> AsyncWait(uint32_t id);

  void WaitAllPending() override;

 private:
  // What one asynchronous run was handed: its parameter block and its
  // blocks, not freed until the run has been waited for.
  struct PendingRun {
    RunBlocks blocks;
    std::shared_ptr<hx_rt::Params> params;
  };

  template <typename Load>
  int Reload(Load&& load);

  hx_rt::Zno* zno_ = nullptr;
  bool owns_zno_ = false;
  // Loading (exclusive) against the starts of runs (shared): the ids of a
  // model loaded in place of another start again, and must not meet the
  // records of the earlier model's runs. Held only for the filing of a run.
  std::shared_mutex issue_mutex_;
  // Loading (exclusive, once the model has been replaced, to drop the
  // earlier model's records) against waits (shared, for as long as they
  // wait): a load stops the earlier model's runs first, which ends the waits.
  std::shared_mutex load_mutex_;
  runtime::PendingWaits<PendingRun> pending_params_;
};

}  // namespace znrt_py
