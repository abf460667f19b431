// Status and element-type enums, device-memory records and the model
// information records of the Python module, with their __repr__ texts.
#include <cstdint>
#include <sstream>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pybind_api/pybind_api.h"

namespace znrt_py {

namespace {

// Builds "< Label: 'value'>, < Label: 'value'>" one part at a time.
class ReprParts {
 public:
  template <typename T>
  ReprParts& Add(const char* label, const T& value) {
    if (!first_) out_ << ", ";
    first_ = false;
    out_ << "< " << label << ": '" << value << "'>";
    return *this;
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
  bool first_ = true;
};

// The first element of a list as text, or an empty text for an empty list.
template <typename T>
std::string FirstOf(const std::vector<T>& list) {
  if (list.empty()) return {};
  std::ostringstream s;
  s << list.front();
  return s.str();
}

std::string FirstTypeOf(const std::vector<HX_DataType>& list) {
  return list.empty() ? std::string() : std::to_string(static_cast<int64_t>(list.front()));
}

std::string FirstDimOf(const std::vector<std::vector<int64_t>>& shapes) {
  if (shapes.empty() || shapes.front().empty()) return {};
  return std::to_string(shapes.front().front());
}

}  // namespace

std::string ReprDeviceMem(const HX_DeviceMem& mem) {
  return ReprParts()
      .Add("HX_DeviceMem.dev_id", mem.dev_id)
      .Add("HX_DeviceMem.phy_address", mem.phy_address)
      .Add("HX_DeviceMem.vir_address", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mem.vir_address)))
      .Add("HX_DeviceMem.mem_size", mem.mem_size)
      .str();
}

std::string ReprFuncEntry(const hx_rt::FuncEntryDataStruct& entry) {
  return ReprParts()
      .Add("FuncEntryDataStruct.func_key", entry.func_key)
      .Add("FuncEntryDataStruct.func_symbol", entry.func_symbol)
      .str();
}

std::string ReprModelInfo(const hx_rt::ModelInfo& info) {
  return ReprParts()
      .Add("ModelInfo.model_name", info.model_name)
      .Add("ModelInfo.model_md5", info.model_md5)
      .Add("ModelInfo.model_path", info.model_path)
      .Add("ModelInfo.mem_pool_size", info.mem_pool_size)
      .Add("ModelInfo.const_data_size", info.const_data_size)
      .str();
}

std::string ReprModelIOInfo(const hx_rt::ModelIOInfo& info) {
  return ReprParts()
      .Add("ModelIOInfo.input_names", FirstOf(info.input_names))
      .Add("ModelIOInfo.output_names", FirstOf(info.output_names))
      .Add("ModelIOInfo.input_types", FirstTypeOf(info.input_types))
      .Add("ModelIOInfo.input_shapes", FirstDimOf(info.input_shapes))
      .Add("ModelIOInfo.input_bytes", FirstOf(info.input_bytes))
      .Add("ModelIOInfo.output_types", FirstTypeOf(info.output_types))
      .Add("ModelIOInfo.output_shapes", FirstDimOf(info.output_shapes))
      .Add("ModelIOInfo.output_bytes", FirstOf(info.output_bytes))
      .str();
}

