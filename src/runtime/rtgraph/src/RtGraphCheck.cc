// What a loaded graph must satisfy before it may run, checked once all of its
// layers are known: the run order, the layer that writes each tensor and
// graph output, and outputs that lie in another tensor's memory. The document
// comes from outside; a graph that fails here could only run by writing
// outside its memory or by reporting success without writing its outputs.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/logging.h"
#include "rtgraph/op_types.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_hw_layers.h"
#include "rtgraph/rt_layers.h"
#include "rtgraph/rt_subgraph.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

using namespace op_code;

// Reshapes move no data: their outputs are views of the memory they reuse.
bool MovesNoData(int32_t op_type) { return op_type == kOpReshape || op_type == kOpReshapeLike; }
// Loops, conditions and subgraphs hand their nested graph's outputs on by
// pointing their outputs' records at that graph's memory when they run.
bool RebindsOutputs(int32_t op_type) {
  return op_type == kOpLoop || op_type == kOpSubgraph || op_type == kOpCondition;
}

struct Writer {
  int32_t index = 0;
  int32_t op_type = 0;
  size_t position = 0;  // in the order list
  const RtLayer* layer = nullptr;
  size_t output = 0;  // the tensor's place among the layer's outputs
};

// The reads of one memory that are live at a point of the run, found by the
// bytes a write covers: those whose range holds the write's first byte (a
// segment tree over the ranges' ends) and those that begin inside the
// write's range (ordered by begin). Each is found in a logarithmic number of
// steps plus one per read found.
class LiveReads {
 public:
  explicit LiveReads(std::vector<uint64_t> points) : points_(std::move(points)) {}
  void AddPoints(uint64_t begin, uint64_t end) {
    points_.push_back(begin);
    points_.push_back(end);
  }
  // After the last AddPoints, before the first Add.
  void Build() {
    std::sort(points_.begin(), points_.end());
    points_.erase(std::unique(points_.begin(), points_.end()), points_.end());
    size_ = 1;
    while (size_ < points_.size()) size_ *= 2;
    nodes_.assign(2 * size_, {});
  }
  // [begin, end) with begin <= end, both points given before Build.
  void Add(size_t id, uint64_t begin, uint64_t end) {
    if (!live_.insert(id).second) return;
    Cover(1, 0, size_, Slot(begin), Slot(end), id, true);
    by_begin_.emplace(begin, id);
  }
  void Remove(size_t id, uint64_t begin, uint64_t end) {
    if (live_.erase(id) == 0) return;
    Cover(1, 0, size_, Slot(begin), Slot(end), id, false);
    by_begin_.erase({begin, id});
  }
  // The live reads whose range holds begin or begins in (begin, end): for
  // begin < end those that meet [begin, end); begin is a point.
  void Meeting(uint64_t begin, uint64_t end, std::vector<size_t>& out) const {
    size_t node = 1, lo = 0, hi = size_;
    const size_t at = Slot(begin);
    while (true) {
      out.insert(out.end(), nodes_[node].begin(), nodes_[node].end());
      if (hi - lo == 1) break;
      const size_t mid = (lo + hi) / 2;
      node = 2 * node + (at >= mid ? 1 : 0);
      (at >= mid ? lo : hi) = mid;
    }
    for (auto it = by_begin_.upper_bound({begin, std::numeric_limits<size_t>::max()});
         it != by_begin_.end() && it->first < end; ++it) {
      out.push_back(it->second);
    }
  }

 private:
  size_t Slot(uint64_t point) const {
    return static_cast<size_t>(std::lower_bound(points_.begin(), points_.end(), point) - points_.begin());
  }
  // Elementary ranges [points_[i], points_[i + 1]) for i in [from, to).
  void Cover(size_t node, size_t lo, size_t hi, size_t from, size_t to, size_t id, bool add) {
    if (to <= lo || hi <= from) return;
    if (from <= lo && hi <= to) {
      if (add) {
        nodes_[node].insert(id);
      } else {
        nodes_[node].erase(id);
      }
      return;
    }
    const size_t mid = (lo + hi) / 2;
    Cover(2 * node, lo, mid, from, to, id, add);
    Cover(2 * node + 1, mid, hi, from, to, id, add);
  }
  std::vector<uint64_t> points_;
  size_t size_ = 1;
  std::vector<std::set<size_t>> nodes_;
  std::set<std::pair<uint64_t, size_t>> by_begin_;
  std::set<size_t> live_;
};

class Checker {
 public:
  // nested: a graph of a control-flow layer, whose inputs and outputs are
  // the enclosing graph's tensors rather than the caller's.
  // quiet: a checker that only tells where a nested graph's tensors lie
  // (the graph's own check reports its faults).
  Checker(const RtGraphConstProperty& p, const std::string& graph, bool nested, const std::string& nested_name = "",
          bool quiet = false)
      : p_(p),
        graph_(graph),
        nested_(nested),
        quiet_(quiet),
        name_(nested_name),
        in_(nested ? " (in nested graph " + nested_name + ")" : "") {}

  // The rules every graph keeps, main or nested.
  bool RunGraph() {
    return Collect() && CheckDataOffsetsOf(p_, nested_ ? " in nested graph " + name_ : "") &&
           CheckInputs() && CheckReuse() && CheckHardwareOffsets() && CheckLiveness();
  }

  // The main graph: its own rules, those of its graph outputs, the bound on
  // nested work, then every nested graph below it, each once (the nesting
  // depth is bounded while loading).
  bool Run() {
    // The bound first: the rules of a graph walk the graphs nested in it.
    if (!CheckNestedRunners() || !RunGraph() || !CheckGraphOutputs()) return false;
    return ForEachNestedGraph(p_, [this](const RtGraph::RtGraphImpl& g) {
      return Checker(*g.const_property, graph_, true, g.graph_name).RunGraph();
    });
  }

