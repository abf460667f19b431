// The constant layer: points its outputs at the constant's bytes.
#include <type_traits>
#include <utility>

#include "common/logging.h"
#include "rtgraph/rt_keys.h"
#include "rtgraph/rt_layers.h"

namespace rt_graph {

using namespace runtime::log;

// Members of a constant layer's "attr": the constant's name and its bytes.
const std::string k_attr_const_name = "name";
const std::string k_attr_const_data = "data";

namespace {

// Json is deduced as const for ParseAttr and as mutable for TakeAttr, so both keep the same
// checks. A missing name or data member is no error and leaves that field of attr as it was.
template <typename Json>
bool ReadConstAttr(RtConstOpAttr& attr, Json& layer) {
  if (!layer.is_object() || !layer.contains(k_attr)) {
    cerror("Const op attr is empty!");
    return false;
  }
  auto& a = layer.at(k_attr);
  if (!a.is_object()) {
    cerror("Const op attr is not an object!");
    return false;
  }
  try {
    if (a.contains(k_attr_const_data)) {
      auto& data = a.at(k_attr_const_data);
      bool taken = false;
      // Decided at compile time, because a const document cannot give out a mutable string
      // reference.
      if constexpr (!std::is_const_v<Json>) {
        // The bytes move into the layer.
        if (data.is_string()) {
          attr.data = std::move(data.template get_ref<std::string&>());
          taken = true;
        }
      }
      if (!taken) attr.data = data.template get<std::string>();  // a non-string is refused here
    }
    if (a.contains(k_attr_const_name)) attr.name = a.at(k_attr_const_name).template get<std::string>();
  } catch (const std::exception& e) {
    cerror("Const op attr error: %s", e.what());
    return false;
  }
  return true;
}

}  // namespace

bool RtConstOp::ParseAttr(RtConstOpAttr& attr, const json& layer) { return ReadConstAttr(attr, layer); }

// Spares a second copy of a large constant. The document's data string is left moved-from, so the
// caller must not read it again.
bool RtConstOp::TakeAttr(RtConstOpAttr& attr, json& layer) { return ReadConstAttr(attr, layer); }

std::shared_ptr<RtLayer> RtConstOp::Clone(void*) { return std::make_shared<RtConstOp>(attr_); }

HX_ErrorCode RtConstOp::Run(RtIOMap& io) {
  for (const auto& name : attr_.output_names) {
    RtIOTensor& t = io[name];
    if (!t.data) t.data = std::make_shared<RtIOData>();
    // No bytes are copied: every output points into attr_.data. The layer must therefore outlive
    // the readers of its outputs, and attr_.data must not change meanwhile.
    t.data->vir_address = attr_.data.data();
    t.bytes = static_cast<int64_t>(attr_.data.size());
    t.is_const_output = true;
  }
  return HX_SUCCESS;
}

}  // namespace rt_graph
