// Hardware layers of op type 270: descriptor binding and wire form, the
// firmware messages of tensor-engine, vector-engine and memory-to-memory ops
// (the worked records), log texts, the factory, device start-up, and runs of
// whole graphs over the local runtime service and the emulated engines.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/rt_config.h"
#include "emulator/emu.h"
#include "emulator/engine.h"
#include "platform/engine_regs.h"
#include "rtgraph/object_transform.h"
#include "rtgraph/param_common.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_hw_layers.h"
#include "rtgraph/rt_mem_pool.h"
#include "tavcompiler/dyn_compiler.h"
#include "zn_test/caller_mem.h"
#include "zn_test/device_mem.h"
#include "zn_test/json_text.h"
#include "zn_test/log_file.h"
#include "zn_test/sample_graph.h"

namespace {

using namespace rt_graph;
namespace ze = zn::emu;
using zn_test::CallerMem;

// ---- Documents -------------------------------------------------------------------------

json Desc(int flag, uint64_t addr, uint32_t len) {
  return json{{"valid_", true}, {"addr_", addr}, {"len_", len}, {"loop_", 0}, {"stride_", 0}, {"data_flag", flag}};
}

// A layer of op type 270 over a device node.
json HwLayer(int index, const json& node, std::vector<std::string> inputs, std::vector<std::string> outputs,
             const json& output_property) {
  json attr = node;
  return json{{"layer_index", index},
              {"op_type", 270},
              {"input_names", inputs},
              {"output_names", outputs},
              {"output_property", output_property},
              {"attr", {{"src_attr", {{"object_class", "HXHardwareAttr"}, {"device_node_", attr}}}}}};
}

json StaticOut(uint64_t offset, uint64_t bytes, std::vector<int64_t> shape) {
  return json{{"data_type", 3}, {"is_static_data", true}, {"static_offset", offset}, {"static_bytes", bytes},
              {"static_shape", shape}};
}

// y = x (a contiguous copy of 128 bytes) on the vector engine.
json CopyNode(int engine = 2) {
  return json{{"type_", 5},
              {"m2m_param_",
               {{"type_", engine},
                {"layer_number_", 7},
                {"m2m_params_",
                 json::array({{{"input_info_", Desc(3, 0x20000000, 128)},
                               {"output_info_", Desc(4, 0x20000000, 128)},
                               {"input_tensor_name_", "x"},
                               {"output_tensor_name_", "y"}}})}}}};
}

json MainDoc(json layers) {
  json doc = zn_test::ParseJson(R"({"order_list": [1], "model_version_info_map": {"static_mem_pool_size": "4096",
    "Size_DATA": "4096"}, "const_data_len": 0, "input_names": ["x"], "output_names": ["y"],
    "input_property": {"x": {"data_type": 3}}})");
  doc["layer_list"] = std::move(layers);
  return doc;
}

json CopyGraph(const json& node = CopyNode()) {
  return MainDoc(json::array({HwLayer(1, node, {"x"}, {"y"}, {{"y", StaticOut(0, 128, {4, 8})}})}));
}

// ---- A bare runner for the attribute tests ----------------------------------------------

struct Runner {
  std::shared_ptr<RtGraph::RtGraphImpl> impl = std::make_shared<RtGraph::RtGraphImpl>();
  Runner(int dev = 0) {
    impl->const_property = std::make_shared<RtGraphConstProperty>();
    impl->const_property->dev_id = dev;
    impl->const_property->const_data_dev_mem.phy_address = 0x7000000;
    impl->const_property->const_data_dev_mem.mem_size = 0x1000;
    impl->const_property->hw_in_out_mem_size = 0x1000;
    impl->hw_in_out_statr_addr = 0x9000000;
  }
  void Tensor(const std::string& name, uint64_t phy, int64_t bytes) {
    RtIOTensor t;
    t.dtype = 3;
    t.bytes = bytes;
    t.data = std::make_shared<RtIOData>();
    t.data->phy_address = phy;
    impl->run_layers_io_[name] = t;
  }
};

std::unique_ptr<RtHwOpAttr> MakeAttr(Runner& r, const json& node, std::vector<std::string> in,
                                     std::vector<std::string> out) {
  auto base = CreateBackendOpAttr(270, r.impl.get(), HwLayer(1, node, in, out, json::object()));
  auto* hw = dynamic_cast<RtHwOpAttr*>(base.get());
  if (hw == nullptr) return nullptr;
  base.release();
  std::unique_ptr<RtHwOpAttr> attr(hw);
  attr->input_names = std::move(in);
  attr->output_names = std::move(out);
  return attr;
}

const uint8_t* Message(const RtHwOpAttr& a) {
  return reinterpret_cast<const uint8_t*>(a.tcm_write_by_dma ? a.params_encode_buf_vir : a.params_encode_buf.data());
}
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// ---- Binding and wire form -------------------------------------------------------------

TEST(HwBinding, EachRegionKindBindsAndRebases) {
  Runner r(1);
  r.Tensor("x", 0x5000000, 256);
  std::unordered_map<std::string, unsigned long> addrs{{"x", 0x5000000}};
  struct Case {
    int flag;
    uint64_t addr;
    uint64_t want_base, want_addr;
    bool scpd, listed;
  };
  const Case cases[] = {
      {1, 0x40, 0x7000000, 0x40, false, false},                     // constants keep addr_
      {3, 0x20000000 + 0x10, 0x5000000, 0x10, false, true},         // a run tensor
      {4, 0x20000000 + 0x20, 0x5000000, 0x20, false, true},
      {5, 0x20000000 + 0x30, 0x3FF800000, 0x30, true, false},       // scratch pad of device 1
      {6, 0x20000000 + 0x30, 0x3FF800000, 0x30, true, false},
      {0, 0x20000000 + 0x40, 0x9000000, 0x40, false, false},        // hardware temporary memory
      {2, 0x20000000 + 0x40, 0x9000000, 0x40, false, false},
      {7, 0x20000000 + 0x40, 0x9000000, 0x40, false, false},
      {-1, 0x20000000 + 0x40, 0x9000000, 0x40, false, false},
  };
  for (const auto& c : cases) {
    VORDADmaDesc d;
    d.valid_ = true;
    d.addr_ = c.addr;
    d.len_ = 16;
    d.data_flag = c.flag;
    bool scpd = false;
    BindList binds;
    ASSERT_TRUE(AddDataToLayerMap(r.impl.get(), "x", &d, addrs, scpd, binds)) << c.flag;
    EXPECT_EQ(d.offset_addr_, c.want_base) << c.flag;
    EXPECT_EQ(d.addr_, c.want_addr) << c.flag;
    EXPECT_EQ(scpd, c.scpd) << c.flag;
    EXPECT_EQ(binds.size(), c.listed ? 1u : 0u) << c.flag;
  }
  // Refused: a run tensor without an address, extents past their region,
  // and an address below the hardware base.
  struct Bad {
    int flag;
    uint64_t addr;
    uint32_t len;
    const char* name;
  };
  const Bad bad[] = {{3, 0x20000000, 16, "missing"}, {3, 0x20000000 + 250, 16, "x"}, {1, 0xFF8, 16, "c"},
                     {2, 0x20000000 + 0xFF0, 32, "t"}, {5, 0x20000000 + kScratchPadBytes, 1, "s"},
                     {2, 0x100, 16, "t"}};
  for (const auto& b : bad) {
    VORDADmaDesc d;
    d.valid_ = true;
    d.addr_ = b.addr;
    d.len_ = b.len;
    d.data_flag = b.flag;
    bool scpd = false;
    BindList binds;
    EXPECT_FALSE(AddDataToLayerMap(r.impl.get(), b.name, &d, addrs, scpd, binds)) << b.flag << " " << b.addr;
  }
  // An invalid descriptor is left alone.
  VORDADmaDesc none;
  none.addr_ = 5;
  bool scpd = false;
  BindList binds;
  EXPECT_TRUE(AddDataToLayerMap(r.impl.get(), "x", &none, addrs, scpd, binds));
  EXPECT_EQ(none.addr_, 5u);
}

