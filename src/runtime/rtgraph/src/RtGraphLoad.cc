// Loading graph documents and layer chunks into a runner, and the handle's
// loading, finishing and cloning operations.

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <type_traits>

#include "common/json_integer.h"
#include "common/logging.h"
#include "rtgraph/rt_empty_tensors.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_keys.h"
#include "rtgraph/rt_hw_layers.h"
#include "rtgraph/rt_layers.h"
#include "rtgraph/rt_subgraph.h"

namespace cpu_op {
void OpsPlaceholder();
}

namespace rt_graph {

using namespace runtime::log;

namespace {

// The standard unsigned parse of a decimal string member.
uint64_t DecimalMember(const json& map, const std::string& key) {
  // A missing key reads as 0, and InitGraph takes a size of 0 to mean that the region is not
  // wanted and skips its allocation. A member "4096" gives 4096. A member that is not a string, or
  // text with no number in it, throws and ends the load in LoadGraphCaught.
  if (!map.contains(key)) return 0;
  return std::stoull(map.at(key).get<std::string>());
}

std::string EnumName(int op_type) {
  return detail::get_enum_name(static_cast<HXOpType>(op_type), true);
}

}  // namespace

// Accepts several shapes: an array or object gives its element values, a bare string "a" gives
// {"a"}, and null gives an empty list. An absent key is different from null: it leaves the
// caller's list as it was.
void JsonListToStdVector(const std::string& key, const json& object, std::vector<std::string>& list) {
  if (!object.is_object() || !object.contains(key)) return;
  const json& v = object.at(key);
  std::vector<std::string> out;
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) out.push_back(e.get<std::string>());
  } else if (!v.is_null()) {
    out.push_back(v.get<std::string>());
  }
  // Assigned only once every element has been read, so an element that is not a string throws with
  // the caller's list unchanged.
  list = std::move(out);
}

// ---- Handle -----------------------------------------------------------------------

RtGraph::RtGraph() : impl_(std::make_shared<RtGraphImpl>()) {
  // Runners run CPU operators: the call keeps the operator library a needed
  // library of this one, so its registrars fill the registry at load.
  cpu_op::OpsPlaceholder();
}
RtGraph::~RtGraph() = default;

// Must succeed before the runner's LoadGraph, which refuses to work without a const_property. Each
// call builds a fresh property, so a second load starts with no layers, while clones made earlier
// keep the old property alive through their own shared pointer.
HX_ErrorCode RtGraph::StartMainGraph(const HX_DeviceMem& const_data, int dev_id, const std::string& model_name) {
  if (const_data.dev_id != dev_id) {
    cerror("The const data device memory(dev_id: %d) and model[%s](dev_id: %d) are not on the same device!",
           const_data.dev_id, model_name.c_str(), dev_id);
    return HX_MODEL_LOAD_ERROR;
  }
  void* handle = nullptr;
  // The sign is tested before the cast: -1 would otherwise ask for device 4294967295.
  if (dev_id < 0 || HXGetResource(static_cast<unsigned int>(dev_id), &handle) != 0 || handle == nullptr) {
    cerror("%s get device resource fail and model load fail!", model_name.c_str());
    return HX_MODEL_LOAD_ERROR;
  }
  auto property = std::make_shared<RtGraphConstProperty>();
  property->dev_id = dev_id;
  property->const_data_dev_mem = const_data;
  // Both forms are kept because both are used later: the dump functions take the struct, the
  // address mapping calls take the raw handle.
  property->device_resource = *static_cast<znmem_resource_struct*>(handle);
  property->device_resource_handle = handle;
  property->is_main_graph = true;
  // Installed last, so a failure above leaves the property of an earlier load in place.
  impl_->const_property = std::move(property);
  return HX_SUCCESS;
}

HX_ErrorCode RtGraph::LoadGraph(std::stringstream stream, const HX_DeviceMem& const_data, int dev_id,
                                const std::string& model_name) {
  const HX_ErrorCode code = StartMainGraph(const_data, dev_id, model_name);
  return code != HX_SUCCESS ? code : impl_->LoadGraph(std::move(stream), model_name);
}

HX_ErrorCode RtGraph::LoadGraph(json document, const HX_DeviceMem& const_data, int dev_id,
                                const std::string& model_name) {
  const HX_ErrorCode code = StartMainGraph(const_data, dev_id, model_name);
  return code != HX_SUCCESS ? code : impl_->LoadGraph(std::move(document), model_name);
}

