// One runner of a loaded graph and the loaded graph it shares with its clones.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rtgraph/rt_debug.h"
#include "rtgraph/rt_graph.h"
#include "rtgraph/rt_layer.h"

namespace rt_graph {

class RtRUDo;

// Nested graphs deeper than this are refused while loading.
inline constexpr int kMaxNestedGraphDepth = 64;

// Nested runners that preparing one runner of a model may build. A runner
// builds one per use of a nested graph, at every level: tens for a model with
// a few loops and conditions nested a few deep, but the count doubles with
// each level at which a document uses one graph twice, so a file of some
// kilobytes could ask for 2^64. Each nested runner copies its graph's layers
// and encodes their messages; 1024 leaves real models ample room and keeps a
// hostile file's preparation within some megabytes.
inline constexpr uint64_t kMaxNestedRunners = 1024;

// Layers and engine records (blocks, copies) that the nested runners of one
// runner prepare in total. Each nested runner copies its graph's layers and
// encodes their records, about 2 KB and some microseconds each, so within the
// runner cap a file of a few hundred kilobytes whose leaf graph of thousands
// of layers is reached through a thousand runners would prepare millions
// (gigabytes, minutes). Real nested graphs (loop bodies, condition branches,
// tens to a few thousand layers and records) are prepared a few times each,
// well under this; at the bound preparation stays near 130 MB and a second.
inline constexpr uint64_t kMaxNestedRunnerUnits = uint64_t{1} << 16;

// Rows and row progressions of copies that the load check of the
// memory-to-memory layers of one model (nested graphs included) may walk.
// The check walks progressions, and takes a whole period of rows at once
// where the copies tile it, so a strided copy of a million rows costs a few
// units. Every step it takes is paid from this budget (each progression and
// each row it walks, the rows of a skipped period's first one included), so
// its time is O(n log n) in the units it used, never more than walking the
// rows one by one. Without a bound a file of some hundred kilobytes could
// ask for 10^10 rows (minutes); at the bound the check takes well under a
// second.
inline constexpr uint64_t kMaxCheckedCopyRows = uint64_t{1} << 22;

// The loaded graph, read-only once loading has finished.
struct RtGraphConstProperty {
  // Nested graphs waiting for their layer chunks, by the hash of their name.
  // Their layers own them; the map only finds them (an owning entry would
  // close a cycle through the nested graph's own property, which shares the
  // map).
  using SplitMap = std::map<uint64_t, std::pair<std::weak_ptr<RtGraph::RtGraphImpl>, json>>;

  int32_t dev_id = 0;
  HX_DeviceMem const_data_dev_mem{};
  std::vector<int32_t> order_list;
  std::vector<std::string> graph_input_names;
  std::vector<std::string> graph_output_names;
  // The same names as sets, for the load's look-ups.
  std::unordered_set<std::string> graph_input_set;
  std::unordered_set<std::string> graph_output_set;
  std::unordered_map<std::string, RtIOInfo> layers_io_property;
  std::map<int32_t, std::shared_ptr<RtLayer>> origin_layer_map;
  std::map<int32_t, int32_t> origin_layer_type_map;
  bool is_main_graph = false;
  znmem_resource_struct device_resource{};
  void* device_resource_handle = nullptr;  // as HXGetResource gave it
  uint64_t static_mem_pool_size = 0;
  uint64_t hw_in_out_mem_size = 0;
  uint64_t const_data_len = 0;
  uint64_t hw_params_need_tcm_memory_size = 0;
  std::map<std::string, std::string> output_reuse_name_map;
  bool split_subgraph_layer_list_flag = false;
  std::shared_ptr<SplitMap> split_subgraph_map;
  int nested_depth = 0;  // 0 for the main graph
  // What is left of kMaxCheckedCopyRows, shared by a model's nested graphs.
  std::shared_ptr<uint64_t> copy_check_budget = std::make_shared<uint64_t>(kMaxCheckedCopyRows);
  // Result of CheckLoadedGraph, kept by LoadConstData once loading is done.
  bool load_checked = false;
  HX_ErrorCode load_check = HX_SUCCESS;
  // The pass budget of each run of the graph's runners (RunPassBudget); 0:
  // the process's. Set by the model's caller at any time: a run reads it as
  // it starts.
  std::atomic<uint64_t> max_loop_passes{0};
};

// HX_SUCCESS when the loaded graph can run: the order list names every layer
// once, every tensor a layer reads exists before it runs, every graph output
// reaches the caller's memory and every output placed in another tensor's
// memory lies inside it. Otherwise logs why and gives HX_MODEL_GRAPH_ATTR_ERROR.
HX_ErrorCode CheckLoadedGraph(const RtGraphConstProperty& property, const std::string& graph_name);
// The tensor whose writer copies a graph output to the caller's memory: the
// output itself, or for an output written by a reshape (which moves no data)
// the tensor at the end of its chain of reshapes, which it stands for. The
// writers of the graph's tensors are found once, when it is made, and each
// reshape is followed once, however many outputs stand for the same tensor.
class DeliveringTensors {
 public:
  explicit DeliveringTensors(const RtGraphConstProperty& property);
  std::string Of(const std::string& output);