TEST(HwBinding, WireWordsAndRewriteOfTheBaseOnly) {
  VORDADmaDesc d;
  d.valid_ = true;
  d.offset_addr_ = 0x123456789ULL;
  d.addr_ = 0x2A;
  d.len_ = 64;
  d.addr_step_ = 0x100000002ULL;
  vorda_dma_desc w{};
  ASSERT_TRUE(VORDADmaDesc2vorda_dma_desc(&d, &w));
  EXPECT_EQ(w.words[0], 1u);
  EXPECT_EQ(w.words[1], 0x23456789u);
  EXPECT_EQ(w.words[12], 2u) << "only the low half of addr_step_ travels";
  EXPECT_EQ(w.words[13], 1u);

  vorda_dma_desc before = w;
  d.offset_addr_ = 0xABCDEF0011223344ULL;
  d.addr_ = 0x77;  // not part of the rewrite
  UpdataVordaDmaDescIoOffsetAddr(&d, &w);
  const auto* a = reinterpret_cast<const uint8_t*>(&before);
  const auto* b = reinterpret_cast<const uint8_t*>(&w);
  EXPECT_NE(std::memcmp(a, b, 8), 0);
  EXPECT_EQ(std::memcmp(a + 8, b + 8, 48), 0) << "a rewrite changes bytes 0-7 only";

  VORDADmaDesc invalid;
  vorda_dma_desc untouched{};
  std::memset(&untouched, 0xEE, sizeof untouched);
  EXPECT_FALSE(VORDADmaDesc2vorda_dma_desc(&invalid, &untouched));
  EXPECT_EQ(untouched.words[0], 0xEEEEEEEEu);
}

TEST(HwBinding, HostConstantUploadsOnce) {
  auto pool = CreateMemPool(0, 1 << 16);
  ASSERT_TRUE(pool);
  const std::vector<float> values{1, 2, 3, 4};
  RtIOMap io;
  RtIOTensor c;
  c.is_const_output = true;
  c.bytes = 16;
  c.data = std::make_shared<RtIOData>();
  std::vector<float> host = values;
  c.data->vir_address = host.data();
  io["c"] = c;
  auto first = GetOpInAndOutLayerPhyAddr(pool, io, {"c"}, {});
  ASSERT_NE(first.at("c"), 0u);
  EXPECT_NE(io["c"].data->vir_address, host.data());
  EXPECT_EQ(std::memcmp(io["c"].data->vir_address, values.data(), 16), 0);
  const int idx = pool->GetCurrentMemStautsIdx();
  auto second = GetOpInAndOutLayerPhyAddr(pool, io, {"c"}, {});
  EXPECT_EQ(second.at("c"), first.at("c"));
  EXPECT_EQ(pool->GetCurrentMemStautsIdx(), idx) << "no second upload";
  EXPECT_THROW(GetOpInAndOutLayerPhyAddr(pool, io, {"gone"}, {}), std::out_of_range);
}

// ---- Worked records --------------------------------------------------------------------

json TeBlock(std::vector<std::string> slots, int layer = 3) {
  json b{{"layer_num_", layer}, {"block_num_", 0}, {"input_tensor_name_", "x"}, {"output_tensor_name_", "y"}};
  for (const auto& s : slots) {
    const int flag = s == "input_info_" ? 3 : s == "output_info_" ? 4 : 2;
    b[s] = Desc(flag, 0x20000000, 16);
  }
  return b;
}

TEST(HwMessages, TensorEngineWorkedRecords) {
  Runner r;
  r.Tensor("x", 0x5000000, 64);
  r.Tensor("y", 0x6000000, 64);
  json one{{"type_", 1}, {"te_params_", json::array({TeBlock({"input_info_", "output_info_", "sreg_info_"})})}};
  auto a = MakeAttr(r, one, {"x"}, {"y"});
  ASSERT_TRUE(a);
  a->mem_pool = CreateMemPool(0, 1 << 16);
  ASSERT_TRUE(a->SetStaticHwParams());
  ASSERT_EQ(a->EncodeOwnBlocks(), 192u);
  const uint8_t* m = Message(*a);
  EXPECT_EQ(U32(m), 0x29u);
  EXPECT_EQ(U16(m + 4), 192u);
  EXPECT_EQ(U32(m + 20), 3u);
  EXPECT_EQ(a->encode_update_list.size(), 2u) << "input and output are rewritten per run";
  EXPECT_EQ(a->layer_output_names.at(3), "y");

  json two{{"type_", 1},
           {"te_params_", json::array({TeBlock({"input_info_", "coeff_info_", "output_info_"}),
                                       TeBlock({"input_info_", "coeff_info_", "bias_info_", "output_info_",
                                                "lut_info_"})})}};
  two["te_params_"][0]["load_input_first_"] = true;
  auto b = MakeAttr(r, two, {"x"}, {"y"});
  b->mem_pool = a->mem_pool;
  ASSERT_TRUE(b->SetStaticHwParams());
  ASSERT_EQ(b->EncodeOwnBlocks(), 496u);
  EXPECT_EQ(U16(Message(*b) + 6), 0x40u) << "load_input_first_ is flag bit 6";
  EXPECT_EQ(U16(Message(*b) + 168 + 24 + 4), 304u);
}

TEST(HwMessages, VectorEngineWorkedRecordsAndThresholdBoundary) {
  Runner r;
  r.Tensor("x", 0x5000000, 64);
  r.Tensor("y", 0x6000000, 64);
  json ve{{"layer_num_", 4}, {"input_info_", Desc(3, 0x20000000, 16)}, {"output_info_", Desc(4, 0x20000000, 16)},
          {"sreg_info_", Desc(2, 0x20000000, 16)}, {"input_tensor_name_", "x"}, {"output_tensor_name_", "y"}};
  json node{{"type_", 2}, {"ve_params_", json::array({ve})}};
  auto pool = CreateMemPool(0, 1 << 16);
  for (const auto& [threshold, in_device] : std::vector<std::pair<int, bool>>{{180, false}, {179, true}}) {
    auto a = MakeAttr(r, node, {"x"}, {"y"});
    a->mem_pool = pool;
    a->tcm_size_threshold = threshold;
    ASSERT_TRUE(a->SetStaticHwParams());
    ASSERT_EQ(a->EncodeOwnBlocks(), 180u);
    EXPECT_EQ(a->tcm_write_by_dma, in_device) << threshold;
    EXPECT_EQ(U16(Message(*a)), 0x19u);
    EXPECT_EQ(U16(Message(*a) + 2), 180u);
  }
  json six = ve;
  for (const char* s : {"coeff_info_", "extra_coeff_info_", "extra_input_info_"}) six[s] = Desc(1, 0, 16);
  json two_slots{{"input_info_", Desc(3, 0x20000000, 16)}, {"output_info_", Desc(4, 0x20000000, 16)},
                 {"input_tensor_name_", "x"}, {"output_tensor_name_", "y"}};
  json node2{{"type_", 2}, {"ve_params_", json::array({two_slots, six})}};
  auto b = MakeAttr(r, node2, {"x"}, {"y"});
  b->mem_pool = pool;
  ASSERT_TRUE(b->SetStaticHwParams());
  EXPECT_EQ(b->EncodeOwnBlocks(), 472u);
  // The document may ask for more room, never less.
  b->encode_hw_params_size = 4096;
  EXPECT_EQ(b->EncodeOwnBlocks(), 4096u);
  b->encode_hw_params_size = 100;
  EXPECT_EQ(b->EncodeOwnBlocks(), 472u);
}

