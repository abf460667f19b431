// Keys of the graph document, of the tensors' IO properties and of the layer
// attribute objects, and the operators whose registry key has no type suffix.
#pragma once

#include <string>
#include <vector>

namespace rt_graph {

// Gives the string keys of graph, tensor and layer objects one shared definition, so code that
// reads a field need not repeat its spelling. The strings must match the stored document: changing
// one makes lookups miss the field, while renaming a constant affects only code. The constants are
// inline, so all sources share the same objects, but they are built at start-up, and another
// source's static initializer may run before they exist.
inline const std::string k_order_list = "order_list";
inline const std::string k_layer_list = "layer_list";
inline const std::string k_input_names = "input_names";
inline const std::string k_input_property = "input_property";
inline const std::string k_const_data_len = "const_data_len";
inline const std::string k_model_version_info_map = "model_version_info_map";
inline const std::string k_static_mem_pool_size = "static_mem_pool_size";
// The string differs from the constant's name, so searching a graph document for the name does not
// find this field.
inline const std::string k_hw_in_out_mem_size = "Size_DATA";
inline const std::string k_hw_params_need_tcm_memory_size = "hw_params_need_tcm_memory_size";
inline const std::string k_split_subgraph_layer_list_flag = "split_subgraph_layer_list_flag";
inline const std::string k_layer_index = "layer_index";
inline const std::string k_op_type = "op_type";
inline const std::string k_is_dynamic_op = "is_dynamic_op";
inline const std::string k_output_names = "output_names";
inline const std::string k_output_property = "output_property";
inline const std::string k_need_free_input = "need_free_input";
inline const std::string k_free_names = "free_names";
inline const std::string k_attr = "attr";
inline const std::string k_src_attr = "src_attr";
inline const std::string k_object_class = "object_class";
inline const std::string k_data_type = "data_type";
inline const std::string k_need_invalid = "need_invalid";
inline const std::string k_need_flush = "need_flush";
// RoomApplies tests the property of this name first; without reuse it returns false and never
// looks up the reused tensor.
inline const std::string k_has_mem_reuse = "has_mem_reuse";
inline const std::string k_reuse_tensor_name = "reuse_name";
inline const std::string k_is_static_data = "is_static_data";
inline const std::string k_static_offset = "static_offset";
// An offset uses up room in shared memory: in RunTimeRoom, offset 64 into 256 bytes leaves 192, so
// FitsRunTimeRoom rejects a tensor of 200 bytes.
inline const std::string k_data_offset = "data_offset";
inline const std::string k_static_bytes = "static_bytes";
inline const std::string k_static_shape = "static_shape";
inline const std::string k_is_const_data = "is_const_data";
inline const std::string k_encode_hw_params_size = "encode_hw_params_size";
inline const std::string k_start_encode_hw_params_data_offset_value = "start_encode_hw_params_data_offset_value";
inline const std::string k_sub_graph_map = "sub_graph_map";
// The string has no underscore between "graph" and "name", unlike the constant, and must keep that
// spelling to match.
inline const std::string k_sub_graph_name_list = "sub_graphname_list";
inline const std::string k_loop_cnt = "loop_cnt";

// Operators registered under their bare name, whatever their element type.
inline const std::vector<std::string> names_without_suffix = {"And",  "Dim",        "SelectShape", "ExpandDims",
                                                              "Reshape", "DynReshape", "Shape",    "Squeeze",
                                                              "Where", "All"};

}  // namespace rt_graph
