// Reflection registry: class names, factories and per-key setters of the
// records a graph document fills, and the value readers behind the setters.
#include "rtgraph/object_transform.h"

#include <iostream>
#include <mutex>
#include <type_traits>
#include <typeinfo>

#include "common/die_arith.h"
#include "common/logging.h"
#include "rtgraph/rt_keys.h"

namespace rt_graph {

using namespace runtime::log;

// Turns JSON records of a graph document into C++ objects through tables keyed by class name.
// register_rt_class fills the tables once, behind EnsureRtClassRegistered, and the lookups
// afterwards read them without a lock, so registration has to come first. CreateReflectedAttr
// picks a class, makes the object and hands it to json2object, which runs one setter per known key
// and then climbs to the parent class. A setter ends in ReadField, which either fills a nested
// record through json2object again or calls the attr_from_json overload of the field's type.
std::unordered_map<std::string, std::string> tgt2name;
std::unordered_map<std::string, std::function<void*()>> n2i;
std::unordered_map<std::string, std::unordered_map<std::string, RtSetter>> set_func_map;
std::unordered_map<std::string, std::string> s2f;
// Turns true after register_rt_class has returned, so a true value means the tables are complete.
// EnsureRtClassRegistered skips the filling when it finds it set.
std::atomic<bool> init_register_rt_class{false};

namespace {

// Deleters by class name, so that objects of any registered class made by
// GetObjByName are freed as their own type.
std::unordered_map<std::string, std::function<void(void*)>> g_deleters;

// The four report lines of a refused scalar; the field is left unchanged.
void Refuse(const json& v, const char* expected, const char* type_line) {
  // The exception is thrown and caught on the spot to borrow the JSON library's message format. It
  // does not leave this function, so one scalar of the wrong type does not stop the rest of the
  // record.
  try {
    throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + v.type_name(), &v);
  } catch (const json::type_error& e) {
    std::cerr << "attr_from_json src = value error: " << e.what() << std::endl;
  }
  std::cout << v.dump(4) << std::endl << "src data type: " << std::endl << type_line << std::endl;
}

// The text of typeid is implementation-defined, so it serves as a lookup key within the process
// and is not a name to print or store. AddClass and ReadRecord must both build it here to meet on
// the same entry.
template <typename T>
std::string TypeKey() {
  return typeid(T).name();
}

template <typename T>
void ReadRecord(T& target, const json& v) {
  // The class comes from the C++ type of the target, not from a class name inside the nested
  // record. A type that was not registered leaves the target as it was.
  auto it = tgt2name.find(TypeKey<T>());
  if (it == tgt2name.end()) return;
  // json2object takes a mutable record while v is const, hence the copy.
  json copy = v;
  json2object(&target, copy, it->second, "");
}

template <typename T>
void ReadList(std::vector<T>& list, const json& v) {
  const size_t n = v.size();  // null 0, scalar 1
  // Sizing first keeps each element at its document index even when a value is refused: [1, "x",
  // 3] read into an empty list of int gives [1, 0, 3]. A null empties the list.
  list.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const json& e = v[i];  // an object or a scalar throws here, after the resize
    try {
      // Elements of class type are filled by their registered setters, and one that is not an
      // object keeps what resize left there. Strings are classes too, but have a scalar reader, so
      // they take the other branch.
      if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
        if (e.is_object()) ReadRecord(list[i], e);
      } else {
        attr_from_json(list[i], e);
      }
    } catch (const DescriptorRefused& refused) {
      // Each level puts its place in front while the refusal travels outwards. "addr_ is missing",
      // raised under key k of element 1, leaves here as "[1].k.addr_ is missing".
      throw DescriptorRefused("[" + std::to_string(i) + "]." + refused.what());
    }
  }
}