HX_ErrorCode RtGraph::LoadGraphLayers(unsigned long key, std::stringstream stream, int format) {
  return impl_->LoadGraphLayer(key, std::move(stream), format);
}

HX_ErrorCode RtGraph::LoadGraphLayers(unsigned long key, json chunk) {
  return impl_->LoadGraphLayer(key, std::move(chunk));
}

HX_ErrorCode RtGraph::LoadConstData(const char* data, unsigned long size) { return impl_->LoadConstData(data, size); }

// The static empty list gives callers a valid reference before any load. After a load the
// reference points into the current property, which a later LoadGraph on this handle replaces, so
// it should not be held across one.
const std::vector<std::string>& RtGraph::GetInputNames() const {
  static const std::vector<std::string> kNone;
  return impl_->const_property ? impl_->const_property->graph_input_names : kNone;
}

const std::vector<std::string>& RtGraph::GetOutputNames() const {
  static const std::vector<std::string> kNone;
  return impl_->const_property ? impl_->const_property->graph_output_names : kNone;
}

// The caller owns the returned handle. The implementation made by the constructor is dropped at
// once for the cloned one, which has no memory pool yet: it needs its own SetRunSource before it
// can run.
RtGraph* RtGraph::Clone() {
  auto* handle = new RtGraph();
  handle->impl_ = impl_->Clone();
  return handle;
}

// The limit lives in the property shared with clones, so it applies to them too. A run reads it
// once at its start, so a change takes effect from the next run. Before a load there is nowhere to
// store it and the call does nothing; a new load starts again from the default.
void RtGraph::SetMaxLoopPasses(uint64_t passes) {
  if (impl_->const_property) impl_->const_property->max_loop_passes.store(passes, std::memory_order_relaxed);
}

// ---- Runner: loading ---------------------------------------------------------------

namespace {

// What the loader keeps of a document: a copy of a borrowed one, a handed-over
// one itself.
json Kept(const json& document) { return document; }
// Chosen for a non-const document, which is left moved-from: the loader reads nothing more from it
// after this call.
json Kept(json& document) { return std::move(document); }

}  // namespace

HX_ErrorCode RtGraph::RtGraphImpl::LoadGraph(std::stringstream stream, const std::string& name) {
  graph_name = name;
  perf_stats.model_name = name;
  json document;
  if (!ParserFileToJson(std::move(stream), document, 1)) {
    cerror("%s parser graph error!", graph_name.c_str());
    return HX_MODEL_PARSER_GRAPH_ERROR;
  }
  return LoadGraph(std::move(document), name);
}

// Json is deduced as const json here, which selects the copying paths further down: the document
// is copied by Kept and layer entries are left intact.
HX_ErrorCode RtGraph::RtGraphImpl::LoadGraph(const json& document, const std::string& name) {
  return LoadGraphCaught(document, name);
}

// The named parameter is an lvalue of plain json, so Json is deduced without const. That alone
// tells the templates below that they may move from the document and free its entries.
HX_ErrorCode RtGraph::RtGraphImpl::LoadGraph(json&& document, const std::string& name) {
  return LoadGraphCaught(document, name);
}

template <typename Json>
HX_ErrorCode RtGraph::RtGraphImpl::LoadGraphCaught(Json& document, const std::string& name) {
  // Malformed members (wrong JSON kinds, undecodable numbers) end the load
  // here with the graph's attribute code.
  try {
    return LoadGraphDocument(document, name);
  } catch (const std::exception& e) {
    cerror("%s graph document error: %s", name.c_str(), e.what());
    return HX_MODEL_GRAPH_ATTR_ERROR;
  }
}

