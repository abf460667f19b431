// Control-flow layers and the nested graphs they run: loop (op 244), subgraph
// (245), condition (246) and batch loop (272), their attribute records, the
// building and preparation of nested runners, and the hand-over of tensors
// between an enclosing graph and a nested one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_layer.h"
#include "rtgraph/rt_op_attr.h"

namespace rt_graph {

using RtGraphImplPtr = std::shared_ptr<RtGraph::RtGraphImpl>;

struct RtSubGraphAttr : RtOpAttr {
  RtGraph::RtGraphImpl* parent_graph = nullptr;  // the runner owning this copy; null in the loaded layer
  RtGraphImplPtr sub_graph_impl;
};

struct RtConditionAttr : RtOpAttr {
  RtGraph::RtGraphImpl* parent_graph = nullptr;
  // Entry 0 runs when the flag is set, entry 1 when it is not.
  std::vector<RtGraphImplPtr> sub_graph_impls;
};

struct RtLoopAttr : RtOpAttr {
  int64_t loop_cnt = 0;  // from the document; runs do not read it
  RtGraph::RtGraphImpl* parent_graph = nullptr;
  RtGraphImplPtr sub_graph_impl;
};

struct RtBatchLoopAttr : RtLoopAttr {};

// A nested runner built from a document of the enclosing runner's
// "sub_graph_map": it shares the enclosing graph's device, constant data,
// pool sizes and split map, and is one level deeper. Null when the document
// does not load (the layer that asked for it is then refused). A document
// given as an rvalue is handed over to the nested runner (see
// RtGraph::RtGraphImpl::LoadGraph).
RtGraphImplPtr CreateSubgraphImpl(RtGraph::RtGraphImpl* runner, const json& document, const std::string& name);
RtGraphImplPtr CreateSubgraphImpl(RtGraph::RtGraphImpl* runner, json&& document, const std::string& name);

// A runner copy of a nested runner for the layer copy of owner: it places its
// static data and hardware temporary IO in owner's areas and allocates from
// owner's pool. Null when nested is null.
RtGraphImplPtr PrepareNestedRunner(const RtGraphImplPtr& nested, RtGraph::RtGraphImpl* owner);

// What preparing one runner of the loaded graph builds below its layers, at
// every level: `runners`, one nested runner per distinct nested graph of each
// control-flow layer (a condition whose branches name one graph prepares it
// once), and `units`, what those runners prepare: one per layer they copy and
// one per engine record (block or copy) of the hardware layers among them.
struct NestedWork {
  uint64_t runners = 0;
  uint64_t units = 0;
};

// The nested work of one runner. Counting stops once a count passes its
// limit and gives that limit + 1; each loaded graph is walked once, so the
// time is linear in the loaded layers.
NestedWork NestedRunnerWork(const RtGraphConstProperty& property, const NestedWork& limit);

// The loaded nested graphs a control-flow layer runs, each once (none for
// other layers).
std::vector<const RtGraph::RtGraphImpl*> NestedGraphsOf(const RtLayer& layer);

// Calls visit for every loaded graph below property (nested graphs of its
// layers, of theirs, ...), each once, breadth first; stops at and gives the
// first false. The nesting depth is bounded while loading.
bool ForEachNestedGraph(const RtGraphConstProperty& property,
                        const std::function<bool(const RtGraph::RtGraphImpl&)>& visit);

// A load check of one graph over the graph itself and then every loaded graph
// below it: check(graph, in) with in "" for the graph itself and
// " in nested graph NAME" for a nested one, for the check's lines. Stops at
// the first false, which gives HX_MODEL_GRAPH_ATTR_ERROR.
HX_ErrorCode CheckGraphAndNested(const RtGraphConstProperty& property,
                                 const std::function<bool(const RtGraphConstProperty&, const std::string&)>& check);

// The enclosing runner behind a layer's Clone argument (null when none).
RtGraph::RtGraphImpl* OwnerRunner(void* owner);

// Binds op input tensor source to nested input name of nested: element type
// from the nested graph's property, shape, byte count and addresses from
// source; the nested graph reads the op input's memory in place.
void BindNestedInput(const RtIOTensor& source, RtGraph::RtGraphImpl& nested, const std::string& name);
// Points the record of nested input d at where source lies (its addresses
// plus its data offset); d's own data offset becomes 0.
void PointAtTensor(const RtIOTensor& source, RtIOTensor& d);

// The shape a tensor's property fixes: the declared static shape when the
// document gives one and none of its dimensions is open (negative). A nested
// graph's value must fill such a place in the caller's output exactly (its
// element count; the shapes may group the elements differently).
bool FixedShape(const RtIOInfo& info, std::vector<int64_t>& shape);

// Hands the nested outputs back to the op outputs by address; op outputs
// that are outputs of the whole graph with caller memory receive the bytes
// by DMA. A nested value that does not fill the shape the enclosing graph
// fixes for its op output (an empty value aside) fails with 1041072, naming
// nested_graph. Codes 1041071, 1041072, 1041073, 1041034, 1041002.
template <typename Attr>
HX_ErrorCode OutputMapping(const std::vector<std::string>& op_outputs, const std::vector<std::string>& nested_outputs,
                           RtIOMap& io, RtIOMap& nested_io, Attr& attr, const std::string& nested_graph = "");

// The line that says which layer's nested graph failed a run, logged before
// that layer's own report of the failure (and at its level): "<op> layer
// <index> of graph <name>: nested graph <nested> fails with <code><detail>!"
// (detail: which pass, what the pass's outputs were bound to), so that a
// failure deep in nested graphs names each graph and layer on its way up.
void LogNestedRunFailure(const RtGraph::RtGraphImpl* parent, const std::vector<std::string>& op_outputs,
                         const std::string& nested, HX_ErrorCode code, const std::string& detail = std::string());

// What the condition and subgraph layers say and give when binding, running
// or mapping fails.
struct NestedRunTexts {
  const char* input_error;  // an op input or nested input missing
  HX_ErrorCode input_code;
  HX_ErrorCode no_data_code;  // an op input without a data record
  const char* run_error;      // format with the nested code and error text
  const char* map_error;
};

// Binds op inputs [first_input, ...) to the nested inputs by position, runs
// the nested runner, folds its statistics into the enclosing runner's and
// maps the outputs back, the outputs at the positions apart (from
// OutputsHandedOnFromBelow of the nested graph) kept off the op's inputs;
// failures are reported into last_error.
template <typename Attr>
HX_ErrorCode BindRunAndMap(Attr& attr, RtGraph::RtGraphImpl& nested, size_t first_input, RtIOMap& io,
                           const NestedRunTexts& texts, std::string& last_error, const std::vector<size_t>& apart);

// The positions of a nested graph's outputs that a layer of it may leave in
// memory it did not write: a loop, condition or subgraph (whose own nested
// graph may hand one of its inputs on, at any depth) and a reshape (which
// lies where its input lies). Such a value may lie in the enclosing layer's
// input, whose memory the enclosing graph's plan may give to a later layer
// while the value is still read. An input the nested graph hands on itself
// is not among them: the load check follows that one to the layer's input.
// Found once for each runner's copy of the layer.
std::vector<size_t> OutputsHandedOnFromBelow(const RtGraphConstProperty& nested);

// After the outputs are mapped: each op output at the positions apart whose
// value lies in the memory of one of the op's inputs (as bound for this run)
// is copied into a block of the run of its own, which the output's record
// then points at. The caller has its bytes already; this keeps them for the
// enclosing graph's later readers. 1040000, or 1041015 when no block is
// left.
template <typename Attr>
HX_ErrorCode KeepOutputsOffInputs(Attr& attr, const std::vector<size_t>& apart, RtIOMap& io);

// One loop control read from a tensor's memory by its element type.
enum class ControlRead { kOk, kAbsent, kInvalid };
// Integer and bool tensors only, holding at least one whole element at
// vir_address + data_offset; 64-bit unsigned values above INT64_MAX are
// invalid. kAbsent when the tensor has no memory.
ControlRead ReadControl(const RtIOTensor* tensor, int64_t& value);
// loop_max, loop_condition, start_index and step_index from the op inputs at
// positions 0 to 3; an absent control is 0 and logs its message. False when
// one of them is invalid.
bool ReadLoopControls(const std::vector<std::string>& inputs, const RtIOMap& io, const char* const messages[4],
                      int64_t values[4]);

// What the four control-flow layers share: their attribute record (names
// included), the last error text and the debug line.
template <typename Attr>
class RtControlFlowLayer : public RtLayer {
 public:
  RtControlFlowLayer(Attr&& attr, const char* debug_msg) : attr_(std::move(attr)), debug_msg_(debug_msg) {}
  const std::vector<std::string>& GetInputNames() const override { return attr_.input_names; }
  const std::vector<std::string>& GetOutputNames() const override { return attr_.output_names; }
  std::string ErrorMsg() override { return last_error_; }
  std::string DebugMsg() override { return debug_msg_; }
  const Attr& attr() const { return attr_; }