void BindErrorCodes(py::module_& m) {
  // Members in the module's documented order (not value order); codes of the
  // runtime's table that are not listed still make instances (name "???").
  py::enum_<HX_ErrorCode>(m, "HX_ErrorCode")
      .value("HX_UNKNOWN_ERROR", HX_UNKNOWN_ERROR)
      .value("HX_SUCCESS", HX_SUCCESS)
      .value("HX_INPUT_PARAMS_IS_EMPTY", HX_INPUT_PARAMS_IS_EMPTY)
      .value("HX_CONFIG_IS_EMPTY", HX_CONFIG_IS_EMPTY)
      .value("HX_CONFIG_ERROR", HX_CONFIG_ERROR)
      .value("HX_DEVICE_START_ERROR", HX_DEVICE_START_ERROR)
      .value("HX_DEVICE_IS_EMPTY", HX_DEVICE_IS_EMPTY)
      .value("HX_DEVICE_COUNT_IS_EMPTY", HX_DEVICE_COUNT_IS_EMPTY)
      .value("HX_DEVICE_TOTAL_MEM_SIZE_IS_EMPTY", HX_DEVICE_TOTAL_MEM_SIZE_IS_EMPTY)
      .value("HX_DEVICE_FREE_MEM_SIZE_IS_EMPTY", HX_DEVICE_FREE_MEM_SIZE_IS_EMPTY)
      .value("HX_DEVICE_CE_UTILIZATION_RATE_IS_EMPTY", HX_DEVICE_CE_UTILIZATION_RATE_IS_EMPTY)
      .value("HX_DEVICE_PPE_UTILIZATION_RATE_IS_EMPTY", HX_DEVICE_PPE_UTILIZATION_RATE_IS_EMPTY)
      .value("HX_DEVICE_TASK_WAIT_COUNT_IS_EMPTY", HX_DEVICE_TASK_WAIT_COUNT_IS_EMPTY)
      .value("HX_MEMORY_DO_INVALID_FLUSH_ERROR", HX_MEMORY_DO_INVALID_FLUSH_ERROR)
      .value("HX_TENSOR_SHAPE_INVALID", HX_TENSOR_SHAPE_INVALID)
      .value("HX_TENSOR_DATA_IS_EMPTY", HX_TENSOR_DATA_IS_EMPTY)
      .value("HX_TENSOR_IS_EMPTY", HX_TENSOR_IS_EMPTY)
      .value("HX_TENSOR_PROPERTY_IS_EMPTY", HX_TENSOR_PROPERTY_IS_EMPTY)
      .value("HX_TENSOR_DATA_SIZE_IS_EMPTY", HX_TENSOR_DATA_SIZE_IS_EMPTY)
      .value("HX_TENSOR_DATA_TYPE_INVALID", HX_TENSOR_DATA_TYPE_INVALID)
      .value("HX_TENSOR_BYTES_IS_EMPTY", HX_TENSOR_BYTES_IS_EMPTY)
      .value("HX_TENSOR_LIST_IS_EMPTY", HX_TENSOR_LIST_IS_EMPTY)
      .value("HX_TENSOR_LIST_LENGTH_IS_EMPTY", HX_TENSOR_LIST_LENGTH_IS_EMPTY)
      .value("HX_TENSOR_LIST_INDEX_INVALID", HX_TENSOR_LIST_INDEX_INVALID)
      .value("HX_MODEL_PATH_IS_EMPTY", HX_MODEL_PATH_IS_EMPTY)
      .value("HX_MODEL_PATH_SIZE_IS_ZERO", HX_MODEL_PATH_SIZE_IS_ZERO)
      .value("HX_MODEL_STATIC_PARAM_SIZE_IS_EMPTY", HX_MODEL_STATIC_PARAM_SIZE_IS_EMPTY)
      .value("HX_MODEL_STATIC_PARAM_IS_EMPTY", HX_MODEL_STATIC_PARAM_IS_EMPTY)
      .value("HX_MODEL_IS_EMPTY", HX_MODEL_IS_EMPTY)
      .value("HX_MODEL_CREATE_ERROR", HX_MODEL_CREATE_ERROR)
      .value("HX_MODEL_RELEASE_ERROR", HX_MODEL_RELEASE_ERROR)
      .value("HX_MODEL_LOAD_ERROR", HX_MODEL_LOAD_ERROR)
      .value("HX_MODEL_GRAPH_FILE_OPEN_ERROR", HX_MODEL_GRAPH_FILE_OPEN_ERROR)
      .value("HX_MODEL_PARSER_GRAPH_ERROR", HX_MODEL_PARSER_GRAPH_ERROR)
      .value("HX_MODEL_GRAPH_ATTR_ERROR", HX_MODEL_GRAPH_ATTR_ERROR)
      .value("HX_MODEL_OP_ATTR_ERROR", HX_MODEL_OP_ATTR_ERROR)
      .value("HX_MODEL_CREATE_OP_ERROR", HX_MODEL_CREATE_OP_ERROR)
      .value("HX_MODEL_CONST_DATA_FILE_OPEN_ERROR", HX_MODEL_CONST_DATA_FILE_OPEN_ERROR)
      .value("HX_MODEL_DDR_CONST_DATA_SIZE_ERROR", HX_MODEL_DDR_CONST_DATA_SIZE_ERROR)
      .value("HX_MODEL_DDR_CONST_DATA_IS_EMPTY", HX_MODEL_DDR_CONST_DATA_IS_EMPTY)
      .value("HX_MODEL_DDR_CONST_DATA_MAP_ERROR", HX_MODEL_DDR_CONST_DATA_MAP_ERROR)
      .value("HX_MODEL_DDR_CONST_DATA_UNMAP_ERROR", HX_MODEL_DDR_CONST_DATA_UNMAP_ERROR)
      .value("HX_RUNNER_DDR_SIZE_IS_EMPTY", HX_RUNNER_DDR_SIZE_IS_EMPTY)
      .value("HX_RUNNER_IS_EMPTY", HX_RUNNER_IS_EMPTY)
      .value("HX_RUNNER_CREATE_ERROR", HX_RUNNER_CREATE_ERROR)
      .value("HX_RUNNER_RELEASE_ERROR", HX_RUNNER_RELEASE_ERROR)
      .value("HX_RUNNER_GRAPH_NOT_LOADED", HX_RUNNER_GRAPH_NOT_LOADED)
      .value("HX_RUNNER_DDR_MEMORY_POOL_IS_EMPTY", HX_RUNNER_DDR_MEMORY_POOL_IS_EMPTY)
      .value("HX_RUNNER_DDR_MEMORY_POOL_DEVICE_ID_ERROR", HX_RUNNER_DDR_MEMORY_POOL_DEVICE_ID_ERROR)
      .value("HX_RUNNER_DDR_STATIC_MEM_POOL_MALLOC_ERROR", HX_RUNNER_DDR_STATIC_MEM_POOL_MALLOC_ERROR)
      .value("HX_RUNNER_DDR_HW_TEMP_IO_MALLOC_ERROR", HX_RUNNER_DDR_HW_TEMP_IO_MALLOC_ERROR)
      .value("HX_RUNNER_DDR_HW_PARAMS_NEED_TCM_DDR_MALLOC_ERROR", HX_RUNNER_DDR_HW_PARAMS_NEED_TCM_DDR_MALLOC_ERROR)
      .value("HX_RUNNER_OP_IS_EMPTY", HX_RUNNER_OP_IS_EMPTY)
      .value("HX_RUNNER_OP_TYPE_IS_EMPTY", HX_RUNNER_OP_TYPE_IS_EMPTY)
      .value("HX_RUNNER_OP_IO_PROPERTY_IS_EMPTY", HX_RUNNER_OP_IO_PROPERTY_IS_EMPTY)
      .value("HX_CONTEXT_RUN_INPUT_NUMBER_ERROR", HX_CONTEXT_RUN_INPUT_NUMBER_ERROR)
      .value("HX_CONTEXT_RUN_OUTPUT_NUMBER_ERROR", HX_CONTEXT_RUN_OUTPUT_NUMBER_ERROR)
      .value("HX_CONTEXT_RUN_INPUT_IS_EMPTY", HX_CONTEXT_RUN_INPUT_IS_EMPTY)
      .value("HX_CONTEXT_RUN_IO_DATA_TYPE_ERROR", HX_CONTEXT_RUN_IO_DATA_TYPE_ERROR)
      .value("HX_CONTEXT_RUN_IO_SHAPE_ERROR", HX_CONTEXT_RUN_IO_SHAPE_ERROR)
      .value("HX_CONTEXT_RUN_IO_DDR_ADDRESS_IS_NULL", HX_CONTEXT_RUN_IO_DDR_ADDRESS_IS_NULL)
      .value("HX_CONTEXT_RUN_OUTPUT_IS_EMPTY", HX_CONTEXT_RUN_OUTPUT_IS_EMPTY)
      .value("HX_CONTEXT_RUN_RPC_ERROR", HX_CONTEXT_RUN_RPC_ERROR)
      .value("HX_CONTEXT_RUN_RPC_CONNECT_ERROR", HX_CONTEXT_RUN_RPC_CONNECT_ERROR)
      .value("HX_CONTEXT_RUN_ASYNC_ID_INVALID", HX_CONTEXT_RUN_ASYNC_ID_INVALID)
      .value("HX_CONTEXT_RUN_DEVICE_ID_ERROR", HX_CONTEXT_RUN_DEVICE_ID_ERROR)
      .value("HX_INFER_RUNNER_IS_EMPTY", HX_INFER_RUNNER_IS_EMPTY)
      .value("HX_INFER_ERROR", HX_INFER_ERROR)
      .value("HX_INFER_GET_THREAD_POOL_ERROR", HX_INFER_GET_THREAD_POOL_ERROR)
      .value("HX_INFER_RESET_STATUS_ERROR", HX_INFER_RESET_STATUS_ERROR)
      .value("HX_INFER_INPUT_IS_EMPTY", HX_INFER_INPUT_IS_EMPTY)
      .value("HX_INFER_DDR_INPUT_IS_EMPTY", HX_INFER_DDR_INPUT_IS_EMPTY)
      .value("HX_INFER_DDR_INPUT_MAP_ERROR", HX_INFER_DDR_INPUT_MAP_ERROR)
      .value("HX_INFER_DDR_INPUT_FLUSH_ERROR", HX_INFER_DDR_INPUT_FLUSH_ERROR)
      .value("HX_INFER_DDR_INPUT_UNMAP_ERROR", HX_INFER_DDR_INPUT_UNMAP_ERROR)
      .value("HX_INFER_OUTPUT_IS_EMPTY", HX_INFER_OUTPUT_IS_EMPTY)
      .value("HX_INFER_DDR_OUTPUT_FLUSH_ERROR", HX_INFER_DDR_OUTPUT_FLUSH_ERROR)
      .value("HX_INFER_DDR_OUTPUT_MALLOC_ERROR", HX_INFER_DDR_OUTPUT_MALLOC_ERROR)
      .value("HX_INFER_DDR_OUTPUT_DMA_COPY_ERROR", HX_INFER_DDR_OUTPUT_DMA_COPY_ERROR)
      .value("HX_INFER_TASK_IS_EMPTY", HX_INFER_TASK_IS_EMPTY)
      .value("HX_INFER_SW_OP_RUNNER_IS_EMPTY", HX_INFER_SW_OP_RUNNER_IS_EMPTY)
      .value("HX_INFER_SW_OP_INPUT_IS_EMPTY", HX_INFER_SW_OP_INPUT_IS_EMPTY)
      .value("HX_INFER_SW_OP_RUN_ERROR", HX_INFER_SW_OP_RUN_ERROR)
      .value("HX_INFER_SW_OP_OUTPUT_IS_EMPTY", HX_INFER_SW_OP_OUTPUT_IS_EMPTY)
      .value("HX_INFER_SW_OP_OUTPUT_FLUSH_ERROR", HX_INFER_SW_OP_OUTPUT_FLUSH_ERROR)
      .value("HX_INFER_RESHAPE_OP_SHAPE_DERIVED_ERROR", HX_INFER_RESHAPE_OP_SHAPE_DERIVED_ERROR)
      .value("HX_INFER_RESHAPE_LIKE_OP_SHAPE_DERIVED_ERROR", HX_INFER_RESHAPE_LIKE_OP_SHAPE_DERIVED_ERROR)
      .value("HX_INFER_SUBGRAPH_INPUT_IS_EMPTY", HX_INFER_SUBGRAPH_INPUT_IS_EMPTY)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_IS_EMPTY", HX_INFER_BATCH_LOOP_SUBGRAPH_IS_EMPTY)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_IO_NUMBER_ERROR", HX_INFER_BATCH_LOOP_SUBGRAPH_IO_NUMBER_ERROR)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_IS_EMPTY", HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_IS_EMPTY)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_DATA_IS_EMPTY", HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_DATA_IS_EMPTY)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_SUBINPUT_DATA_IS_EMPTY", HX_INFER_BATCH_LOOP_SUBGRAPH_SUBINPUT_DATA_IS_EMPTY)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_ERROR", HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_ERROR)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_LOOP_MAX_IS_EMPTY", HX_INFER_BATCH_LOOP_SUBGRAPH_LOOP_MAX_IS_EMPTY)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_LOOP_CONDITION_IS_EMPTY", HX_INFER_BATCH_LOOP_SUBGRAPH_LOOP_CONDITION_IS_EMPTY)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_LOOP_START_INDEX_IS_EMPTY", HX_INFER_BATCH_LOOP_SUBGRAPH_LOOP_START_INDEX_IS_EMPTY)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_LOOP_STEP_IS_EMPTY", HX_INFER_BATCH_LOOP_SUBGRAPH_LOOP_STEP_IS_EMPTY)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_IS_EMPTY", HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_IS_EMPTY)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_SHAPE_IS_EMPTY", HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_SHAPE_IS_EMPTY)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_DDR_OUTPUT_MALLOC_ERROR", HX_INFER_BATCH_LOOP_SUBGRAPH_DDR_OUTPUT_MALLOC_ERROR)
      .value("HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_DATA_IS_EMPTY", HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_DATA_IS_EMPTY)
      .value("HX_INFER_HW_OP_M2M_SHAPE_DERIVED_ERROR", HX_INFER_HW_OP_M2M_SHAPE_DERIVED_ERROR)
      .value("HX_INFER_HW_OP_M2M_RUN_ERROR", HX_INFER_HW_OP_M2M_RUN_ERROR)
      .value("HX_INFER_HW_OP_CE_SHAPE_DERIVED_ERROR", HX_INFER_HW_OP_CE_SHAPE_DERIVED_ERROR)
      .value("HX_INFER_HW_OP_CE_RUN_ERROR", HX_INFER_HW_OP_CE_RUN_ERROR)
      .value("HX_INFER_HW_OP_PPE_SHAPE_DERIVED_ERROR", HX_INFER_HW_OP_PPE_SHAPE_DERIVED_ERROR)
      .value("HX_INFER_HW_OP_PPE_RUN_ERROR", HX_INFER_HW_OP_PPE_RUN_ERROR)
      .value("HX_INFER_HW_ENGINE_RUN_TIMEOUT", HX_INFER_HW_ENGINE_RUN_TIMEOUT)
      .value("HX_SUBGRAPH_COMMON_IS_NULL", HX_SUBGRAPH_COMMON_IS_NULL)
      .value("HX_SUBGRAPH_COMMON_INPUT_PARAMS_IS_ERROR", HX_SUBGRAPH_COMMON_INPUT_PARAMS_IS_ERROR)
      .value("HX_SUBGRAPH_COMMON_TYPE_OP_INPUT_IOTENSOR_DATA_EMPTY", HX_SUBGRAPH_COMMON_TYPE_OP_INPUT_IOTENSOR_DATA_EMPTY)
      .value("HX_SUBGRAPH_OUTPUT_MAP_INPUT_PARAMS_IS_NULL", HX_SUBGRAPH_OUTPUT_MAP_INPUT_PARAMS_IS_NULL)
      .value("HX_SUBGRAPH_OUTPUT_PARAMS_IS_ERROR", HX_SUBGRAPH_OUTPUT_PARAMS_IS_ERROR)
      .value("HX_SUBGRAPH_OP_OUTPUT_MEM_IS_NULL", HX_SUBGRAPH_OP_OUTPUT_MEM_IS_NULL)
      .value("HX_SUBGRAPH_CODITION_IS_NULL", HX_SUBGRAPH_CODITION_IS_NULL)
      .value("HX_SUBGRAPH_CODITION_INPUT_PARAMS_IS_ERROR", HX_SUBGRAPH_CODITION_INPUT_PARAMS_IS_ERROR)
      .value("HX_SUBGRAPH_CODITION_TYPE_OP_INPUT_IOTENSOR_DATA_EMPTY", HX_SUBGRAPH_CODITION_TYPE_OP_INPUT_IOTENSOR_DATA_EMPTY)
      .export_values();
}