// A main graph only records its properties and keeps the document; its layers arrive later through
// LoadGraphLayer. A nested graph builds its layers here, unless the model is split, in which case
// it registers itself in the shared map and waits for its chunk.
template <typename Json>
HX_ErrorCode RtGraph::RtGraphImpl::LoadGraphDocument(Json& document, const std::string& name) {
  graph_name = name;
  perf_stats.model_name = name;
  if (!const_property) {
    cerror("%s Graph not loaded!", graph_name.c_str());
    return HX_RUNNER_GRAPH_NOT_LOADED;
  }
  RtGraphConstProperty& p = *const_property;
  loaded_nested_graphs.clear();
  if (p.nested_depth > kMaxNestedGraphDepth) {
    cerror("%s nested graphs deeper than %d!", graph_name.c_str(), kMaxNestedGraphDepth);
    return HX_MODEL_GRAPH_ATTR_ERROR;
  }
  if (p.is_main_graph) {
    if (!CheckJsonKey(k_order_list, document)) {
      cerror("%s Graph don't include anyone op, please checking model.!", graph_name.c_str());
      return HX_MODEL_GRAPH_ATTR_ERROR;
    }
    if (!CheckJsonKey(k_model_version_info_map, document)) {
      cerror("%s main graph don't exsit model version info map.!", graph_name.c_str());
      return HX_MODEL_GRAPH_ATTR_ERROR;
    }
    const json& versions = document.at(k_model_version_info_map);
    // Checked by hand because contains() answers false on a non-object, so DecimalMember would
    // quietly read all three sizes as 0. The exception is turned into the attribute error code by
    // LoadGraphCaught.
    if (!versions.is_object()) {
      throw json::type_error::create(302, "type must be object, but is " + std::string(versions.type_name()),
                                     &versions);
    }
    p.static_mem_pool_size = DecimalMember(versions, k_static_mem_pool_size);
    p.hw_in_out_mem_size = DecimalMember(versions, k_hw_in_out_mem_size);
    p.hw_params_need_tcm_memory_size = DecimalMember(versions, k_hw_params_need_tcm_memory_size);
    if (document.contains(k_const_data_len)) p.const_data_len = zn::JsonInteger<uint64_t>(document.at(k_const_data_len));
    if (document.contains(k_split_subgraph_layer_list_flag)) {
      p.split_subgraph_layer_list_flag = document.at(k_split_subgraph_layer_list_flag).template get<bool>();
    }
  }
  // Without an order list the graph has nothing to walk: InitGraph stops after its inputs and
  // memory regions are set up, and a walk over no steps succeeds.
  if (document.is_object() && document.contains(k_order_list)) {
    p.order_list = zn::JsonIntegers<int32_t>(document.at(k_order_list));
  }
  JsonListToStdVector(k_input_names, document, p.graph_input_names);
  JsonListToStdVector(k_output_names, document, p.graph_output_names);
  // The sets serve the per-name lookups of FillCommonAttr, so they must be filled before any layer
  // is made, which for a nested graph can be a few lines below.
  p.graph_input_set = {p.graph_input_names.begin(), p.graph_input_names.end()};
  p.graph_output_set = {p.graph_output_names.begin(), p.graph_output_names.end()};
  // Only the graph's inputs are described here. MakeOp adds each layer's outputs as it goes, and
  // FillCommonAttr fails on an input with no property, so a layer must come after the ones that
  // produce its inputs.
  JsonIOInfoToConstProperty(k_input_property, document, p.layers_io_property);
  if (!p.is_main_graph) {
    if (!p.split_subgraph_layer_list_flag) return LoadLayerList(document.at(k_layer_list), document);
    // The hash of the graph's name is the key LoadGraphLayer looks up, so the sender of a chunk
    // must derive it the same way. A second graph of the same name replaces the first entry. The
    // entry does not keep the runner alive: it has to be locked before use.
    if (p.split_subgraph_map) {
      (*p.split_subgraph_map)[std::hash<std::string>{}(name)] = {shared_from_this(), Kept(document)};
    }
    return HX_SUCCESS;
  }
  // Kept because chunks hold layers only, while the factories of nested graphs need the whole
  // document. UpdateConstPropertyBeforeLoadConstData lets it go.
  graph_document = Kept(document);
  if (p.split_subgraph_layer_list_flag) p.split_subgraph_map = std::make_shared<RtGraphConstProperty::SplitMap>();
  return HX_SUCCESS;
}

HX_ErrorCode RtGraph::RtGraphImpl::LoadGraphLayer(unsigned long key, std::stringstream stream, int format) {
  json chunk;
  if (!ParserFileToJson(std::move(stream), chunk, format)) {
    cerror("%s parser graph layers json data fail!", graph_name.c_str());
    return HX_MODEL_PARSER_GRAPH_ERROR;
  }
  return LoadGraphLayer(key, std::move(chunk));
}