 private:
  std::unordered_map<std::string, std::pair<int32_t, const RtLayer*>> writers_;  // tensor -> op type, layer
  std::unordered_map<std::string, std::string> found_;
};

class RtGraph::RtGraphImpl : public RtLayerOwner, public std::enable_shared_from_this<RtGraph::RtGraphImpl> {
 public:
  using PoolPtr = std::shared_ptr<rts_server_front::HXDynamicMemAllocator>;

  RtGraphImpl() = default;
  ~RtGraphImpl() override;

  // Loading. A document or chunk given as an rvalue is handed over: the
  // loader keeps it without a copy and its constant layers (at any depth of
  // nested graphs) take their bytes out of it. One given by constant
  // reference is only read: what the loader keeps of it is copied. The
  // stream forms decode their stream and hand the value over.
  HX_ErrorCode LoadGraph(std::stringstream stream, const std::string& name);
  HX_ErrorCode LoadGraph(const json& document, const std::string& name);
  HX_ErrorCode LoadGraph(json&& document, const std::string& name);
  HX_ErrorCode LoadGraphLayer(unsigned long key, std::stringstream stream, int format);
  HX_ErrorCode LoadGraphLayer(unsigned long key, json&& chunk);
  HX_ErrorCode LoadGraphLayer(const json& layer_list);
  HX_ErrorCode LoadGraphLayer(const json& layer_list, const json& document);
  std::shared_ptr<RtLayer> CreateOp(const json& layer, const json& document);
  // The document whose layers this runner is creating when it was handed
  // over (a control-flow layer then hands its nested graph's document on),
  // null otherwise.
  json* HandedOverDocument() const { return handed_over_document_; }

  // The loaded graph and its finishing step.
  std::shared_ptr<RtGraph::RtGraphImpl> Clone();
  HX_ErrorCode ResetStatus();
  HX_ErrorCode LoadConstData(const char* data, unsigned long size);
  void UpdateConstPropertyBeforeLoadConstData();

  // Preparation.
  HX_ErrorCode SetRunSource(PoolPtr pool);
  HX_ErrorCode InitGraph();

  // Runs.
  HX_ErrorCode Run(RtLayerIO& io, RtGraphRunInfo& info, std::string& error_text);
  HX_ErrorCode Run(RtIOMap& io, std::string& error_text);
  HX_ErrorCode Run(int start, int end, RtLayerIO& io, RtGraphRunInfo& info);
  HX_ErrorCode AsyncRun(RtLayerIO& io, RtGraphRunInfo& info);
  HX_ErrorCode SetRefuseUserInputMem(RtIOMap& io);
  HX_ErrorCode SetRefuseUserOutputMem(RtIOMap& io);
  HX_ErrorCode UnmapGraphInput(RtIOMap& io);
  HX_ErrorCode UpdateUserOutputShape(RtIOMap& io);