template <typename F>
void ReadField(F& field, const json& v) {
  if constexpr (std::is_enum_v<F>) {
    // The integer starts from the present value, so a refused input casts back to the same
    // enumerator instead of an unset one.
    int value = static_cast<int>(field);
    attr_from_json(value, v);
    field = static_cast<F>(value);
  } else if constexpr (std::is_same_v<F, VORDAByPassPbufParam> || std::is_same_v<F, VORDADataCopyParam> ||
                       std::is_same_v<F, VORDADynamicParam> || std::is_same_v<F, ShapeDeriveData> ||
                       std::is_same_v<F, VORDAMem2MemParams> || std::is_same_v<F, VORDADeviceNode> ||
                       std::is_same_v<F, HXTensor>) {
    // Nested records are filled in place by their own class.
    if (v.is_object()) ReadRecord(field, v);
  } else {
    // The overload is chosen at compile time, and its target is a non-const reference, so the
    // field's type must match exactly: a field of a new type needs its own overload. VORDADmaDesc
    // is not in the list of nested records above, so it comes here and reaches its strict reader.
    attr_from_json(field, v);
  }
}

template <typename C>
void AddClass(const std::string& name, const char* parent = nullptr) {
  // Just the parent's name is kept and it is looked up when a record is read, so a class may be
  // registered before its parent.
  if (parent != nullptr) s2f[name] = parent;
  tgt2name[TypeKey<C>()] = name;
  n2i[name] = [] { return static_cast<void*>(new C()); };
  g_deleters[name] = [](void* p) { delete static_cast<C*>(p); };
  // Creates the class's table even when no key follows; without an entry json2object reports the
  // class as not found.
  set_func_map[name];
}

template <typename C, typename F>
void AddKey(const std::string& cls, const char* key, F C::*member) {
  const std::string k = key;
  // The setter receives the whole record and picks out its own key. obj must point to a C, or to
  // an object whose C base starts at the same address, because json2object passes one pointer to
  // the setters of a class and of its parents.
  set_func_map[cls][k] = [member, k](void* obj, json& v) {
    try {
      ReadField(static_cast<C*>(obj)->*member, v.at(k));
    } catch (const DescriptorRefused& e) {
      throw DescriptorRefused(k + "." + e.what());
    }
  };
}

// The document key is the member's exact spelling, so renaming a member changes which key is read.
// The class token must also equal the name given to AddClass, or the key lands in another table.
#define RT_KEY(cls, field) AddKey(#cls, #field, &cls::field)

}  // namespace

// ---- Scalar readers ----

void attr_from_json(bool& target, const json& v) {
  // Numbers are refused here, so 0 and 1 do not stand for false and true.
  if (v.is_boolean()) {
    target = v.get<bool>();
    return;
  }
  Refuse(v, "boolean", "type is - bool");
}

void attr_from_json(int& target, const json& v) {
  // The unsigned test has to precede the integer test, which also holds for unsigned values.
  // Integers keep their low 32 bits: 4294967295 becomes -1, and -4294967295 becomes 1. A float
  // takes the separate cast below instead of this wrap.
  if (v.is_boolean()) {
    target = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    target = static_cast<int>(static_cast<uint32_t>(v.get<uint64_t>()));
  } else if (v.is_number_integer()) {
    target = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v.get<int64_t>())));
  } else if (v.is_number_float()) {
    target = zn::SaturatingCast<int>(v.get<double>());
  } else {
    Refuse(v, "number", "type is - int");
  }
}

void attr_from_json(unsigned int& target, const json& v) {
  if (v.is_boolean()) {
    target = v.get<bool>() ? 1u : 0u;
  } else if (v.is_number_unsigned()) {
    // Low 32 bits are kept here as well: 4294967296 becomes 0, and on the signed path -1 becomes
    // 4294967295.
    target = static_cast<uint32_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    target = static_cast<uint32_t>(static_cast<uint64_t>(v.get<int64_t>()));
  } else if (v.is_number_float()) {
    target = zn::SaturatingCast<unsigned int>(v.get<double>());
  } else {
    Refuse(v, "number", "type is - u_int32_t");
  }
}

void attr_from_json(unsigned long& target, const json& v) {
  // Unlike the 32-bit readers this one has no branch for a boolean, which therefore ends in
  // Refuse. A negative integer wraps, -1 giving 2^64 - 1.
  if (v.is_number_unsigned()) {
    target = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    target = static_cast<uint64_t>(v.get<int64_t>());
  } else if (v.is_number_float()) {
    target = zn::SaturatingCast<unsigned long>(v.get<double>());
  } else {
    Refuse(v, "number", "type is - u_int64_t");
  }
}

