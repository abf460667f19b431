// Reflection: the registered schema (19 classes and their keys), filling
// records from documents, and the scalar, list, map and record readers.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtgraph/object_transform.h"
#include "zn_test/json_text.h"

namespace {

using namespace rt_graph;

// Drives the reflection layer from JSON text: tests feed documents to json2object, attr_from_json
// or CreateReflectedAttr and compare the fields that come out with worked values. The class tables
// are globals shared by the tests, so the expected counts have to hold however often registration
// has been asked for. Readers report many problems on stdout and stderr instead of failing, so
// both streams are captured and their text is checked as part of the result. Descriptors nested in
// a record are the stricter case: there a bad field throws.
class ReflectTest : public testing::Test {
 protected:
  // Runs before each test, so a test picked out alone by a filter still finds the class tables
  // filled.
  void SetUp() override { EnsureRtClassRegistered(); }

  // Creates the object by its registered name, fills it from the text and hands ownership to the
  // caller. GetObjByName yields an untyped pointer, so T has to be the very class that cls names;
  // the cast can't check it.
  template <typename T>
  std::unique_ptr<T> Fill(const std::string& cls, const char* text, std::string* out = nullptr,
                          std::string* err = nullptr) {
    std::unique_ptr<T> obj(static_cast<T*>(GetObjByName(cls)));
    json doc = zn_test::ParseJson(text);
    // Both streams are captured around json2object alone, so a test can demand exact or empty
    // output without text from creation or parsing mixed in.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    json2object(obj.get(), doc, cls, "");
    // Read even when the caller passes no out or err: fetching the text is what ends a capture,
    // and gtest aborts if a second capture starts on a stream that is still captured.
    const std::string o = testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    // Assigned, not appended, so a test can reuse one string over several calls. A call that omits
    // err leaves the text of the earlier call in it.
    if (out) *out = o;
    if (err) *err = e;
    return obj;
  }
};

// The schema, class by class, keys in registration order.
const std::vector<std::pair<std::string, std::vector<std::string>>> kSchema = {
    {"HXLoopInfo", {"loopType_", "subGraphNameList_", "loopCnt_"}},
    {"HXCommonAttr", {"outputLayerInfos_", "maxOutputLayerInfos_"}},
    {"HXLayerInfo", {"layerType_", "tensor_"}},
    {"HXTensor", {"shape_", "dataType_"}},
    {"HXHardwareAttr", {"device_node_"}},
    {"VORDADeviceNode",
     {"type_", "te_params_", "ve_params_", "dc_param_", "dym_param_", "m2m_param_", "input_layers_",
      "output_layers_"}},
    {"VORDATensorEngineParam",
     {"input_info_", "coeff_info_", "bias_info_", "output_info_", "elmw_info_", "sreg_info_", "freg_info_",
      "extra_input_info_", "third_input_info_", "lut_info_", "input_from_outside_", "input_tensor_name_",
      "elmw_from_outside_", "elmw_tensor_name_", "coeff_from_outside_", "coeff_tensor_name_",
      "output_tensor_name_", "bias_tensor_name_", "coeff_repeated_times_", "pf_loop_cnt_", "elmw_from_bn_",
      "last_block_preloaded_", "preload_next_block_", "coeff_too_large_", "elmw_too_large_", "is_bilinear_",
      "load_coef_repeated_", "output_at_last_", "load_input_first_", "bpbuf_info_", "layer_num_", "block_num_",
      "module_en_"}},
    {"VORDAByPassPbufParam", {"bypass_pbuf_", "pbuf_address_"}},
    {"VORDAVectorEngineParam",
     {"input_info_", "coeff_info_", "extra_coeff_info_", "output_info_", "sreg_info_", "extra_input_info_",
      "bpbuf_info_", "layer_num_", "block_num_", "module_en_", "is_bilinear_", "input_from_outside_",
      "input_tensor_name_", "elmw_from_outside_", "elmw_tensor_name_", "coeff_from_outside_", "coeff_tensor_name_",
      "output_tensor_name_", "elmw_from_bn_", "coeff_from_bn_"}},
    {"VORDADataCopyParam", {"host_addr_", "device_addr_", "len_", "alloc_device_mem_", "dir_"}},
    {"VORDADynamicParam", {"layer_param_data_", "type_", "shape_derive_data_", "shape_derive_type_"}},
    {"ShapeDeriveData",
     {"roundMode", "kh", "kw", "sh", "sw", "dh", "dw", "pt", "pb", "pl", "pr", "alu_op", "alu_mode", "fix_add_en",
      "fix_mul_en", "fix_cmp_en", "fix_add_data", "fix_mul_data", "fix_cmp_data", "broadcast_en", "align_corners",
      "half_pixel_center", "layer", "input_scale_", "input_zp_", "output_scale_", "output_zp_", "weight_scale_",
      "weight_zp_", "group_", "const0_addr_", "const0_len_", "const1_addr_", "const1_len_", "const2_addr_",
      "const2_len_", "pool_mode_", "coeff_reuse_", "actv_type_", "alu_vecType_"}},
    {"VORDAMem2MemParams",
     {"m2m_params_", "type_", "layer_number_", "optimization_input_name_list", "output_name_list"}},
    {"VORDAMem2MemParam", {"input_info_", "output_info_", "input_tensor_name_", "output_tensor_name_"}},
    {"VORDADmaDesc",
     {"valid_", "offset_addr_", "addr_", "len_", "loop_", "loop3d_", "stride_", "stride3d_", "sif_ch_", "addr_step_",
      "data_flag"}},
    {"HXSelfDefAttr", {"func_name", "lib_name", "kind", "input_max_list", "output_max_list"}},
    {"HXReshapeAttr", {"targetShape_"}},
    {"HXReshapeLikeAttr", {"targetShape_"}},
    {"HXConstOpAttr", {"name_", "data_"}},
};

// Compares the live tables with kSchema in both directions: equal class counts plus a lookup of
// each listed class rule out extra and missing classes, and equal key sets do the same for keys.
// Adding a field to a registered class means updating kSchema and both totals of 151.
TEST_F(ReflectTest, SchemaListsEveryClassWithItsKeys) {
  register_rt_class();  // a second registration changes nothing
  ASSERT_EQ(kSchema.size(), 19u);
  EXPECT_EQ(n2i.size(), 19u);
  EXPECT_EQ(set_func_map.size(), 19u);
  EXPECT_EQ(RegisteredSetterCount(), 151u);
  size_t total = 0;
  for (const auto& [cls, keys] : kSchema) {
    ASSERT_EQ(set_func_map.count(cls), 1u) << cls;
    std::set<std::string> got;
    for (const auto& [k, f] : set_func_map.at(cls)) got.insert(k);
    // Compared as sets, so the order of keys in kSchema isn't checked, only which keys exist.
    EXPECT_EQ(got, std::set<std::string>(keys.begin(), keys.end())) << cls;
    total += keys.size();
    void* obj = GetObjByName(cls);
    ASSERT_NE(obj, nullptr) << cls;
    // The object is held as void*, which can't be deleted directly; the same class name has to be
    // given again so that the right destructor runs.
    DeleteObjByName(cls, obj);
  }
  // Inherited keys count once, under the parent. HXCommonAttr has 2 keys and 5 children, so
  // copying them into each child would give 161 instead of 151.
  EXPECT_EQ(total, 151u);
  const std::map<std::string, std::string> parents = {{"HXHardwareAttr", "HXCommonAttr"},
                                                      {"HXSelfDefAttr", "HXCommonAttr"},
                                                      {"HXReshapeAttr", "HXCommonAttr"},
                                                      {"HXReshapeLikeAttr", "HXCommonAttr"},
                                                      {"HXConstOpAttr", "HXCommonAttr"}};
  // s2f maps a child class to its parent. Copying it into an ordered map gives a type that
  // compares with the expected table and fails if a link is missing or added.
  const std::map<std::string, std::string> got_parents(s2f.begin(), s2f.end());
  EXPECT_EQ(got_parents, parents);
  EXPECT_EQ(GetObjByName(""), nullptr);
  EXPECT_EQ(GetObjByName("Nope"), nullptr);
  EXPECT_TRUE(IsOpAttrClass("HXReshapeAttr"));
  EXPECT_FALSE(IsOpAttrClass("VORDADmaDesc"));
}

TEST_F(ReflectTest, ConcurrentFirstUseRegistersOnce) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([] { EnsureRtClassRegistered(); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(init_register_rt_class);
  EXPECT_EQ(RegisteredSetterCount(), 151u);
}

// Covers op attributes read at the top level: the object_class tag passes without an unknown-key
// message, inherited keys are found, and a field of the wrong kind is logged while the call still
// returns.
TEST_F(ReflectTest, OpAttributesFromDocuments) {
  std::string out, err;
  auto r = Fill<HXReshapeAttr>("HXReshapeAttr", R"({"object_class": "HXReshapeAttr", "targetShape_": [1, -1, 4]})",
                               &out, &err);
  EXPECT_EQ(r->targetShape_, (std::vector<int>{1, -1, 4}));
  EXPECT_TRUE(r->outputLayerInfos_.empty());
  EXPECT_EQ(out + err, "");
  // outputLayerInfos_ belongs to the parent HXCommonAttr. The empty second record still makes an
  // element, which keeps its constructed values.
  r = Fill<HXReshapeAttr>("HXReshapeAttr", R"({"object_class": "HXReshapeAttr", "outputLayerInfos_":
      [{"layerType_": 2, "tensor_": {"shape_": [1, 8], "dataType_": 3}}, {}]})", &out);
  ASSERT_EQ(r->outputLayerInfos_.size(), 2u);
  EXPECT_EQ(r->outputLayerInfos_[0].layerType_, 2);
  EXPECT_EQ(r->outputLayerInfos_[0].tensor_.shape_, (std::vector<int>{1, 8}));
  EXPECT_EQ(r->outputLayerInfos_[0].tensor_.dataType_, zndriver::SIM_FLOAT);
  EXPECT_EQ(r->outputLayerInfos_[1].layerType_, 1) << "a new layer info starts at type 1";
  EXPECT_EQ(out, "");
  // The accessor doesn't hand back outputLayerInfos_: it stays empty although two entries were
  // just read.
  EXPECT_TRUE(r->GetOutputInfo().empty());

  r = Fill<HXReshapeAttr>("HXReshapeAttr", R"({"targetShape_": 5})", &out, &err);
  // The JSON library gives a lone number the size 1, so the list is sized to one element before
  // indexing the number throws. json2object catches that and logs it, and the resized list
  // remains.
  EXPECT_EQ(r->targetShape_.size(), 1u);
  EXPECT_NE(err.find("Error: "), std::string::npos);
  EXPECT_NE(err.find("cannot use operator[] with a numeric argument with number"), std::string::npos);

  auto only = Fill<HXSelfDefAttr>("HXSelfDefAttr", R"({"object_class": "HXSelfDefAttr"})", &out, &err);
  EXPECT_EQ(only->kind, 0);
  EXPECT_EQ(out + err, "");
  auto self = Fill<HXSelfDefAttr>("HXSelfDefAttr",
                                  R"({"func_name": "Add", "kind": 2, "input_max_list": [3], "bogus": 1, "apple": 0})",
                                  &out);
  EXPECT_EQ(self->func_name, "Add");
  EXPECT_EQ(self->kind, 2);
  EXPECT_EQ(self->input_max_list, (std::vector<int>{3}));
  // Unknown keys are skipped and the known ones around them still read. The JSON object keeps its
  // keys sorted, so apple is reported before bogus although the document has them the other way
  // round.
  EXPECT_EQ(out, "[HXSelfDefAttr] unknown attr: apple\n[HXSelfDefAttr] unknown attr: bogus\n");
}

// Fills a deep tree in one call: lists of records, records inside records, a map of lists and an
// inherited key.
TEST_F(ReflectTest, HardwareNodeRecords) {
  std::string out, err;
  // The inner object_class names another class, yet the record is filled as a VORDADeviceNode: the
  // field's own type decides. input_info_ spells out all six required descriptor keys, since a
  // nested descriptor lacking one is refused.
  auto hw = Fill<HXHardwareAttr>("HXHardwareAttr", R"({
    "object_class": "HXHardwareAttr",
    "outputLayerInfos_": [{"layerType_": 1}],
    "device_node_": {"object_class": "VORDADmaDesc", "type_": 4, "type": 9,
      "te_params_": [{"input_info_": {"valid_": true, "offset_addr_": 4294967296, "addr_": 0, "len_": 4294967295,
                                      "loop_": 0, "stride_": 0, "data_flag": 3},
                      "layer_num_": 7, "is_bilinear_": true}],
      "ve_params_": [{"is_bilinear_": true}],
      "dym_param_": {"type_": 1, "shape_derive_type_": 3, "shape_derive_data_": {"kh": 3, "fix_add_data": 0.5}},
      "m2m_param_": {"optimization_input_name_list": {"a": ["x", "y"], "b": []},
                     "m2m_params_": [{"input_tensor_name_": "i"}]},
      "input_layers_": ["in0"]}})",
                                 &out, &err);
  EXPECT_EQ(hw->outputLayerInfos_.size(), 1u) << "inherited key through the parent class";
  const auto& node = hw->device_node_;
  EXPECT_EQ(node.type_, 4);
  ASSERT_EQ(node.te_params_.size(), 1u);
  const auto& te = node.te_params_[0];
  EXPECT_TRUE(te.input_info_.valid_);
  // 4294967296 is 2^32, one more than 32 bits hold, so this fails if the offset is ever narrowed.
  // The length below is 2^32 - 1, the largest value its 32-bit field takes.
  EXPECT_EQ(te.input_info_.offset_addr_, 4294967296u);
  EXPECT_EQ(te.input_info_.len_, 4294967295u);
  EXPECT_EQ(te.input_info_.data_flag, VORDADmaDesc::FROM_OUTSIDE);
  // A descriptor key that is absent altogether is no error: the field keeps its constructed state,
  // with valid_ false. Only a descriptor that is present has to be whole.
  EXPECT_FALSE(te.coeff_info_.valid_);
  EXPECT_EQ(te.layer_num_, 7u);
  EXPECT_EQ(te.block_num_, 0u);
  EXPECT_TRUE(te.is_bilinear_);
  ASSERT_EQ(node.ve_params_.size(), 1u);
  // The same key is a number in this class, so the document's true arrives as 1.
  EXPECT_EQ(node.ve_params_[0].is_bilinear_, 1u);
  EXPECT_EQ(node.dym_param_.type_, 1);
  EXPECT_EQ(node.dym_param_.shape_derive_data_.kh, 3);
  EXPECT_FLOAT_EQ(node.dym_param_.shape_derive_data_.fix_add_data, 0.5f);
  ASSERT_EQ(node.m2m_param_.optimization_input_name_list.size(), 2u);
  EXPECT_EQ(node.m2m_param_.optimization_input_name_list.at("a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(node.m2m_param_.optimization_input_name_list.at("b").empty());
  EXPECT_EQ(node.m2m_param_.m2m_params_.at(0).input_tensor_name_, "i");
  EXPECT_EQ(node.input_layers_, (std::vector<std::string>{"in0"}));
  // Exact match, so type is the only key reported; type_ with the underscore was read as 4.
  EXPECT_EQ(out, "[VORDADeviceNode] unknown attr: type\n");

  VORDADeviceNode n;
  // The list starts with two elements so that emptying it can be seen; an empty array and null
  // both have to clear it.
  n.te_params_.resize(2);
  json doc = zn_test::ParseJson(R"({"te_params_": []})");
  json2object(&n, doc, "VORDADeviceNode", "");
  EXPECT_TRUE(n.te_params_.empty());
  n.te_params_.resize(2);
  doc = zn_test::ParseJson(R"({"te_params_": null})");
  json2object(&n, doc, "VORDADeviceNode", "");
  EXPECT_TRUE(n.te_params_.empty());

  // A descriptor: a boolean is refused by the 64-bit and bool readers, taken by 32-bit ones.
  auto d = Fill<VORDADmaDesc>("VORDADmaDesc", R"({"valid_": 1, "addr_": true, "len_": true})", &out, &err);
  // Read as the top-level object, a descriptor follows the lenient rules: missing keys pass, and a
  // refused field is logged and keeps its initial value. The same text nested in a record would
  // throw.
  EXPECT_FALSE(d->valid_);
  EXPECT_EQ(d->addr_, 0u);
  EXPECT_EQ(d->len_, 1u);
  EXPECT_NE(out.find("type is - bool"), std::string::npos);
  EXPECT_NE(out.find("type is - u_int64_t"), std::string::npos);
}

// A descriptor inside a record is read whole or refused with the path of
// keys to the field: one row per way a damaged file gives one, then the
// controls that are taken as written.
TEST_F(ReflectTest, DescriptorsAreReadWholeOrRefused) {
  // The smallest complete descriptor. These six keys are required; offset_addr_, loop3d_,
  // stride3d_, sif_ch_ and addr_step_ may be left out.
  const json good = zn_test::ParseJson(
      R"({"valid_": true, "addr_": 64, "len_": 128, "loop_": 1, "stride_": 32, "data_flag": 3})");
  // One change to a copy of the good descriptor and the outcome it must lead to.
  struct Row {
    const char* what;
    std::function<void(json&)> damage;
    const char* line;  // what the refusal names; "" for a descriptor taken
  };
  // Values sit just past a limit or have the wrong kind. A len_ of 2^32 + 128 cut to 32 bits would
  // be 128, the good value, so a silent narrowing would look right; the refusal prevents that.
  // Floats such as 64.0 are refused even when whole, and the library calls them number just like
  // integers.
  const Row rows[] = {
      {"stride_ as the string \"32\"", [](json& d) { d["stride_"] = "32"; }, "stride_ is string"},
      {"data_flag as a string", [](json& d) { d["data_flag"] = "3"; }, "data_flag is string"},
      {"data_flag as a float", [](json& d) { d["data_flag"] = 3.0; }, "data_flag is number"},
      {"data_flag as a bool", [](json& d) { d["data_flag"] = true; }, "data_flag is boolean"},
      {"data_flag of no known kind", [](json& d) { d["data_flag"] = 7; }, "data_flag = 7 is no kind of memory"},
      {"data_flag negative", [](json& d) { d["data_flag"] = -1; }, "data_flag is negative"},
      {"len_ of 2^32 + 128", [](json& d) { d["len_"] = (uint64_t{1} << 32) + 128; }, "len_ = 4294967424 is beyond"},
      {"loop_ of 2^32", [](json& d) { d["loop_"] = uint64_t{1} << 32; }, "loop_ = 4294967296 is beyond its 32"},
      {"sif_ch_ of 2^32", [](json& d) { d["sif_ch_"] = uint64_t{1} << 32; }, "sif_ch_ = 4294967296 is beyond"},
      {"addr_ negative", [](json& d) { d["addr_"] = -64; }, "addr_ is negative"},
      {"addr_ as a float", [](json& d) { d["addr_"] = 64.0; }, "addr_ is number"},
      {"stride3d_ as a list", [](json& d) { d["stride3d_"] = json::array({1}); }, "stride3d_ is array"},
      {"valid_ as 1", [](json& d) { d["valid_"] = 1; }, "valid_ is number"},
      {"data_flag missing", [](json& d) { d.erase("data_flag"); }, "data_flag is missing"},
      {"stride_ missing", [](json& d) { d.erase("stride_"); }, "stride_ is missing"},
      {"loop_ missing", [](json& d) { d.erase("loop_"); }, "loop_ is missing"},
      {"len_ missing", [](json& d) { d.erase("len_"); }, "len_ is missing"},
      {"addr_ missing", [](json& d) { d.erase("addr_"); }, "addr_ is missing"},
      {"valid_ missing", [](json& d) { d.erase("valid_"); }, "valid_ is missing"},
      {"no record", [](json& d) { d = 5; }, "is number, not a record"},
      {"null", [](json& d) { d = nullptr; }, "is null, not a record"},
      // Controls: as written, at the widths' ends, every kind, planar fields.
      {"as written", [](json&) {}, ""},
      {"len_ and loop_ of 2^32 - 1", [](json& d) { d["len_"] = 4294967295u; d["loop_"] = 4294967295u; }, ""},
      {"addr_ of 2^64 - 1", [](json& d) { d["addr_"] = ~uint64_t{0}; }, ""},
      {"data_flag 0 (none)", [](json& d) { d["data_flag"] = 0; }, ""},
      {"data_flag 6 (to the scratch pad)", [](json& d) { d["data_flag"] = 6; }, ""},
      {"planar and register fields", [](json& d) {
         d.update({{"offset_addr_", 8}, {"loop3d_", 2}, {"stride3d_", 512}, {"sif_ch_", 1}, {"addr_step_", 16}});
       }, ""},
  };
  for (const Row& r : rows) {
    // A fresh copy for each row, so that damage doesn't carry over to the next one.
    json desc = good;
    r.damage(desc);
    // The undamaged input_info_ stands beside the damaged output_info_, so the path in the message
    // has to pick out the right field and not just the record.
    json doc = {{"m2m_params_", json::array({{{"input_info_", good}, {"output_info_", desc}}})}};
    VORDAMem2MemParams params;
    std::string what;
    // Only DescriptorRefused is caught; an exception of another type leaves the test body and
    // fails it.
    try {
      json2object(&params, doc, "VORDAMem2MemParams", "");
    } catch (const DescriptorRefused& e) {
      what = e.what();
    }
    if (*r.line == '\0') {
      EXPECT_EQ(what, "") << r.what;
      ASSERT_EQ(params.m2m_params_.size(), 1u) << r.what;
      const VORDADmaDesc& d = params.m2m_params_[0].output_info_;
      // Expected values come from the edited document, so one block serves all the controls.
      // stride_ is compared with a plain 32 because no control changes it.
      EXPECT_EQ(d.addr_, desc.at("addr_").get<uint64_t>()) << r.what;
      EXPECT_EQ(d.len_, desc.at("len_").get<uint64_t>()) << r.what;
      EXPECT_EQ(d.loop_, desc.at("loop_").get<uint64_t>()) << r.what;
      EXPECT_EQ(d.stride_, 32u) << r.what;
      EXPECT_EQ(d.data_flag, desc.at("data_flag").get<int>()) << r.what;
      // Optional keys fall back to 0 here, which also checks that a field the document omits ends
      // up as 0.
      EXPECT_EQ(d.stride3d_, desc.value("stride3d_", uint64_t{0})) << r.what;
      EXPECT_EQ(d.addr_step_, desc.value("addr_step_", uint64_t{0})) << r.what;
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // the message must open with the full path, list index included.
      EXPECT_EQ(what.rfind("m2m_params_.[0].output_info_.", 0), 0u) << r.what << ": " << what;
      EXPECT_NE(what.find(r.line), std::string::npos) << r.what << ": " << what;
    }
  }
}

// Pins down the conversions of each scalar reader, where integers, floats and booleans follow
// different rules.
TEST_F(ReflectTest, ScalarConversionTable) {
  struct Case {
    const char* value;
    const char* want;  // value after the read, or "refused"
  };
  // The type of init selects the attr_from_json overload under test. Its value differs from the
  // wanted results, so an untouched target can be told from a converted one.
  auto run = [](auto init, const std::vector<Case>& cases, const char* type_line) {
    for (const auto& c : cases) {
      auto target = init;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      attr_from_json(target, zn_test::ParseJson(c.value));
      const std::string out = testing::internal::GetCapturedStdout();
      const std::string err = testing::internal::GetCapturedStderr();
      if (std::string(c.want) == "refused") {
        EXPECT_EQ(target, init) << c.value;
        EXPECT_NE(err.find("attr_from_json src = value error: "), std::string::npos) << c.value;
        EXPECT_NE(out.find(std::string("src data type: \n") + type_line + "\n"), std::string::npos) << out;
      } else {
        // Compared as JSON text, which lets one table serve all the types; wanted strings
        // therefore carry their own quotes.
        EXPECT_EQ(json(target).dump(), c.want) << c.value;
        EXPECT_EQ(out + err, "") << c.value;
      }
    }
  };
  // Integers keep their low 32 bits: 4294967297 is 2^32 + 1 and gives 1. Floats drop the fraction
  // towards zero, so -1.9 gives -1, and clamp at the ends of the range, so 1e20 gives 2147483647.
  run(int(7), {{"4294967297", "1"}, {"-1.9", "-1"}, {"true", "1"}, {"\"5\"", "refused"}, {"1e20", "2147483647"},
               {"-1e20", "-2147483648"}, {"null", "refused"}},
      "type is - int");
  // The sign is treated differently by kind: the integer -1 wraps to 2^32 - 1, while the float
  // -5.5 clamps to 0.
  run(7u, {{"4294967297", "1"}, {"-1", "4294967295"}, {"-5.5", "0"}, {"false", "0"}, {"[1]", "refused"}},
      "type is - u_int32_t");
  // Unlike the 32-bit readers, this one refuses a boolean. 1e30 clamps to 2^64 - 1.
  run(7ul, {{"true", "refused"}, {"-1", "18446744073709551615"}, {"3.9", "3"}, {"1e30", "18446744073709551615"}},
      "type is - u_int64_t");
  // 16777217 is 2^24 + 1, which a float can't hold, so it rounds to 16777216.
  run(7.0f, {{"16777217", "16777216.0"}, {"true", "1.0"}, {"\"x\"", "refused"}}, "type is - float");
  run(false, {{"true", "true"}, {"1", "refused"}}, "type is - bool");
  run(std::string("k"), {{"\"v\"", "\"v\""}, {"3", "refused"}}, "type is - string");
  // The kind name of the library's message follows the value.
  std::string s;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  attr_from_json(s, json(5));
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("type must be string, but is number"), std::string::npos);
}