 protected:
  Attr attr_;
  std::string last_error_;

 private:
  const char* debug_msg_;
};

class RtLoop : public RtControlFlowLayer<RtLoopAttr> {
 public:
  explicit RtLoop(RtLoopAttr&& attr);
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) override;
  HX_ErrorCode Run(RtIOMap& io) override;

 private:
  HX_ErrorCode RunPasses(RtIOMap& io);
  // "Loop layer INDEX of graph NAME (body NAME)", for the lines that end a run.
  std::string LoopName();

  // By body output position: 1 where the value may reach the next pass by
  // address (an input handed on at its own position, a CPU output in a block
  // of the pass), 0 where it is copied into a buffer of the loop's own. Set
  // when the layer is copied for a runner; empty (all copied) otherwise.
  std::vector<uint8_t> by_address_;
  // The body's outputs that may be left in the loop's inputs' memory
  // (OutputsHandedOnFromBelow); set with by_address_.
  std::vector<size_t> apart_;
};

class RtBatchLoop : public RtControlFlowLayer<RtBatchLoopAttr> {
 public:
  explicit RtBatchLoop(RtBatchLoopAttr&& attr);
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) override;
  HX_ErrorCode Run(RtIOMap& io) override;

 private:
  HX_ErrorCode RunPasses(RtIOMap& io);
  HX_ErrorCode PrepareOutputs(RtIOMap& io, int64_t passes);
};