TEST(HwMessages, CopyRecordsAndListMismatch) {
  Runner r;
  r.Tensor("x", 0x5000000, 512);
  r.Tensor("y", 0x6000000, 512);
  json node = CopyNode();
  auto& list = node["m2m_param_"]["m2m_params_"];
  list.push_back(list[0]);
  list.push_back(list[0]);
  list[2]["output_info_"]["valid_"] = false;
  auto a = MakeAttr(r, node, {"x"}, {"y"});
  a->mem_pool = CreateMemPool(0, 1 << 16);
  ASSERT_TRUE(a->SetStaticHwParams());
  ASSERT_EQ(a->EncodeOwnBlocks(), 348u);
  const uint8_t* m = Message(*a);
  EXPECT_EQ(U32(m + 116), 7u) << "every record carries the layer number";
  EXPECT_EQ(U32(m + 4 + 4), 0x05000000u);
  EXPECT_EQ(U32(m + 60 + 4), 0x06000000u);
  for (int i = 0; i < 56; ++i) EXPECT_EQ(m[232 + 60 + i], 0) << "an invalid output stays zero";

  // An input descriptor of kind 4 is bound for rewriting but not encoded as
  // one: the rewrite refuses the op.
  json odd = CopyNode();
  odd["m2m_param_"]["m2m_params_"][0]["input_info_"]["data_flag"] = 4;
  auto b = MakeAttr(r, odd, {"x"}, {"y"});
  b->mem_pool = a->mem_pool;
  ASSERT_TRUE(b->SetStaticHwParams());
  ASSERT_EQ(b->EncodeOwnBlocks(), 116u);
  EXPECT_FALSE(b->UpdateStaticHwParams());
}

// ---- Texts and reports -----------------------------------------------------------------

TEST(HwTexts, DescriptorAndListTexts) {
  VORDADmaDesc d;
  d.valid_ = true;
  d.offset_addr_ = 4096;
  d.len_ = 64;
  EXPECT_EQ(fmt::format("{}", d),
            R"(DmaDesc{"valid_":true,"offset_addr_":4096,"addr_":0,"len_":64,"loop_":0,"loop3d_":0,"stride_":0,)"
            R"("stride3d_":0,"sif_ch_":0,"addr_step_":0})");
  VORDADmaDesc big;
  big.addr_ = 0xFFFFFFFFFFFFFFFFULL;
  EXPECT_EQ(fmt::format("{}", big).find(R"("valid_":false,"offset_addr_":0,"addr_":18446744073709551615,)"), 8u);

  std::vector<VORDAVectorEngineParam> ve(2);
  ve[0].layer_num_ = 5;
  ve[1].layer_num_ = 5;
  ve[1].block_num_ = 1;
  const std::string text = runtime::log::detail::to_string(ve);
  const std::string invalid = fmt::format("{}", VORDADmaDesc());
  const std::string group = "in : " + invalid + "\ncoeff : " + invalid + "\nsreg : " + invalid + "\nout : " +
                            invalid + "\n";
  EXPECT_EQ(text, "[--> layer5_0\n" + group + "--> layer5_1\n" + group + "]");

  VORDAMem2MemParams copies;
  copies.layer_number_ = 9;
  copies.m2m_params_.resize(3);
  const std::string m2m = runtime::log::detail::to_string(copies);
  EXPECT_EQ(m2m, "[--> layer9\nin : " + invalid + "\nout : " + invalid + "\n--> layer9\nin : " + invalid +
                     "\nout : " + invalid + "\n--> layer9\nin : " + invalid + "\nout : " + invalid + "\n]");
  EXPECT_EQ(runtime::log::detail::to_string(std::vector<VORDATensorEngineParam>()), "[]");
}

TEST(HwTexts, ReportCarriesTheBlockListOnlyWithDetailError) {
  RtOpAttr attr;
  attr.input_names = {"x"};
  RtIOMap io;
  std::vector<VORDATensorEngineParam> blocks(1);
  std::string last;
  auto params = [&blocks] { return runtime::log::detail::to_string(blocks); };
  report_error(&attr, params, io, last, runtime::log::LogFmt<runtime::log::Level::error>("CE op run error!"));
  EXPECT_EQ(last.substr(last.size() - 4), "\n)  ") << last;
  rt_service::RtConfigPaser::Instance().SetCfgVal({"rt_basic", "detail_error"}, 1);
  report_error(&attr, params, io, last, runtime::log::LogFmt<runtime::log::Level::error>("CE op run error!"));
  EXPECT_NE(last.find(") params([--> layer0_0\nin : DmaDesc{"), std::string::npos) << last;
  EXPECT_EQ(last.substr(0, 17), "CE op run error!.");
}

// ---- Factory ---------------------------------------------------------------------------

TEST(HwFactory, NodeTypesToAttributesAndLayers) {
  Runner r;
  struct Case {
    json node;
    int kind;  // 0: no attribute
    bool dynamic;
  };
  const Case cases[] = {
      {{{"type_", 1}}, 1, false},
      {{{"type_", 2}}, 2, false},
      {{{"type_", 5}, {"m2m_param_", {{"type_", 1}}}}, 5, false},
      {{{"type_", 4}, {"dym_param_", {{"type_", 1}}}}, 1, true},
      {{{"type_", 4}, {"dym_param_", {{"type_", 2}}}}, 2, true},
      {{{"type_", 4}, {"dym_param_", {{"type_", 3}}}}, 0, false},
      {{{"type_", 3}}, 0, false},
  };
  for (const auto& c : cases) {
    auto attr = CreateBackendOpAttr(270, r.impl.get(), HwLayer(1, c.node, {}, {}, json::object()));
    if (c.kind == 0) {
      EXPECT_FALSE(attr) << c.node.dump();
      continue;
    }
    ASSERT_TRUE(attr) << c.node.dump();
    auto* hw = dynamic_cast<RtHwOpAttr*>(attr.get());
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->EngineKind(), c.kind);
    EXPECT_EQ(hw->dynamic_hw, c.dynamic);
    if (c.kind == 5) {
      EXPECT_EQ(hw->CopyEngine(), 1);
    }
    auto layer = CreateBackendOp(attr);
    ASSERT_TRUE(layer);
    EXPECT_FALSE(attr) << "the layer took the attribute";
    const bool right_type = c.kind == 1   ? dynamic_cast<RtTeOp*>(layer.get()) != nullptr
                            : c.kind == 2 ? dynamic_cast<RtVeOp*>(layer.get()) != nullptr
                                          : dynamic_cast<RtM2MOp*>(layer.get()) != nullptr;
    EXPECT_TRUE(right_type);
  }
  EXPECT_EQ(runtime::log::detail::get_enum_name(static_cast<DynamicType>(3), true), "DynamicType)3");
  EXPECT_FALSE(CreateBackendOpAttr(69, r.impl.get(), HwLayer(1, {{"type_", 1}}, {}, {}, json::object())));
  EXPECT_FALSE(CreateBackendOpAttr(270, r.impl.get(), json{{"op_type", 270}}));
  EXPECT_FALSE(CreateBackendOpAttr(270, r.impl.get(), json{{"attr", {{"x", 1}}}}));
  EXPECT_FALSE(CreateBackendOpAttr(270, r.impl.get(), json{{"attr", {{"src_attr", {{"object_class", "Nope"}}}}}}));
  std::unique_ptr<RtOpAttr> other = std::make_unique<RtOpAttr>();
  other->device_node_type = static_cast<DeviceNodeType>(4);
  EXPECT_FALSE(CreateBackendOp(other));
  EXPECT_TRUE(other) << "an unknown kind leaves the attribute with the caller";
  EXPECT_TRUE(HasHardwareLayers(CopyGraph()));
  EXPECT_FALSE(HasHardwareLayers(zn_test::SampleGraphDoc()));
}

// The factory's refusals in the log file (./logs, closed to be read).
TEST(HwFactory, RefusalsSayWhy) {
  zn_test::LogFile logged;
  Runner r;
  struct Case {
    int op_type;
    json layer;
    const char* text;
  };
  const Case cases[] = {
      {270, HwLayer(1, {{"type_", 3}}, {}, {}, json::object()), "[error] Don't support hw node type: 3!"},
      {270, HwLayer(1, {{"type_", 4}, {"dym_param_", {{"type_", 3}}}}, {}, {}, json::object()),
       "[error] Don't support dynamic hw (excepte te / ve) node type: DynamicType)3!"},
      {69, HwLayer(1, {{"type_", 1}}, {}, {}, json::object()), "[error] Not support this optype: OP_RESHAPE"},
      {270, json{{"op_type", 270}}, "[error] hw op attr is empty!"},
      {270, json{{"attr", {{"src_attr", {{"object_class", 5}}}}}}, "[error] hw op src attr or object class is empty!"},
  };
  for (const auto& c : cases) EXPECT_FALSE(CreateBackendOpAttr(c.op_type, r.impl.get(), c.layer)) << c.text;
  std::unique_ptr<RtOpAttr> other = std::make_unique<RtOpAttr>();
  other->device_node_type = static_cast<DeviceNodeType>(4);
  EXPECT_FALSE(CreateBackendOp(other));
  const std::string log = logged.Close();
  for (const auto& c : cases) EXPECT_NE(log.find(c.text), std::string::npos) << c.text << "\n" << log;
  EXPECT_NE(log.find("[error] Not support hw type op(4)"), std::string::npos) << log;
}