void attr_from_json(float& target, const json& v) {
  if (v.is_boolean()) {
    target = v.get<bool>() ? 1.0f : 0.0f;
  } else if (v.is_number_unsigned()) {
    // Integers beyond 2^24 may be rounded, as a float has 24 bits of precision: 16777217 is stored
    // as 16777216.
    target = static_cast<float>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    target = static_cast<float>(v.get<int64_t>());
  } else if (v.is_number_float()) {
    target = static_cast<float>(v.get<double>());
  } else {
    Refuse(v, "number", "type is - float");
  }
}

void attr_from_json(std::string& target, const json& v) {
  // A number is not turned into text; it is refused and the old string stays.
  if (v.is_string()) {
    target = v.get<std::string>();
    return;
  }
  Refuse(v, "string", "type is - string");
}

// ---- List, map and record readers ----

void attr_from_json(std::vector<int>& target, const json& v) { ReadList(target, v); }
void attr_from_json(std::vector<unsigned int>& target, const json& v) { ReadList(target, v); }
void attr_from_json(std::vector<std::string>& target, const json& v) { ReadList(target, v); }
void attr_from_json(std::vector<HXLayerInfo>& target, const json& v) { ReadList(target, v); }
void attr_from_json(std::vector<VORDATensorEngineParam>& target, const json& v) { ReadList(target, v); }
void attr_from_json(std::vector<VORDAVectorEngineParam>& target, const json& v) { ReadList(target, v); }
void attr_from_json(std::vector<VORDAMem2MemParam>& target, const json& v) { ReadList(target, v); }

void attr_from_json(std::unordered_map<std::string, std::vector<std::string>>& target, const json& v) {
  // A null keeps the map as it is, whereas a null given to ReadList empties the list.
  if (v.is_null()) return;
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) ReadList(target[key], value);
  } else if (v.is_array()) {
    // An array is stored under its decimal indexes: [["a"], ["b", "c"]] gives "0" with one name
    // and "1" with two.
    for (size_t i = 0; i < v.size(); ++i) ReadList(target[std::to_string(i)], v[i]);
  } else {
    ReadList(target[""], v);
  }
}

// A descriptor held as a field bypasses the lenient per-key setters registered for its class.
// ReadDmaDescriptor assigns the target as its last step, so a refusal leaves the field unchanged.
void attr_from_json(VORDADmaDesc& target, const json& v) { ReadDmaDescriptor(target, v); }

// ---- Registry ----

