// Status and element-type enums, device-memory records and the model
// information records of the Python module, with their __repr__ texts.
#include <cstdint>
#include <sstream>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/log_errorcode.h"
#include "pybind_api/mmz_mgr_py.h"
#include "pybind_api/pybind_api.h"

namespace znrt_py {

namespace {

// Builds "< Label: 'value'>, < Label: 'value'>" one part at a time.
class ReprParts {
 public:
  // Returns the object itself, so that calls chain on one temporary. The value goes through
  // operator<< unchanged: a quote inside a string is not escaped, so the result is a text to read
  // and not one to parse.
  template <typename T>
  ReprParts& Add(const char* label, const T& value) {
    // The separator goes in front of every part but the first, which leaves none at the end:
    // Add("a", 1).Add("b", 2) gives "< a: '1'>, < b: '2'>".
    if (!first_) out_ << ", ";
    first_ = false;
    out_ << "< " << label << ": '" << value << "'>";
    return *this;
  }
  // Hands out a copy of the text, so the result outlives the temporary ReprParts that the Repr
  // functions build and drop within one return statement.
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
  bool first_ = true;
};

// The first element of a list as text, or an empty text for an empty list.
template <typename T>
std::string FirstOf(const std::vector<T>& list) {
  // front() of an empty vector is undefined behaviour; with this test an empty list shows up in
  // the repr as ''.
  if (list.empty()) return {};
  std::ostringstream s;
  s << list.front();
  return s.str();
}

// Gives the element type as its number, not its name, and an empty text for an empty list.
std::string FirstTypeOf(const std::vector<HX_DataType>& list) {
  return list.empty() ? std::string() : std::to_string(static_cast<uint32_t>(list.front()));
}

// Gives only the first dimension of the first shape: {{1, 3, 224}, {1, 10}} becomes "1".
std::string FirstDimOf(const std::vector<std::vector<int64_t>>& shapes) {
  // Both levels can be empty: {} stops at the first test, before front() is called on it, and {{}}
  // (a first shape without dimensions) at the second.
  if (shapes.empty() || shapes.front().empty()) return {};
  return std::to_string(shapes.front().front());
}

}  // namespace

// The address is turned into an integer first, so it prints in decimal and equals what the
// vir_address property returns; streamed as a pointer it would take the library's own pointer
// format. The resource field is not part of the text.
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

// The labels match the attributes that BindModelInfoTypes registers for ModelInfo; an attribute
// added there appears in the repr only if it is added here too.
std::string ReprModelInfo(const hx_rt::ModelInfo& info) {
  return ReprParts()
      .Add("ModelInfo.model_name", info.model_name)
      .Add("ModelInfo.model_md5", info.model_md5)
      .Add("ModelInfo.model_path", info.model_path)
      .Add("ModelInfo.mem_pool_size", info.mem_pool_size)
      .Add("ModelInfo.const_data_size", info.const_data_size)
      .str();
}

// A summary rather than a dump: each list is cut down to its first element, so a model with inputs
// "a" and "b" shows only 'a'. The attributes themselves give the whole lists.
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
  // Every code of the logger library's table, in its registration order (the
  // first members are HX_UNKNOWN_ERROR, HX_SUCCESS, ...), so that any status
  // the runtime returns has its name. The names are the table's own.
  py::enum_<HX_ErrorCode> codes(m, "HX_ErrorCode");
  // pybind11 throws when a name is added to an enum twice, so a repeated name in the table would
  // make the import of the module fail. Two names with the same code are accepted.
  for (const auto& row : runtime::log::detail::GetHXErrorCodeRows()) codes.value(row.name, row.code);
  // Copies the members registered so far into the module's own namespace, so it has to come after
  // the loop.
  codes.export_values();
}

void BindDataTypes(py::module_& m) {
  // Goes through uint32_t, the same number that FirstTypeOf prints, so a type number in a
  // ModelIOInfo repr can be matched with a member of this enum.
  auto code = [](HX_DataType t) { return static_cast<DataTypeCode>(static_cast<uint32_t>(t)); };
  // The Python enum is registered for the C++ type DataTypeCode, although its Python name is
  // HX_DataType.
  py::enum_<DataTypeCode>(m, "HX_DataType")
      .value("HX_Unknown", code(HX_Unknown))
      .value("HX_Bool", code(HX_Bool))
      .value("HX_Int8", code(HX_Int8))
      .value("HX_Int16", code(HX_Int16))
      .value("HX_Int32", code(HX_Int32))
      .value("HX_Int64", code(HX_Int64))
      .value("HX_Uint8", code(HX_Uint8))
      .value("HX_Uint16", code(HX_Uint16))
      .value("HX_Uint32", code(HX_Uint32))
      .value("HX_Uint64", code(HX_Uint64))
      .value("HX_Float16", code(HX_Float16))
      .value("HX_Float32", code(HX_Float32))
      .value("HX_Float64", code(HX_Float64))
      .value("HX_String", code(HX_String))
      .value("HX_Bytes", code(HX_Bytes))
      .export_values();

  // The explicit zeros give a record created in Python defined descriptor values before any field
  // is assigned.
  py::class_<znmem_resource_struct>(m, "znmem_resource_struct")
      .def(py::init([]() { return znmem_resource_struct{0, 0, 0}; }))
      .def_readwrite("mm_fd", &znmem_resource_struct::mm_fd)
      .def_readwrite("sysdma0_fd", &znmem_resource_struct::sysdma0_fd)
      .def_readwrite("sysdma1_fd", &znmem_resource_struct::sysdma1_fd);

  // The holder forgets a record as a block handle when Python drops it.
  py::class_<HX_DeviceMem, DeviceMemHolder>(m, "HX_DeviceMem")
      .def(py::init([]() { return HX_DeviceMem{}; }))
      .def_readwrite("resource", &HX_DeviceMem::resource)
      .def_readwrite("dev_id", &HX_DeviceMem::dev_id)
      .def_readwrite("phy_address", &HX_DeviceMem::phy_address)
      // The runtime keeps the mapping as a pointer; Python sees the address.
      .def_property(
          "vir_address",
          [](const HX_DeviceMem& mem) {
            // Returned as a plain integer; a bare void* would reach Python as an opaque capsule,
            // or as None when null.
            return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mem.vir_address));
          },
          [](HX_DeviceMem& mem, uint64_t address) {
            // Stores the number as a pointer and maps nothing: after setting 4096 the getter
            // returns 4096. A negative value, or one above 2^64-1, does not convert to uint64_t,
            // and pybind11 raises TypeError before this runs.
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

  // pybind11 can turn a map into a dict only if it knows the type of the values, which is why
  // DynamicLibInfo is registered even without members.
  py::class_<hx_rt::ZnoInfo>(m, "ZnoInfo")
      .def(py::init<>())
      .def_readwrite("entry_func", &hx_rt::ZnoInfo::entry_func)
      .def_readwrite("model_map", &hx_rt::ZnoInfo::model_map)
      .def_readwrite("dyn_lib_map", &hx_rt::ZnoInfo::dyn_lib_map);

  // The list fields are converted by pybind11/stl.h at each access, so Python gets a copy:
  // info.input_names.append("x") leaves the record unchanged, while assigning a whole new list to
  // the attribute changes it.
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
