// What the control-flow layers share: building nested runners from the
// enclosing document, preparing runner copies of them, binding op inputs to
// nested inputs, reading loop controls, and handing nested outputs back.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/element_count.h"
#include "common/logging.h"
#include "common/shape_text.h"
#include "rtgraph/op_types.h"
#include "rtgraph/param_common.h"
#include "rtgraph/rt_empty_tensors.h"
#include "rtgraph/rt_hw_layers.h"
#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "rtgraph/rt_subgraph.h"
#include "tools/ARM/HXDevMem.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

void* Addr(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// A runner copy of a loaded graph copies each of its layers and encodes the
// engine records (blocks, copies) of its hardware layers: the work units of
// the graph's own layers.
uint64_t OwnUnits(const RtGraphConstProperty& p) {
  uint64_t units = 0;
  for (const auto& entry : p.origin_layer_map) {
    if (!entry.second) continue;
    units += 1;
    if (const auto* hw = dynamic_cast<const RtHwOp*>(entry.second.get())) units += hw->attr()->BlockCount();
  }
  return units;
}

// What one runner copy of a loaded graph prepares: its own units, and the
// work of the nested runners below its layers.
struct GraphWork {
  uint64_t own = 0;
  NestedWork below;
};

const GraphWork& CountGraphWork(const RtGraphConstProperty& p, const NestedWork& limit,
                                std::map<const RtGraphConstProperty*, GraphWork>& counted) {
  auto known = counted.find(&p);
  if (known != counted.end()) return known->second;
  GraphWork w;
  w.own = OwnUnits(p);
  NestedWork& n = w.below;
  auto over = [&limit, &n] { return n.runners > limit.runners || n.units > limit.units; };
  for (const auto& entry : p.origin_layer_map) {
    if (!entry.second) continue;
    for (const RtGraph::RtGraphImpl* g : NestedGraphsOf(*entry.second)) {
      const GraphWork& nested = CountGraphWork(*g->const_property, limit, counted);
      // Before the cut each sum is at most its limit plus one use (a runner
      // and its cut count, or one graph's units and its cut count): no
      // overflow.
      n.runners += 1 + nested.below.runners;
      n.units += nested.own + nested.below.units;
      if (over()) break;
    }
    if (over()) break;
  }
  n.runners = std::min(n.runners, limit.runners + 1);
  n.units = std::min(n.units, limit.units + 1);
  return counted.emplace(&p, w).first->second;
}

}  // namespace

std::vector<const RtGraph::RtGraphImpl*> NestedGraphsOf(const RtLayer& layer) {
  std::vector<const RtGraph::RtGraphImpl*> graphs;
  auto add = [&graphs](const RtGraphImplPtr& g) {
    if (g && g->const_property && std::find(graphs.begin(), graphs.end(), g.get()) == graphs.end()) {
      graphs.push_back(g.get());
    }
  };
  if (const auto* loop = dynamic_cast<const RtLoop*>(&layer)) {
    add(loop->attr().sub_graph_impl);
  } else if (const auto* batch = dynamic_cast<const RtBatchLoop*>(&layer)) {
    add(batch->attr().sub_graph_impl);
  } else if (const auto* sub = dynamic_cast<const RtSubGraph*>(&layer)) {
    add(sub->attr().sub_graph_impl);
  } else if (const auto* cond = dynamic_cast<const RtCondition*>(&layer)) {
    for (const auto& g : cond->attr().sub_graph_impls) add(g);
  }
  return graphs;
}

bool ForEachNestedGraph(const RtGraphConstProperty& property,
                        const std::function<bool(const RtGraph::RtGraphImpl&)>& visit) {
  std::vector<const RtGraph::RtGraphImpl*> graphs;
  std::set<const RtGraphConstProperty*> seen{&property};
  auto add_below = [&](const RtGraphConstProperty& g) {
    for (const auto& [index, layer] : g.origin_layer_map) {
      if (!layer) continue;
      for (const RtGraph::RtGraphImpl* nested : NestedGraphsOf(*layer)) {
        if (seen.insert(nested->const_property.get()).second) graphs.push_back(nested);
      }
    }
  };
  add_below(property);
  for (size_t i = 0; i < graphs.size(); ++i) {
    if (!visit(*graphs[i])) return false;
    add_below(*graphs[i]->const_property);
  }
  return true;
}

