// The constant layer: points its outputs at the constant's bytes.
#include "common/logging.h"
#include "rtgraph/rt_layers.h"

namespace rt_graph {

using namespace runtime::log;

void RtConstOp::ParseAttr(RtConstOpAttr& attr, const json& layer) {
  if (!layer.is_object() || !layer.contains("attr")) {
    cerror("Const op attr is empty!");
    return;
  }
  const json& a = layer.at("attr");
  if (!a.is_object()) return;
  try {
    if (a.contains("data")) attr.data = a.at("data").get<std::string>();
    if (a.contains("name")) attr.name = a.at("name").get<std::string>();
  } catch (const std::exception& e) {
    cerror("Const op attr error: %s", e.what());
  }
}

std::shared_ptr<RtLayer> RtConstOp::Clone(void*) { return std::make_shared<RtConstOp>(attr_); }

HX_ErrorCode RtConstOp::Run(RtIOMap& io) {
  for (const auto& name : attr_.output_names) {
    RtIOTensor& t = io[name];
    if (!t.data) t.data = std::make_shared<RtIOData>();
    t.data->vir_address = attr_.data.data();
    t.bytes = static_cast<int64_t>(attr_.data.size());
    t.is_const_output = true;
  }
  return HX_SUCCESS;
}

}  // namespace rt_graph