HX_ErrorCode RtGraph::RtGraphImpl::LoadGraphLayer(unsigned long key, json&& chunk) {
  if (!const_property) {
    cerror("%s Graph not loaded!", graph_name.c_str());
    return HX_RUNNER_GRAPH_NOT_LOADED;
  }
  if (!chunk.is_object() || !chunk.contains(k_layer_list)) {
    cerror("%s layer chunk without %s!", graph_name.c_str(), k_layer_list.c_str());
    return HX_MODEL_PARSER_GRAPH_ERROR;
  }
  RtGraphConstProperty& p = *const_property;
  // Layers arriving after LoadConstData are checked again when the runner
  // is prepared.
  p.load_checked = false;
  json& layer_list = chunk.at(k_layer_list);
  if (p.split_subgraph_layer_list_flag && p.split_subgraph_map) {
    auto it = p.split_subgraph_map->find(key);
    // An unknown key and a nested runner that no longer exists end the same way: the chunk is
    // loaded into this runner instead.
    auto nested = it != p.split_subgraph_map->end() ? it->second.first.lock() : nullptr;
    if (nested) {
      // A copy: loading the chunk may register other nested graphs in the
      // map, and one of them under this key.
      json document = it->second.second;
      return nested->LoadLayersCaught(layer_list, document);
    }
  }
  // Both arguments are mutable, so the chunk's entries are consumed and the control-flow factories
  // may be offered the kept document itself.
  return LoadLayersCaught(layer_list, graph_document);
}

HX_ErrorCode RtGraph::RtGraphImpl::LoadGraphLayer(const json& layer_list) {
  return LoadGraphLayer(layer_list, graph_document);
}

// The borrowed form: constness carries through to LoadLayerList, so the entries survive the call
// and no document is handed over.
HX_ErrorCode RtGraph::RtGraphImpl::LoadGraphLayer(const json& layer_list, const json& document) {
  return LoadLayersCaught(layer_list, document);
}

// One Json type covers both arguments, so a list and its document are either both borrowed or both
// handed over. Exceptions become the operator attribute code here, whereas a nested graph loading
// its list from LoadGraphDocument reports the graph attribute code.
template <typename Json>
HX_ErrorCode RtGraph::RtGraphImpl::LoadLayersCaught(Json& layer_list, Json& document) {
  try {
    return LoadLayerList(layer_list, document);
  } catch (const std::exception& e) {
    cerror("%s layer attr error: %s", graph_name.c_str(), e.what());
    return HX_MODEL_OP_ATTR_ERROR;
  }
}

// Handed-over layer entries freed at once: the entries of a batch were
// decoded one after the other, so the memory they give back comes in larger
// pieces than one entry's, for the layers made next and the runners' copies.
constexpr size_t kFreedEntries = 4096;