// ---- The load check of copy layers -------------------------------------------------------

// One copy into output "y": rows of `len` bytes from byte `at`, as the
// engine scatters them; the source moves `in_rows` rows in all (the copy
// moves what the shorter side holds).
struct TestCopy {
  uint64_t at;
  uint32_t len, loop, loop3d;
  uint64_t stride, stride3d;
  uint64_t in_rows;
};

// Random copy sets against the bytes they write, one by one: the check
// passes exactly the sets that write every byte of the output once and
// nothing else, reports the first byte in address order that is left
// unwritten, written twice or written past the end, and takes no more of
// the budget than walking every row and adding every progression would.
// Half the sets are tilings by progressions of one stride (planes among
// them), damaged or not, so that both verdicts and the period skips are met.
TEST(CopyCheck, RandomCopySetsAgreeWithAByteByByteReference) {
  zn_test::LogFile logged("./copy_check_logs");
  Runner r;
  std::mt19937_64 rng(20261219);
  auto pick = [&](uint64_t lo, uint64_t hi) { return lo + rng() % (hi - lo + 1); };
  struct Expected {
    std::string line;  // empty: passes
  };
  std::vector<Expected> expected;
  constexpr int kCases = 4000;
  for (int n = 0; n < kCases; ++n) {
    std::vector<TestCopy> copies;
    uint64_t bytes = 0;
    if (n % 2 == 0) {
      bytes = pick(1, 96);
      for (uint64_t k = pick(1, 6); k > 0; --k) {
        TestCopy c{pick(0, bytes), static_cast<uint32_t>(pick(1, 12)), static_cast<uint32_t>(pick(0, 4)),
                   static_cast<uint32_t>(pick(0, 2)), 0, 0, 0};
        c.stride = pick(0, 3) == 0 ? c.len : pick(0, 32);
        c.stride3d = pick(0, 3) == 0 ? (c.loop + 1) * c.stride : pick(0, 96);
        c.in_rows = pick(1, (c.loop + 1) * (c.loop3d + 1));
        copies.push_back(c);
      }
    } else {
      // A period of `period` bytes split into pieces, each piece one copy
      // of `rows` rows (in `planes` planes) with the period as its stride.
      const uint64_t period = pick(2, 24), rows = pick(1, 6), planes = pick(1, 3);
      bytes = period * rows * planes;
      for (uint64_t at = 0; at < period;) {
        const uint64_t len = std::min(period - at, pick(1, period));
        const bool split_planes = planes > 1 && pick(0, 1) == 0;
        TestCopy c{at, static_cast<uint32_t>(len), static_cast<uint32_t>(split_planes ? rows - 1 : rows * planes - 1),
                   static_cast<uint32_t>(split_planes ? planes - 1 : 0), period, split_planes ? period * rows : 0,
                   rows * planes};
        copies.push_back(c);
        at += len;
      }
      TestCopy& some = copies[pick(0, copies.size() - 1)];
      switch (pick(0, 7)) {
        case 0: some.at = some.at > 0 && pick(0, 1) ? some.at - 1 : some.at + 1; break;
        case 1: some.len = some.len > 1 && pick(0, 1) ? some.len - 1 : some.len + 1; break;
        case 2: some.in_rows = std::max<uint64_t>(1, some.in_rows - 1); break;
        case 3: copies.push_back({pick(0, bytes), static_cast<uint32_t>(pick(1, 4)), 0, 0, 0, 0, 1}); break;
        case 4: bytes = pick(0, 1) ? bytes + 1 : bytes - 1; break;
        default: break;  // intact
      }
    }
    const std::string layer = "case " + std::to_string(n);
    // The reference: how often each byte is written.
    std::vector<int> times(bytes, 0);
    uint64_t rows_walked = 0;
    auto attr = MakeAttr(r, {{"type_", 5}, {"m2m_param_", {{"type_", 1}}}}, {}, {"y"});
    ASSERT_TRUE(attr);
    attr->io_property["y"].static_bytes = bytes;
    auto& list = static_cast<RtM2MOpAttr&>(*attr).device_node_.m2m_param_.m2m_params_;
    for (const TestCopy& c : copies) {
      VORDAMem2MemParam p;
      p.output_tensor_name_ = "y";
      VORDADmaDesc& out = p.output_info_;
      out.valid_ = true;
      out.data_flag = VORDADmaDesc::TO_OUTPUT;
      out.addr_ = kHwAddrBase + c.at;
      out.len_ = c.len;
      out.loop_ = c.loop;
      out.loop3d_ = c.loop3d;
      out.stride_ = c.stride;
      out.stride3d_ = c.stride3d;
      VORDADmaDesc& in = p.input_info_;
      in.valid_ = true;
      in.data_flag = VORDADmaDesc::FROM_OUTSIDE;
      in.len_ = c.len;
      in.loop_ = static_cast<uint32_t>(c.in_rows - 1);
      list.push_back(p);
      zndriver::wire::ForEachRow(out, zndriver::wire::CopyBytes(in, out), [&](uint64_t at, uint64_t, uint64_t len) {
        ++rows_walked;
        for (uint64_t b = c.at + at; b < c.at + at + len; ++b) {
          if (b >= times.size()) times.resize(b + 1, 0);
          ++times[b];
        }
        return true;
      });
    }
    // The walk goes over every row in address order: the first byte not
    // written exactly once up to the last byte written is its fault, past
    // the output or not; then the end of the bytes written against the
    // output's size.
    Expected e;
    for (uint64_t b = 0; b < times.size() && e.line.empty(); ++b) {
      if (times[b] != 1) {
        e.line = layer + ": its copies " + (times[b] == 0 ? "leave" : "write") + " bytes [" + std::to_string(b) + ", ";
      }
    }
    if (e.line.empty() && times.size() != bytes) {
      const bool short_of = times.size() < bytes;
      e.line = layer + ": its copies " + (short_of ? "leave" : "write") + " bytes [" +
               std::to_string(std::min<uint64_t>(times.size(), bytes)) + ", " +
               std::to_string(std::max<uint64_t>(times.size(), bytes)) + ") of output y " +
               (short_of ? "unwritten!" : "past its end!");
    }
    uint64_t budget = kMaxCheckedCopyRows;
    const bool passed = CopiesWriteOutputsOnce(*attr, layer, budget);
    EXPECT_EQ(passed, e.line.empty()) << layer << ", rows: " << testing::PrintToString(times);
    // Each copy adds at most one progression per row it writes, plus two.
    EXPECT_LE(kMaxCheckedCopyRows - budget, 2 * rows_walked + 2 * copies.size()) << layer;
    expected.push_back(std::move(e));
  }
  const std::string log = logged.Close();
  int refused = 0;
  for (int n = 0; n < kCases; ++n) {
    if (expected[n].line.empty()) continue;
    ++refused;
    EXPECT_NE(log.find(expected[n].line), std::string::npos) << expected[n].line;
  }
  // Both verdicts are met often.
  EXPECT_GT(refused, kCases / 10);
  EXPECT_GT(kCases - refused, kCases / 10);
}

// ---- Runs over the local runtime service ------------------------------------------------

void WriteFirmware() {
  for (const char* name : {"tensor_engine.bin", "vector_engine.bin"}) {
    std::ofstream(name, std::ios::binary) << std::string(256, 'Z');
  }
}

// An engine clock that the tests can make run fast (one second per read),
// so that a silent firmware times out at once.
std::atomic<bool> g_fast_clock{false};
std::atomic<uint64_t> g_clock{0};

class HwRun : public testing::Test {
 protected:
  void SetUp() override {
    WriteFirmware();
    zn::platform::SetEngineTimer([] { return g_fast_clock ? g_clock.fetch_add(1) + 1 : g_clock.load(); }, 1);
    ze::ClearRequestLog();
    pool_ = CreateMemPool(0, 1 << 20);
    ASSERT_TRUE(pool_);
  }
  void TearDown() override { ze::ClearFirmwareScripts(); }

