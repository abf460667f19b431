// A small model file for the benchmark tool's tests: y = x + c with x and y
// float32 [1, 4] and the constant c = kOffsets, one CPU Add layer. Written with
// the model-file container as the runtime reads it (graph-only file, graph
// document in MessagePack, graph configuration, empty constant record).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "serialize/config.h"
#include "serialize/inline_container.h"

namespace bench_test {

constexpr float kOffsets[4] = {0.5f, -1.0f, 2.0f, 0.25f};

inline void WriteOffsetModel(const std::string& path) {
  using nlohmann::json;
  constexpr int kFloat = 3;  // the graph document's code of float32
  std::string c_bytes(sizeof kOffsets, '\0');
  std::memcpy(c_bytes.data(), kOffsets, sizeof kOffsets);
  json c = {{"layer_index", 0},
            {"op_type", 248},
            {"output_names", {"c"}},
            {"output_property",
             {{"c", {{"data_type", kFloat}, {"is_const_data", true}, {"static_bytes", 16}, {"static_shape", {1, 4}}}}}},
            {"attr", {{"name", "c"}, {"data", c_bytes}}}};
  json add = {{"layer_index", 1},
              {"op_type", 238},
              {"input_names", {"x", "c"}},
              {"output_names", {"y"}},
              {"output_property", {{"y", {{"data_type", kFloat}}}}},
              {"attr", {{"func_name", "Add"}, {"lib_name", ""}}}};
  json doc = {{"order_list", {0, 1}},
              {"model_version_info_map", {{"static_mem_pool_size", "4096"}}},
              {"const_data_len", 0},
              {"input_names", {"x"}},
              {"output_names", {"y"}},
              {"input_property", {{"x", {{"data_type", kFloat}}}}},
              {"layer_list", {c, add}}};
  json io = {{"x", {{"data_type", kFloat}, {"shape", {1, 4}}, {"bytes", 16}}},
             {"y", {{"data_type", kFloat}, {"shape", {1, 4}}, {"bytes", 16}}}};
  json graph_config = {{"const_data_len", 0}, {"static_mem_pool_size", 4096}, {"Size_DATA", 0},
                       {"input_names", {"x"}}, {"output_names", {"y"}}, {"graph_io", io}};

  zn::serialize::ZNOConfig config;
  config.mode = zn::serialize::kExecModeGraphOnly;
  config.kbmap.push_back({"main_graph", "bins/main_graph", zn::serialize::kGraphKindTorch});
  std::string config_text;
  zn::serialize::EncodeConfig(&config_text, config);
  const std::vector<uint8_t> graph = json::to_msgpack(doc);
  const std::string gc = graph_config.dump();

  zn::serialize::StreamWriter writer(path);
  writer.writeRecord("config", config_text.data(), config_text.size());
  writer.writeRecord("bins/main_graph", graph.data(), graph.size());
  writer.writeRecord("bins/main_graph_config", gc.data(), gc.size());
  writer.writeRecord("bins/main_graph_const", "", 0);
  writer.writeEndOfFile();
}

}  // namespace bench_test