 private:
  bool Refuse(const std::string& why) { return RefuseAs(why + in_); }
  bool RefuseAs(const std::string& why) {
    if (quiet_) return false;
    cerror("%s graph cannot run: %s!", graph_.c_str(), why.c_str());
    return false;
  }
  bool IsGraphInput(const std::string& name) const { return inputs_.count(name) != 0; }
  const RtIOInfo* Property(const std::string& name) const {
    auto it = p_.layers_io_property.find(name);
    return it == p_.layers_io_property.end() ? nullptr : &it->second;
  }
  const Writer* WriterOf(const std::string& name) const {
    auto it = writers_.find(name);
    return it == writers_.end() ? nullptr : &it->second;
  }

  // The run order and the writer of every tensor.
  bool Collect() { return CheckOrder() && CollectWriters(); }

  // The order list names every loaded layer exactly once.
  bool CheckOrder() {
    inputs_.insert(p_.graph_input_names.begin(), p_.graph_input_names.end());
    outputs_.insert(p_.graph_output_names.begin(), p_.graph_output_names.end());
    for (size_t i = 0; i < p_.graph_input_names.size(); ++i) input_position_.emplace(p_.graph_input_names[i], i);
    std::set<int32_t> seen;
    for (const int32_t index : p_.order_list) {
      auto layer = p_.origin_layer_map.find(index);
      if (layer == p_.origin_layer_map.end() || !layer->second || p_.origin_layer_type_map.count(index) == 0) {
        return Refuse(fmt::format("the order list names op index {}, which no layer has", index));
      }
      if (!seen.insert(index).second) return Refuse(fmt::format("the order list names op index {} twice", index));
    }
    for (const auto& [index, layer] : p_.origin_layer_map) {
      if (seen.count(index) == 0) return Refuse(fmt::format("op index {} is not in the order list", index));
    }
    return true;
  }

  // Each tensor has one writer, and no layer writes a graph input (the
  // caller's memory, bound afresh by every run).
  bool CollectWriters() {
    for (size_t pos = 0; pos < p_.order_list.size(); ++pos) {
      const int32_t index = p_.order_list[pos];
      const RtLayer* layer = p_.origin_layer_map.at(index).get();
      const int32_t op_type = p_.origin_layer_type_map.at(index);
      const auto& outputs = layer->GetOutputNames();
      for (size_t k = 0; k < outputs.size(); ++k) {
        const std::string& name = outputs[k];
        if (IsGraphInput(name)) return Refuse(fmt::format("op index {} writes graph input {}", index, name));
        if (Property(name) == nullptr) return Refuse(fmt::format("output {} of op index {} has no property", name, index));
        // Operators store whole elements: a static slot starts on one.
        const RtIOInfo& prop = *Property(name);
        const int64_t element = RtIOTensorHelper::GetElementSize(prop.data_type);
        if (prop.is_static_data && !prop.has_mem_reuse && element > 0 &&
            prop.static_offset % static_cast<uint64_t>(element) != 0) {
          return Refuse(fmt::format("output {} of op index {} at static offset {} splits its {}-byte elements", name,
                                    index, prop.static_offset, element));
        }
        auto [it, fresh] = writers_.emplace(name, Writer{index, op_type, pos, layer, k});
        if (!fresh) {
          return Refuse(fmt::format("tensor {} is written by op index {} and by op index {}", name, it->second.index,
                                    index));
        }
      }
    }
    return true;
  }

  // A layer reads graph inputs, constants and what earlier layers wrote,
  // never its own output.
  bool CheckInputs() {
    for (size_t pos = 0; pos < p_.order_list.size(); ++pos) {
      const int32_t index = p_.order_list[pos];
      const RtLayer& layer = *p_.origin_layer_map.at(index);
      const auto& outputs = layer.GetOutputNames();
      for (const auto& name : layer.GetInputNames()) {
        if (std::find(outputs.begin(), outputs.end(), name) != outputs.end()) {
          return Refuse(fmt::format("op index {} reads its own output {}", index, name));
        }
        if (IsGraphInput(name)) continue;
        const Writer* w = WriterOf(name);
        if (w == nullptr) {
          return Refuse(fmt::format("op index {} reads {}, which is no graph input and which no layer writes", index,
                                    name));
        }
        // Constants are bound while the runner is prepared, before any run.
        if (w->op_type != kOpConst && w->position > pos) {
          return Refuse(fmt::format("op index {} reads {} before op index {} writes it", index, name, w->index));
        }
      }
    }
    return true;
  }

  // Where a tensor lies inside the memory it names: its data offset when it
  // is static and lies in another tensor's memory, the start otherwise.
  static uint64_t OffsetOf(const RtIOInfo& prop) {
    return prop.is_static_data && prop.has_mem_reuse ? prop.data_offset : 0;
  }
  // The tensor whose memory a tensor lies in: the one it names, or itself.
  std::string OwnerOf(const std::string& name) const {
    const RtIOInfo* prop = Property(name);
    const Writer* w = WriterOf(name);
    if (prop == nullptr || !prop->has_mem_reuse || IsGraphInput(name)) return name;
    return w != nullptr && RebindsOutputs(w->op_type) ? name : prop->reuse_tensor_name;
  }