HX_ErrorCode CheckGraphAndNested(const RtGraphConstProperty& property,
                                 const std::function<bool(const RtGraphConstProperty&, const std::string&)>& check) {
  const bool fit = check(property, std::string()) && ForEachNestedGraph(property, [&check](const RtGraph::RtGraphImpl& g) {
    return check(*g.const_property, " in nested graph " + g.graph_name);
  });
  return fit ? HX_SUCCESS : HX_MODEL_GRAPH_ATTR_ERROR;
}

NestedWork NestedRunnerWork(const RtGraphConstProperty& property, const NestedWork& limit) {
  std::map<const RtGraphConstProperty*, GraphWork> counted;
  return CountGraphWork(property, limit, counted).below;
}

namespace {

template <typename Document>
RtGraphImplPtr BuildNested(RtGraph::RtGraphImpl* runner, Document&& document, const std::string& name) {
  if (runner == nullptr || !runner->const_property) return nullptr;
  const RtGraphConstProperty& outer = *runner->const_property;
  auto nested = std::make_shared<RtGraph::RtGraphImpl>();
  auto p = std::make_shared<RtGraphConstProperty>();
  p->dev_id = outer.dev_id;
  p->const_data_dev_mem = outer.const_data_dev_mem;
  // The same device: layers of the nested graph map and copy with its handle.
  p->device_resource = outer.device_resource;
  p->device_resource_handle = outer.device_resource_handle;
  p->static_mem_pool_size = outer.static_mem_pool_size;
  p->hw_in_out_mem_size = outer.hw_in_out_mem_size;
  p->const_data_len = outer.const_data_len;
  p->split_subgraph_layer_list_flag = outer.split_subgraph_layer_list_flag;
  p->split_subgraph_map = outer.split_subgraph_map;
  p->is_main_graph = false;
  p->hw_params_need_tcm_memory_size = 0;
  p->nested_depth = outer.nested_depth + 1;
  p->copy_check_budget = outer.copy_check_budget;
  nested->const_property = std::move(p);
  const HX_ErrorCode code = nested->LoadGraph(std::forward<Document>(document), name);
  if (code != HX_SUCCESS) {
    cerror("Subgraph [%s] load error, error code: %d!", name.c_str(), static_cast<int>(code));
    return nullptr;
  }
  return nested;
}

}  // namespace

RtGraphImplPtr CreateSubgraphImpl(RtGraph::RtGraphImpl* runner, const json& document, const std::string& name) {
  return BuildNested(runner, document, name);
}

RtGraphImplPtr CreateSubgraphImpl(RtGraph::RtGraphImpl* runner, json&& document, const std::string& name) {
  return BuildNested(runner, std::move(document), name);
}

RtGraphImplPtr PrepareNestedRunner(const RtGraphImplPtr& nested, RtGraph::RtGraphImpl* owner) {
  if (!nested || owner == nullptr) return nullptr;
  auto copy = nested->Clone();
  copy->static_mem_pool_phy_start_ptr = owner->static_mem_pool_phy_start_ptr;
  copy->static_mem_pool_vir_start_ptr = owner->static_mem_pool_vir_start_ptr;
  copy->hw_in_out_statr_addr = owner->hw_in_out_statr_addr;
  copy->run_mem_pool_ = owner->run_mem_pool_;
  // A nested runner that could not be prepared would run only part of its
  // layers and report success: the layer copy is refused instead.
  const HX_ErrorCode code = copy->InitGraph();
  if (code != HX_SUCCESS) {
    cerror("Subgraph [%s] init error, error code: %d!", copy->graph_name.c_str(), static_cast<int>(code));
    return nullptr;
  }
  return copy;
}

RtGraph::RtGraphImpl* OwnerRunner(void* owner) {
  if (owner == nullptr) return nullptr;
  return dynamic_cast<RtGraph::RtGraphImpl*>(static_cast<RtLayerOwner*>(owner));
}