void register_rt_class() {
  // Running this again would overwrite the same entries rather than add duplicates, since each
  // table is keyed by name.
  AddClass<HXLoopInfo>("HXLoopInfo");
  RT_KEY(HXLoopInfo, loopType_);
  RT_KEY(HXLoopInfo, subGraphNameList_);
  RT_KEY(HXLoopInfo, loopCnt_);

  AddClass<HXCommonAttr>("HXCommonAttr");
  RT_KEY(HXCommonAttr, outputLayerInfos_);
  RT_KEY(HXCommonAttr, maxOutputLayerInfos_);

  AddClass<HXLayerInfo>("HXLayerInfo");
  RT_KEY(HXLayerInfo, layerType_);
  RT_KEY(HXLayerInfo, tensor_);

  AddClass<HXTensor>("HXTensor");
  RT_KEY(HXTensor, shape_);
  RT_KEY(HXTensor, dataType_);

  // The parent name does two jobs: json2object also reads the HXCommonAttr keys for this class,
  // and IsOpAttrClass accepts it.
  AddClass<HXHardwareAttr>("HXHardwareAttr", "HXCommonAttr");
  RT_KEY(HXHardwareAttr, device_node_);

  // With no parent this class fails IsOpAttrClass, so CreateReflectedAttr refuses it; it is filled
  // as a nested record through ReadField.
  AddClass<VORDADeviceNode>("VORDADeviceNode");
  RT_KEY(VORDADeviceNode, type_);
  RT_KEY(VORDADeviceNode, te_params_);
  RT_KEY(VORDADeviceNode, ve_params_);
  RT_KEY(VORDADeviceNode, dc_param_);
  RT_KEY(VORDADeviceNode, dym_param_);
  RT_KEY(VORDADeviceNode, m2m_param_);
  RT_KEY(VORDADeviceNode, input_layers_);
  RT_KEY(VORDADeviceNode, output_layers_);

  AddClass<VORDATensorEngineParam>("VORDATensorEngineParam");
  RT_KEY(VORDATensorEngineParam, input_info_);
  RT_KEY(VORDATensorEngineParam, coeff_info_);
  RT_KEY(VORDATensorEngineParam, bias_info_);
  RT_KEY(VORDATensorEngineParam, output_info_);
  RT_KEY(VORDATensorEngineParam, elmw_info_);
  RT_KEY(VORDATensorEngineParam, sreg_info_);
  RT_KEY(VORDATensorEngineParam, freg_info_);
  RT_KEY(VORDATensorEngineParam, extra_input_info_);
  RT_KEY(VORDATensorEngineParam, third_input_info_);
  RT_KEY(VORDATensorEngineParam, lut_info_);
  RT_KEY(VORDATensorEngineParam, input_from_outside_);
  RT_KEY(VORDATensorEngineParam, input_tensor_name_);
  RT_KEY(VORDATensorEngineParam, elmw_from_outside_);
  RT_KEY(VORDATensorEngineParam, elmw_tensor_name_);
  RT_KEY(VORDATensorEngineParam, coeff_from_outside_);
  RT_KEY(VORDATensorEngineParam, coeff_tensor_name_);
  RT_KEY(VORDATensorEngineParam, output_tensor_name_);
  RT_KEY(VORDATensorEngineParam, bias_tensor_name_);
  RT_KEY(VORDATensorEngineParam, coeff_repeated_times_);
  RT_KEY(VORDATensorEngineParam, pf_loop_cnt_);
  RT_KEY(VORDATensorEngineParam, elmw_from_bn_);
  RT_KEY(VORDATensorEngineParam, last_block_preloaded_);
  RT_KEY(VORDATensorEngineParam, preload_next_block_);
  RT_KEY(VORDATensorEngineParam, coeff_too_large_);
  RT_KEY(VORDATensorEngineParam, elmw_too_large_);
  RT_KEY(VORDATensorEngineParam, is_bilinear_);
  RT_KEY(VORDATensorEngineParam, load_coef_repeated_);
  RT_KEY(VORDATensorEngineParam, output_at_last_);
  RT_KEY(VORDATensorEngineParam, load_input_first_);
  RT_KEY(VORDATensorEngineParam, bpbuf_info_);
  RT_KEY(VORDATensorEngineParam, layer_num_);
  RT_KEY(VORDATensorEngineParam, block_num_);
  RT_KEY(VORDATensorEngineParam, module_en_);

  AddClass<VORDAByPassPbufParam>("VORDAByPassPbufParam");
  RT_KEY(VORDAByPassPbufParam, bypass_pbuf_);
  RT_KEY(VORDAByPassPbufParam, pbuf_address_);

  AddClass<VORDAVectorEngineParam>("VORDAVectorEngineParam");
  RT_KEY(VORDAVectorEngineParam, input_info_);
  RT_KEY(VORDAVectorEngineParam, coeff_info_);
  RT_KEY(VORDAVectorEngineParam, extra_coeff_info_);
  RT_KEY(VORDAVectorEngineParam, output_info_);
  RT_KEY(VORDAVectorEngineParam, sreg_info_);
  RT_KEY(VORDAVectorEngineParam, extra_input_info_);
  RT_KEY(VORDAVectorEngineParam, bpbuf_info_);
  RT_KEY(VORDAVectorEngineParam, layer_num_);
  RT_KEY(VORDAVectorEngineParam, block_num_);
  RT_KEY(VORDAVectorEngineParam, module_en_);
  RT_KEY(VORDAVectorEngineParam, is_bilinear_);
  RT_KEY(VORDAVectorEngineParam, input_from_outside_);
  RT_KEY(VORDAVectorEngineParam, input_tensor_name_);
  RT_KEY(VORDAVectorEngineParam, elmw_from_outside_);
  RT_KEY(VORDAVectorEngineParam, elmw_tensor_name_);
  RT_KEY(VORDAVectorEngineParam, coeff_from_outside_);
  RT_KEY(VORDAVectorEngineParam, coeff_tensor_name_);
  RT_KEY(VORDAVectorEngineParam, output_tensor_name_);
  RT_KEY(VORDAVectorEngineParam, elmw_from_bn_);
  RT_KEY(VORDAVectorEngineParam, coeff_from_bn_);

  AddClass<VORDADataCopyParam>("VORDADataCopyParam");
  RT_KEY(VORDADataCopyParam, host_addr_);
  RT_KEY(VORDADataCopyParam, device_addr_);
  RT_KEY(VORDADataCopyParam, len_);
  RT_KEY(VORDADataCopyParam, alloc_device_mem_);
  RT_KEY(VORDADataCopyParam, dir_);

  AddClass<VORDADynamicParam>("VORDADynamicParam");
  RT_KEY(VORDADynamicParam, layer_param_data_);
  RT_KEY(VORDADynamicParam, type_);
  RT_KEY(VORDADynamicParam, shape_derive_data_);
  RT_KEY(VORDADynamicParam, shape_derive_type_);

  AddClass<ShapeDeriveData>("ShapeDeriveData");
  // Some keys of this class end in an underscore and some do not; each follows its member.
  RT_KEY(ShapeDeriveData, roundMode);
  RT_KEY(ShapeDeriveData, kh);
  RT_KEY(ShapeDeriveData, kw);
  RT_KEY(ShapeDeriveData, sh);
  RT_KEY(ShapeDeriveData, sw);
  RT_KEY(ShapeDeriveData, dh);
  RT_KEY(ShapeDeriveData, dw);
  RT_KEY(ShapeDeriveData, pt);
  RT_KEY(ShapeDeriveData, pb);
  RT_KEY(ShapeDeriveData, pl);
  RT_KEY(ShapeDeriveData, pr);
  RT_KEY(ShapeDeriveData, alu_op);
  RT_KEY(ShapeDeriveData, alu_mode);
  RT_KEY(ShapeDeriveData, fix_add_en);
  RT_KEY(ShapeDeriveData, fix_mul_en);
  RT_KEY(ShapeDeriveData, fix_cmp_en);
  RT_KEY(ShapeDeriveData, fix_add_data);
  RT_KEY(ShapeDeriveData, fix_mul_data);
  RT_KEY(ShapeDeriveData, fix_cmp_data);
  RT_KEY(ShapeDeriveData, broadcast_en);
  RT_KEY(ShapeDeriveData, align_corners);
  RT_KEY(ShapeDeriveData, half_pixel_center);
  RT_KEY(ShapeDeriveData, layer);
  RT_KEY(ShapeDeriveData, input_scale_);
  RT_KEY(ShapeDeriveData, input_zp_);
  RT_KEY(ShapeDeriveData, output_scale_);
  RT_KEY(ShapeDeriveData, output_zp_);
  RT_KEY(ShapeDeriveData, weight_scale_);
  RT_KEY(ShapeDeriveData, weight_zp_);
  RT_KEY(ShapeDeriveData, group_);
  RT_KEY(ShapeDeriveData, const0_addr_);
  RT_KEY(ShapeDeriveData, const0_len_);
  RT_KEY(ShapeDeriveData, const1_addr_);
  RT_KEY(ShapeDeriveData, const1_len_);
  RT_KEY(ShapeDeriveData, const2_addr_);
  RT_KEY(ShapeDeriveData, const2_len_);
  RT_KEY(ShapeDeriveData, pool_mode_);
  RT_KEY(ShapeDeriveData, coeff_reuse_);
  RT_KEY(ShapeDeriveData, actv_type_);
  RT_KEY(ShapeDeriveData, alu_vecType_);

  // One letter separates this class from the next: ReadField fills VORDAMem2MemParams as a nested
  // record, while ReadList fills VORDAMem2MemParam as a list element.
  AddClass<VORDAMem2MemParams>("VORDAMem2MemParams");
  RT_KEY(VORDAMem2MemParams, m2m_params_);
  RT_KEY(VORDAMem2MemParams, type_);
  RT_KEY(VORDAMem2MemParams, layer_number_);
  RT_KEY(VORDAMem2MemParams, optimization_input_name_list);
  RT_KEY(VORDAMem2MemParams, output_name_list);

  AddClass<VORDAMem2MemParam>("VORDAMem2MemParam");
  RT_KEY(VORDAMem2MemParam, input_info_);
  RT_KEY(VORDAMem2MemParam, output_info_);
  RT_KEY(VORDAMem2MemParam, input_tensor_name_);
  RT_KEY(VORDAMem2MemParam, output_tensor_name_);

  // These setters run when json2object is called with this class name; a descriptor inside another
  // record goes through ReadDmaDescriptor instead.
  AddClass<VORDADmaDesc>("VORDADmaDesc");
  RT_KEY(VORDADmaDesc, valid_);
  RT_KEY(VORDADmaDesc, offset_addr_);
  RT_KEY(VORDADmaDesc, addr_);
  RT_KEY(VORDADmaDesc, len_);
  RT_KEY(VORDADmaDesc, loop_);
  RT_KEY(VORDADmaDesc, loop3d_);
  RT_KEY(VORDADmaDesc, stride_);
  RT_KEY(VORDADmaDesc, stride3d_);
  RT_KEY(VORDADmaDesc, sif_ch_);
  RT_KEY(VORDADmaDesc, addr_step_);
  RT_KEY(VORDADmaDesc, data_flag);

  AddClass<HXSelfDefAttr>("HXSelfDefAttr", "HXCommonAttr");
  RT_KEY(HXSelfDefAttr, func_name);
  RT_KEY(HXSelfDefAttr, lib_name);
  RT_KEY(HXSelfDefAttr, kind);
  RT_KEY(HXSelfDefAttr, input_max_list);
  RT_KEY(HXSelfDefAttr, output_max_list);

  // RtReshapeOp::ParseAttr names this class in its allowed list, so the two spellings must stay
  // equal.
  AddClass<HXReshapeAttr>("HXReshapeAttr", "HXCommonAttr");
  RT_KEY(HXReshapeAttr, targetShape_);

  AddClass<HXReshapeLikeAttr>("HXReshapeLikeAttr", "HXCommonAttr");
  RT_KEY(HXReshapeLikeAttr, targetShape_);

  AddClass<HXConstOpAttr>("HXConstOpAttr", "HXCommonAttr");
  RT_KEY(HXConstOpAttr, name_);
  RT_KEY(HXConstOpAttr, data_);
}