TEST_F(ReflectTest, ListAndMapReaders) {
  std::vector<int> ints{7, 8, 9, 10};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  attr_from_json(ints, zn_test::ParseJson(R"([1, "x", 3])"));
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // The list is resized from 4 to 3 and then read in place. The refused "x" leaves the old 8 in
  // its slot instead of dropping the element and shifting the rest.
  EXPECT_EQ(ints, (std::vector<int>{1, 8, 3}));
  std::vector<std::string> names{"a"};
  attr_from_json(names, json());
  EXPECT_TRUE(names.empty());
  std::vector<HXLayerInfo> infos;
  attr_from_json(infos, zn_test::ParseJson("[{}]"));
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].layerType_, 1);
  // Starts with two elements and a changed layerType_ to show that the list is cut to the
  // document's length without being rebuilt.
  infos.resize(2);
  infos[0].layerType_ = 5;
  attr_from_json(infos, zn_test::ParseJson("[{}]"));
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].layerType_, 5) << "an element the document leaves empty keeps its value";
  // Called directly, the reader lets the library's exception through; the catch and log belong to
  // json2object. The list has already been resized to the object's 2 entries by then, so a caller
  // that catches this holds a changed list.
  EXPECT_THROW(attr_from_json(ints, zn_test::ParseJson(R"({"a": 1, "b": 2})")), json::type_error);
  EXPECT_EQ(ints.size(), 2u);

  std::unordered_map<std::string, std::vector<std::string>> map{{"b", {"q"}}};
  attr_from_json(map, zn_test::ParseJson(R"({"a": ["x"]})"));
  // Maps merge where lists are resized: b, which the document doesn't mention, survives beside the
  // new a.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a"), (std::vector<std::string>{"x"}));
  attr_from_json(map, zn_test::ParseJson(R"([["p"]])"));
  // An array is accepted for a map too, with each element's index as its key, so the first one
  // lands under "0".
  EXPECT_EQ(map.at("0"), (std::vector<std::string>{"p"}));
  attr_from_json(map, json());
  // Null leaves a map alone, although it empties a list; a, b and 0 are still there.
  EXPECT_EQ(map.size(), 3u);
}