void BindDataTypes(py::module_& m) {
  py::enum_<HX_DataType>(m, "HX_DataType")
      .value("HX_Unknown", HX_Unknown)
      .value("HX_Bool", HX_Bool)
      .value("HX_Int8", HX_Int8)
      .value("HX_Int16", HX_Int16)
      .value("HX_Int32", HX_Int32)
      .value("HX_Int64", HX_Int64)
      .value("HX_Uint8", HX_Uint8)
      .value("HX_Uint16", HX_Uint16)
      .value("HX_Uint32", HX_Uint32)
      .value("HX_Uint64", HX_Uint64)
      .value("HX_Float16", HX_Float16)
      .value("HX_Float32", HX_Float32)
      .value("HX_Float64", HX_Float64)
      .value("HX_String", HX_String)
      .value("HX_Bytes", HX_Bytes)
      .export_values();

  py::class_<znmem_resource_struct>(m, "znmem_resource_struct")
      .def(py::init([]() { return znmem_resource_struct{0, 0, 0}; }))
      .def_readwrite("mm_fd", &znmem_resource_struct::mm_fd)
      .def_readwrite("sysdma0_fd", &znmem_resource_struct::sysdma0_fd)
      .def_readwrite("sysdma1_fd", &znmem_resource_struct::sysdma1_fd);

  py::class_<HX_DeviceMem>(m, "HX_DeviceMem")
      .def(py::init([]() { return HX_DeviceMem{}; }))
      .def_readwrite("resource", &HX_DeviceMem::resource)
      .def_readwrite("dev_id", &HX_DeviceMem::dev_id)
      .def_readwrite("phy_address", &HX_DeviceMem::phy_address)
      // The runtime keeps the mapping as a pointer; Python sees the address.
      .def_property(
          "vir_address",
          [](const HX_DeviceMem& mem) {
            return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mem.vir_address));
          },
          [](HX_DeviceMem& mem, uint64_t address) {
            mem.vir_address = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
          })
      .def_readwrite("mem_size", &HX_DeviceMem::mem_size)
      .def("__repr__", &ReprDeviceMem);
}