  // One set of rules for every output placed in another tensor's memory,
  // whatever the layer and the graph (main or nested), static or not:
  // - a reshape only names memory: it lies where its input lies;
  // - a layer that writes data writes it into the memory it names, which must
  //   be memory the graph owns and that holds it (a constant's bytes belong
  //   to every runner of the loaded graph; a nested graph's inputs and a
  //   control-flow layer's outputs are memory of another graph);
  // - a static reshape names memory, or nothing would fill its slot.
  // Each of these rules has one home: a constant in other memory and the
  // bounds of a tensor inside memory of a known size are CheckDataOffsetsOf's,
  // the data offsets of engine and copy layers CheckHardwareOffsets', the
  // writes over bytes still to be read CheckLiveness'.
  bool CheckReuse() {
    for (const auto& [name, w] : writers_) {
      const RtIOInfo& prop = *Property(name);
      // A reshape that names no memory never writes its static slot: its
      // readers would find bytes nothing put there.
      if (MovesNoData(w.op_type) && prop.is_static_data && !prop.has_mem_reuse) {
        return Refuse(fmt::format("static output {} of op index {} ({}) lies in no other tensor's memory, and a "
                                  "reshape writes none",
                                  name, w.index, OpTypeToStringName(w.op_type)));
      }
      if (!prop.has_mem_reuse) continue;
      const std::string& target = prop.reuse_tensor_name;
      const std::string where = fmt::format("output {} of op index {} reuses the memory of {}", name, w.index, target);
      if (target.empty() || target == name) return Refuse(where + ", which is no other tensor");
      const RtIOInfo* tprop = Property(target);
      const Writer* tw = WriterOf(target);
      const bool input = IsGraphInput(target);
      if (tprop == nullptr || (!input && tw == nullptr)) {
        return Refuse(where + ", which is no graph input and which no layer writes");
      }
      // Memory is shared by sharing the owner's record, so the offset of a
      // tensor is always relative to the owner: a chain would place it
      // elsewhere than its document says.
      if (!input && tprop->has_mem_reuse) return Refuse(where + ", which itself lies in the memory of another tensor");
      // A loop, condition or subgraph output takes a record of its own when
      // the layer points it at the nested graph's memory, leaving the
      // memory it names as it was: it lies in no other tensor's memory.
      if (RebindsOutputs(w.op_type)) continue;
      const bool constant = tw != nullptr && tw->op_type == kOpConst;
      const bool fixed = !input && !constant && tprop->is_static_data;
      const int64_t element = RtIOTensorHelper::GetElementSize(prop.data_type);
      if (element <= 0) return Refuse(where + fmt::format(" with element type {}, which has no size", prop.data_type));
      if (MovesNoData(w.op_type)) {
        if (prop.data_type != tprop->data_type) {
          return Refuse(where + fmt::format(": a reshape keeps the element type, {} is not {}",
                                            SimDataTypeToStringName(prop.data_type),
                                            SimDataTypeToStringName(tprop->data_type)));
        }
        // The output is the input under another shape.
        const auto& inputs = w.layer->GetInputNames();
        if (inputs.empty()) return Refuse(where + ": a reshape without an input names no memory");
        const std::string owner = OwnerOf(inputs.front());
        if (owner != target) {
          return Refuse(where + fmt::format(": a reshape lies where its input {} lies, in the memory of {}",
                                            inputs.front(), owner));
        }
        const RtIOInfo* iprop = Property(inputs.front());
        const uint64_t at = iprop != nullptr ? OffsetOf(*iprop) : 0;
        if (OffsetOf(prop) != at) {
          return Refuse(where + fmt::format(" at data offset {}: a reshape lies where its input {} lies, at {}",
                                            OffsetOf(prop), inputs.front(), at));
        }
      } else {
        // A constant's bytes belong to the loaded graph and are shared by
        // every runner of it: no layer may write into them.
        if (constant) return Refuse(where + ", a constant that layers may not write");
        if (tw != nullptr && RebindsOutputs(tw->op_type)) {
          return Refuse(where + fmt::format(", the output of a {} layer, which lies in its nested graph's memory",
                                            OpTypeToStringName(tw->op_type)));
        }
        // A nested graph's inputs are the enclosing layer's inputs (and a
        // loop's earlier passes' outputs): memory that later layers of the
        // enclosing graph may still read.
        if (nested_ && input) return Refuse(where + ", an input of this nested graph, which the enclosing graph owns");
        // Engine and copy layers address a tensor by the start of its
        // memory: CheckHardwareOffsets refuses any other data offset.
        if (!prop.is_static_data) {
          // Outside the static pool the layer takes a block of its own at run
          // time and rebinds the shared record to it, which would move an
          // input, a constant or a static tensor away from its memory.
          if (input || fixed) {
            return Refuse(where + ", which has memory of its own; the output lies outside the static pool");
          }
          if (tw != nullptr && tw->position > w.position) {
            return Refuse(where + fmt::format(" before op index {} writes it", tw->index));
          }
          continue;
        }
      }
      const uint64_t offset = OffsetOf(prop);
      if (offset % static_cast<uint64_t>(element) != 0) {
        return Refuse(where + fmt::format(" at data offset {}, which is not a multiple of its {}-byte elements",
                                          offset, element));
      }
      // Inside memory the load knows the size of (a constant's bytes, a
      // static slot) CheckDataOffsetsOf has bounded the tensor. A graph input
      // (the caller's memory) or a block taken during the run is sized at run
      // time, where the layer that reads or writes the output checks it.
      if (!constant && !fixed && tw != nullptr && tw->position > w.position) {
        return Refuse(where + fmt::format(" before op index {} writes it", tw->index));
      }
    }
    return true;
  }