// CreateReflectedAttr returns an object only if object_class is a string, is in the caller's list
// and names an op attribute class. Failing one of these gives an empty pointer, not an exception.
TEST_F(ReflectTest, AllowListAndFailures) {
  auto ok = CreateReflectedAttr(zn_test::ParseJson(R"({"object_class": "HXReshapeAttr", "targetShape_": [2]})"),
                                {"HXReshapeAttr"});
  ASSERT_TRUE(ok);
  ASSERT_NE(dynamic_cast<HXReshapeAttr*>(ok.get()), nullptr);
  EXPECT_EQ(dynamic_cast<HXReshapeAttr*>(ok.get())->targetShape_, (std::vector<int>{2}));
  // A registered op attribute class, turned down only because the caller's list lacks it.
  EXPECT_FALSE(CreateReflectedAttr(zn_test::ParseJson(R"({"object_class": "HXHardwareAttr"})"), {"HXReshapeAttr"}));
  EXPECT_FALSE(CreateReflectedAttr(zn_test::ParseJson(R"({"object_class": "VORDADmaDesc"})"), {"VORDADmaDesc"}))
      << "a record that is no op attribute is never read as one";
  // The class is never inferred: neither a key that fits HXReshapeAttr nor a list with a single
  // entry stands in for the missing object_class.
  EXPECT_FALSE(CreateReflectedAttr(zn_test::ParseJson(R"({"targetShape_": [2]})"), {"HXReshapeAttr"}));
  EXPECT_FALSE(CreateReflectedAttr(zn_test::ParseJson(R"({"object_class": 3})"), {"HXReshapeAttr"}));

  json doc = zn_test::ParseJson(R"({"a": 1})");
  json2object(nullptr, doc, "HXTensor", "");  // logged, nothing else
  HXTensor t;
  // With an unknown class name there are no setters to run, so the object stays as constructed and
  // the call returns normally.
  json2object(&t, doc, "Unknown", "");
  EXPECT_TRUE(t.shape_.empty());
}

}  // namespace