template <typename Json>
HX_ErrorCode RtGraph::RtGraphImpl::LoadLayerList(Json& layer_list, Json& document) {
  if (!const_property) {
    cerror("%s Graph not loaded!", graph_name.c_str());
    return HX_RUNNER_GRAPH_NOT_LOADED;
  }
  // Pointers into the list stay valid through the loop because freeing an entry overwrites it with
  // null in place and never removes it. A null list yields no entries and succeeds.
  std::vector<Json*> entries;
  if (layer_list.is_array() || layer_list.is_object()) {
    for (auto& e : layer_list) entries.push_back(&e);
  } else if (!layer_list.is_null()) {
    entries.push_back(&layer_list);
  }
  // For the control-flow layers' factories, which see the document by
  // constant reference only.
  struct HandOver {
    // Restores the earlier value on every exit, exceptions included. Putting back the saved
    // pointer instead of null keeps an inner call from clearing what an outer one set.
    json*& slot;
    json* saved;
    ~HandOver() { slot = saved; }
  } hand_over{handed_over_document_, handed_over_document_};
  if constexpr (std::is_const_v<Json>) {
    handed_over_document_ = nullptr;
  } else {
    handed_over_document_ = &document;
  }
  RtGraphConstProperty& p = *const_property;
  size_t made = 0;
  for (Json* entry : entries) {
    if (!CheckJsonKey(k_layer_index, *entry) || !CheckJsonKey(k_op_type, *entry)) {
      cerror("%s op attr error!", graph_name.c_str());
      return HX_MODEL_OP_ATTR_ERROR;
    }
    // Type and index are copied out before MakeOp, which may take data from the entry, and before
    // the batch below, which may empty it. The messages and maps after that rely on these copies.
    const int32_t op_type = zn::JsonInteger<int32_t>(entry->at(k_op_type));
    const int32_t index = zn::JsonInteger<int32_t>(entry->at(k_layer_index));
    if (LogMananger::Instance().GetLevel() <= 1) {
      cdebug(">>> Start create op layer index: %d, op_type: %d. \n", index, op_type);
    }
    auto layer = MakeOp(*entry, document);
    // A handed-over entry is read once: its memory goes once its layer
    // exists, so that a load holds the decoded layers and the layers made
    // from them together for kFreedEntries layers only.
    if constexpr (!std::is_const_v<Json>) {
      // The count matches the position in entries, since failed layers return and duplicates are
      // counted too. At 4096 entries 0 to 4095 are freed, at 8192 entries 4096 to 8191. With 5000
      // entries the last 904 stay until the list itself goes.
      if (++made % kFreedEntries == 0) {
        for (size_t k = made - kFreedEntries; k < made; ++k) *entries[k] = Json();
      }
    }
    if (!layer) {
      cerror("%s create op fail, op type: %s!", graph_name.c_str(), EnumName(op_type).c_str());
      return HX_MODEL_CREATE_OP_ERROR;
    }
    if (p.origin_layer_map.count(index) != 0) {
      cwarn("%s op index %d appears twice; the first layer is kept.", graph_name.c_str(), index);
      continue;
    }
    // The two maps are filled together: InitGraph looks up every index of the order list in both
    // and refuses the graph if either lacks it.
    p.origin_layer_map.emplace(index, std::move(layer));
    p.origin_layer_type_map.emplace(index, op_type);
  }
  return HX_SUCCESS;
}

template <typename Attr>
bool RtGraph::RtGraphImpl::FillCommonAttr(const json& layer, Attr& attr) {
  const RtGraphConstProperty& p = *const_property;
  if (layer.contains(k_is_dynamic_op)) attr.is_dynamic_op = layer.at(k_is_dynamic_op).get<bool>();
  if (layer.contains(k_need_free_input)) attr.need_free_input = layer.at(k_need_free_input).get<bool>();
  // The size and the offset are taken only as a pair; with one of them missing both keep their
  // defaults.
  if (layer.contains(k_encode_hw_params_size) && layer.contains(k_start_encode_hw_params_data_offset_value)) {
    attr.encode_hw_params_size = zn::JsonInteger<uint32_t>(layer.at(k_encode_hw_params_size));
    attr.start_encode_hw_params_data_offset_value =
        zn::JsonInteger<uint32_t>(layer.at(k_start_encode_hw_params_data_offset_value));
  }
  JsonListToStdVector(k_input_names, layer, attr.input_names);
  JsonListToStdVector(k_output_names, layer, attr.output_names);
  JsonListToStdVector(k_free_names, layer, attr.free_names);
  auto contains = [](const std::unordered_set<std::string>& v, const std::string& n) { return v.count(n) != 0; };
  for (const auto& name : attr.input_names) {
    auto it = p.layers_io_property.find(name);
    if (it == p.layers_io_property.end()) {
      cerror("%s No op input(%s) property exists!", graph_name.c_str(), name.c_str());
      return false;
    }
    const RtIOInfo& info = it->second;
    // Only a static or const tensor that is neither a graph input nor a graph output leaves the
    // flag alone. One other input is enough to set it for the whole layer.
    if (contains(p.graph_input_set, name) || !(info.is_static_data || info.is_const_data) ||
        contains(p.graph_output_set, name)) {
      attr.need_update_param_flag = true;
    }
    attr.io_property.emplace(name, info);
  }
  for (const auto& name : attr.output_names) {
    auto it = p.layers_io_property.find(name);
    if (it == p.layers_io_property.end()) {
      cerror("%s No op output(%s) property exists!", graph_name.c_str(), name.c_str());
      return false;
    }
    const RtIOInfo& info = it->second;
    // Four cases: an inner fixed output sets neither flag, a fixed graph output sets only the
    // update flag, and an output that is not fixed sets both, whether it is inner or a graph
    // output.
    const bool fixed = info.is_static_data || info.is_const_data;
    if (contains(p.graph_output_set, name)) {
      attr.need_update_param_flag = true;
      if (!fixed) attr.need_shape_derived_and_memory_malloc_flag = true;
    } else if (!fixed) {
      attr.need_update_param_flag = true;
      attr.need_shape_derived_and_memory_malloc_flag = true;
    }
    attr.io_property.emplace(name, info);
  }
  return true;
}