  // Engine layers address every tensor they read or write by the start of
  // its memory record: a tensor that lies at a data offset inside other
  // memory would be read or written elsewhere.
  bool CheckHardwareOffsets() {
    for (size_t pos = 0; pos < p_.order_list.size(); ++pos) {
      const int32_t index = p_.order_list[pos];
      if (p_.origin_layer_type_map.at(index) != kOpHardware) continue;
      const RtLayer& layer = *p_.origin_layer_map.at(index);
      for (const auto* names : {&layer.GetInputNames(), &layer.GetOutputNames()}) {
        for (const auto& name : *names) {
          const RtIOInfo* prop = Property(name);
          if (prop != nullptr && OffsetOf(*prop) != 0) {
            return Refuse(fmt::format("hardware op index {} addresses {} at data offset {}, which engines do not "
                                      "apply",
                                      index, name, OffsetOf(*prop)));
          }
        }
      }
    }
    return true;
  }

  // Where a tensor's bytes lie: a memory (the static pool, or the memory of
  // the tensor that owns it) and a byte range in it; an end not known before
  // the run is the end of that memory.
  struct Place {
    std::string memory;
    uint64_t begin = 0;
    uint64_t end = std::numeric_limits<uint64_t>::max();
  };
  static constexpr const char* kPool = "";  // no tensor has an empty name: the static pool
  static uint64_t End(uint64_t begin, uint64_t bytes) {
    uint64_t end = 0;
    return __builtin_add_overflow(begin, bytes, &end) ? std::numeric_limits<uint64_t>::max() : end;
  }
  Place PlaceOf(const std::string& name, int depth = 0) const {
    const Writer* w = WriterOf(name);
    // A reshape lies where its input lies (CheckReuse saw to it).
    if (w != nullptr && MovesNoData(w->op_type) && !w->layer->GetInputNames().empty() && depth < 64) {
      return PlaceOf(w->layer->GetInputNames().front(), depth + 1);
    }
    const std::string owner = OwnerOf(name);
    const RtIOInfo* oprop = Property(owner);
    const RtIOInfo* prop = Property(name);
    const Writer* ow = WriterOf(owner);
    const uint64_t at = prop != nullptr && owner != name ? OffsetOf(*prop) : 0;
    const bool sized = prop != nullptr && prop->is_static_data;
    // A static slot of its own is a range of the static pool, where the
    // memory plan may give tensors that are never live together one place.
    if (oprop != nullptr && !IsGraphInput(owner) && ow != nullptr && ow->op_type != kOpConst &&
        !RebindsOutputs(ow->op_type) && !InCallerMemory(owner) && oprop->is_static_data && !oprop->has_mem_reuse) {
      const uint64_t begin = End(oprop->static_offset, at);
      return {kPool, begin, sized ? End(begin, prop->static_bytes) : std::numeric_limits<uint64_t>::max()};
    }
    Place place{owner, at, std::numeric_limits<uint64_t>::max()};
    if (sized && owner != name) place.end = End(at, prop->static_bytes);
    return place;
  }
  // A graph output that an engine or batch-loop layer writes lies in the
  // caller's memory: the layer points its record there, static slot or not.
  bool InCallerMemory(const std::string& name) const {
    const Writer* w = WriterOf(name);
    return !nested_ && w != nullptr && (w->op_type == kOpHardware || w->op_type == kOpBatchLoop) &&
           outputs_.count(name) != 0;
  }
  static bool Meet(const Place& a, const Place& b) {
    return a.memory == b.memory && a.begin < b.end && b.begin < a.end;
  }

  // Where the bytes a tensor stands for may lie: its place, and for the
  // output of a loop, condition or subgraph (which points its record at its
  // nested graph's output when it runs) the places of that output in each of
  // its nested graphs: a slot of the static pool, or the enclosing layer's
  // input that the nested graph hands back. Each nested graph's places are
  // its own memory names and are not comparable here, except the static
  // pool's, which every graph shares.
  std::vector<Place> PlacesOf(const std::string& name, int depth = 0) const {
    auto known = places_.find(name);
    if (known != places_.end()) return known->second;
    std::vector<Place> places = FindPlaces(name, depth);
    places_.emplace(name, places);
    return places;
  }
  std::vector<Place> FindPlaces(const std::string& name, int depth) const {
    const Writer* w = WriterOf(name);
    if (w != nullptr && MovesNoData(w->op_type) && !w->layer->GetInputNames().empty() && depth < 64) {
      return PlacesOf(w->layer->GetInputNames().front(), depth + 1);
    }
    std::vector<Place> places{PlaceOf(name)};
    if (w == nullptr || !RebindsOutputs(w->op_type) || depth >= 64) return places;
    const size_t k = w->output;
    // A condition's first input is its flag; the others are its branches'.
    const size_t first_input = w->op_type == kOpCondition ? 1 : 0;
    for (const RtGraph::RtGraphImpl* g : NestedGraphsOf(*w->layer)) {
      const RtGraphConstProperty& np = *g->const_property;
      if (k >= np.graph_output_names.size()) continue;
      const Checker* collected = Nested(*g);
      if (collected == nullptr) continue;  // refused by its own check
      const Checker& nested = *collected;
      const std::string& out = np.graph_output_names[k];
      auto in = nested.input_position_.find(out);
      if (in != nested.input_position_.end()) {
        const size_t at = in->second + first_input;
        const auto& mine = w->layer->GetInputNames();
        if (at < mine.size()) {
          for (const Place& pl : PlacesOf(mine[at], depth + 1)) places.push_back(pl);
        }
        continue;
      }
      for (const Place& pl : nested.PlacesOf(out, depth + 1)) {
        if (pl.memory == kPool) places.push_back(pl);
      }
    }
    return places;
  }