void BindNestedInput(const RtIOTensor& source, RtGraph::RtGraphImpl& nested, const std::string& name) {
  RtIOTensor& d = nested.run_layers_io_.at(name);
  const RtIOInfo& p = nested.const_property->layers_io_property.at(name);
  d.dtype = p.data_type;
  d.shape = source.shape;
  d.bytes = source.bytes;
  if (!d.data) d.data = std::make_shared<RtIOData>();
  PointAtTensor(source, d);
}

void PointAtTensor(const RtIOTensor& source, RtIOTensor& d) {
  // The record is d's and that of the nested tensors in its memory, each
  // with an offset of its own: the source's offset goes into the addresses.
  const uint64_t offset = source.data_offset;
  d.data->phy_address = source.data->phy_address != 0 ? source.data->phy_address + offset : 0;
  d.data->vir_address = source.data->vir_address != nullptr ? AtOffset(source.data->vir_address, offset) : nullptr;
  d.data_offset = 0;
}

ControlRead ReadControl(const RtIOTensor* tensor, int64_t& value) {
  value = 0;
  // An empty value is present without memory: it holds no element to read.
  if (tensor != nullptr && tensor->data && tensor->data->vir_address == nullptr && IsEmptyValue(*tensor)) {
    return ControlRead::kInvalid;
  }
  if (tensor == nullptr || !tensor->data || tensor->data->vir_address == nullptr) return ControlRead::kAbsent;
  const int64_t size = RtIOTensorHelper::GetElementSize(tensor->dtype);
  const bool integer = tensor->dtype == 0 || tensor->dtype == 1 || tensor->dtype == 2 || tensor->dtype == 4 ||
                       tensor->dtype == 8 || tensor->dtype == 33 || tensor->dtype == 34 || tensor->dtype == 36 ||
                       tensor->dtype == 40;
  if (!integer || size <= 0 || tensor->bytes < size) return ControlRead::kInvalid;
  const uint8_t* at = static_cast<const uint8_t*>(tensor->data->vir_address) + tensor->data_offset;
  auto load = [at](auto v) {
    std::memcpy(&v, at, sizeof(v));
    return v;
  };
  switch (tensor->dtype) {
    case 0: case 1: value = load(uint8_t{}); break;
    case 2: value = load(uint16_t{}); break;
    case 4: value = load(uint32_t{}); break;
    case 33: value = load(int8_t{}); break;
    case 34: value = load(int16_t{}); break;
    case 36: value = load(int32_t{}); break;
    case 40: value = load(int64_t{}); break;
    case 8: {
      const uint64_t u = load(uint64_t{});
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return ControlRead::kInvalid;
      value = static_cast<int64_t>(u);
      break;
    }
    default: return ControlRead::kInvalid;
  }
  return ControlRead::kOk;
}

bool FixedShape(const RtIOInfo& info, std::vector<int64_t>& shape) {
  if (!info.has_static_shape) return false;
  for (int64_t d : info.static_shape) {
    if (d < 0) return false;
  }
  shape = info.static_shape;
  return true;
}

void LogNestedRunFailure(const RtGraph::RtGraphImpl* parent, const std::vector<std::string>& op_outputs,
                         const std::string& nested, HX_ErrorCode code, const std::string& detail) {
  LogMananger::Instance().Log(SourceLoc::current(), static_cast<int>(FailureLineLevel()),
                              fmt::format("{}: nested graph {} fails with {}{}!", LayerWritingText(parent, op_outputs),
                                          nested, static_cast<int>(code), detail));
}