  void Prepare(RtGraph& g, const json& doc) {
    ASSERT_EQ(g.LoadGraph(std::stringstream(zn_test::Msgpack(doc)), zn_test::ConstMem(0), 0, "hw"), HX_SUCCESS);
    ASSERT_EQ(g.LoadGraphLayers(0, std::stringstream(zn_test::Msgpack(doc)), 1), HX_SUCCESS);
    ASSERT_EQ(g.LoadConstData(nullptr, 0), HX_SUCCESS);
    ASSERT_EQ(g.SetRunSource(pool_), HX_SUCCESS);
  }

  struct Request {
    CallerMem x{4096}, y{4096};
    RtLayerIO io;
    RtGraphRunInfo info;
    explicit Request(float base) {
      for (int i = 0; i < 32; ++i) x.f()[i] = base + static_cast<float>(i);
      io.SetIO("x", x.Tensor({4, 8}, 128));
      io.SetIO("y", y.Tensor({}, 4096));
    }
  };

  std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool_;
};

// Messages above `bytes` lie in device memory while the holder lives.
struct MessageThreshold {
  explicit MessageThreshold(int bytes) { Set(bytes); }
  ~MessageThreshold() { Set(2147483647); }
  static void Set(int bytes) { rt_service::RtConfigPaser::Instance().SetCfgVal({"rt_basic", "tcm_size_threshold"}, bytes); }
};

RtHwOpAttr& LayerAttr(RtGraph& g, int index) {
  return *static_cast<RtHwOp&>(*g.impl()->run_layer_map_.at(index)).attr();
}

// The cache cleans (61) and invalidations (62) of device memory since the
// request log was cleared: {request, physical address, bytes}.
struct CacheOp {
  unsigned long request;
  uint64_t phy, bytes;
};
std::vector<CacheOp> CacheOps() {
  std::vector<CacheOp> ops;
  for (const auto& r : ze::RequestLog("/dev/znmem")) {
    if ((r.request != 61 && r.request != 62) || r.result != 0 || r.sent.size() < 24) continue;
    CacheOp op{r.request, 0, 0};
    std::memcpy(&op.phy, r.sent.data(), 8);
    std::memcpy(&op.bytes, r.sent.data() + 16, 8);
    ops.push_back(op);
  }
  return ops;
}

TEST_F(HwRun, CopyReachesEveryRunsCallerOutput) {
  ASSERT_EQ(StartUpDevice(0), HX_SUCCESS);
  ASSERT_EQ(StartUpDevice(0), HX_SUCCESS) << "a started device starts again";
  RtGraph g;
  Prepare(g, CopyGraph());
  // Both requests stay alive, so that the second caller block lies elsewhere.
  Request first(1.0f), second(100.0f);
  for (Request* req : {&first, &second}) {
    Request& r = *req;
    std::string text;
    ASSERT_EQ(g.impl()->Run(r.io, r.info, text), HX_SUCCESS) << text;
    EXPECT_EQ(std::memcmp(r.x.vir, r.y.vir, 128), 0);
    EXPECT_EQ(r.io.GetIO("y")->shape, (std::vector<int64_t>{4, 8}));
  }
  const auto msgs = ze::EngineMessages("/dev/ve0");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].kind, ze::EngineMessage::kMem2Mem);
  ASSERT_EQ(msgs[1].records.size(), 1u);
  EXPECT_NE(msgs[0].records[0].descs[1].offset_addr_, msgs[1].records[0].descs[1].offset_addr_)
      << "the second run's output descriptor names the second caller block";
}

// A copy layer's output placed in the graph input x it copies, under the
// reuse rules every layer keeps: in place over an input no later layer reads
// it runs (s = y + y); at a data offset (which engines do not apply), with a
// later reader of x, or as a graph output (the engines write the caller's
// memory) it is refused at load; larger than the caller's x it fails the run
// before the engines write past x.
TEST_F(HwRun, CopyOutputsInAGraphInputKeepTheReuseRules) {
  ASSERT_EQ(StartUpDevice(0), HX_SUCCESS);
  auto graph = [](const json& y, std::vector<std::string> s_inputs = {"y", "y"}, const json& node = CopyNode()) {
    json doc = MainDoc(json::array(
        {HwLayer(1, node, {"x"}, {"y"}, {{"y", y}}),
         {{"layer_index", 2}, {"op_type", 238}, {"input_names", s_inputs}, {"output_names", {"s"}},
          {"output_property", {{"s", StaticOut(1024, 128, {4, 8})}}},
          {"attr", {{"func_name", "Add"}, {"lib_name", ""}}}}}));
    doc["order_list"] = {1, 2};
    doc["output_names"] = {"s"};
    return doc;
  };
  auto over_x = [](uint64_t offset, uint64_t bytes = 128) {
    json p = StaticOut(0, bytes, {static_cast<int64_t>(bytes / 32), 8});
    p.update({{"has_mem_reuse", true}, {"reuse_name", "x"}, {"data_offset", offset}});
    return p;
  };
  // y of 192 bytes: x's 128 bytes, then its first 64 again.
  json longer = CopyNode();
  longer["m2m_param_"]["m2m_params_"].push_back({{"input_info_", Desc(3, 0x20000000, 64)},
                                                 {"output_info_", Desc(4, 0x20000000 + 128, 64)},
                                                 {"input_tensor_name_", "x"},
                                                 {"output_tensor_name_", "y"}});
  struct Case {
    const char* what;
    json doc;
    HX_ErrorCode load;
    HX_ErrorCode run;
  };
  json y_output = graph(over_x(0));
  y_output["output_names"] = {"s", "y"};
  const Case cases[] = {
      {"y in a slot of its own", graph(StaticOut(512, 128, {4, 8})), HX_SUCCESS, HX_SUCCESS},
      {"y in place over x", graph(over_x(0)), HX_SUCCESS, HX_SUCCESS},
      {"y in x at data offset 2^40", graph(over_x(uint64_t{1} << 40)), HX_MODEL_GRAPH_ATTR_ERROR, HX_SUCCESS},
      {"y over x, which the next layer reads", graph(over_x(0), {"y", "x"}), HX_MODEL_GRAPH_ATTR_ERROR, HX_SUCCESS},
      {"y over x as a graph output", y_output, HX_MODEL_GRAPH_ATTR_ERROR, HX_SUCCESS},
      {"y over x, larger than the caller's x", graph(over_x(0, 192), {"y", "y"}, longer), HX_SUCCESS,
       HX_INFER_HW_OP_PARAMS_SET_FAILD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtGraph g;
    ASSERT_EQ(g.LoadGraph(std::stringstream(zn_test::Msgpack(c.doc)), zn_test::ConstMem(0), 0, "hw"), HX_SUCCESS);
    ASSERT_EQ(g.LoadGraphLayers(0, std::stringstream(zn_test::Msgpack(c.doc)), 1), HX_SUCCESS);
    ASSERT_EQ(g.LoadConstData(nullptr, 0), c.load);
    if (c.load != HX_SUCCESS) continue;
    ASSERT_EQ(g.SetRunSource(pool_), HX_SUCCESS);
    CallerMem x(4096), s(4096);
    RtLayerIO io;
    io.SetIO("x", x.Tensor({4, 8}, 128));
    io.SetIO("s", s.Tensor({}, 4096));
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 32; ++i) x.f()[i] = static_cast<float>(i + round);
      std::memset(static_cast<uint8_t*>(x.vir) + 128, 0x5a, 4096 - 128);
      RtGraphRunInfo info;
      std::string text;
      ASSERT_EQ(g.impl()->Run(io, info, text), c.run) << text;
      for (int i = 128; i < 4096; ++i) {
        ASSERT_EQ(static_cast<uint8_t*>(x.vir)[i], 0x5a) << "byte " << i << " past the caller's x was written";
      }
      if (c.run != HX_SUCCESS) continue;
      for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(s.f()[i], 2.0f * static_cast<float>(i + round)) << i;
    }
  }
}