  // The slots of the static pool that a layer's nested graphs, and the
  // graphs nested in them, write while it runs.
  std::vector<Place> NestedPoolWrites(const RtLayer& layer) const {
    std::vector<Place> places;
    std::vector<const RtGraph::RtGraphImpl*> graphs = NestedGraphsOf(layer);
    std::set<const RtGraphConstProperty*> seen;
    for (size_t i = 0; i < graphs.size(); ++i) {
      const RtGraphConstProperty& np = *graphs[i]->const_property;
      if (!seen.insert(&np).second) continue;
      const Checker* nested = Nested(*graphs[i]);
      if (nested == nullptr) continue;  // refused by its own check
      const std::vector<Place>& own = nested->OwnPoolWrites();
      places.insert(places.end(), own.begin(), own.end());
      const std::vector<const RtGraph::RtGraphImpl*>& below = nested->GraphsBelow();
      graphs.insert(graphs.end(), below.begin(), below.end());
    }
    return places;
  }

  // The slots of the static pool that this graph's own layers write, found
  // once.
  const std::vector<Place>& OwnPoolWrites() const {
    if (!own_pool_writes_) {
      own_pool_writes_ = std::make_unique<std::vector<Place>>();
      for (const auto& [name, w] : writers_) {
        if (MovesNoData(w.op_type) || w.op_type == kOpConst) continue;
        const Place pl = PlaceOf(name);
        if (pl.memory == kPool) own_pool_writes_->push_back(pl);
      }
    }
    return *own_pool_writes_;
  }
  // The graphs this graph's layers hold, in the order of their layers.
  const std::vector<const RtGraph::RtGraphImpl*>& GraphsBelow() const {
    if (!graphs_below_) {
      graphs_below_ = std::make_unique<std::vector<const RtGraph::RtGraphImpl*>>();
      for (const auto& [index, l] : p_.origin_layer_map) {
        if (!l) continue;
        for (const RtGraph::RtGraphImpl* below : NestedGraphsOf(*l)) graphs_below_->push_back(below);
      }
    }
    return *graphs_below_;
  }
  // A quiet checker of nested graph g with its writers collected, made once
  // per graph and shared by the checkers below this one; null when g's own
  // check refuses it.
  const Checker* Nested(const RtGraph::RtGraphImpl& g) const {
    if (nested_cache_ == nullptr) {
      own_nested_cache_ = std::make_unique<NestedCache>();
      nested_cache_ = own_nested_cache_.get();
    }
    NestedCache& cache = *nested_cache_;
    auto it = cache.find(g.const_property.get());
    if (it == cache.end()) {
      auto checker = std::make_unique<Checker>(*g.const_property, graph_, true, g.graph_name, true);
      checker->nested_cache_ = nested_cache_;
      if (!checker->Collect()) checker.reset();
      it = cache.emplace(g.const_property.get(), std::move(checker)).first;
    }
    return it->second.get();
  }

  // May the layer that writes tensor `wrote` write it over `read`, an input
  // of its own at the same start with elements of one size? Outside the
  // static pool a layer takes a block of its own for its output, so only a
  // static output lies over the input's bytes: only an operator that computes
  // each element from the input elements at the same place may write there,
  // over an input of as many elements (shapes the load knows; a broadcast
  // the load cannot see fails the run).
  bool InPlaceAllowed(const std::string& read, const std::string& wrote, std::string& why) const {
    const RtIOInfo* rprop = Property(read);
    const RtIOInfo* wprop = Property(wrote);
    const Writer* w = WriterOf(wrote);
    if (rprop == nullptr || wprop == nullptr || w == nullptr) return false;
    if (!wprop->is_static_data) return true;
    // A memory-to-memory layer whose copies each put a byte back where it
    // was read from.
    const auto* hw = w->op_type == kOpHardware ? dynamic_cast<const RtHwOp*>(w->layer) : nullptr;
    if (hw != nullptr && hw->attr() && CopiesInPlace(*hw->attr(), read, wrote)) return true;
    const auto* cpu = w->op_type == kOpCpu ? dynamic_cast<const RtRUDo*>(w->layer) : nullptr;
    if (cpu == nullptr || !cpu->ElementsInPlace()) {
      why = fmt::format("op index {} ({}{}) writes {} over its input {}, which only an elementwise operator may do",
                        w->index, OpTypeToStringName(w->op_type), cpu != nullptr ? " " + cpu->attr().func_name : "",
                        wrote, read);
      return false;
    }
    const auto& rs = rprop->static_shape;
    const auto& ws = wprop->static_shape;
    const int64_t read_count = RtIOTensorHelper::GetDataSize(rs);
    if (!rs.empty() && !ws.empty() && (read_count < 0 || read_count != RtIOTensorHelper::GetDataSize(ws))) {
      why = fmt::format("op index {} writes {} of shape [{}] over its input {} of shape [{}], whose elements lie "
                        "elsewhere",
                        w->index, wrote, fmt::join(ws, ", "), read, fmt::join(rs, ", "));
      return false;
    }
    return true;
  }

