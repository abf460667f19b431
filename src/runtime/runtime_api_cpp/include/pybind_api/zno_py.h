// Zno of the Python module: one runtime model-file object driven through its
// entry functions, plus the parameter block of every pending asynchronous run.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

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

  int LoadZnoModel(const std::string& path, int device, const std::string& text,
                   unsigned long number);
  int LoadZnoModel(const void* data, unsigned long size, int device, const std::string& text,
                   unsigned long number);
  hx_rt::ZnoConfigInfo GetZnoConfigInfo() const;
  hx_rt::ModelIOInfo GetModelInfo();
  // The status and the output groups (as many as were given, in order).
  std::pair<int, hx_rt::TensorGroups> Run(const hx_rt::TensorGroups& inputs,
                                          const hx_rt::TensorGroups& outputs);
  // The status and the async id.
  std::pair<int, uint32_t> AsyncRun(const hx_rt::TensorGroups& inputs,
                                    const hx_rt::TensorGroups& outputs);
  std::pair<int, hx_rt::TensorGroups> AsyncWait(uint32_t id);

  void WaitAllPending() override;

 private:
  // What one asynchronous run was handed: its parameter block and its
  // blocks, not freed until the run has been waited for.
  struct PendingRun {
    RunBlocks blocks;
    std::shared_ptr<hx_rt::Params> params;
  };

  hx_rt::Zno* zno_ = nullptr;
  bool owns_zno_ = false;
  std::mutex pending_mutex_;
  std::unordered_map<uint32_t, std::deque<PendingRun>> pending_params_;
};

}  // namespace znrt_py
