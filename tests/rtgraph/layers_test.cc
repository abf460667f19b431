// Layers on the emulated die: the CPU-operator layer with a test operator
// registered under a test key (outputs from the run pool, graph outputs into
// caller memory, injected device-memory failures), constant, reshape and
// reshape-like layers, and the failure report text.
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emu.h"
#include "rtgraph/object_transform.h"
#include "rtgraph/param_common.h"
#include "rtgraph/rt_layers.h"
#include "rtgraph/rt_convert.h"
#include "rtgraph/rt_mem_pool.h"
#include "zn_test/json_text.h"

namespace {

using namespace rt_graph;
using zn_test::ParseJson;

// Multiplies every float of input 0 by the factor of its attribute string.
// Other attribute strings make it misbehave in one way each.
class ScaleOp : public OpPlugin {
 public:
  bool ParserConfig(const std::vector<std::string>& config) override {
    mode_ = config.at(1);
    if (mode_ == "throw-config") throw std::invalid_argument("bad attribute string");
    factor_ = std::isdigit(static_cast<unsigned char>(mode_.empty() ? 'x' : mode_[0])) ? std::stof(mode_) : 1.0f;
    return true;
  }
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override { return false; }
  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& shapes) override {
    if (mode_ == "derive-false") return false;
    if (mode_ == "derive-throw") throw std::runtime_error("derive");
    shapes = {inputs.at(0).Shape()};
    if (mode_ == "two-shapes") shapes.push_back(inputs.at(0).Shape());
    if (mode_ == "zero") shapes[0] = {0, 3};
    return true;
  }
  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    ++runs;
    if (mode_ == "run-false") return false;
    if (mode_ == "run-throw") throw std::runtime_error("run");
    const auto* in = static_cast<const float*>(inputs[0].VirPtr());
    auto* out = static_cast<float*>(outputs[0].VirPtr());
    for (long i = 0; i < inputs[0].Size(); ++i) out[i] = in[i] * factor_;
    if (mode_ == "grow") outputs[0].UpdateShape({1024});
    return true;
  }
  static int runs;

 private:
  std::string mode_;
  float factor_ = 1.0f;
};
int ScaleOp::runs = 0;

class ScaleCreator : public OpCreator {
 public:
  std::shared_ptr<OpPlugin> Create() override { return std::make_shared<ScaleOp>(); }
};
const Registrar<ScaleCreator> kBare("ZnTestScale");
const Registrar<ScaleCreator> kFloat("ZnTestScale_float");

void* Addr(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// The runner as the layers see it.
class FakeOwner : public RtLayerOwner {
 public:
  int DeviceId() override { return 0; }
  void* DeviceResourceHandle() override {
    void* h = nullptr;
    HXGetResource(0u, &h);
    return h;
  }
  const std::unordered_map<std::string, RtIOInfo>& LayersIOProperty() override { return graph_props; }
  bool FindCallerOutput(const std::string& name, uint64_t& phy, uint64_t& bytes) override {
    auto it = caller_outputs.find(name);
    if (it == caller_outputs.end()) return false;
    phy = it->second.first;
    bytes = it->second.second;
    return true;
  }
  bool IsCallerOutputAddress(uint64_t phy) override {
    for (const auto& [n, c] : caller_outputs)
      if (c.first == phy) return true;
    return false;
  }
  void RecordMappedCallerAddress(uint64_t phy, void* vir, uint64_t bytes) override { mapped[phy] = {vir, bytes}; }
  void NoteRequestBlock(uint64_t phy, uint64_t) override { request_blocks.insert(phy); }
  bool TakeRequestBlock(uint64_t phy) override { return request_blocks.erase(phy) == 1; }
  PerformanceStats& Perf() override { return perf; }
  bool FindOpIndex(const RtLayer*, int& index) override {
    index = 5;
    return true;
  }

  std::unordered_map<std::string, RtIOInfo> graph_props;
  std::map<std::string, std::pair<uint64_t, uint64_t>> caller_outputs;
  std::map<uint64_t, std::pair<void*, uint64_t>> mapped;
  std::set<uint64_t> request_blocks;
  PerformanceStats perf;
};

class CpuLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = CreateMemPool(0, 1 << 20);
    ASSERT_TRUE(pool_);
    ASSERT_EQ(pool_->Malloc(sizeof(float) * 6, in_phy_, &in_vir_), 1);
    auto* f = static_cast<float*>(in_vir_);
    for (int i = 0; i < 6; ++i) f[i] = static_cast<float>(i + 1);
    io_["x"].dtype = 3;
    io_["x"].shape = {2, 3};
    io_["x"].bytes = 24;
    io_["x"].data = std::make_shared<RtIOData>();
    io_["x"].data->phy_address = in_phy_;
    io_["x"].data->vir_address = in_vir_;
    io_["y"].dtype = 3;
    io_["y"].data = std::make_shared<RtIOData>();
  }
  void TearDown() override { zn::emu::ClearFaults(); }

  // A layer built from a document chunk, cloned for the fake runner and given the pool.
  std::shared_ptr<RtLayer> Make(const std::string& lib_name, const std::string& y_property = "{\"data_type\": 3}",
                                const std::string& func = "ZnTestScale") {
    const json layer = ParseJson(R"({"attr": {"func_name": ")" + func + R"(", "lib_name": ")" + lib_name +
                                   R"("}, "output_property": {"y": )" + y_property + R"(}})");
    RtRUDoAttr attr;
    attr.input_names = {"x"};
    attr.output_names = {"y"};
    attr.io_property["x"].data_type = 3;
    JsonIOInfoToConstProperty("output_property", layer, attr.io_property);
    RtRUDo::ParseAttr(attr, layer);
    RtRUDo loaded(attr);
    auto clone = loaded.Clone(static_cast<RtLayerOwner*>(&owner_));
    clone->SetMemPool(pool_);
    return clone;
  }
  const float* Out() { return static_cast<const float*>(io_["y"].data->vir_address); }

  PoolPtr pool_;
  unsigned long in_phy_ = 0;
  void* in_vir_ = nullptr;
  RtIOMap io_;
  FakeOwner owner_;
};