  // Memory holds what was written there last. A tensor may be read (by a
  // layer, or as a nested graph's output when its run ends) only while what it names
  // is still there: no layer, and no layer of a nested graph that a layer
  // runs, writes bytes of it between the write the tensor stands for and the
  // read. A layer may write its output over an input it reads (in place)
  // when both start at the same byte with elements of one size and the
  // operator works element by element; two outputs of one layer never share
  // a byte.
  bool CheckLiveness() {
    const size_t kEnd = p_.order_list.size();  // graph outputs are read when the run ends
    // Position (+1) of the write that a tensor's bytes come from: its
    // writer's, or for a reshape its input's; 0 for graph inputs and
    // constants, which are there before the run.
    std::map<std::string, size_t> source;
    std::function<size_t(const std::string&, int)> source_of = [&](const std::string& name, int depth) -> size_t {
      auto known = source.find(name);
      if (known != source.end()) return known->second;
      const Writer* w = WriterOf(name);
      size_t at = 0;
      if (w != nullptr && w->op_type != kOpConst) {
        at = w->position + 1;
        const auto& inputs = w->layer->GetInputNames();
        if (MovesNoData(w->op_type) && !inputs.empty() && depth < 64) at = source_of(inputs.front(), depth + 1);
      }
      source[name] = at;
      return at;
    };
    struct Write {
      size_t at;  // position + 1
      std::string tensor;  // empty for the slots a layer's nested graphs write
      Place place;
      int32_t index;  // of the layer
    };
    // Writes by memory, in run order.
    std::map<std::string, std::vector<Write>> writes;
    for (size_t pos = 0; pos < p_.order_list.size(); ++pos) {
      const int32_t index = p_.order_list[pos];
      const int32_t op_type = p_.origin_layer_type_map.at(index);
      if (MovesNoData(op_type) || op_type == kOpConst) continue;
      const RtLayer& layer = *p_.origin_layer_map.at(index);
      std::vector<Write> mine;
      for (const auto& name : layer.GetOutputNames()) mine.push_back({pos + 1, name, PlaceOf(name), index});
      for (size_t i = 0; i < mine.size(); ++i) {
        for (size_t j = i + 1; j < mine.size(); ++j) {
          if (Meet(mine[i].place, mine[j].place)) {
            return Refuse(fmt::format("op index {} writes {} and {} into the same bytes", index, mine[i].tensor,
                                      mine[j].tensor));
          }
        }
      }
      for (const Place& pl : NestedPoolWrites(layer)) mine.push_back({pos + 1, std::string(), pl, index});
      for (const Write& w : mine) writes[w.place.memory].push_back(w);
    }
    // Every read: a tensor read at a position (kEnd for a graph output) in
    // each of its places, in the order the rules are told; each may meet
    // the writes after its source up to the reader's own.
    struct Read {
      const std::string* tensor;
      size_t at;
      size_t from;
      Place place;
      bool refused = false;
      std::string why;
    };
    std::vector<Read> reads;
    auto add_read = [&](const std::string& read, size_t at) {
      const size_t from = source_of(read, 0);
      for (const Place& place : PlacesOf(read)) {
        if (writes.count(place.memory) == 0 || from > at) continue;
        reads.push_back({&read, at, from, place, false, std::string()});
      }
    };
    for (size_t pos = 0; pos < p_.order_list.size(); ++pos) {
      for (const auto& name : p_.origin_layer_map.at(p_.order_list[pos])->GetInputNames()) add_read(name, pos);
    }
    // A nested graph's outputs are handed on when its run ends. The main
    // graph's reach the caller's memory when a CPU or control-flow layer
    // writes them (copied, or computed there when they share no memory);
    // engine and batch-loop layers point their record at the caller's memory,
    // which then holds what is written into that record until the run ends,
    // as does a graph input given back as an output.
    for (const auto& name : p_.graph_output_names) {
      if (!nested_ && WriterOf(name) != nullptr && !InCallerMemory(name)) continue;
      add_read(name, kEnd);
    }
    // What a write that meets a read means for it: nothing, or its refusal.
    auto judge = [&](Read& r, const Write& w) {
      const std::string& read = *r.tensor;
      const std::string when = r.at == kEnd ? std::string("as a graph output")
                                            : fmt::format("by op index {}", p_.order_list[r.at]);
      if (w.tensor.empty()) {
        // A nested graph reads its layer's inputs while it runs.
        r.why = w.at == r.at + 1
                    ? fmt::format("a nested graph of op index {} writes over {}, which that layer reads", w.index, read)
                    : fmt::format("{} is read {} after a nested graph of op index {} writes over its bytes", read,
                                  when, w.index);
        r.refused = true;
        return;
      }
      if (w.tensor == read || source_of(w.tensor, 0) == r.from) return;
      if (w.at == r.at + 1) {
        // The reader itself writes these bytes: in place.
        const RtIOInfo* rprop = Property(read);
        const RtIOInfo* wprop = Property(w.tensor);
        if (rprop != nullptr && wprop != nullptr && r.place.begin == w.place.begin &&
            RtIOTensorHelper::GetElementSize(rprop->data_type) == RtIOTensorHelper::GetElementSize(wprop->data_type)) {
          if (InPlaceAllowed(read, w.tensor, r.why)) return;
        } else {
          r.why = fmt::format("op index {} writes {} over {}, which it reads elsewhere in those bytes", w.index,
                              w.tensor, read);
        }
        r.refused = true;
        return;
      }
      r.why = fmt::format("{} is read {} after op index {} writes {} over its bytes", read, when, w.index, w.tensor);
      r.refused = true;
    };
    // The writes in run order, each meeting only the reads live at its
    // position (from < at <= reader + 1) whose bytes it meets: a read's
    // first refusal is its earliest such write, and the sweep costs the
    // reads and writes and the meetings found, not a walk over the writes
    // of each read's lifetime.
    std::map<std::string, LiveReads> live;
    for (const auto& [memory, ws] : writes) {
      std::vector<uint64_t> points;
      for (const Write& w : ws) points.push_back(w.place.begin);
      live.emplace(memory, LiveReads(std::move(points)));
    }
    for (const Read& r : reads) live.at(r.place.memory).AddPoints(r.place.begin, r.place.end);
    for (auto& [memory, l] : live) l.Build();
    std::vector<size_t> by_start(reads.size()), by_end(reads.size());
    for (size_t i = 0; i < reads.size(); ++i) by_start[i] = by_end[i] = i;
    std::stable_sort(by_start.begin(), by_start.end(), [&](size_t a, size_t b) { return reads[a].from < reads[b].from; });
    std::stable_sort(by_end.begin(), by_end.end(), [&](size_t a, size_t b) { return reads[a].at < reads[b].at; });
    std::vector<const Write*> in_order;
    for (const auto& [memory, ws] : writes) {
      for (const Write& w : ws) in_order.push_back(&w);
    }
    // Writes of one position keep the order they were listed in.
    std::stable_sort(in_order.begin(), in_order.end(), [](const Write* a, const Write* b) { return a->at < b->at; });
    size_t next_start = 0, next_end = 0;
    std::vector<size_t> met;
    for (size_t k = 0; k < in_order.size();) {
      const size_t at = in_order[k]->at;
      // Live from the write after their source on.
      for (; next_start < by_start.size() && reads[by_start[next_start]].from < at; ++next_start) {
        const size_t i = by_start[next_start];
        if (reads[i].at + 1 >= at) live.at(reads[i].place.memory).Add(i, reads[i].place.begin, reads[i].place.end);
      }
      // Over after the reader's own writes.
      for (; next_end < by_end.size() && reads[by_end[next_end]].at + 1 < at; ++next_end) {
        const size_t i = by_end[next_end];
        live.at(reads[i].place.memory).Remove(i, reads[i].place.begin, reads[i].place.end);
      }
      for (; k < in_order.size() && in_order[k]->at == at; ++k) {
        const Write& w = *in_order[k];
        LiveReads& l = live.at(w.place.memory);
        met.clear();
        l.Meeting(w.place.begin, w.place.end, met);
        for (const size_t i : met) {
          // A write of no bytes meets what lies on both sides of its place
          // (Meet), not what starts there.
          if (w.place.begin == w.place.end && reads[i].place.begin == w.place.begin) continue;
          judge(reads[i], w);
          if (reads[i].refused) l.Remove(i, reads[i].place.begin, reads[i].place.end);
        }
      }
    }
    for (const Read& r : reads) {
      if (r.refused) return Refuse(r.why);
    }
    return true;
  }