  // RtLayerOwner.
  int DeviceId() override;
  void* DeviceResourceHandle() override;
  const std::unordered_map<std::string, RtIOInfo>& LayersIOProperty() override;
  bool FindCallerOutput(const std::string& name, uint64_t& phy, uint64_t& bytes) override;
  bool IsCallerOutputAddress(uint64_t phy) override;
  void RecordMappedCallerAddress(uint64_t phy, void* vir, uint64_t bytes) override;
  bool BindCallerOutputInPlace(const std::string& name, uint64_t bytes, uint64_t& phy, void*& vir) override;
  // A process address of [phy, phy + bytes) of the caller's output memory
  // for the rest of the request: a mapping made earlier in the request that
  // covers it, else a new one, recorded as RecordMappedCallerAddress does.
  bool MapCallerMemory(uint64_t phy, uint64_t bytes, void*& vir);
  void NoteRequestBlock(uint64_t phy, uint64_t bytes) override;
  // Bytes of a block noted in the current request, 0 for any other address.
  uint64_t RequestBlockBytes(uint64_t phy) const;
  // Whether [phy, phy + bytes) lies in the memory of the caller's inputs of
  // the current request, which the runner maps uncached for exactly their
  // bytes: nothing is flushed there (a flush takes whole cache lines, past
  // the mapping's end).
  bool InCallerInputs(uint64_t phy, uint64_t bytes);
  bool TakeRequestBlock(uint64_t phy) override;
  PerformanceStats& Perf() override { return perf_stats; }
  const RtIOMap* StableRunTensors() override { return &run_layers_io_; }
  bool FindOpIndex(const RtLayer* layer, int& index) override;
  std::string NestedGraphName() override;

  std::shared_ptr<RtGraphConstProperty> const_property;
  uint64_t static_mem_pool_phy_start_ptr = 0;
  void* static_mem_pool_vir_start_ptr = nullptr;
  uint64_t hw_in_out_statr_addr = 0;
  uint64_t hw_params_tcm_phy_addr = 0;
  void* hw_params_tcm_vir_addr = nullptr;
  std::vector<int32_t> run_order_list_;
  std::map<int32_t, std::shared_ptr<RtLayer>> run_layer_map_;
  RtIOMap run_layers_io_;
  PoolPtr run_mem_pool_;
  PerformanceStats perf_stats;
  bool need_reset = false;
  std::mutex run_mutex;
  std::atomic<int32_t> infering_count{0};
  json graph_document;
  // Nested graphs built from this runner's document while it loads, by name:
  // every layer naming a graph shares the one built first, so load work
  // follows the size of the document, not the number of paths to a graph.
  std::map<std::string, std::shared_ptr<RtGraphImpl>> loaded_nested_graphs;
  std::string graph_name;
  // Looked up by name for every graph output on every run: hashed, so that a
  // model with thousands of outputs does not walk a tree for each.
  std::unordered_map<std::string, uint64_t> user_output_phy_map;
  std::unordered_map<std::string, uint64_t> user_output_bytes_;
  std::set<uint64_t> user_output_phy_set;
  // Caller output memory a layer mapped during the run: phy -> (address,
  // bytes), one entry per mapping (an address mapped twice keeps both).
  std::multimap<uint64_t, std::pair<void*, uint64_t>> share_mapped_output_phys;
  int mem_status_idx_before_run = 0;
  int mem_status_idx_after_run = 0;

  // Set by SetRunSource: this runner brought the pool and may roll it back,
  // to the index the pool had before the runner's own allocations.
  bool owns_pool_ = false;
  int pool_idx_before_init_ = 0;

 private:
  json* handed_over_document_ = nullptr;  // see HandedOverDocument

