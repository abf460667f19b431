// Reflection: record classes created by class name and filled from JSON
// objects of the graph document key by key.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "rtgraph/reflect_types.h"

namespace rt_graph {

using json = nlohmann::json;
using RtSetter = std::function<void(void*, json&)>;

// Process-wide tables, filled once by register_rt_class and read-only after.
extern std::unordered_map<std::string, std::string> tgt2name;  // type name -> class
extern std::unordered_map<std::string, std::function<void*()>> n2i;
extern std::unordered_map<std::string, std::unordered_map<std::string, RtSetter>> set_func_map;
extern std::unordered_map<std::string, std::string> s2f;  // class -> parent
extern std::atomic<bool> init_register_rt_class;

void register_rt_class();
// Fills the registry once per process; every user calls it before a lookup.
void EnsureRtClassRegistered();

// A new default object of the class, owned by the caller; null for an unknown name.
void* GetObjByName(const std::string& name);
// Frees an object made by GetObjByName (any registered class).
void DeleteObjByName(const std::string& name, void* obj);

// Fills obj key by key. A field whose value cannot be read is reported and
// left as it was, except a descriptor's: DescriptorRefused leaves the call
// (below), and the caller refuses the record.
void json2object(void* obj, json& value, const std::string& class_name, const std::string& force_class);
void json2object(void* obj, json& value, const std::string& class_name, std::set<std::string>& consumed,
                 const std::string& force_class);

// True when the class is "HXCommonAttr" or derives from it in s2f.
bool IsOpAttrClass(const std::string& class_name);

// Creates and fills the op attribute named by src_attr["object_class"] when
// that class is one of allowed (and an op attribute); otherwise logs and
// returns null, as for a missing attribute.
std::shared_ptr<HXCommonAttr> CreateReflectedAttr(const json& src_attr, std::initializer_list<const char*> allowed);

// Value readers of the setters.
void attr_from_json(bool& target, const json& v);
void attr_from_json(int& target, const json& v);
void attr_from_json(unsigned int& target, const json& v);
void attr_from_json(unsigned long& target, const json& v);
void attr_from_json(float& target, const json& v);
void attr_from_json(std::string& target, const json& v);
void attr_from_json(std::vector<int>& target, const json& v);
void attr_from_json(std::vector<unsigned int>& target, const json& v);
void attr_from_json(std::vector<std::string>& target, const json& v);
void attr_from_json(std::vector<HXLayerInfo>& target, const json& v);
void attr_from_json(std::vector<VORDATensorEngineParam>& target, const json& v);
void attr_from_json(std::vector<VORDAVectorEngineParam>& target, const json& v);
void attr_from_json(std::vector<VORDAMem2MemParam>& target, const json& v);
void attr_from_json(std::unordered_map<std::string, std::vector<std::string>>& target, const json& v);
// A descriptor record read through ReadDmaDescriptor.
void attr_from_json(VORDADmaDesc& target, const json& v);

// Why a copy descriptor of the document cannot be taken; json2object lets it
// through (other refusals of a field are reported and the field kept), with
// the path of the record's keys before the field, so that the layer's loader
// refuses the layer.
class DescriptorRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One descriptor object, read whole: valid_ (a boolean), addr_, len_, loop_,
// stride_ and data_flag are required, the planar and register fields
// (offset_addr_, loop3d_, stride3d_, sif_ch_, addr_step_) optional (0); each
// a non-negative integer within its field's width, data_flag one of the
// kinds of memory (0 to 6). Throws DescriptorRefused naming the field, with
// target unchanged.
void ReadDmaDescriptor(VORDADmaDesc& target, const json& v);

// Number of setters over all classes (151 once registered).
size_t RegisteredSetterCount();

}  // namespace rt_graph