  // Every graph output reaches the caller's memory: a CPU operator copies
  // what it writes there, a loop, condition or subgraph copies what its
  // nested graph handed on; a reshape only names memory, so a graph output
  // written by one reaches the caller through the copy of the CPU operator
  // that writes the tensor it stands for (DeliveringTensor); a constant is
  // never copied. What the caller receives is the value the output stands
  // for, whatever layers write those bytes later.
  bool CheckGraphOutputs() {
    std::map<std::string, std::string> delivered;  // tensor -> graph output its writer copies
    std::unique_ptr<DeliveringTensors> delivering;  // made for the first output a reshape writes
    for (const auto& name : p_.graph_output_names) {
      if (IsGraphInput(name)) continue;  // the caller's own tensor
      const Writer* w = WriterOf(name);
      if (w == nullptr) return Refuse(fmt::format("graph output {} is written by no layer", name));
      const RtIOInfo& prop = *Property(name);
      if (w->op_type == kOpConst) {
        return Refuse(fmt::format("graph output {} is a constant of op index {}, which never reaches the caller's "
                                  "memory",
                                  name, w->index));
      }
      if (!MovesNoData(w->op_type)) {
        // Engine and batch-loop layers point the shared record at the
        // caller's memory, which would move the other tensor there too.
        if (prop.has_mem_reuse && (w->op_type == kOpHardware || w->op_type == kOpBatchLoop)) {
          return Refuse(fmt::format("graph output {} of op index {} ({}) lies in the memory of {}, which an engine "
                                    "or batch-loop output may not",
                                    name, w->index, OpTypeToStringName(w->op_type), prop.reuse_tensor_name));
        }
        continue;
      }
      if (!prop.has_mem_reuse) {
        return Refuse(fmt::format("graph output {} is written only by op index {} ({}), which moves no data", name,
                                  w->index, OpTypeToStringName(w->op_type)));
      }
      if (!delivering) delivering = std::make_unique<DeliveringTensors>(p_);
      const std::string source = delivering->Of(name);
      const Writer* sw = WriterOf(source);
      if (sw == nullptr || sw->op_type != kOpCpu) {
        return Refuse(fmt::format("graph output {} of op index {} ({}) stands for {}, which no CPU operator writes",
                                  name, w->index, OpTypeToStringName(w->op_type), source));
      }
      // One copy per tensor: its writer copies it to one caller's memory.
      if (outputs_.count(source) != 0) {
        return Refuse(fmt::format("graph outputs {} and {} share memory", name, source));
      }
      auto [it, fresh] = delivered.emplace(source, name);
      if (!fresh) return Refuse(fmt::format("graph outputs {} and {} both stand for {}", it->second, name, source));
    }
    return true;
  }

  // Preparing a runner builds a runner copy of each nested graph for every
  // layer that uses it, at every level: bounded, however the document nests,
  // both in runners and in what they copy and encode.
  bool CheckNestedRunners() {
    const NestedWork n = NestedRunnerWork(p_, {kMaxNestedRunners, kMaxNestedRunnerUnits});
    if (n.runners > kMaxNestedRunners) {
      return Refuse(fmt::format("a runner of it would build more than {} nested runners", kMaxNestedRunners));
    }
    if (n.units > kMaxNestedRunnerUnits) {
      return Refuse(fmt::format("its nested runners would prepare more than {} layers and engine records",
                                kMaxNestedRunnerUnits));
    }
    return true;
  }