std::shared_ptr<RtLayer> RtGraph::RtGraphImpl::CreateOp(const json& layer, const json& document) {
  return MakeOp(layer, document);
}

template <typename Json>
std::shared_ptr<RtLayer> RtGraph::RtGraphImpl::MakeOp(Json& layer, Json& document) {
  for (const std::string* key : {&k_output_names, &k_output_property, &k_attr}) {
    if (!CheckJsonKey(*key, layer)) {
      cerror("%s Op attr(key) error!", graph_name.c_str());
      return nullptr;
    }
  }
  // Has to precede FillCommonAttr in every case below, which looks up this layer's own outputs in
  // the same map.
  JsonIOInfoToConstProperty(k_output_property, layer, const_property->layers_io_property);
  const int32_t op_type = zn::JsonInteger<int32_t>(layer.at(k_op_type));
  switch (op_type) {
    // InitGraph relies on this number and 233: such a layer is left out of the run when all its
    // outputs are static data.
    case 69: {
      RtReshapeOpAttr attr;
      if (!FillCommonAttr(layer, attr)) {
        cerror("%s Parser reshape op attr error!", graph_name.c_str());
        return nullptr;
      }
      // A layer that cannot be set up fails the load: it would run without
      // doing its work.
      if (!RtReshapeOp::ParseAttr(attr, layer)) return nullptr;
      return std::make_shared<RtReshapeOp>(std::move(attr));
    }
    case 233: {
      RtReshapeLikeOpAttr attr;
      if (!FillCommonAttr(layer, attr)) {
        cerror("%s Parser reshape like op attr error!", graph_name.c_str());
        return nullptr;
      }
      if (!RtReshapeLikeOp::ParseAttr(attr, layer)) return nullptr;
      return std::make_shared<RtReshapeLikeOp>(std::move(attr));
    }
    case 238: {
      RtRUDoAttr attr;
      if (!FillCommonAttr(layer, attr)) {
        cerror("%s Parser SW op attr error!", graph_name.c_str());
        return nullptr;
      }
      if (!RtRUDo::ParseAttr(attr, layer)) return nullptr;
      auto op = std::make_shared<RtRUDo>(std::move(attr));
      if (!op->HasPlugin()) return nullptr;  // the operator said why
      return op;
    }
    // Layers of this type never enter the run order: InitGraph runs the original once during
    // preparation, without cloning it.
    case 248: {
      RtConstOpAttr attr;
      if (!FillCommonAttr(layer, attr)) {
        cerror("%s Parser const op attr error!", graph_name.c_str());
        return nullptr;
      }
      bool parsed = false;
      if constexpr (std::is_const_v<Json>) {
        parsed = RtConstOp::ParseAttr(attr, layer);
      } else {
        parsed = RtConstOp::TakeAttr(attr, layer);
      }
      if (!parsed) return nullptr;
      return std::make_shared<RtConstOp>(std::move(attr));
    }
    case 244: {
      RtLoopAttr attr;
      if (!FillCommonAttr(layer, attr)) {
        cerror("%s Parser common subgraph op attr error!", graph_name.c_str());
        return nullptr;
      }
      // The attributes live on this stack frame, so the factory has to take what it needs from the
      // pointer before it returns.
      return CreateLoop(document, layer, &attr, this);
    }
    case 245: {
      RtSubGraphAttr attr;
      if (!FillCommonAttr(layer, attr)) {
        cerror("%s Parser common subgraph op attr error!", graph_name.c_str());
        return nullptr;
      }
      return CreateSubGraph(document, layer, &attr, this);
    }
    case 246: {
      RtConditionAttr attr;
      if (!FillCommonAttr(layer, attr)) {
        cerror("%s Parser common subgraph op attr error!", graph_name.c_str());
        return nullptr;
      }
      return CreateCondition(document, layer, &attr, this);
    }
    case 272: {
      RtBatchLoopAttr attr;
      if (!FillCommonAttr(layer, attr)) {
        cerror("%s Parser batch loop subgraph op attr error!", graph_name.c_str());
        return nullptr;
      }
      return CreateBatchLoop(document, layer, &attr, this);
    }
    case 270: {
      // The factory decides the concrete attribute type, so unlike the other cases the object
      // comes first and the common fields are filled in through the pointer.
      auto attr = CreateBackendOpAttr(op_type, this, layer);
      if (!attr) {
        cerror("%s Create vorda(HW) op attr error!", graph_name.c_str());
        return nullptr;
      }
      if (!FillCommonAttr(layer, *attr)) {
        cerror("%s Parser vorda(HW) op attr error!", graph_name.c_str());
        return nullptr;
      }
      // Used only to name the layer in messages. LoadLayerList has already required the key, but
      // CreateOp can be called with an entry that lacks it.
      const std::string index =
          layer.contains(k_layer_index) ? std::to_string(zn::JsonInteger<int32_t>(layer.at(k_layer_index))) : "?";
      // Bound by reference, so a change the check makes for one layer is seen when the next layer
      // is checked.
      uint64_t& budget = *const_property->copy_check_budget;
      if (!CopiesWriteOutputsOnce(*attr, graph_name + " M2M op index " + index, budget)) return nullptr;
      return CreateBackendOp(attr);
    }
    default:
      cerror("%s SIM op (%s) not support!", graph_name.c_str(), OpTypeToStringName(op_type).c_str());
      return nullptr;
  }
}

