// The current model of the simple graph C interface: one runtime model with
// its inference context, and the table of asynchronous runs that were started
// and not yet waited for.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/pending_waits.h"
#include "hx_rt/hx_rt.h"

namespace zn {
namespace serialize {
class StreamReader;
}  // namespace serialize
}  // namespace zn

#define SIMPLEGRAPH_API __attribute__((visibility("default")))

namespace simplegraph {

class SIMPLEGRAPH_API Model {
 public:
  using TensorLists = std::vector<std::vector<hx_rt::Tensor>>;

  // One asynchronous run between its start and its wait. The runtime writes
  // into these lists and this value until the run has been waited for, so the
  // record lives exactly as long as its entry in the pending table.
  struct InferDataIoHelper {
    TensorLists outputs;  // taken over from the caller; share the caller's memory
    hx_rt::Value result;  // filled by the runtime
    TensorLists inputs;   // copies sharing the caller's memory, read by the runtime
  };

  // From the three records of a model file: the graph configuration, the
  // graph document and the constant data. Null when the runtime refuses them.
  static Model* Load(std::string_view graph_config, std::string_view graph,
                     std::string_view const_data, int device);
  // From an open reader handed to the runtime (records may be encrypted).
  static Model* Load(zn::serialize::StreamReader* reader, int device);
  // Takes the runtime model over: on success the new model releases it, on
  // failure (an exception) it is released before the exception leaves.
  static Model* CreateModel(hx_rt::Model* model);

  Model(Model&& other) noexcept;
  Model& operator=(Model&& other) noexcept;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  // Waits for every pending run, then releases context, runtime model and
  // the pending records.
  ~Model();

  const hx_rt::Value* GetModelInfo() const;

  int Run(const TensorLists& inputs, TensorLists& outputs, hx_rt::Value& result);
  // Moves the caller's output lists into the pending record (outputs is left
  // empty) and returns the runtime's run id.
  unsigned AsyncRun(const TensorLists& inputs, TensorLists& outputs);
  // 1041000 when the id has no pending record (after the runtime's own wait
  // for it), or when another thread is already waiting for its run (then
  // without asking the runtime, and the record stays with that thread);
  // otherwise the run's result moves into result and the runtime's wait code
  // is returned.
  int AsyncWait(unsigned id, hx_rt::Value& result);

  // Runs started and not yet waited for.
  size_t PendingCount() const;

 private:
  Model(hx_rt::Model* model, hx_rt::Value info, hx_rt::Context* context);
  // Waits for the pending runs and releases everything held; leaves the
  // object without model, context or pending records.
  void Release() noexcept;

  hx_rt::Model* model_ = nullptr;
  hx_rt::Value info_;
  hx_rt::Context* context_ = nullptr;
  // Null only in a model moved from (which has no context either).
  std::unique_ptr<runtime::PendingWaits<InferDataIoHelper>> pending_ =
      std::make_unique<runtime::PendingWaits<InferDataIoHelper>>();
};

// The process's current model; null when none is loaded. Set only by the two
// loading functions, cleared only by DestoryCurModel. No lock guards it:
// loading and destroying must not overlap any other use.
SIMPLEGRAPH_API extern Model* cur_model;

// False when a model is already loaded (nothing is read) or loading failed.
SIMPLEGRAPH_API bool InitCurModel(zn::serialize::StreamReader* reader, int device);
SIMPLEGRAPH_API bool InitCurModelWithEnCrypt(zn::serialize::StreamReader* reader, int device);
SIMPLEGRAPH_API void DestoryCurModel();

}  // namespace simplegraph
