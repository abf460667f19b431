// The model file's JSON configuration records: the "config" record and the
// per-graph "<path>_config" record, each decoder given every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "serialize/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zn::serialize::ZNOConfig config;
  if (zn::serialize::DecodeConfig(&config, data, size)) {
    // A decoded configuration encodes again and reads back the same.
    std::string text;
    if (!zn::serialize::EncodeConfig(&text, config)) std::abort();
    zn::serialize::ZNOConfig again;
    if (!zn::serialize::DecodeConfig(&again, text.data(), text.size())) std::abort();
    if (again.mode != config.mode || again.kbmap.size() != config.kbmap.size()) std::abort();
  }
  zn::serialize::GraphConfig graph;
  if (zn::serialize::DecodeGraphConfig(&graph, std::string(reinterpret_cast<const char*>(data), size))) {
    // One entry per named tensor in each per-tensor list.
    if (graph.input_shapes.size() != graph.input_names.size() ||
        graph.output_bytes.size() != graph.output_names.size()) {
      std::abort();
    }
  }
  return 0;
}