  // The loader's steps over a borrowed (const json) or handed-over (json)
  // document.
  template <typename Json>
  HX_ErrorCode LoadGraphCaught(Json& document, const std::string& name);
  template <typename Json>
  HX_ErrorCode LoadGraphDocument(Json& document, const std::string& name);
  template <typename Json>
  HX_ErrorCode LoadLayersCaught(Json& layer_list, Json& document);
  template <typename Json>
  HX_ErrorCode LoadLayerList(Json& layer_list, Json& document);
  template <typename Json>
  std::shared_ptr<RtLayer> MakeOp(Json& layer, Json& document);
  template <typename Attr>
  bool FillCommonAttr(const json& layer, Attr& attr);
  // The full run over the layers [from, to) of the run order.
  HX_ErrorCode RunFull(size_t from, size_t to, RtLayerIO& io, RtGraphRunInfo& info, std::string& error_text);
  // Runs the layers [from, to) of the run order (walk_steps_).
  HX_ErrorCode Walk(size_t from, size_t to, RtIOMap& io, std::string& error_text);
  // Asks for the run state of the CPU layers a few steps after step k of a
  // walk that ends before step `to` (see RtRUDo::PrefetchRun).
  void PrefetchAhead(size_t k, size_t to) const;
  void UnmapBoundInputs();
  // Undoes every mapping of caller memory made during the request; the
  // records that point there lose their process address.
  HX_ErrorCode UnmapCallerMemory();
  // Fills in_place_outputs_ for the run whose caller memory was just bound.
  void FindInPlaceOutputs();
  // Ties consecutive CPU-operator layers of the run order into elementwise
  // chains (RtRUDo::LinkChain) where the first's output is read by the
  // second alone: no other layer reads it, no tensor shares its memory, and
  // it is no graph output.
  void LinkElementwiseChains();

  // The runner's record of the i-th graph input: kept from preparation on
  // (run_layers_io_ only grows until the next one), else looked up, and
  // made when create is set.
  RtIOTensor* GraphInputRecord(size_t i, bool create);

  // Blocks taken from the pool in the current request, (physical address,
  // bytes) sorted by address; the storage stays from one run to the next.
  std::vector<std::pair<uint64_t, uint64_t>> request_blocks_;
  // The caller's inputs of the request as sorted, merged [start, end)
  // ranges, made at the first InCallerInputs of the request.
  std::vector<std::pair<uint64_t, uint64_t>> caller_input_ranges_;
  bool caller_input_ranges_made_ = false;
  // Graph outputs of the current full run that a CPU layer may compute in
  // the caller's memory (see SetRefuseUserOutputMem); they apply only while
  // in_place_run_ is set, during a full run.
  std::set<std::string> in_place_outputs_;
  bool in_place_run_ = false;
  std::vector<char> in_place_flags_;  // graph_output_names order, as the set holds them
  std::vector<RtIOTensor*> input_records_;  // graph_input_names order, set by InitGraph
  // The caller's output memory of the run being bound, (physical address,
  // bytes) in graph_output_names order.
  std::vector<std::pair<uint64_t, uint64_t>> caller_outputs_;
  // Where each graph output's entries in user_output_phy_map and
  // user_output_bytes_ live (and those of the tensor whose memory it
  // reuses, or null), in the order a run sets them: the maps keep their
  // entries from run to run, and a run that binds every output rewrites the
  // values in place. Empty: the next run rebuilds the maps.
  struct CallerOutputEntry {
    uint64_t* phy = nullptr;
    uint64_t* bytes = nullptr;
    uint64_t* reuse_phy = nullptr;
    uint64_t* reuse_bytes = nullptr;
  };
  std::vector<CallerOutputEntry> caller_output_entries_;
  std::vector<uint64_t> caller_output_phys_;  // what user_output_phy_set was built from
  // Tensors some layer of this graph reads, and tensors that take another's
  // memory or whose memory another takes; found on first use.
  std::set<std::string> shared_tensor_names_;
  bool shared_names_known_ = false;
  // What a walk needs of each layer of run_order_list_, in that order, made
  // when the runner is prepared, so that a run costs its layers' own work
  // and a constant per layer. The layer is read through its entry of
  // run_layer_map_ (whose nodes stay put), so an entry given another layer
  // runs that one.
  struct WalkStep {
    int32_t index = 0;
    int32_t op_type = 0;
    const std::shared_ptr<RtLayer>* layer = nullptr;
    // The first layer of an elementwise chain, whose second is the next
    // step; null for any other layer.
    RtRUDo* chain_first = nullptr;
    // The layer prepared here when it is a CPU operator, for the walk's
    // prefetch; used only while the step still holds that layer.
    RtRUDo* cpu = nullptr;
  };
  std::vector<WalkStep> walk_steps_;
  // Op index of each prepared layer, for FindOpIndex.
  std::unordered_map<const RtLayer*, int32_t> op_index_of_;
  // Index of the first graph output of the same name, per graph output
  // (names may repeat; each name has one caller memory); found on first use.
  std::vector<size_t> first_output_of_name_;
};

}  // namespace rt_graph