template <typename Attr>
HX_ErrorCode OutputMapping(const std::vector<std::string>& op_outputs, const std::vector<std::string>& nested_outputs,
                           RtIOMap& io, RtIOMap& nested_io, Attr& attr, const std::string& nested_graph) {
  if (op_outputs.empty() || op_outputs.size() != nested_outputs.size() || io.empty() || nested_io.empty()) {
    cerror("Subgraph output map input params is null or error!");
    return HX_SUBGRAPH_OUTPUT_MAP_INPUT_PARAMS_IS_NULL;
  }
  RtGraph::RtGraphImpl* parent = attr.parent_graph;
  for (size_t i = 0; i < op_outputs.size(); ++i) {
    const std::string& name = op_outputs[i];
    auto t_it = io.find(name);
    auto u_it = nested_io.find(nested_outputs[i]);
    if (t_it == io.end() || u_it == nested_io.end()) {
      cerror("Subgraph's output is null or error!");
      return HX_SUBGRAPH_OUTPUT_PARAMS_IS_ERROR;
    }
    RtIOTensor& t = t_it->second;
    const RtIOTensor& u = u_it->second;
    if (!t.data || !u.data) {
      cerror("Cur op's output don't malloc memory!");
      return HX_SUBGRAPH_OP_OUTPUT_MEM_IS_NULL;
    }
    // The value fills the place the enclosing graph fixes for the op output:
    // a smaller one would reach the caller's block (or the layers that read
    // the output by its fixed size) with the rest of it unwritten, and so
    // would an empty one where the place holds elements. An empty value
    // fills a place of no element. An open place (a dimension of -1) takes a
    // value of its rank whose other dimensions are the place's.
    std::vector<int64_t> place;
    bool fixed = false;
    if (parent != nullptr && parent->const_property) {
      const auto& props = parent->const_property->layers_io_property;
      auto own = props.find(name);
      int64_t want = 0, got = 0, want_bytes = 0;
      fixed = own != props.end() && FixedShape(own->second, place) && zn::CheckedElementCount(place, &want);
      if (fixed) {
        const int64_t element = RtIOTensorHelper::GetElementSize(own->second.data_type);
        const bool counted = zn::CheckedElementCount(u.shape, &got);
        const bool short_bytes = element > 0 && zn::CheckedShapeBytes(place, element, &want_bytes) &&
                                 u.bytes < want_bytes;
        if (!counted || got != want || short_bytes) {
          cerror("Subgraph's output is null or error!");
          cerror("%s: nested graph %s gives its output %s of %ld bytes (shape %s) for %s, whose place has the shape %s "
                 "(%ld elements): a nested graph's value must fill its place in the caller's output exactly!",
                 LayerWritingText(parent, op_outputs).c_str(), nested_graph.c_str(), nested_outputs[i].c_str(),
                 static_cast<long>(u.bytes), zn::ShapeText(u.shape).c_str(), name.c_str(),
                 zn::ShapeText(place).c_str(), static_cast<long>(want));
          return HX_SUBGRAPH_OUTPUT_PARAMS_IS_ERROR;
        }
      } else if (own != props.end() && own->second.has_static_shape) {
        const std::vector<int64_t>& open = own->second.static_shape;
        bool fits = open.size() == u.shape.size();
        for (size_t d = 0; fits && d < open.size(); ++d) fits = open[d] < 0 || open[d] == u.shape[d];
        if (!fits) {
          cerror("Subgraph's output is null or error!");
          cerror("%s: nested graph %s gives its output %s of the shape %s for %s, whose open place has the shape %s: "
                 "an open place takes a value of its rank whose other dimensions are its own!",
                 LayerWritingText(parent, op_outputs).c_str(), nested_graph.c_str(), nested_outputs[i].c_str(),
                 zn::ShapeText(u.shape).c_str(), name.c_str(), zn::ShapeText(open).c_str());
          return HX_SUBGRAPH_OUTPUT_PARAMS_IS_ERROR;
        }
      }
    }
    // An op output whose document places it in another tensor's memory
    // shares that tensor's record: pointing the record at the nested output
    // would move the other tensor (a graph input, a static slot) under every
    // later reader and writer. The output takes a record of its own instead.
    if (parent != nullptr && parent->const_property && t.data.use_count() > 1) {
      const auto& props = parent->const_property->layers_io_property;
      auto own = props.find(name);
      if (own != props.end() && own->second.has_mem_reuse) t.data = std::make_shared<RtIOData>(*t.data);
    }
    t.bytes = u.bytes;
    // A value that fills a fixed place may group its elements otherwise
    // ([3, 2] or [6] for [2, 3]): the op output has the place's shape, which
    // its readers and the caller (a graph output's configuration) were given.
    t.shape = fixed ? place : u.shape;
    t.data_offset = u.data_offset;
    t.data->phy_address = u.data->phy_address;
    t.data->vir_address = u.data->vir_address;

    // An op output without a graph-wide property is no graph output.
    if (parent == nullptr || !parent->const_property) continue;
    const auto& props = parent->const_property->layers_io_property;
    auto prop = props.find(name);
    if (prop == props.end() || !prop->second.is_graph_output_io) continue;
    uint64_t caller = 0, caller_bytes = 0;
    if (!parent->FindCallerOutput(name, caller, caller_bytes) || caller == 0) continue;
    if (t.bytes <= 0) continue;
    const auto bytes = static_cast<unsigned long>(t.bytes);
    if (caller_bytes != 0 && static_cast<uint64_t>(t.bytes) > caller_bytes) {
      cerror("DMA copy output(%s) fail!", name.c_str());
      cerror("%s: nested graph %s gives its output %s for graph output %s of %ld bytes (shape [%s]), larger than the "
             "caller's %lu bytes!",
             LayerWritingText(parent, op_outputs).c_str(), nested_graph.c_str(), nested_outputs[i].c_str(),
             name.c_str(), static_cast<long>(t.bytes), fmt::format("{}", fmt::join(t.shape, ", ")).c_str(),
             static_cast<unsigned long>(caller_bytes));
      return HX_INFER_DDR_OUTPUT_DMA_COPY_ERROR;
    }
    auto* pool = attr.mem_pool.get();
    if (t.data->phy_address == 0 && t.data->vir_address != nullptr) {
      // The DMA engine reaches only device memory: stage the bytes in a pool
      // block, which the enclosing run returns to the pool when it ends.
      unsigned long phy = 0;
      void* vir = nullptr;
      if (pool == nullptr || pool->NoLockMalloc(bytes, phy, &vir) != 1 || vir == nullptr) {
        cerror("Malloc op_const output (subgraph last of op out: %s) io mem malloc fail.!", name.c_str());
        return HX_INFER_DDR_OUTPUT_DMA_COPY_ERROR;
      }
      parent->NoteRequestBlock(phy, bytes);
      std::memcpy(vir, static_cast<uint8_t*>(t.data->vir_address) + t.data_offset, bytes);
      t.data->phy_address = phy;
      t.data->vir_address = vir;
      t.data_offset = 0;
    }
    const uint64_t src = t.data->phy_address + t.data_offset;
    void* src_vir = static_cast<uint8_t*>(t.data->vir_address) + t.data_offset;
    void* flush_handle = pool != nullptr ? pool->GetDevMemResourceHandle() : parent->DeviceResourceHandle();
    // A nested graph that hands one of its inputs on leaves the output in
    // that input's memory, which may be the caller's input: its bytes are in
    // device memory already, under an uncached mapping of exactly their size.
    if (t.data->vir_address != nullptr && !parent->InCallerInputs(src, t.bytes > 0 ? static_cast<uint64_t>(t.bytes) : 0) &&
        HXDevMemBlockPartFlush(Addr(src), src_vir, bytes, flush_handle) != 0) {
      // Unflushed bytes would reach the caller stale: no copy.
      cerror("subgraph type op output name: %s , it's phy addr: %ld flush part is error!", name.c_str(),
             static_cast<long>(src));
      return HX_MEMORY_DO_INVALID_FLUSH_ERROR;
    }
    if (HXDevMemD2d(Addr(caller), Addr(src), bytes, static_cast<unsigned int>(parent->DeviceId()),
                    parent->DeviceResourceHandle()) != 0) {
      cerror("DMA copy output(%s) fail!", name.c_str());
      return HX_INFER_DDR_OUTPUT_DMA_COPY_ERROR;
    }
  }
  return HX_SUCCESS;
}