void BindEntryPointTypes(py::module_& m) {
  py::class_<hx_rt::FuncEntryDataStruct>(m, "FuncEntryDataStruct")
      .def(py::init<>())
      .def_readwrite("func_key", &hx_rt::FuncEntryDataStruct::func_key)
      .def_readwrite("func_symbol", &hx_rt::FuncEntryDataStruct::func_symbol)
      .def("__repr__", &ReprFuncEntry);

  py::class_<hx_rt::ZnoConfigInfo>(m, "ZnoConfigInfo")
      .def(py::init<>())
      .def_readwrite("dev_id", &hx_rt::ZnoConfigInfo::dev_id)
      .def_readwrite("entry_points", &hx_rt::ZnoConfigInfo::entry_points);
}

void BindModelInfoTypes(py::module_& m) {
  py::class_<hx_rt::ModelInfo>(m, "ModelInfo")
      .def(py::init<>())
      .def_readwrite("model_name", &hx_rt::ModelInfo::model_name)
      .def_readwrite("model_md5", &hx_rt::ModelInfo::model_md5)
      .def_readwrite("model_path", &hx_rt::ModelInfo::model_path)
      .def_readwrite("mem_pool_size", &hx_rt::ModelInfo::mem_pool_size)
      .def_readwrite("const_data_size", &hx_rt::ModelInfo::const_data_size)
      .def("__repr__", &ReprModelInfo);

  // Only a value of ZnoInfo.dyn_lib_map: no constructor and no fields.
  py::class_<hx_rt::DynamicLibInfo>(m, "DynamicLibInfo");

  py::class_<hx_rt::ZnoInfo>(m, "ZnoInfo")
      .def(py::init<>())
      .def_readwrite("entry_func", &hx_rt::ZnoInfo::entry_func)
      .def_readwrite("model_map", &hx_rt::ZnoInfo::model_map)
      .def_readwrite("dyn_lib_map", &hx_rt::ZnoInfo::dyn_lib_map);

  py::class_<hx_rt::ModelIOInfo>(m, "ModelIOInfo")
      .def(py::init<>())
      .def_readwrite("input_names", &hx_rt::ModelIOInfo::input_names)
      .def_readwrite("output_names", &hx_rt::ModelIOInfo::output_names)
      .def_readwrite("input_types", &hx_rt::ModelIOInfo::input_types)
      .def_readwrite("input_shapes", &hx_rt::ModelIOInfo::input_shapes)
      .def_readwrite("input_bytes", &hx_rt::ModelIOInfo::input_bytes)
      .def_readwrite("output_types", &hx_rt::ModelIOInfo::output_types)
      .def_readwrite("output_shapes", &hx_rt::ModelIOInfo::output_shapes)
      .def_readwrite("output_bytes", &hx_rt::ModelIOInfo::output_bytes)
      .def("__repr__", &ReprModelIOInfo);
}

}  // namespace znrt_py
