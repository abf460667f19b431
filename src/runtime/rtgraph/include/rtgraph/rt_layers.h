// The software layers: constant, reshape, reshape-like and CPU-operator.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/log_manager.h"
#include "opregister/registry.h"
#include "rtgraph/reflect_types.h"
#include "rtgraph/rt_layer.h"
#include "rtgraph/rt_op_attr.h"
#include "vesk/desc_types.h"

namespace cpu_op {
struct ElementwiseRanges;
class RangedElementwise;
}  // namespace cpu_op

namespace rt_graph {

struct RtConstOpAttr : RtOpAttr {
  std::string name;
  std::string data;  // the constant's bytes
};

class RtConstOp : public RtLayer {
 public:
  // False when the layer's attribute record cannot be read.
  static bool ParseAttr(RtConstOpAttr& attr, const json& layer);
  // ParseAttr over a layer object handed over to the loader: the constant's
  // bytes are moved out of it, not copied.
  static bool TakeAttr(RtConstOpAttr& attr, json& layer);
  explicit RtConstOp(RtConstOpAttr attr) : attr_(std::move(attr)) {}
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator>) override {}
  HX_ErrorCode Run(RtIOMap& io) override;
  const std::vector<std::string>& GetInputNames() const override { return attr_.input_names; }
  const std::vector<std::string>& GetOutputNames() const override { return attr_.output_names; }
  std::string ErrorMsg() override { return "RtConstOp::ErrorMsg()"; }
  std::string DebugMsg() override { return "RtConstOp::DebugMsg()"; }
  // Size of the constant's memory, which its outputs point into.
  size_t DataBytes() const { return attr_.data.size(); }

 private:
  RtConstOpAttr attr_;
};

struct RtReshapeOpAttr : RtOpAttr {
  std::vector<int64_t> target_shape;  // a dimension below 1 is a wildcard
  std::shared_ptr<HXCommonAttr> reshape_attr;
  RtLayerOwner* owner = nullptr;
};

class RtReshapeOp : public RtLayer {
 public:
  // False when the layer's attribute record cannot be read.
  static bool ParseAttr(RtReshapeOpAttr& attr, const json& layer);
  explicit RtReshapeOp(RtReshapeOpAttr attr) : attr_(std::move(attr)) {}
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) override;
  HX_ErrorCode Run(RtIOMap& io) override;
  const std::vector<std::string>& GetInputNames() const override { return attr_.input_names; }
  const std::vector<std::string>& GetOutputNames() const override { return attr_.output_names; }
  std::string ErrorMsg() override { return last_error_; }
  std::string DebugMsg() override { return "RtReshapeOp::DebugMsg()"; }
  const RtReshapeOpAttr& attr() const { return attr_; }

 private:
  HX_ErrorCode Fail(const RtIOMap& io, const std::string& message);
  RtReshapeOpAttr attr_;
  std::string last_error_;
};

struct RtReshapeLikeOpAttr : RtOpAttr {
  std::shared_ptr<HXCommonAttr> reshape_like_attr;
  RtLayerOwner* owner = nullptr;
};

class RtReshapeLikeOp : public RtLayer {
 public:
  // False when the layer's attribute record cannot be read.
  static bool ParseAttr(RtReshapeLikeOpAttr& attr, const json& layer);
  explicit RtReshapeLikeOp(RtReshapeLikeOpAttr attr) : attr_(std::move(attr)) {}
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) override;
  HX_ErrorCode Run(RtIOMap& io) override;
  const std::vector<std::string>& GetInputNames() const override { return attr_.input_names; }
  const std::vector<std::string>& GetOutputNames() const override { return attr_.output_names; }
  std::string ErrorMsg() override { return last_error_; }
  std::string DebugMsg() override { return "RtReshapeLikeOp::DebugMsg()"; }
  const RtReshapeLikeOpAttr& attr() const { return attr_; }

 private:
  HX_ErrorCode Fail(const RtIOMap& io, const std::string& message);
  RtReshapeLikeOpAttr attr_;
  std::string last_error_;
};

struct RtRUDoAttr : RtOpAttr {
  std::string func_name;
  std::string lib_name;  // the operator's attribute string
  RtLayerOwner* owner = nullptr;
};

// The registry key of an operator name and element type; "" when the
// combination is not supported.
std::string GetOpRegisterName(std::string& name, zndriver::HXSimType type);
// HXSimType code to the element type the operators see (booleans as uint8).
HX_DataType SwOpDataType(int sim_type);

