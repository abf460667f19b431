// The small graph document the runtime tests, examples and fuzz seeds share:
// y = reshape(a + c, [3, 2]) + b for float32 inputs a [2, 3] and b [3, 2] and
// the constant c = 10, 20, ..., 60, so that y[i] = a[i] + 10 (i + 1) + b[i].
// Layers: a constant (op 248), CPU-operator Add (op 238), reshape (op 69)
// reusing the sum's memory, and a second Add. It needs nlohmann-json and the
// tests' compiled JSON text parser (zn_test_support), nothing of the runtime.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zn_test/json_text.h"

namespace zn_test {

// The raw little-endian bytes of float32 values, as the graph stores tensors.
inline std::string FloatBytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// The constant c: 10, 20, ..., 60 (24 bytes).
inline std::string SampleConstBytes() { return FloatBytes({10, 20, 30, 40, 50, 60}); }

inline std::string Msgpack(const nlohmann::json& doc) {
  const auto bytes = nlohmann::json::to_msgpack(doc);
  return std::string(bytes.begin(), bytes.end());
}

// The main graph document without its layers.
inline nlohmann::json SampleMainDoc() {
  return zn_test::ParseJson(R"({
    "order_list": [0, 1, 2, 3],
    "model_version_info_map": {"static_mem_pool_size": "4096"},
    "const_data_len": 24,
    "input_names": ["a", "b"], "output_names": ["y"],
    "input_property": {"a": {"data_type": 3}, "b": {"data_type": 3}}})");
}

// The layers as one chunk: {"layer_list": [...]}.
inline nlohmann::json SampleLayerChunk() {
  using nlohmann::json;
  json c = zn_test::ParseJson(R"({"layer_index": 0, "op_type": 248, "output_names": ["c"],
    "output_property": {"c": {"data_type": 3, "is_const_data": true, "static_bytes": 24, "static_shape": [2, 3]}},
    "attr": {"name": "c"}})");
  c["attr"]["data"] = SampleConstBytes();
  return json{{"layer_list", json::array({c, zn_test::ParseJson(R"({"layer_index": 1, "op_type": 238,
    "input_names": ["a", "c"], "output_names": ["s"], "output_property": {"s": {"data_type": 3}},
    "attr": {"func_name": "Add", "lib_name": ""}})"), zn_test::ParseJson(R"({"layer_index": 2, "op_type": 69,
    "input_names": ["s"], "output_names": ["r"],
    "output_property": {"r": {"data_type": 3, "has_mem_reuse": true, "reuse_name": "s"}},
    "attr": {"target_shape": [3, 2], "src_attr": {"object_class": "HXReshapeAttr", "targetShape_": [3, 2]}}})"),
    zn_test::ParseJson(R"({"layer_index": 3, "op_type": 238, "input_names": ["r", "b"], "output_names": ["y"],
    "output_property": {"y": {"data_type": 3}}, "attr": {"func_name": "Add", "lib_name": ""}})")})}};
}

// The sample's two documents as a test changes them before a load, with its
// layers by index (0 constant c, 1 Add s = a + c, 2 reshape r of s, 3 Add
// y = r + b).
struct SampleDoc {
  nlohmann::json main = SampleMainDoc();
  nlohmann::json chunk = SampleLayerChunk();
  nlohmann::json& layer(int i) { return chunk["layer_list"][static_cast<size_t>(i)]; }
  nlohmann::json& out(int i, const char* name) { return layer(i)["output_property"][name]; }
};

// The whole document as a model file stores it: main document plus layer_list.
inline nlohmann::json SampleGraphDoc() {
  nlohmann::json doc = SampleMainDoc();
  doc["layer_list"] = SampleLayerChunk()["layer_list"];
  return doc;
}

// The graph configuration record ("bins/main_graph_config") for the document,
// as text and parsed.
inline std::string SampleGraphConfigText() {
  return R"({"const_data_len": 24, "static_mem_pool_size": 4096, "Size_DATA": 0,
    "input_names": ["a", "b"], "output_names": ["y"],
    "graph_io": {"a": {"data_type": 3, "shape": [2, 3], "bytes": 24},
                 "b": {"data_type": 3, "shape": [3, 2], "bytes": 24},
                 "y": {"data_type": 3, "shape": [3, 2], "bytes": 24}}})";
}

inline nlohmann::json SampleGraphConfigJson() { return zn_test::ParseJson(SampleGraphConfigText()); }

}  // namespace zn_test