// A copy layer's output in the memory of a CPU layer's output t (t = x + x,
// which nothing reads): engines write a tensor at the start of its memory
// record, so the copy output y may lie there only at data offset 0; at 64 the
// engines would write t's first bytes while s = y + y reads from byte 64. The
// load refuses that plan with a line that says so.
TEST_F(HwRun, CopyOutputsAtADataOffsetAreRefusedAtLoad) {
  ASSERT_EQ(StartUpDevice(0), HX_SUCCESS);
  auto graph = [](uint64_t offset) {
    json y = StaticOut(0, 128, {4, 8});
    y.update({{"has_mem_reuse", true}, {"reuse_name", "t"}, {"data_offset", offset}});
    auto cpu = [](int index, std::vector<std::string> in, const std::string& out, const json& prop) {
      return json{{"layer_index", index}, {"op_type", 238}, {"input_names", in}, {"output_names", {out}},
                  {"output_property", {{out, prop}}}, {"attr", {{"func_name", "Add"}, {"lib_name", ""}}}};
    };
    json doc = MainDoc(json::array({cpu(1, {"x", "x"}, "t", StaticOut(0, 256, {8, 8})),
                                    HwLayer(2, CopyNode(), {"x"}, {"y"}, {{"y", y}}),
                                    cpu(3, {"y", "y"}, "s", StaticOut(1024, 128, {4, 8}))}));
    doc["order_list"] = {1, 2, 3};
    doc["output_names"] = {"s"};
    return doc;
  };
  struct Case {
    uint64_t offset;
    HX_ErrorCode load;
    const char* message;
  };
  const Case cases[] = {
      {0, HX_SUCCESS, ""},
      {64, HX_MODEL_GRAPH_ATTR_ERROR, "hardware op index 2 addresses y at data offset 64, which engines do not apply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const json doc = graph(c.offset);
    RtGraph g;
    ASSERT_EQ(g.LoadGraph(std::stringstream(zn_test::Msgpack(doc)), zn_test::ConstMem(0), 0, "hw"), HX_SUCCESS);
    ASSERT_EQ(g.LoadGraphLayers(0, std::stringstream(zn_test::Msgpack(doc)), 1), HX_SUCCESS);
    zn_test::LogFile file("./offset_logs_" + std::to_string(c.offset));
    const HX_ErrorCode loaded = g.LoadConstData(nullptr, 0);
    const std::string log = file.Close();
    ASSERT_EQ(loaded, c.load) << log;
    if (c.load != HX_SUCCESS) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
      continue;
    }
    ASSERT_EQ(g.SetRunSource(pool_), HX_SUCCESS);
    CallerMem x(4096), s(4096);
    RtLayerIO io;
    io.SetIO("x", x.Tensor({4, 8}, 128));
    io.SetIO("s", s.Tensor({}, 4096));
    for (int i = 0; i < 32; ++i) x.f()[i] = static_cast<float>(i + 1);
    RtGraphRunInfo info;
    std::string text;
    ASSERT_EQ(g.impl()->Run(io, info, text), HX_SUCCESS) << text;
    for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(s.f()[i], 2.0f * static_cast<float>(i + 1)) << i;
  }
}

TEST_F(HwRun, UnstartedDeviceFailsAtOnceAndStartErrors) {
  json block{{"input_info_", Desc(3, 0x20000000, 128)}, {"output_info_", Desc(4, 0x20000000, 128)},
             {"input_tensor_name_", "x"}, {"output_tensor_name_", "y"}};
  struct Case {
    json node;
    HX_ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {{{"type_", 1}, {"te_params_", json::array({block})}}, HX_INFER_HW_OP_CE_RUN_ERROR, "CE op run error!"},
      {{{"type_", 2}, {"ve_params_", json::array({block})}}, HX_INFER_HW_OP_PPE_RUN_ERROR, "PPE op run error!"},
      {CopyNode(), HX_INFER_HW_OP_M2M_RUN_ERROR, "M2M run error.!"},
  };
  for (const auto& c : cases) {
    RtGraph g;
    Prepare(g, CopyGraph(c.node));
    Request r(1.0f);
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(g.impl()->Run(r.io, r.info, text), c.code);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
  EXPECT_EQ(StartUpDevice(5), HX_DEVICE_START_ERROR);
}

TEST_F(HwRun, SilenceRefusalAndForeignCallerMemory) {
  ASSERT_EQ(StartUpDevice(0), HX_SUCCESS);
  RtGraph g;
  Prepare(g, CopyGraph());
  {
    ze::ScriptFirmware("/dev/ve0", {0, 1, true, 0});
    g_fast_clock = true;
    Request r(1.0f);
    std::string text;
    EXPECT_EQ(g.impl()->Run(r.io, r.info, text), HX_INFER_HW_ENGINE_RUN_TIMEOUT);
    g_fast_clock = false;
  }
  {
    ze::ScriptFirmware("/dev/ve0", {0, 1, false, 0, true});
    Request r(1.0f);
    std::string text;
    EXPECT_EQ(g.impl()->Run(r.io, r.info, text), HX_UNKNOWN_ERROR);
  }
  {
    // A caller output that lies in no block of the caller never reaches an
    // engine.
    Request r(1.0f);
    auto* gone = new CallerMem(4096);
    r.io.SetIO("y", gone->Tensor({}, 4096));
    delete gone;
    const size_t sent = ze::EngineMessages("/dev/ve0").size();
    std::string text;
    EXPECT_EQ(g.impl()->Run(r.io, r.info, text), HX_INFER_DDR_OUTPUT_MAP_ERROR);
    Request past(1.0f);
    past.io.SetIO("y", past.y.Tensor({}, 8192));  // more bytes than its block has
    EXPECT_EQ(g.impl()->Run(past.io, past.info, text), HX_INFER_DDR_OUTPUT_MAP_ERROR);
    EXPECT_EQ(ze::EngineMessages("/dev/ve0").size(), sent);
  }
}

TEST_F(HwRun, MissingInputLetsTheGraphGoOn) {
  ASSERT_EQ(StartUpDevice(0), HX_SUCCESS);
  RtGraph g;
  Prepare(g, CopyGraph());
  auto& layer = *g.impl()->run_layer_map_.at(1);
  RtIOMap io;  // no x
  EXPECT_EQ(layer.Run(io), HX_INFER_INPUT_IS_EMPTY);
  EXPECT_TRUE(layer.ErrorMsg().empty());
  EXPECT_TRUE(ze::EngineMessages("/dev/ve0").empty());
}

// x -> t (a block the first copy takes at run time) -> y: the first copy
// writes `write_len` bytes into t (reading x's 128), the second reads and
// writes `read_len` bytes, up to and past t's 128 bytes.
json SlackGraph(uint32_t write_len, uint32_t read_len) {
  json first = CopyNode();
  first["m2m_param_"]["m2m_params_"][0]["output_tensor_name_"] = "t";
  first["m2m_param_"]["m2m_params_"][0]["output_info_"]["len_"] = write_len;
  json second = CopyNode();
  auto& c = second["m2m_param_"]["m2m_params_"][0];
  c["input_tensor_name_"] = "t";
  c["input_info_"]["len_"] = read_len;
  c["output_info_"]["len_"] = read_len;
  // y holds exactly the bytes the second copy writes (a copy layer writes
  // every byte of its output once).
  json doc = MainDoc(json::array({HwLayer(1, first, {"x"}, {"t"}, {{"t", {{"data_type", 3}}}}),
                                  HwLayer(2, second, {"t"}, {"y"}, {{"y", StaticOut(0, read_len, {4, 8})}})}));
  doc["order_list"] = {1, 2};
  return doc;
}

TEST_F(HwRun, ReadsOfABlockTakenAtRunTimeStopAtItsValueWritesMayUseItsSlack) {
  ASSERT_EQ(StartUpDevice(0), HX_SUCCESS);
  // t is [4, 8] float32 in a block of one row of 32 bytes plus 128 bytes of
  // alignment past its 128 bytes (288 in all). A copy reads only the 128
  // bytes the run wrote: reading into the slack (or past the block) would
  // hand y bytes no run wrote, under success. A write may reach into the
  // slack, never past the block.
  const struct {
    uint32_t write_len;
    uint32_t read_len;
    HX_ErrorCode code;
  } cases[] = {
      {128, 128, HX_SUCCESS},
      {128, 129, HX_INFER_HW_OP_PARAMS_SET_FAILD},
      {128, 160, HX_INFER_HW_OP_PARAMS_SET_FAILD},
      {128, 288, HX_INFER_HW_OP_PARAMS_SET_FAILD},
      {128, 289, HX_INFER_HW_OP_PARAMS_SET_FAILD},
      {160, 128, HX_SUCCESS},
      {288, 128, HX_SUCCESS},
      {289, 128, HX_INFER_HW_OP_PARAMS_SET_FAILD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.write_len) + " written, " + std::to_string(c.read_len) + " read");
    RtGraph g;
    Prepare(g, SlackGraph(c.write_len, c.read_len));
    Request r(1.0f);
    std::string text;
    EXPECT_EQ(g.impl()->Run(r.io, r.info, text), c.code) << text;
    EXPECT_EQ(g.impl()->run_layers_io_.at("t").shape, (std::vector<int64_t>{4, 8}));
    if (c.code == HX_SUCCESS) {
      EXPECT_EQ(std::memcmp(r.x.vir, r.y.vir, 128), 0);
    }
  }
}