  // A static tensor's data offset places it inside the memory of the tensor
  // it reuses: without one it names no memory (the runner would place the
  // tensor elsewhere than its document says), and with one the tensor lies
  // inside that memory, its end computed without wrapping, where the load
  // knows the memory's size (a constant's bytes, a static slot).
  bool CheckDataOffsetsOf(const RtGraphConstProperty& g, const std::string& in) {
    const std::unordered_set<std::string> inputs(g.graph_input_names.begin(), g.graph_input_names.end());
    std::map<std::string, const RtConstOp*> constants;
    for (const auto& [index, layer] : g.origin_layer_map) {
      const auto* constant = dynamic_cast<const RtConstOp*>(layer.get());
      if (constant == nullptr) continue;
      for (const auto& name : constant->GetOutputNames()) constants.emplace(name, constant);
    }
    for (const auto& [index, layer] : g.origin_layer_map) {
      if (!layer) continue;
      for (const auto& name : layer->GetOutputNames()) {
        auto it = g.layers_io_property.find(name);
        if (it == g.layers_io_property.end()) continue;
        const RtIOInfo& prop = it->second;
        const uint64_t offset = prop.data_offset, bytes = prop.static_bytes;
        const std::string where = fmt::format("output {} of op index {}{} at data offset {}", name, index, in, offset);
        // A constant layer points its output's record at its own bytes when the
        // runner is prepared: in another tensor's memory, that record is the
        // other tensor's too (a graph input's is rebound by every run, which
        // would hand the constant the caller's bytes).
        if (prop.has_mem_reuse && dynamic_cast<const RtConstOp*>(layer.get()) != nullptr) {
          return RefuseAs(where + ", a constant in the memory of " + prop.reuse_tensor_name);
        }
        if (!prop.is_static_data) continue;
        uint64_t end = 0;
        if (__builtin_add_overflow(offset, bytes, &end)) return RefuseAs(where + ", past any memory");
        // A static tensor of its own lies at its static offset; its data offset
        // places nothing, and files may carry any value there that fits.
        if (!prop.has_mem_reuse) continue;
        auto target = g.layers_io_property.find(prop.reuse_tensor_name);
        auto constant = constants.find(prop.reuse_tensor_name);
        uint64_t capacity = 0;
        if (constant != constants.end()) {
          capacity = constant->second->DataBytes();
        } else if (target != g.layers_io_property.end() && target->second.is_static_data &&
                   !target->second.has_mem_reuse && inputs.count(target->first) == 0) {
          capacity = target->second.static_bytes;
        } else {
          continue;  // a graph input or a block of the run: its layer checks it
        }
        if (end > capacity) {
          return RefuseAs(where + fmt::format(": [{}, {}) lies outside the {} bytes of {}", offset, end, capacity,
                                            prop.reuse_tensor_name));
        }
      }
    }
    return true;
  }

  const RtGraphConstProperty& p_;
  const std::string graph_;
  const bool nested_;
  const bool quiet_;
  const std::string name_;  // of a nested graph
  const std::string in_;    // where a nested graph's refusal happened
  std::set<std::string> inputs_;
  std::set<std::string> outputs_;  // graph outputs
  std::map<std::string, size_t> input_position_;  // first place of each graph input's name
  std::map<std::string, Writer> writers_;
  mutable std::map<std::string, std::vector<Place>> places_;  // PlacesOf, once per tensor
  mutable std::unique_ptr<std::vector<Place>> own_pool_writes_;
  mutable std::unique_ptr<std::vector<const RtGraph::RtGraphImpl*>> graphs_below_;
  // Nested checkers by graph, shared by a checker and the nested checkers it
  // makes: the first checker that needs one owns it, and the nested checkers
  // (which it owns) only point to it.
  using NestedCache = std::map<const RtGraphConstProperty*, std::unique_ptr<Checker>>;
  mutable std::unique_ptr<NestedCache> own_nested_cache_;
  mutable NestedCache* nested_cache_ = nullptr;
};

}  // namespace

DeliveringTensors::DeliveringTensors(const RtGraphConstProperty& property) {
  for (const auto& [index, layer] : property.origin_layer_map) {
    auto type = property.origin_layer_type_map.find(index);
    if (!layer || type == property.origin_layer_type_map.end()) continue;
    for (const auto& name : layer->GetOutputNames()) writers_.emplace(name, std::make_pair(type->second, layer.get()));
  }
}

std::string DeliveringTensors::Of(const std::string& output) {
  // The reshapes from output on, up to a tensor that no reshape writes, one
  // found before, or one seen twice: a damaged document may chain reshapes
  // in a ring, which has no end (the load check refuses it).
  std::vector<std::string> path;
  std::unordered_set<std::string> seen;
  std::string name = output;
  std::string end;
  while (true) {
    auto known = found_.find(name);
    if (known != found_.end()) {
      end = known->second;
      break;
    }
    auto w = writers_.find(name);
    if (w == writers_.end() || !MovesNoData(w->second.first) || w->second.second->GetInputNames().empty() ||
        !seen.insert(name).second) {
      end = name;
      break;
    }
    path.push_back(name);
    name = w->second.second->GetInputNames().front();
  }
  for (const auto& step : path) found_.emplace(step, end);
  return end;
}

HX_ErrorCode CheckLoadedGraph(const RtGraphConstProperty& property, const std::string& graph_name) {
  return Checker(property, graph_name, false).Run() ? HX_SUCCESS : HX_MODEL_GRAPH_ATTR_ERROR;
}

}  // namespace rt_graph