std::vector<size_t> OutputsHandedOnFromBelow(const RtGraphConstProperty& nested) {
  using namespace op_code;
  std::unordered_set<std::string> from_below;
  for (const auto& [index, layer] : nested.origin_layer_map) {
    auto type = nested.origin_layer_type_map.find(index);
    if (!layer || type == nested.origin_layer_type_map.end()) continue;
    const int32_t t = type->second;
    if (t != kOpLoop && t != kOpSubgraph && t != kOpCondition && t != kOpReshape && t != kOpReshapeLike) continue;
    for (const auto& name : layer->GetOutputNames()) from_below.insert(name);
  }
  std::vector<size_t> positions;
  for (size_t k = 0; k < nested.graph_output_names.size(); ++k) {
    if (from_below.count(nested.graph_output_names[k]) != 0) positions.push_back(k);
  }
  return positions;
}

template <typename Attr>
HX_ErrorCode KeepOutputsOffInputs(Attr& attr, const std::vector<size_t>& apart, RtIOMap& io) {
  if (apart.empty()) return HX_SUCCESS;
  // The op inputs' memory, by start, with the farthest end reached by an
  // input starting at or before each: a value meets an input when the
  // farthest end before its start passes it, when an input starts where it
  // starts, or when one starts inside it. Logarithmic per output, however
  // many inputs the layer has.
  struct Range {
    uintptr_t begin = 0, end = 0;
    const std::string* name = nullptr;
  };
  std::vector<Range> inputs;
  for (const auto& name : attr.input_names) {
    auto it = io.find(name);
    if (it == io.end() || !it->second.data || it->second.data->vir_address == nullptr) continue;
    const RtIOTensor& s = it->second;
    const auto begin = reinterpret_cast<uintptr_t>(s.data->vir_address) + static_cast<uintptr_t>(s.data_offset);
    const uintptr_t bytes = s.bytes > 0 ? static_cast<uintptr_t>(s.bytes) : 0;
    uintptr_t end = 0;
    if (__builtin_add_overflow(begin, bytes, &end)) end = std::numeric_limits<uintptr_t>::max();
    inputs.push_back({begin, end, &name});
  }
  if (inputs.empty()) return HX_SUCCESS;
  std::sort(inputs.begin(), inputs.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<Range> farthest(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    farthest[i] = i > 0 && farthest[i - 1].end >= inputs[i].end ? farthest[i - 1] : inputs[i];
  }
  auto input_under = [&](uintptr_t begin, uintptr_t end) -> const std::string* {
    auto after = std::upper_bound(inputs.begin(), inputs.end(), begin,
                                  [](uintptr_t at, const Range& r) { return at < r.begin; });
    if (after != inputs.begin()) {
      const size_t i = static_cast<size_t>(after - inputs.begin()) - 1;
      if (farthest[i].end > begin) return farthest[i].name;
      if (inputs[i].begin == begin) return inputs[i].name;
    }
    if (after != inputs.end() && after->begin < end) return after->name;
    return nullptr;
  };
  RtGraph::RtGraphImpl* parent = attr.parent_graph;
  for (const size_t k : apart) {
    if (k >= attr.output_names.size()) continue;
    auto it = io.find(attr.output_names[k]);
    if (it == io.end() || !it->second.data || it->second.data->vir_address == nullptr || it->second.bytes <= 0) {
      continue;
    }
    RtIOTensor& t = it->second;
    const auto* from = static_cast<const uint8_t*>(t.data->vir_address) + t.data_offset;
    const auto begin = reinterpret_cast<uintptr_t>(from);
    uintptr_t end = 0;
    if (__builtin_add_overflow(begin, static_cast<uintptr_t>(t.bytes), &end)) end = std::numeric_limits<uintptr_t>::max();
    const std::string* input = input_under(begin, end);
    if (input == nullptr) continue;
    const auto bytes = static_cast<unsigned long>(t.bytes);
    unsigned long phy = 0;
    void* vir = nullptr;
    auto* pool = attr.mem_pool.get();
    if (pool == nullptr || pool->NoLockMalloc(bytes, phy, &vir) != 1 || vir == nullptr) {
      cerror("Output(%s) lies in the memory of input %s: malloc 0x%lx DDR memory for a copy of its own fail!",
             attr.output_names[k].c_str(), input->c_str(), bytes);
      return HX_RUNNER_DDR_MEMORY_POOL_IS_EMPTY;
    }
    // The enclosing run returns the block to the pool when it ends; the
    // output's last reader may return it before.
    if (parent != nullptr) parent->NoteRequestBlock(phy, bytes);
    std::memcpy(vir, from, bytes);
    t.data->phy_address = phy;
    t.data->vir_address = vir;
    t.data_offset = 0;
  }
  return HX_SUCCESS;
}

template <typename Attr>
HX_ErrorCode BindRunAndMap(Attr& attr, RtGraph::RtGraphImpl& nested, size_t first_input, RtIOMap& io,
                           const NestedRunTexts& texts, std::string& last_error, const std::vector<size_t>& apart) {
  const RtGraphConstProperty& p = *nested.const_property;
  auto fail = [&](HX_ErrorCode code, const std::string& message) {
    report_error(&attr, std::string(), io, last_error, LogFmt<Level::error>(message));
    return code;
  };
  for (size_t i = 0; i < p.graph_input_names.size(); ++i) {
    const std::string& a = attr.input_names[i + first_input];
    const std::string& name = p.graph_input_names[i];
    auto source = io.find(a);
    if (source == io.end() || attr.io_property.count(a) == 0 || nested.run_layers_io_.count(name) == 0 ||
        p.layers_io_property.count(name) == 0) {
      return fail(texts.input_code, texts.input_error);
    }
    if (!source->second.data) return fail(texts.no_data_code, "Cur op's input iotensor data is empty.!");
    BindNestedInput(source->second, nested, name);
  }
  std::string error_text;
  const HX_ErrorCode code = nested.Run(nested.run_layers_io_, error_text);
  if (code != HX_SUCCESS) {
    LogNestedRunFailure(attr.parent_graph, attr.output_names, nested.graph_name, code);
    return fail(code, fmt::format(fmt::runtime(texts.run_error), static_cast<int>(code), error_text));
  }
  StatiscSubgraphPerfStat(attr.parent_graph->perf_stats, nested.perf_stats);
  const HX_ErrorCode mapped =
      OutputMapping(attr.output_names, p.graph_output_names, io, nested.run_layers_io_, attr, nested.graph_name);
  if (mapped != HX_SUCCESS) return fail(mapped, texts.map_error);
  const HX_ErrorCode kept = KeepOutputsOffInputs(attr, apart, io);
  if (kept != HX_SUCCESS) return fail(kept, texts.map_error);
  return HX_SUCCESS;
}

template HX_ErrorCode BindRunAndMap<RtSubGraphAttr>(RtSubGraphAttr&, RtGraph::RtGraphImpl&, size_t, RtIOMap&,
                                                    const NestedRunTexts&, std::string&, const std::vector<size_t>&);
template HX_ErrorCode BindRunAndMap<RtConditionAttr>(RtConditionAttr&, RtGraph::RtGraphImpl&, size_t, RtIOMap&,
                                                     const NestedRunTexts&, std::string&, const std::vector<size_t>&);
template HX_ErrorCode KeepOutputsOffInputs<RtLoopAttr>(RtLoopAttr&, const std::vector<size_t>&, RtIOMap&);

template HX_ErrorCode OutputMapping<RtLoopAttr>(const std::vector<std::string>&, const std::vector<std::string>&,
                                                RtIOMap&, RtIOMap&, RtLoopAttr&,
                                                const std::string&);
template HX_ErrorCode OutputMapping<RtSubGraphAttr>(const std::vector<std::string>&, const std::vector<std::string>&,
                                                    RtIOMap&, RtIOMap&, RtSubGraphAttr&,
                                                const std::string&);
template HX_ErrorCode OutputMapping<RtConditionAttr>(const std::vector<std::string>&, const std::vector<std::string>&,
                                                     RtIOMap&, RtIOMap&, RtConditionAttr&,
                                                const std::string&);

}  // namespace rt_graph