TEST_F(HwRun, MessagesInTheRunnersParameterMemory) {
  ASSERT_EQ(StartUpDevice(0), HX_SUCCESS);
  MessageThreshold threshold(64);
  // The 116-byte copy message at offset 0 fits the runner's 128 bytes; at
  // offset 64 it would run past them.
  for (const auto& [offset, code] : std::vector<std::pair<int, HX_ErrorCode>>{
           {0, HX_SUCCESS}, {64, HX_INFER_HW_OP_PARAMS_ENCODE_SIZE_IS_NULL}}) {
    json doc = CopyGraph();
    doc["model_version_info_map"]["hw_params_need_tcm_memory_size"] = "128";
    doc["layer_list"][0]["encode_hw_params_size"] = 0;
    doc["layer_list"][0]["start_encode_hw_params_data_offset_value"] = offset;
    RtGraph g;
    Prepare(g, doc);
    ASSERT_NE(g.impl()->hw_params_tcm_phy_addr, 0u);
    Request r(1.0f);
    std::string text;
    EXPECT_EQ(g.impl()->Run(r.io, r.info, text), code) << offset << " " << text;
    if (code == HX_SUCCESS) {
      EXPECT_EQ(LayerAttr(g, 1).params_encode_buf_phy, g.impl()->hw_params_tcm_phy_addr);
      EXPECT_EQ(std::memcmp(r.x.vir, r.y.vir, 128), 0);
    } else {
      EXPECT_NE(text.find("m2m op params encode size is 0!"), std::string::npos) << text;
    }
  }
}

TEST_F(HwRun, RewrittenWordsOfADeviceMessageAreCleaned) {
  ASSERT_EQ(StartUpDevice(0), HX_SUCCESS);
  MessageThreshold threshold(64);
  // Three copies of 64, 32 and 32 bytes write y = x.
  json node = CopyNode();
  auto& list = node["m2m_param_"]["m2m_params_"];
  list.push_back(list[0]);
  list.push_back(list[0]);
  const uint32_t parts[3][2] = {{0, 64}, {64, 32}, {96, 32}};
  for (int i = 0; i < 3; ++i) {
    for (const char* d : {"input_info_", "output_info_"}) list[i][d] = Desc(d[0] == 'i' ? 3 : 4, 0x20000000 + parts[i][0], parts[i][1]);
  }
  RtGraph g;
  Prepare(g, CopyGraph(node));
  const RtHwOpAttr& a = LayerAttr(g, 1);
  ASSERT_TRUE(a.tcm_write_by_dma);
  const uint64_t msg = a.params_encode_buf_phy;
  ze::ClearRequestLog();
  Request r(1.0f);
  std::string text;
  ASSERT_EQ(g.impl()->Run(r.io, r.info, text), HX_SUCCESS) << text;
  // Records of 116 bytes: the input base words at 4, 120, 236 and the output
  // base words at 60, 176, 292 are rewritten, each cleaned on its own line.
  std::set<uint64_t> lines;
  for (const CacheOp& op : CacheOps()) {
    if (op.request != 61 || op.phy + op.bytes <= msg || op.phy >= msg + 348) continue;
    EXPECT_EQ(op.bytes, 128u) << "only the lines of the rewritten words";
    lines.insert(op.phy);
  }
  const uint64_t first = msg & ~uint64_t{127};
  EXPECT_EQ(lines, (std::set<uint64_t>{(msg + 4) & ~uint64_t{127}, (msg + 176) & ~uint64_t{127},
                                       (msg + 292) & ~uint64_t{127}, first}));
  EXPECT_EQ(std::memcmp(r.x.vir, r.y.vir, 128), 0);
}

TEST_F(HwRun, InvalidationCleansTheEdgeLinesItShares) {
  RtGraph g;
  Prepare(g, CopyGraph());
  auto& op = static_cast<RtHwOp&>(*g.impl()->run_layer_map_.at(1));
  op.attr()->io_property.at("y").need_invalid = true;
  unsigned long phy = 0;
  void* vir = nullptr;
  ASSERT_EQ(pool_->NoLockMalloc(1024, phy, &vir), 1);
  ASSERT_EQ(phy % 128, 0u);
  struct Case {
    uint64_t offset, bytes;
    std::vector<uint64_t> cleaned;  // line offsets, cleaned before the invalidation
  };
  const Case cases[] = {{32, 200, {0, 128}}, {0, 100, {0}}, {128, 256, {}}, {200, 40, {128}}};
  for (const auto& c : cases) {
    RtIOMap io;
    RtIOTensor t;
    t.dtype = 3;
    t.bytes = static_cast<int64_t>(c.bytes);
    t.data_offset = c.offset;
    t.data = std::make_shared<RtIOData>();
    t.data->phy_address = phy;
    t.data->vir_address = vir;
    io["y"] = t;
    ze::ClearRequestLog();
    ASSERT_TRUE(op.InvalidFlushForOpOutput(io)) << c.offset;
    const auto ops = CacheOps();
    ASSERT_EQ(ops.size(), c.cleaned.size() + 1) << c.offset;
    for (size_t i = 0; i < c.cleaned.size(); ++i) {
      EXPECT_EQ(ops[i].request, 61u);
      EXPECT_EQ(ops[i].phy, phy + c.cleaned[i]) << c.offset;
      EXPECT_EQ(ops[i].bytes, 128u);
    }
    EXPECT_EQ(ops.back().request, 62u);
    EXPECT_EQ(ops.back().phy, phy + c.offset);
  }
}

// ---- Hardware layers in nested graphs ----------------------------------------------------

// y = a batch loop over the rows of x [4, 8]: each pass copies its row v
// into the nested output w by M2M, which lies in the pass's slice of y.
json BatchCopyGraph() {
  json copy = CopyNode();
  auto& c = copy["m2m_param_"]["m2m_params_"][0];
  c["input_tensor_name_"] = "v";
  c["output_tensor_name_"] = "w";
  c["input_info_"]["len_"] = 32;
  c["output_info_"]["len_"] = 32;
  const json controls = {{"m", {{"data_type", 40}}}, {"c", {{"data_type", 0}}}, {"s", {{"data_type", 40}}},
                         {"t", {{"data_type", 40}}}};
  json body = {{"input_names", {"m", "c", "s", "t", "v"}},
               {"output_names", {"w"}},
               {"input_property", controls},
               {"layer_list", json::array({HwLayer(1, copy, {"v"}, {"w"}, {{"w", {{"data_type", 3}}}})})},
               {"order_list", {1}}};
  body["input_property"]["v"] = {{"data_type", 3}};
  json batch = {{"layer_index", 1},
                {"op_type", 272},
                {"input_names", {"max", "cond", "start", "step", "x"}},
                {"output_names", {"y"}},
                {"output_property", {{"y", {{"data_type", 3}, {"static_shape", {1, 8}}}}}},
                {"attr", json::object()},
                {"sub_graphname_list", {"bbody"}}};
  json doc = MainDoc(json::array({batch}));
  doc["input_names"] = {"max", "cond", "start", "step", "x"};
  doc["input_property"] = {{"max", {{"data_type", 40}}}, {"cond", {{"data_type", 0}}},
                           {"start", {{"data_type", 40}}}, {"step", {{"data_type", 40}}}, {"x", {{"data_type", 3}}}};
  doc["sub_graph_map"] = {{"bbody", body}};
  return doc;
}