// Concurrent first callers wait until the tables are filled. If the filling throws, call_once
// stays unspent and the next call tries again.
void EnsureRtClassRegistered() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!init_register_rt_class) {
      register_rt_class();
      init_register_rt_class = true;
    }
  });
}

// Returns null for an unknown name, which includes any name before registration. The caller owns
// the object and must release it as its real type, for instance through DeleteObjByName with the
// same name.
void* GetObjByName(const std::string& name) {
  auto it = n2i.find(name);
  if (it == n2i.end()) return nullptr;
  return it->second();
}

void DeleteObjByName(const std::string& name, void* obj) {
  // The name must be the one the object was made with, because the deleter casts the untyped
  // pointer to that class. An unknown name frees nothing.
  auto it = g_deleters.find(name);
  if (it != g_deleters.end() && obj != nullptr) it->second(obj);
}

void json2object(void* obj, json& value, const std::string& class_name, std::set<std::string>& consumed,
                 const std::string& force_class) {
  // During the climb class_name stays the record's own class, while force_class names the ancestor
  // whose table is in use.
  const std::string& cls = force_class.empty() ? class_name : force_class;
  auto table = set_func_map.find(cls);
  if (table == set_func_map.end()) {
    cerror("json2object: cannot find object %s", class_name.c_str());
    return;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == k_object_class) continue;
      auto setter = table->second.find(it.key());
      // A key missing here may belong to a parent, so judging it waits until the climb is over.
      if (setter == table->second.end()) continue;
      // Marked before the setter runs, so a key whose value fails is not reported as unknown too.
      consumed.insert(it.key());
      try {
        setter->second(obj, value);
      } catch (const DescriptorRefused&) {
        // A refused descriptor abandons the whole object, while other exceptions are printed and
        // the next key is read. A field that failed this way may be partly filled, such as a list
        // already resized.
        throw;
      } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
      }
    }
  }
  auto parent = s2f.find(cls);
  // The shared set gathers the keys of each level. For an HXReshapeAttr with targetShape_,
  // outputLayerInfos_ and foo, the first pass takes targetShape_, the HXCommonAttr pass takes
  // outputLayerInfos_, and foo remains to be reported.
  if (parent != s2f.end()) json2object(obj, value, class_name, consumed, parent->second);
  // The recursive calls carry a force_class, so the report comes once, from the outermost call,
  // after the parents have added their keys.
  if (force_class.empty() && value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == k_object_class || consumed.count(it.key()) != 0) continue;
      std::cout << "[" << cls << "] unknown attr: " << it.key() << std::endl;
    }
  }
}