class RtCondition : public RtControlFlowLayer<RtConditionAttr> {
 public:
  explicit RtCondition(RtConditionAttr&& attr);
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) override;
  HX_ErrorCode Run(RtIOMap& io) override;

 private:
  HX_ErrorCode RunChecked(RtIOMap& io);
  // OutputsHandedOnFromBelow of each branch, set when the layer is copied
  // for a runner.
  std::vector<std::vector<size_t>> apart_;
};

class RtSubGraph : public RtControlFlowLayer<RtSubGraphAttr> {
 public:
  explicit RtSubGraph(RtSubGraphAttr&& attr);
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) override;
  HX_ErrorCode Run(RtIOMap& io) override;

 private:
  HX_ErrorCode RunChecked(RtIOMap& io);
  // OutputsHandedOnFromBelow of the nested graph, set when the layer is
  // copied for a runner.
  std::vector<size_t> apart_;
};

// Control-flow factories, called by layer creation with the document of the
// graph being loaded (the one holding "sub_graph_map"), the layer object, the
// filled attribute record (moved into the layer) and the loading runner.
std::shared_ptr<RtLayer> CreateLoop(const json& document, const json& layer, void* attr, const void* runner);
std::shared_ptr<RtLayer> CreateSubGraph(const json& document, const json& layer, void* attr, const void* runner);
std::shared_ptr<RtLayer> CreateCondition(const json& document, const json& layer, void* attr, const void* runner);
std::shared_ptr<RtLayer> CreateBatchLoop(const json& document, const json& layer, void* attr, const void* runner);
// The nested runner of the layer's first "sub_graphname_list" name, or null.
RtGraphImplPtr ParamsJsonParamAndCreateSubgraphImpl(const json& document, const json& layer, const void* runner);

}  // namespace rt_graph