TEST_F(HwRun, BatchLoopBodyCopiesStraightIntoItsSlicesAndCountsItsCalls) {
  ASSERT_EQ(StartUpDevice(0), HX_SUCCESS);
  const bool perf = hw_perf_stat, dump = g_dump_perf_info_enable;
  hw_perf_stat = true;
  g_dump_perf_info_enable = true;
  RtGraph g;
  Prepare(g, BatchCopyGraph());
  CallerMem max(128), cond(128), start(128), step(128), x(4096), y(4096);
  const int64_t controls[] = {std::numeric_limits<int64_t>::max(), 0, 1};  // the whole first dimension, from 0, by 1
  std::memcpy(max.vir, &controls[0], 8);
  std::memcpy(start.vir, &controls[1], 8);
  std::memcpy(step.vir, &controls[2], 8);
  static_cast<uint8_t*>(cond.vir)[0] = 1;
  for (int i = 0; i < 32; ++i) x.f()[i] = 0.5f + static_cast<float>(i);
  RtLayerIO io;
  io.SetIO("max", max.Tensor(40, {1}, 8));
  io.SetIO("cond", cond.Tensor(0, {1}, 1));
  io.SetIO("start", start.Tensor(40, {1}, 8));
  io.SetIO("step", step.Tensor(40, {1}, 8));
  io.SetIO("x", x.Tensor({4, 8}, 128));
  io.SetIO("y", y.Tensor({}, 4096));
  RtGraphRunInfo info;
  std::string text;
  ASSERT_EQ(g.impl()->Run(io, info, text), HX_SUCCESS) << text;
  EXPECT_EQ(std::memcmp(x.vir, y.vir, 128), 0);
  EXPECT_EQ(io.GetIO("y")->shape, (std::vector<int64_t>{4, 8}));
  // The nested layer took no block of its own: each pass's copy names its
  // slice of the caller's y.
  const auto msgs = ze::EngineMessages("/dev/ve0");
  ASSERT_EQ(msgs.size(), 4u);
  for (size_t k = 0; k < msgs.size(); ++k) {
    ASSERT_EQ(msgs[k].records.size(), 1u);
    const auto& out = msgs[k].records[0].descs[1];
    EXPECT_EQ(out.offset_addr_ + out.addr_, y.phy + 32 * k) << k;
  }
  // The nested calls' counter rows reach the main runner's table, written
  // after the run, under one header.
  std::ifstream in("hw_op_counter.csv");
  const std::string rows((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rows.find(g_toRemoveCounterTitle), 0u) << rows;
  EXPECT_EQ(rows.find(g_toRemoveCounterTitle, 1), std::string::npos) << rows;
  size_t calls = 0;
  for (size_t at = rows.find("(PPE)"); at != std::string::npos; at = rows.find("(PPE)", at + 1)) ++calls;
  EXPECT_EQ(calls, 4u) << rows;
  hw_perf_stat = perf;
  g_dump_perf_info_enable = dump;
}

// ---- Dynamic ops with the test compiler ------------------------------------------------

std::atomic<int> g_compiles{0};
std::atomic<bool> g_compile_fails{false};

}  // namespace

// The compiler entry the graph runtime calls, replaced for this test binary:
// one vector-engine block reading x and writing y, with a register image the
// caller must free; an empty node when asked to fail.
extern "C" zndriver::VORDADeviceNode DynCompiler(const zndriver::VORDADynamicParam&,
                                                 const std::vector<std::shared_ptr<zndriver::HXLayer>>& inputs,
                                                 const std::vector<std::shared_ptr<zndriver::HXLayer>>& outputs) {
  ++g_compiles;
  zndriver::VORDADeviceNode node;
  if (g_compile_fails || inputs.size() != 1 || outputs.size() != 1) return node;
  node.type_ = 2;
  zndriver::VORDAVectorEngineParam b;
  b.input_info_.valid_ = true;
  b.input_info_.data_flag = 3;
  b.input_info_.len_ = 16;
  b.input_info_.offset_addr_ = inputs[0]->GetPhyAddr();
  b.output_info_.offset_addr_ = outputs[0]->GetPhyAddr();
  b.output_info_.valid_ = true;
  b.output_info_.data_flag = 4;
  b.output_info_.len_ = 16;
  b.sreg_info_.valid_ = true;
  b.sreg_info_.len_ = 64;
  b.sreg_info_.addr_ = reinterpret_cast<uintptr_t>(std::calloc(64, 1));
  b.input_tensor_name_ = "x";
  b.output_tensor_name_ = "y";
  node.ve_params_.push_back(b);
  return node;
}

namespace {

TEST_F(HwRun, DynamicOpsReturnTheirRegisterImages) {
  ASSERT_EQ(StartUpDevice(0), HX_SUCCESS);
  json node{{"type_", 4}, {"dym_param_", {{"type_", 2}, {"shape_derive_type_", 1}}}};
  RtGraph g;
  Prepare(g, CopyGraph(node));
  auto& layer = *g.impl()->run_layer_map_.at(1);
  auto& attr = *static_cast<RtHwOp&>(layer).attr();
  for (bool fail : {false, true, false}) {
    g_compile_fails = fail;
    Request r(1.0f);
    std::string text;
    const int idx = pool_->GetCurrentMemStautsIdx();
    const HX_ErrorCode code = g.impl()->Run(r.io, r.info, text);
    EXPECT_EQ(code, fail ? HX_INFER_HW_OP_SET_DYNAMIC_PARAMS_ERROR : HX_SUCCESS) << text;
    EXPECT_TRUE(attr.sreg_ddr_addrs.empty()) << "the images went back to the pool";
    EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), idx);
  }
  EXPECT_EQ(g_compiles.load(), 3);
  const auto msgs = ze::EngineMessages("/dev/ve0");
  ASSERT_EQ(msgs.size(), 2u) << "the failed compilation sent nothing";
  EXPECT_EQ(msgs[1].kind, ze::EngineMessage::kVector);
}

TEST_F(HwRun, DynamicOpsReuseTheirMessageBlock) {
  ASSERT_EQ(StartUpDevice(0), HX_SUCCESS);
  g_compile_fails = false;
  MessageThreshold threshold(64);
  // The compiled block's message is 180 bytes: a document size of 512 gives
  // a block reused by every run, one of 100 a block per call.
  for (const uint32_t document : {512u, 100u}) {
    json doc = CopyGraph({{"type_", 4}, {"dym_param_", {{"type_", 2}, {"shape_derive_type_", 1}}}});
    doc["layer_list"][0]["encode_hw_params_size"] = document;
    doc["layer_list"][0]["start_encode_hw_params_data_offset_value"] = 0;
    RtGraph g;
    Prepare(g, doc);
    const RtHwOpAttr& a = LayerAttr(g, 1);
    const int idx = pool_->GetCurrentMemStautsIdx();
    std::set<uint64_t> used;
    for (int run = 0; run < 3; ++run) {
      const size_t sent = ze::EngineMessages("/dev/ve0").size();
      Request r(1.0f);
      std::string text;
      ASSERT_EQ(g.impl()->Run(r.io, r.info, text), HX_SUCCESS) << text;
      EXPECT_EQ(ze::EngineMessages("/dev/ve0").size(), sent + 1);
      EXPECT_EQ(a.MessageSize(), 180u) << "the encoded size travels";
      EXPECT_TRUE(a.tcm_write_by_dma);
      used.insert(a.params_encode_buf_phy);
      EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), idx);
    }
    if (document == 512) {
      ASSERT_EQ(used.size(), 1u);
      EXPECT_NE(*used.begin(), 0u) << "the block taken at set-up serves every run";
    } else {
      EXPECT_EQ(used, std::set<uint64_t>{0}) << "the call's block went back";
    }
  }
}

}  // namespace
