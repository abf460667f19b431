// Small model files for the benchmark tool's tests: y = x + c with x and y
// float32 [1, 4] and the constant c = kOffsets, one CPU Add layer; and a model
// with an output of every element type a graph document has. Written with the
// model-file container as the runtime reads it (graph-only file, graph
// document in MessagePack, graph configuration, empty constant record).
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "serialize/config.h"
#include "serialize/inline_container.h"

namespace bench_test {

constexpr float kOffsets[4] = {0.5f, -1.0f, 2.0f, 0.25f};

// Writes a graph-only model file of one graph document and its configuration.
inline void WriteGraphModel(const std::string& path, const nlohmann::json& doc, const nlohmann::json& graph_config) {
  zn::serialize::ZNOConfig config;
  config.mode = zn::serialize::kExecModeGraphOnly;
  config.kbmap.push_back({"main_graph", "bins/main_graph", zn::serialize::kGraphKindTorch});
  std::string config_text;
  zn::serialize::EncodeConfig(&config_text, config);
  const std::vector<uint8_t> graph = nlohmann::json::to_msgpack(doc);
  const std::string gc = graph_config.dump();

  zn::serialize::StreamWriter writer(path);
  writer.writeRecord("config", config_text.data(), config_text.size());
  writer.writeRecord("bins/main_graph", graph.data(), graph.size());
  writer.writeRecord("bins/main_graph_config", gc.data(), gc.size());
  writer.writeRecord("bins/main_graph_const", "", 0);
  writer.writeEndOfFile();
}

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

  WriteGraphModel(path, doc, graph_config);
}

// The element types a graph document can give a tensor, as (name, graph
// document code), in the order of the inputs of WriteAllTypesModel.
inline const std::vector<std::pair<std::string, int>>& GraphElementTypes() {
  static const std::vector<std::pair<std::string, int>> types = {
      {"float32", 3}, {"float64", 35}, {"int8", 33},  {"int16", 34},  {"int32", 36},
      {"int64", 40},  {"uint8", 1},    {"uint16", 2}, {"uint32", 4},  {"uint64", 8}};
  return types;
}

// A model with one output of every element type a graph document has: input
// x_T [2, 3] of each type T of GraphElementTypes gives y_T = x_T + x_T, and
// the bool output pos = (y_int32 > x_int32), that is x_int32 > 0. Outputs in
// that order: the ten sums, then pos.
inline void WriteAllTypesModel(const std::string& path) {
  using nlohmann::json;
  constexpr int kBool = 0;
  json layers = json::array(), order = json::array(), in_names = json::array(), out_names = json::array();
  json in_prop = json::object(), io = json::object();
  int index = 0;
  auto add_layer = [&](const std::string& func, const std::string& a, const std::string& b, const std::string& out,
                       int code) {
    layers.push_back({{"layer_index", index},
                      {"op_type", 238},
                      {"input_names", {a, b}},
                      {"output_names", {out}},
                      {"output_property", {{out, {{"data_type", code}}}}},
                      {"attr", {{"func_name", func}, {"lib_name", ""}}}});
    order.push_back(index++);
  };
  for (const auto& [name, code] : GraphElementTypes()) {
    const std::string x = "x_" + name, y = "y_" + name;
    in_names.push_back(x);
    in_prop[x] = {{"data_type", code}};
    out_names.push_back(y);
    add_layer("Add", x, x, y, code);
  }
  add_layer("GT", "y_int32", "x_int32", "pos", kBool);
  out_names.push_back("pos");
  auto describe = [&](const std::string& name, int code, int elem) {
    io[name] = {{"data_type", code}, {"shape", {2, 3}}, {"bytes", 6 * elem}};
  };
  const int sizes[] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
  for (size_t i = 0; i < GraphElementTypes().size(); ++i) {
    const auto& [name, code] = GraphElementTypes()[i];
    describe("x_" + name, code, sizes[i]);
    describe("y_" + name, code, sizes[i]);
  }
  describe("pos", kBool, 1);
  json doc = {{"order_list", order},
              {"model_version_info_map", {{"static_mem_pool_size", "4096"}}},
              {"const_data_len", 0},
              {"input_names", in_names},
              {"output_names", out_names},
              {"input_property", in_prop},
              {"layer_list", layers}};
  json graph_config = {{"const_data_len", 0}, {"static_mem_pool_size", 4096}, {"Size_DATA", 0},
                       {"input_names", in_names}, {"output_names", out_names}, {"graph_io", io}};
  WriteGraphModel(path, doc, graph_config);
}

}  // namespace bench_test