// ---- Runner: finishing the load, cloning ----------------------------------------------

HX_ErrorCode RtGraph::RtGraphImpl::LoadConstData(const char*, unsigned long) {
  UpdateConstPropertyBeforeLoadConstData();
  // Every layer is known now: a graph that could not run correctly is
  // refused here, at the end of loading, and SetRunSource refuses it too.
  if (!const_property || !const_property->is_main_graph) return HX_SUCCESS;
  // The verdict is stored in the shared property, so a refused graph is refused by SetRunSource in
  // every clone as well.
  const_property->load_check = CheckGraphForRun(*const_property, graph_name);
  const_property->load_checked = true;
  return const_property->load_check;
}

void RtGraph::RtGraphImpl::UpdateConstPropertyBeforeLoadConstData() {
  if (const_property) {
    RtGraphConstProperty& p = *const_property;
    for (const auto& name : p.graph_input_names) p.layers_io_property[name].is_graph_input_io = true;
    DeliveringTensors delivering(p);
    for (const auto& name : p.graph_output_names) {
      RtIOInfo& info = p.layers_io_property[name];
      info.is_graph_output_io = true;
      // An output that a reshape names reaches the caller through the copy
      // of the tensor it stands for (which the load check sees a CPU
      // operator write); any other output is copied by its own writer.
      const std::string from = delivering.Of(name);
      // If output "out" stands for tensor "x", the map gets "out" -> "x". SetRefuseUserOutputMem
      // then enters the caller's address under both names, so the layer writing "x" finds where to
      // deliver it.
      if (from != name) {
        p.layers_io_property[from].is_graph_output_io = true;
        p.output_reuse_name_map[name] = from;
      }
    }
  }
  // Layers loaded after this point are given a null document. The document is dropped before the
  // heap release so that its memory can be part of what is returned.
  graph_document = json();
  ReleaseFreedHeap();
}

// Shares the layers, tensor properties and load verdict. Tensor records, run order and memory pool
// are not carried over; SetRunSource builds them for the clone, and its statistics start afresh.
std::shared_ptr<RtGraph::RtGraphImpl> RtGraph::RtGraphImpl::Clone() {
  auto clone = std::make_shared<RtGraphImpl>();
  clone->graph_name = graph_name;
  clone->perf_stats.model_name = graph_name;
  clone->const_property = const_property;
  return clone;
}

// RunFull calls this after a failed walk and clears need_reset only on success. There is nothing
// to undo here, since each full run binds the caller's memory anew and rolls the pool back itself.
HX_ErrorCode RtGraph::RtGraphImpl::ResetStatus() { return HX_SUCCESS; }

}  // namespace rt_graph