void json2object(void* obj, json& value, const std::string& class_name, const std::string& force_class) {
  if (obj == nullptr) {
    cerror("json2object func input params is empty!");
    return;
  }
  // Each record gets its own set, so a nested record's keys do not hide unknown keys of the record
  // around it.
  std::set<std::string> consumed;
  json2object(obj, value, class_name, consumed, force_class);
}

// Follows parent names up to HXCommonAttr, which itself counts. HXReshapeAttr succeeds at the
// second step; HXTensor has no parent and fails at the first. Registration must have run for
// derived classes to be recognised.
bool IsOpAttrClass(const std::string& class_name) {
  std::string cls = class_name;
  // The chain is at most a few classes long; the bound guards a cycle.
  for (int depth = 0; depth < 16; ++depth) {
    if (cls == "HXCommonAttr") return true;
    auto it = s2f.find(cls);
    if (it == s2f.end()) return false;
    cls = it->second;
  }
  return false;
}

std::shared_ptr<HXCommonAttr> CreateReflectedAttr(const json& src_attr, std::initializer_list<const char*> allowed) {
  // Must precede the lookups below, which would find empty tables on a first call.
  EnsureRtClassRegistered();
  if (!src_attr.is_object() || !src_attr.contains(k_object_class) || !src_attr.at(k_object_class).is_string()) {
    cerror("Attribute object has no class name!");
    return nullptr;
  }
  const std::string cls = src_attr.at(k_object_class).get<std::string>();
  bool accepted = false;
  for (const char* a : allowed)
    if (cls == a) accepted = true;
  // Being in the allowed list is not enough: the class must also descend from HXCommonAttr, since
  // the cast below relies on it. An empty list accepts nothing.
  if (!accepted || !IsOpAttrClass(cls)) {
    cerror("Attribute class %s is not accepted here!", cls.c_str());
    return nullptr;
  }
  void* raw = GetObjByName(cls);
  if (raw == nullptr) return nullptr;
  // Every op-attribute class derives from HXCommonAttr alone, so the object
  // and its base share one address.
  std::shared_ptr<HXCommonAttr> attr(static_cast<HXCommonAttr*>(raw));
  json copy = src_attr;
  try {
    // The untyped pointer from the factory is passed on, as the setters cast it back to the
    // concrete class. Wrong scalar types are just reported, so the result can be non-null with
    // some fields at their defaults.
    json2object(raw, copy, cls, "");
  } catch (const DescriptorRefused& e) {
    cerror("Attribute class %s: descriptor %s!", cls.c_str(), e.what());
    // Returning null drops the shared pointer, which frees the partly filled object.
    return nullptr;
  }
  return attr;
}

// Counts keys where they are registered, so inherited ones count once, under the parent:
// HXReshapeAttr adds 1 and HXCommonAttr 2. The result is 0 before registration.
size_t RegisteredSetterCount() {
  size_t n = 0;
  for (const auto& [cls, table] : set_func_map) n += table.size();
  return n;
}

}  // namespace rt_graph