class RtRUDo : public RtLayer {
 public:
  // False, with the line said, when "attr" is no object, "func_name" no
  // string or "lib_name" (optional) present but no string: a layer read
  // without its attribute string would run with defaults the file never gave.
  static bool ParseAttr(RtRUDoAttr& attr, const json& layer);
  // Without a plugin (HasPlugin false) when the operator is unknown or its
  // ParserConfig refuses the attribute string.
  explicit RtRUDo(RtRUDoAttr attr);
  ~RtRUDo() override;
  // The run scratch points into the layer's own attribute.
  RtRUDo(const RtRUDo&) = delete;
  RtRUDo& operator=(const RtRUDo&) = delete;
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) override;
  HX_ErrorCode Run(RtIOMap& io) override;
  const std::vector<std::string>& GetInputNames() const override { return attr_.input_names; }
  const std::vector<std::string>& GetOutputNames() const override { return attr_.output_names; }
  std::string ErrorMsg() override { return last_error_; }
  std::string DebugMsg() override { return "RtRUDo::DebugMsg()"; }
  const RtRUDoAttr& attr() const { return attr_; }
  bool HasPlugin() const { return plugin_ != nullptr; }
  // The operator key the layer's plugin was made by ("Add_float").
  const std::string& Key() const { return key_; }
  // The operator computes every output element from the input elements at
  // the same place alone (cpu_op::ElementsInPlace), so an output may lie over
  // an input of as many elements of its size.
  bool ElementsInPlace() const;

  // Elementwise chains. Two layers of broadcasting elementwise operators,
  // the first's only output read by the second alone (and by no other layer
  // or tensor, no graph output: the caller checks that), may run as one
  // pass over the data: LinkChain ties them (false when the operators cannot
  // be run by ranges or next does not read first's output once). When a run calls `next`
  // right after `first` (the graph's walk sets SetDeferToNext on first for
  // that run), first only plans its elements and next computes both a chunk
  // at a time; where the chunks cannot be shared (next's output overlaps an
  // operand, shapes that do not line up) first's pass runs whole before
  // next's, as without the link. Elements and results are the same either way.
  static bool LinkChain(RtRUDo& first, RtRUDo& next);
  void SetDeferToNext(bool defer) { defer_ = defer; }
  // Runs in which this layer computed its chained predecessor's elements too.
  uint64_t ChainedRuns() const { return chained_runs_; }

  // The walk runs layers in an order known at load, so it asks for a layer's
  // run state a few layers before running it, in two stages: 0 the layer
  // object, then 1 the scratch arrays, plugin and plan it points to (which
  // reads the object, so it comes a few layers after 0). A hint: it changes
  // nothing. Without it a long graph's run waits on memory at every layer.
  // (Asking for the tensor records and data behind those as well was
  // measured: it gains nothing.)
  static constexpr int kPrefetchStages = 2;
  void PrefetchRun(int stage) const;

  // The walk hands the end time of the CPU layer it ran last to the one it
  // runs next, as that layer's start time: one clock read a layer instead of
  // two (a read costs as much as a small operator's work). The hint is used
  // by the next run alone; LastEndTime is 0 after a failed run.
  void SetStartTime(int64_t ns) { start_hint_ = ns; }
  int64_t LastEndTime() const { return last_end_; }

 private:
  HX_ErrorCode Fail(const RtIOMap& io, HX_ErrorCode code, const std::string& message,
                    runtime::log::SourceLoc loc = runtime::log::SourceLoc::current());
  // The output lies in a graph input's memory, which the run writes through
  // the uncached mapping of the caller's block: there is no cache to clean.
  bool InCallerInput(const RtIOInfo& prop) const;
  // One input, output or freed tensor of the layer as a run finds it. The
  // layer's own property never moves (SetMemPool only marks it); the record
  // is kept only for the owner's own run tensors, whose records stay in
  // place for the layer's life (see RtLayerOwner::StableRunTensors).
  struct Slot {
    const RtIOInfo* prop = nullptr;  // null: the layer has no property for it
    // The tensor takes memory sized at run time (RunTimeRoom bounds it).
    bool room_applies = false;
    RtIOTensor* record = nullptr;        // null: looked up per run
    RtIOTensor* reuse_record = nullptr;  // the memory's owner; null: looked up
  };
  // Fills the slots on the first run, and their records on the first run
  // over the owner's stable run tensors; true when io is that map.
  bool PrepareSlots(RtIOMap& io);
  HX_ErrorCode RunOutputs(RtIOMap& io, bool stable, bool& empty_output);
  // The operator's work for this run: its own pass, a plan left to the next
  // layer, or the chained pass with the previous layer's plan (prev).
  bool RunOperator(RtRUDo* prev);

  RtRUDoAttr attr_;
  std::string key_;
  std::shared_ptr<OpPlugin> plugin_;
  std::vector<HX_DataType> input_types_;
  std::string last_error_;

  // Run scratch, reused by every run so that a run whose shapes were seen
  // before allocates nothing here.
  bool slots_ready_ = false;
  const RtIOMap* slot_records_of_ = nullptr;
  std::vector<Slot> in_slots_, out_slots_, free_slots_;
  std::vector<Tensor> inputs_, outputs_;
  std::vector<std::vector<long>> shapes_;
  std::vector<int64_t> shape64_;
  std::vector<long> dims_;
  std::vector<int64_t> capacity_;
  std::vector<char> in_place_;

  // Chaining (see LinkChain).
  cpu_op::RangedElementwise* ranged_ = nullptr;  // the plugin, when it plans by ranges
  RtRUDo* chain_next_ = nullptr;
  RtRUDo* chain_prev_ = nullptr;
  bool defer_ = false;    // this run: plan only, next computes
  bool pending_ = false;  // plan_ holds elements not computed yet
  std::shared_ptr<cpu_op::ElementwiseRanges> plan_;
  uint64_t chained_runs_ = 0;
  int64_t start_hint_ = 0;
  int64_t last_end_ = 0;
};

}  // namespace rt_graph