TEST_F(CpuLayerTest, RunsOperatorIntoThePool) {
  auto layer = Make("2");
  EXPECT_EQ(layer->Run(io_), HX_SUCCESS);
  EXPECT_EQ(io_["y"].shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(io_["y"].bytes, 24);
  ASSERT_NE(io_["y"].data->phy_address, 0u);
  EXPECT_EQ(owner_.request_blocks.count(io_["y"].data->phy_address), 1u);
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(Out()[i], 2.0f * (i + 1));
  EXPECT_GT(owner_.perf.sw_cost, 0.0);
  EXPECT_EQ(layer->ErrorMsg(), "");
  EXPECT_EQ(layer->DebugMsg(), "RtRUDo::DebugMsg()");
}

// The begin/end trace pair of a CPU-layer run, on the track "sw<device>_<thread
// id>", is written only while the trace log is on; without it nothing is
// made for it.
TEST_F(CpuLayerTest, TraceEventsOnlyWhileTheTraceLogIsOn) {
  auto& logger = runtime::log::LogMananger::Instance();
  runtime::log::LogConfig cfg;
  cfg.logger_name = "TEST";
  cfg.console_cfg.level = 6;
  cfg.file_cfg.level = 4;
  cfg.file_cfg.file_dir = "./logs";
  cfg.file_cfg.file_name = "main.log";
  cfg.file_cfg.backup_dir = "./logs/bak";
  cfg.trace_log_enable = false;
  logger.Load(cfg);
  EXPECT_FALSE(TraceEventsEnabled());
  auto layer = Make("2");
  EXPECT_EQ(layer->Run(io_), HX_SUCCESS);

  cfg.trace_log_enable = true;
  logger.Load(cfg);
  EXPECT_TRUE(TraceEventsEnabled());
  EXPECT_EQ(layer->Run(io_), HX_SUCCESS);
  logger.Shutdown();
  std::ifstream in("./logs/" + runtime::log::GetProcessName() + "_trace-" + runtime::log::LogTimer::GetDate() +
                   ".json");
  const json doc = ParseJson(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  std::ostringstream tid;
  tid << std::this_thread::get_id();
  std::map<std::string, long> times;  // phase -> microseconds
  for (const json& e : doc) {
    if (!e.contains("tid")) continue;
    EXPECT_EQ(e["tid"], "sw0_" + tid.str());
    EXPECT_EQ(e["name"], e["tid"]);
    EXPECT_EQ(e["pid"], "DEV0");
    times[e["ph"].get<std::string>()] = e["ts"].get<long>();
  }
  ASSERT_EQ(times.size(), 2u) << doc.dump();
  EXPECT_LE(times["B"], times["E"]);
}

TEST_F(CpuLayerTest, GraphOutputCopiedToCallerMemory) {
  void* caller = nullptr;
  ASSERT_EQ(HXDevMemMalloc(&caller, 4096, 0u), 0);
  owner_.graph_props["y"].is_graph_output_io = true;
  owner_.caller_outputs["y"] = {reinterpret_cast<uintptr_t>(caller), 4096};
  auto layer = Make("3");
  ASSERT_EQ(layer->Run(io_), HX_SUCCESS) << layer->ErrorMsg();
  void* view = nullptr;
  ASSERT_EQ(HXDevAddrMap(caller, 4096, &view, 0, 0u), 0);
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(static_cast<float*>(view)[i], 3.0f * (i + 1));

  // The caller's memory as the input of a later op: mapped by physical address.
  RtIOMap io2 = io_;
  io2["x"].data = std::make_shared<RtIOData>();
  io2["x"].data->phy_address = reinterpret_cast<uintptr_t>(caller);
  owner_.caller_outputs["z"] = owner_.caller_outputs["y"];
  owner_.caller_outputs.erase("y");
  owner_.graph_props.clear();
  auto second = Make("1");
  ASSERT_EQ(second->Run(io2), HX_SUCCESS) << second->ErrorMsg();
  EXPECT_EQ(owner_.mapped.count(reinterpret_cast<uintptr_t>(caller)), 1u);
  EXPECT_FLOAT_EQ(static_cast<const float*>(io2["y"].data->vir_address)[5], 18.0f);
  EXPECT_EQ(HXDevAddrUnmap(caller, view, 4096, 0u), 0);
}

TEST_F(CpuLayerTest, InjectedDeviceMemoryFailures) {
  void* caller = nullptr;
  ASSERT_EQ(HXDevMemMalloc(&caller, 4096, 0u), 0);
  struct Case {
    const char* node;
    unsigned long request;
    HX_ErrorCode want;
    const char* message;
  };
  const Case cases[] = {
      {"/dev/znmem", 61, HX_INFER_SW_OP_OUTPUT_FLUSH_ERROR, ""},
      {"/dev/sysdma0", 0x40046300UL, HX_INFER_DDR_OUTPUT_DMA_COPY_ERROR, "DMA copy output(y) fail!"},
  };
  for (const auto& c : cases) {
    owner_.graph_props["y"].is_graph_output_io = true;
    owner_.caller_outputs["y"] = {reinterpret_cast<uintptr_t>(caller), 4096};
    auto layer = Make("2");
    zn::emu::ClearFaults();
    zn::emu::Fault f;
    f.node = c.node;
    f.request = c.request;
    zn::emu::InjectFault(f);
    const double before = owner_.perf.sw_cost;
    EXPECT_EQ(layer->Run(io_), c.want) << c.node;
    EXPECT_EQ(layer->ErrorMsg().rfind(c.message, 0), 0u) << layer->ErrorMsg();
    if (c.want == HX_INFER_SW_OP_OUTPUT_FLUSH_ERROR) {
      // A failed cache clean still hands the output over and times the run.
      zn::emu::ClearFaults();
      void* view = nullptr;
      ASSERT_EQ(HXDevAddrMap(caller, 4096, &view, 0, 0u), 0);
      EXPECT_FLOAT_EQ(static_cast<float*>(view)[5], 12.0f);
      EXPECT_EQ(HXDevAddrUnmap(caller, view, 4096, 0u), 0);
      EXPECT_GT(owner_.perf.sw_cost, before);
    }
  }
  zn::emu::ClearFaults();

  // Mapping caller memory that feeds an input fails.
  owner_.graph_props.clear();
  owner_.caller_outputs = {{"z", {reinterpret_cast<uintptr_t>(caller), 4096}}};
  io_["x"].data = std::make_shared<RtIOData>();
  io_["x"].data->phy_address = reinterpret_cast<uintptr_t>(caller);
  auto layer = Make("2");
  zn::emu::Fault map_fault;
  map_fault.node = "/dev/znmem";
  map_fault.request = 9;  // uncached map of another process's block
  zn::emu::InjectFault(map_fault);
  EXPECT_EQ(layer->Run(io_), HX_INFER_DDR_OUTPUT_MAP_ERROR);
  EXPECT_NE(layer->ErrorMsg().find("Graph output cache map error, phy: "), std::string::npos);
  zn::emu::ClearFaults();

  // A caller address outside any block the memory manager knows is never mapped.
  io_["x"].data->vir_address = nullptr;
  io_["x"].data->phy_address = reinterpret_cast<uintptr_t>(caller) + 4096 * 64;
  owner_.caller_outputs = {{"z", {io_["x"].data->phy_address, 4096}}};
  io_["x"].bytes = int64_t(1) << 40;
  EXPECT_EQ(layer->Run(io_), HX_INFER_DDR_OUTPUT_MAP_ERROR);
}

TEST_F(CpuLayerTest, PoolAllocationFailure) {
  void* phy = nullptr;
  ASSERT_EQ(HXDevMemMalloc(&phy, 4096, 0u), 0);
  void* handle = nullptr;
  ASSERT_EQ(HXGetResource(0u, &handle), 0);
  HX_DeviceMem mem;
  std::memset(&mem, 0, sizeof mem);
  mem.resource = *static_cast<znmem_resource_struct*>(handle);
  mem.phy_address = reinterpret_cast<uintptr_t>(phy);
  mem.mem_size = 128;
  PoolPtr input_pool = pool_;  // holds the input's memory
  pool_ = CreateMemPool(mem);
  ASSERT_TRUE(pool_);
  unsigned long full = 0;
  void* full_vir = nullptr;
  ASSERT_EQ(pool_->Malloc(128, full, &full_vir), 1);  // the pool is now full and must grow
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  f.request = 1;
  f.times = -1;
  zn::emu::InjectFault(f);
  auto layer = Make("2");
  EXPECT_EQ(layer->Run(io_), HX_INFER_SW_OP_RUN_ERROR);
  EXPECT_EQ(layer->ErrorMsg().rfind("Sw op malloc output fail, function: ZnTestScale, param: 2.detail : ", 0), 0u)
      << layer->ErrorMsg();
}

TEST_F(CpuLayerTest, PluginFailuresAndChecks) {
  struct Case {
    std::string lib_name;
    std::string y_property;
    HX_ErrorCode want;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"throw-config", "{\"data_type\": 3}", HX_INFER_SW_OP_RUNNER_IS_EMPTY, "SW op plugin is empty, op_name: ZnTestScale!"},
      {"derive-false", "{\"data_type\": 3}", HX_INFER_SW_OP_RUN_ERROR, "Sw op run error(shape derived error)"},
      {"derive-throw", "{\"data_type\": 3}", HX_INFER_SW_OP_RUN_ERROR, "Sw op run error(shape derived error)"},
      {"two-shapes", "{\"data_type\": 3}", HX_INFER_SW_OP_RUN_ERROR, "Sw op run error(shape derived error)"},
      {"run-false", "{\"data_type\": 3}", HX_INFER_SW_OP_RUN_ERROR, "Sw op run error, function: ZnTestScale, param: run-false"},
      {"run-throw", "{\"data_type\": 3}", HX_INFER_SW_OP_RUN_ERROR, "Sw op run error, function: ZnTestScale"},
      {"grow", "{\"data_type\": 3}", HX_INFER_SW_OP_RUN_ERROR, "Sw op output(y) holds 4096 bytes beyond its 24"},
      {"2", "{\"data_type\": 3, \"is_static_data\": true, \"static_bytes\": 24}", HX_INFER_SW_OP_INPUT_IS_EMPTY,
       "SW op input is empty!"},
  };
  for (const auto& c : cases) {
    io_["y"].data = std::make_shared<RtIOData>();
    auto layer = Make(c.lib_name, c.y_property);
    EXPECT_EQ(layer->Run(io_), c.want) << c.lib_name;
    EXPECT_EQ(layer->ErrorMsg().rfind(c.message, 0), 0u) << c.lib_name << ": " << layer->ErrorMsg();
  }
  // A static slot too small for the derived shape.
  unsigned long phy = 0;
  void* vir = nullptr;
  ASSERT_EQ(pool_->Malloc(128, phy, &vir), 1);
  io_["y"].data->phy_address = phy;
  io_["y"].data->vir_address = vir;
  auto small = Make("2", "{\"data_type\": 3, \"is_static_data\": true, \"static_bytes\": 16}");
  EXPECT_EQ(small->Run(io_), HX_INFER_SW_OP_RUN_ERROR);
  auto fits = Make("2", "{\"data_type\": 3, \"is_static_data\": true, \"static_bytes\": 24}");
  EXPECT_EQ(fits->Run(io_), HX_SUCCESS);
  EXPECT_EQ(io_["y"].data->phy_address, phy) << "static outputs stay in place";
  EXPECT_FLOAT_EQ(static_cast<float*>(vir)[0], 2.0f);

  // Input memory shorter than the input's shape (a constant of 0 or 20
  // bytes declared 2x3 floats): refused before the operator reads it.
  for (int64_t held : {0, 20}) {
    io_["x"].bytes = held;
    auto short_input = Make("2");
    EXPECT_EQ(short_input->Run(io_), HX_INFER_SW_OP_RUN_ERROR) << held;
    const std::string want = "Sw op input(x) needs 24 bytes, its memory holds " + std::to_string(held) + "!";
    EXPECT_EQ(short_input->ErrorMsg().rfind(want, 0), 0u) << short_input->ErrorMsg();
  }
  io_["x"].bytes = 24;

  // An input without memory, and a missing input.
  io_["x"].data->vir_address = nullptr;
  EXPECT_EQ(Make("2")->Run(io_), HX_INFER_SW_OP_INPUT_IS_EMPTY);
  io_.erase("x");
  EXPECT_EQ(Make("2")->Run(io_), HX_INFER_SW_OP_INPUT_IS_EMPTY);
}

TEST_F(CpuLayerTest, EmptyOutputSkipsThePlugin) {
  const int before = ScaleOp::runs;
  auto layer = Make("zero");
  EXPECT_EQ(layer->Run(io_), HX_SUCCESS);
  EXPECT_EQ(ScaleOp::runs, before);
  EXPECT_EQ(io_["y"].shape, (std::vector<int64_t>{0, 3}));
  EXPECT_EQ(io_["y"].data->phy_address, 0u);
  EXPECT_EQ(io_["y"].data->vir_address, nullptr);
}

TEST_F(CpuLayerTest, GraphOutputWithoutCallerMemoryFails) {
  owner_.graph_props["y"].is_graph_output_io = true;
  auto layer = Make("2");
  EXPECT_EQ(layer->Run(io_), HX_INFER_DDR_OUTPUT_IS_EMPTY);
  EXPECT_EQ(layer->ErrorMsg().rfind("Current sw output: y is graph output, but don't find refuse user output memory!", 0),
            0u);
}

TEST_F(CpuLayerTest, FreesOnlyBlocksOfThisRequest) {
  // "x" is memory the request did not take from the pool: never freed.
  RtRUDoAttr attr;
  attr.func_name = "ZnTestScale";
  attr.lib_name = "2";
  attr.input_names = {"x"};
  attr.output_names = {"y"};
  attr.free_names = {"x", "y", "absent"};
  attr.io_property["x"].data_type = 3;
  attr.io_property["y"].data_type = 3;
  auto layer = RtRUDo(attr).Clone(static_cast<RtLayerOwner*>(&owner_));
  layer->SetMemPool(pool_);
  ASSERT_EQ(layer->Run(io_), HX_SUCCESS);
  const uint64_t y = io_["y"].data->phy_address;
  EXPECT_EQ(owner_.request_blocks.count(y), 0u) << "the output block of this request went back";
  EXPECT_EQ(owner_.request_blocks.size(), 0u);
  // The same block is handed out again.
  unsigned long again = 0;
  void* vir = nullptr;
  ASSERT_EQ(pool_->Malloc(24, again, &vir), 1);
  EXPECT_EQ(again, y);
  EXPECT_EQ(pool_->Free(Addr(in_phy_)), 1) << "memory from before the request was still taken";
}

TEST(RtRUDoNamesTest, RegistryKeys) {
  struct Case {
    std::string name;
    int type;
    std::string key;
  };
  const Case cases[] = {{"Reshape", 3, "Reshape"},        {"Cast_bool_int32_t", 0, "Cast_uint8_t_int32_t"},
                        {"Ceil", 35, "Ceil_double"},      {"Ceil", 3, "Ceil_float"},
                        {"Floor", 36, ""},                {"Add", 5, ""},
                        {"Add", 0, "Add_uint8_t"},        {"Add", 40, "Add_int64_t"},
                        {"Cast_double_float", 3, "Cast_double_float"}};
  for (auto c : cases) EXPECT_EQ(GetOpRegisterName(c.name, zndriver::HXSimType(c.type)), c.key) << c.name;
  EXPECT_EQ(SwOpDataType(0), HX_Uint8);
  EXPECT_EQ(SwOpDataType(41), HX_Float32);
}

TEST(RtRUDoNamesTest, ConstructionProblemsSurfaceAtRun) {
  RtIOMap io;
  for (const char* doc : {R"({"attr": {"func_name": "NoSuchOperator"}})", R"({"attr": {"func_name": ""}})",
                          R"({"attr": {"lib_name": "x"}})", R"({"other": 1})", R"({"attr": {"func_name": 3}})"}) {
    RtRUDoAttr attr;
    RtRUDo::ParseAttr(attr, ParseJson(doc));
    RtRUDo layer(attr);
    EXPECT_FALSE(layer.HasPlugin()) << doc;
    EXPECT_EQ(layer.Run(io), HX_INFER_SW_OP_RUNNER_IS_EMPTY) << doc;
  }
  // A key that needs the element type of a second input it does not have.
  RtRUDoAttr attr;
  attr.func_name = "Select";
  attr.input_names = {"a"};
  EXPECT_FALSE(RtRUDo(attr).HasPlugin());
}

// ---- Constant and reshape layers ----

TEST(ConstLayerTest, OutputsShareTheBytes) {
  RtConstOpAttr attr;
  attr.output_names = {"a", "b"};
  RtConstOp::ParseAttr(attr, ParseJson(R"({"attr": {"data": "abcd", "name": "k"}})"));
  RtConstOp op(attr);
  RtIOMap io;
  io["a"].data = std::make_shared<RtIOData>();
  io["a"].data->phy_address = 0x8000;
  EXPECT_EQ(op.Run(io), HX_SUCCESS);
  EXPECT_EQ(io["a"].data->vir_address, io["b"].data->vir_address);
  EXPECT_EQ(io["a"].bytes, 4);
  EXPECT_TRUE(io["b"].is_const_output);
  EXPECT_EQ(io["a"].data->phy_address, 0x8000u);
  EXPECT_EQ(std::memcmp(io["a"].data->vir_address, "abcd", 4), 0);
  EXPECT_EQ(op.ErrorMsg(), "RtConstOp::ErrorMsg()");
  RtConstOpAttr empty;
  empty.output_names = {"c"};
  RtConstOp::ParseAttr(empty, ParseJson(R"({"attr": {}})"));
  RtConstOp e(empty);
  EXPECT_EQ(e.Run(io), HX_SUCCESS);
  EXPECT_NE(io["c"].data->vir_address, nullptr);
  EXPECT_EQ(io["c"].bytes, 0);
}

RtIOTensor Bound(std::vector<int64_t> shape, int64_t bytes, uint64_t phy) {
  RtIOTensor t;
  t.dtype = 3;
  t.shape = std::move(shape);
  t.bytes = bytes;
  t.data = std::make_shared<RtIOData>();
  t.data->phy_address = phy;
  return t;
}

TEST(ReshapeLayerTest, FixedTargetAndDerivedTarget) {
  FakeOwner owner;
  RtReshapeOpAttr attr;
  attr.input_names = {"x"};
  attr.output_names = {"y", "z"};
  RtReshapeOp::ParseAttr(attr, ParseJson(
      R"({"attr": {"target_shape": [2, 3], "src_attr": {"object_class": "HXReshapeAttr", "targetShape_": [2, 3]}}})"));
  EXPECT_FALSE(attr.reshape_attr) << "no record for a fixed target of static outputs";
  auto op = RtReshapeOp(attr).Clone(static_cast<RtLayerOwner*>(&owner));
  RtIOMap io;
  io["x"] = Bound({6}, 24, 0x1000);
  io["y"] = Bound({6}, 24, 0x1000);
  io["z"] = Bound({6}, 24, 0x1000);
  EXPECT_EQ(op->Run(io), HX_SUCCESS);
  EXPECT_EQ(io["y"].shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(io["y"].bytes, 24);
  EXPECT_EQ(io["z"].shape, (std::vector<int64_t>{6}));
  EXPECT_GT(owner.perf.sw_cost, 0.0);

  // A target larger than the memory bound for the output.
  RtReshapeOpAttr big = attr;
  big.target_shape = {4, 3};
  EXPECT_EQ(RtReshapeOp(big).Run(io), HX_INFER_RESHAPE_OP_SHAPE_DERIVED_ERROR);
  // Targets whose bytes wrapped to a count that fits (2^64 elements: 0; 2^62
  // float32 elements: 2^64 bytes, 0): no bytes at all, not few.
  for (const std::vector<int64_t>& wraps : {std::vector<int64_t>{int64_t{1} << 62, 4},
                                           std::vector<int64_t>{int64_t{1} << 31, int64_t{1} << 31}}) {
    RtReshapeOpAttr wrapped = attr;
    wrapped.target_shape = wraps;
    EXPECT_EQ(RtReshapeOp(wrapped).Run(io), HX_INFER_RESHAPE_OP_SHAPE_DERIVED_ERROR) << wraps[0];
  }

  // A wildcard always gets its record and is derived.
  RtReshapeOpAttr wild;
  wild.input_names = {"x"};
  wild.output_names = {"y"};
  RtReshapeOp::ParseAttr(wild, ParseJson(
      R"({"attr": {"target_shape": [3, -1], "src_attr": {"object_class": "HXReshapeAttr", "targetShape_": [3, -1]}}})"));
  ASSERT_TRUE(wild.reshape_attr);
  RtReshapeOp w(wild);
  EXPECT_EQ(w.Run(io), HX_SUCCESS);
  EXPECT_EQ(io["y"].shape, (std::vector<int64_t>{3, 2}));

  // A wildcard whose record was refused fails with its report, not a crash.
  RtReshapeOpAttr refused;
  refused.input_names = {"x"};
  refused.output_names = {"y"};
  RtReshapeOp::ParseAttr(refused, ParseJson(
      R"({"attr": {"target_shape": [-1], "src_attr": {"object_class": "HXHardwareAttr"}}})"));
  EXPECT_FALSE(refused.reshape_attr);
  RtReshapeOp r(refused);
  EXPECT_EQ(r.Run(io), HX_INFER_RESHAPE_OP_SHAPE_DERIVED_ERROR);
  EXPECT_EQ(r.ErrorMsg().rfind("Reshape op shape derived fail.!, layer (outputs y), input shapes: x [6] "
                               "HXSimType::SIM_FLOAT, target shape [-1].detail : IOINFO(\ninputs:{\"x\": "
                               "(dtype=HXSimType::SIM_FLOAT",
                               0),
            0u)
      << r.ErrorMsg();

  // Malformed documents only log.
  for (const char* doc : {R"({})", R"({"attr": {"target_shape": [1]}})", R"({"attr": {"src_attr": 3}})",
                          R"({"attr": {"target_shape": ["a"], "src_attr": {"object_class": "HXReshapeAttr"}}})"}) {
    RtReshapeOpAttr a;
    RtReshapeOp::ParseAttr(a, ParseJson(doc));
    EXPECT_TRUE(a.target_shape.empty()) << doc;
  }
}

// The reasoner reads a target's 0 as the input's dimension at its place.
// Over an empty input a copy that would give elements keeps the written 0
// (zno_build writes the size it resolved for a -1: [0, 3] to [3, -1] is
// [3, 0]); a copy that gives no elements, and any over an input with
// elements, stands as before.
TEST(ReshapeLayerTest, WrittenZerosOverAnEmptyInput) {
  struct Case {
    const char* what;
    std::vector<int64_t> input;
    std::vector<int64_t> target;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"a 0 after a dimension taken from the 0", {0, 3}, {3, 0}, {3, 0}},
      {"the 0 the input's second dimension", {0, 2, 3}, {2, 0}, {2, 0}},
      {"a 0 past the input's rank", {0}, {3, 0}, {3, 0}},
      {"several written zeros", {0, 4}, {2, 0, 0}, {2, 0, 0}},
      {"the copy of the input's 0", {3, 0}, {3, 0}, {3, 0}},
      {"copies that give no element", {0, 3}, {0, 0}, {0, 3}},
      {"a copy beside a -1", {0, 3}, {0, -1}, {0, 3}},
      {"a copy beside a -1 after a dimension", {0, 3}, {3, 0, -1}, {3, 3, 0}},
      {"an input with elements", {2, 3}, {0, 3}, {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtReshapeOpAttr attr;
    attr.input_names = {"x"};
    attr.output_names = {"y"};
    const json target = c.target;
    RtReshapeOp::ParseAttr(attr, json{{"attr", {{"target_shape", target},
                                                {"src_attr", {{"object_class", "HXReshapeAttr"},
                                                              {"targetShape_", target}}}}}});
    ASSERT_TRUE(attr.reshape_attr);
    RtReshapeOp op(attr);
    const int64_t bytes = RtIOTensorHelper::GetBytes(c.input, 3);
    RtIOMap io;
    io["x"] = Bound(c.input, bytes, bytes == 0 ? 0 : 0x1000);
    io["y"] = Bound(c.input, bytes, bytes == 0 ? 0 : 0x1000);
    ASSERT_EQ(op.Run(io), HX_SUCCESS) << op.ErrorMsg();
    EXPECT_EQ(io["y"].shape, c.want);
    EXPECT_EQ(io["y"].bytes, RtIOTensorHelper::GetBytes(c.want, 3));
  }
}

TEST(ReshapeLikeLayerTest, FastPathAndDerivation) {
  RtReshapeLikeOpAttr attr;
  attr.input_names = {"data", "like"};
  attr.output_names = {"o1", "o2"};
  RtReshapeLikeOp::ParseAttr(attr, ParseJson(R"({"attr": {"src_attr": {"object_class": "HXReshapeLikeAttr"}}})"));
  ASSERT_TRUE(attr.reshape_like_attr);
  RtReshapeLikeOp op(attr);
  RtIOMap io;
  io["data"] = Bound({20}, 80, 0x1000);
  io["like"] = Bound({4, 5}, 80, 0x2000);
  io["o1"] = Bound({}, 0, 0x1000);
  io["o2"] = Bound({}, 7, 0x1000);
  EXPECT_EQ(op.Run(io), HX_SUCCESS);
  EXPECT_EQ(io["o1"].shape, (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(io["o1"].bytes, 80);
  EXPECT_EQ(io["o2"].shape, (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(io["o2"].bytes, 7) << "only the first output is resized";

  io["like"].shape = {4, 6};
  EXPECT_EQ(op.Run(io), HX_INFER_RESHAPE_LIKE_OP_SHAPE_DERIVED_ERROR) << "more than the data holds";

  // A wildcard goes through derivation, which needs the record.
  io["like"].shape = {0, 5};
  RtReshapeLikeOpAttr bare = attr;
  bare.reshape_like_attr.reset();
  RtReshapeLikeOp no_record(bare);
  EXPECT_EQ(no_record.Run(io), HX_INFER_RESHAPE_LIKE_OP_SHAPE_DERIVED_ERROR);
  EXPECT_EQ(no_record.ErrorMsg().rfind("Reshape like op shape derived fail.!", 0), 0u);
}

TEST(ReportTest, DetailSwitchAndNullEntries) {
  RtRUDoAttr attr;
  attr.input_names = {"in\"q"};
  attr.output_names = {"out"};
  RtIOMap io;
  io["in\"q"].dtype = 3;
  io["in\"q"].shape = {1, 2};
  io["in\"q"].strides = {2, 1};
  io["in\"q"].bytes = 8;
  io["in\"q"].data_offset = 16;
  io["in\"q"].data = std::make_shared<RtIOData>();
  io["in\"q"].data->phy_address = 0xabc;
  std::string last;
  report_error(&attr, std::string(), io, last, runtime::log::LogFmt<runtime::log::Level::error>("boom"));
  EXPECT_EQ(last,
            "boom.detail : IOINFO(\ninputs:{\"in\\\"q\": (dtype=HXSimType::SIM_FLOAT,shape=[1, 2],strides=[2, 1],"
            "bytes=8,is_const_output=false,data_offset=0x16,phy_address=0xabc)}\noutputs:{\"out\": (NULL)}\n"
            "is_dynamic_op:false\n)  ");
  rt_service::RtConfigPaser::Instance().SetCfgVal({"rt_basic", "detail_error"}, 1);
  report_error(&attr, std::string(), io, last, runtime::log::LogFmt<runtime::log::Level::error>("boom"));
  EXPECT_EQ(last.substr(last.size() - 13), ") params(\"\") ");
}

}  // namespace

namespace {

TEST(TimingTest, PerOpRowsWhenSwitchedOnAndClonesShareTheRecord) {
  FakeOwner owner;
  RtReshapeOpAttr attr;
  attr.input_names = {"x"};
  attr.output_names = {"y"};
  attr.need_shape_derived_and_memory_malloc_flag = true;
  RtReshapeOp::ParseAttr(attr, ParseJson(
      R"({"attr": {"target_shape": [3, 2], "src_attr": {"object_class": "HXReshapeAttr", "targetShape_": [3, 2]}}})"));
  ASSERT_TRUE(attr.reshape_attr);
  attr.mem_pool = rt_graph::CreateMemPool(0, 4096);
  RtReshapeOp loaded(attr);
  auto clone = loaded.Clone(static_cast<RtLayerOwner*>(&owner));
  const auto& cattr = static_cast<RtReshapeOp&>(*clone).attr();
  EXPECT_FALSE(cattr.mem_pool) << "a clone has no pool until it is given one";
  EXPECT_EQ(cattr.owner, &owner);
  EXPECT_EQ(cattr.reshape_attr.get(), attr.reshape_attr.get());
  g_dump_perf_info_enable = true;
  RtIOMap io;
  io["x"] = Bound({6}, 24, 0x1000);
  io["y"] = Bound({}, 0, 0x1000);
  EXPECT_EQ(clone->Run(io), HX_SUCCESS) << clone->ErrorMsg();
  EXPECT_EQ(io["y"].shape, (std::vector<int64_t>{3, 2}));
  std::string header, row;
  std::getline(owner.perf.op_cost_stream, header);
  std::getline(owner.perf.op_cost_stream, row);
  EXPECT_EQ(row.rfind("5,HXOpType::OP_RESHAPE, x;, y;, ", 0), 0u) << row;
}

}  // namespace
