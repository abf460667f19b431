// Graph runner on the emulated die: loading documents (MessagePack and JSON
// chunks) with the loading error table, memory assignment, synchronous and
// asynchronous runs of constant, reshape and CPU-operator (Add) layers into
// caller device memory.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging.h"
#include "emulator/emu.h"
#include "rtgraph/infer_thread_pool.h"
#include "rtgraph/rt_graph.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_mem_pool.h"

namespace {

using namespace rt_graph;

std::stringstream Pack(const json& doc) {
  const auto bytes = json::to_msgpack(doc);
  return std::stringstream(std::string(bytes.begin(), bytes.end()));
}

std::string FloatBytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

HX_DeviceMem ConstMem(int dev) {
  HX_DeviceMem mem{};
  void* handle = nullptr;
  if (HXGetResource(static_cast<unsigned int>(dev), &handle) == 0 && handle != nullptr) {
    mem.resource = *static_cast<znmem_resource_struct*>(handle);
  }
  mem.dev_id = dev;
  return mem;
}

json MainDoc() {
  return json::parse(R"({
    "order_list": [0, 1, 2, 3],
    "model_version_info_map": {"static_mem_pool_size": "4096"},
    "const_data_len": 24,
    "input_names": ["a", "b"], "output_names": ["y"],
    "input_property": {"a": {"data_type": 3}, "b": {"data_type": 3}}})");
}

// y = reshape(a + c, [3, 2]) + b with the constant c = 10, 20, ..., 60.
json Layers() {
  json c = json::parse(R"({"layer_index": 0, "op_type": 248, "output_names": ["c"],
    "output_property": {"c": {"data_type": 3, "is_const_data": true, "static_bytes": 24, "static_shape": [2, 3]}},
    "attr": {"name": "c"}})");
  c["attr"]["data"] = FloatBytes({10, 20, 30, 40, 50, 60});
  return json{{"layer_list", json::array({c, json::parse(R"({"layer_index": 1, "op_type": 238,
    "input_names": ["a", "c"], "output_names": ["s"], "output_property": {"s": {"data_type": 3}},
    "attr": {"func_name": "Add", "lib_name": ""}})"), json::parse(R"({"layer_index": 2, "op_type": 69,
    "input_names": ["s"], "output_names": ["r"],
    "output_property": {"r": {"data_type": 3, "has_mem_reuse": true, "reuse_name": "s"}},
    "attr": {"target_shape": [3, 2], "src_attr": {"object_class": "HXReshapeAttr", "targetShape_": [3, 2]}}})"),
    json::parse(R"({"layer_index": 3, "op_type": 238, "input_names": ["r", "b"], "output_names": ["y"],
    "output_property": {"y": {"data_type": 3}}, "attr": {"func_name": "Add", "lib_name": ""}})")})}};
}

// One block of caller device memory with a process view.
struct CallerMem {
  explicit CallerMem(unsigned long n) : size(n) {
    void* p = nullptr;
    EXPECT_EQ(HXDevMemMalloc(&p, n, 0u), 0);
    phy = reinterpret_cast<uintptr_t>(p);
    EXPECT_EQ(HXDevAddrMap(p, n, &vir, 0, 0u), 0);
    std::memset(vir, 0, n);
  }
  ~CallerMem() {
    HXDevAddrUnmap(reinterpret_cast<void*>(phy), vir, size, 0u);
    HXDevMemFree(reinterpret_cast<void*>(phy), 0u);
  }
  float* f() { return static_cast<float*>(vir); }
  RtIOTensor Tensor(std::vector<int64_t> shape, int64_t bytes) const {
    RtIOTensor t;
    t.dtype = 3;
    t.shape = std::move(shape);
    t.bytes = bytes;
    t.data = std::make_shared<RtIOData>();
    t.data->phy_address = phy;
    return t;
  }
  unsigned long size;
  uint64_t phy = 0;
  void* vir = nullptr;
};

class GraphTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = CreateMemPool(0, 1 << 20);
    ASSERT_TRUE(pool_);
  }
  void TearDown() override { zn::emu::ClearFaults(); }

  // Loaded, finished and prepared.
  void Prepare(RtGraph& g, const json& main = MainDoc(), const json& layers = Layers()) {
    ASSERT_EQ(g.LoadGraph(Pack(main), ConstMem(0), 0, "model"), HX_SUCCESS);
    ASSERT_EQ(g.LoadGraphLayers(0, Pack(layers), 1), HX_SUCCESS);
    ASSERT_EQ(g.LoadConstData(nullptr, 0), HX_SUCCESS);
    ASSERT_EQ(g.SetRunSource(pool_), HX_SUCCESS);
  }

  // Inputs a = 1..6, b = 100..600 and an output block, bound in io.
  struct Request {
    CallerMem a{4096}, b{4096}, y{4096};
    RtLayerIO io;
    RtGraphRunInfo info;
    Request(float scale = 1.0f) {
      for (int i = 0; i < 6; ++i) {
        a.f()[i] = static_cast<float>(i + 1) * scale;
        b.f()[i] = 100.0f * static_cast<float>(i + 1);
      }
      io.SetIO("a", a.Tensor({2, 3}, 24));
      io.SetIO("b", b.Tensor({3, 2}, 24));
      io.SetIO("y", y.Tensor({}, 4096));
    }
    void ExpectOutput(float scale = 1.0f) {
      for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(y.f()[i], static_cast<float>(i + 1) * scale + 10.0f * (i + 1) + 100.0f * (i + 1)) << i;
      }
      EXPECT_EQ(io.GetIO("y")->shape, (std::vector<int64_t>{3, 2}));
    }
  };

  std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool_;
};

TEST_F(GraphTest, SynchronousRunWritesCallerOutputAndRestoresPool) {
  RtGraph g;
  Prepare(g);
  auto& impl = *g.impl();
  EXPECT_EQ(impl.const_property->static_mem_pool_size, 4096u);
  EXPECT_EQ(impl.const_property->hw_in_out_mem_size, 0u);
  EXPECT_EQ(impl.const_property->const_data_len, 24u);
  EXPECT_EQ(impl.run_order_list_, (std::vector<int32_t>{1, 2, 3})) << "the constant runs at preparation only";
  EXPECT_NE(impl.static_mem_pool_phy_start_ptr, 0u);
  EXPECT_EQ(impl.run_layers_io_.at("c").bytes, 24);
  EXPECT_EQ(impl.run_layers_io_.at("r").data, impl.run_layers_io_.at("s").data) << "reuse shares the record";
  EXPECT_TRUE(impl.const_property->layers_io_property.at("a").is_graph_input_io);
  EXPECT_TRUE(impl.const_property->layers_io_property.at("y").is_graph_output_io);

  const int before = pool_->GetCurrentMemStautsIdx();
  Request r;
  std::string text;
  ASSERT_EQ(impl.Run(r.io, r.info, text), HX_SUCCESS) << text;
  r.ExpectOutput();
  EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), before) << "blocks the layers took are returned";
  EXPECT_GT(r.info.sw_cost, 0.0);
  EXPECT_EQ(impl.run_layers_io_.at("a").data->vir_address, nullptr) << "inputs are unmapped after the run";
  EXPECT_FALSE(g.IsRunning());

  // A second run on other data gives its own result.
  Request again(2.0f);
  ASSERT_EQ(g.Run(again.io, again.info), HX_SUCCESS);
  again.ExpectOutput(2.0f);
}

TEST_F(GraphTest, AsynchronousRunsSerialiseAndEachWaitGetsItsOwnCode) {
  RtGraph g;
  Prepare(g);
  Request first, second(3.0f), bad;
  bad.io.GetIO("b")->shape = {2, 2};  // cannot broadcast with [3, 2]
  bad.io.GetIO("b")->bytes = 16;
  EXPECT_EQ(g.AsyncRun(first.io, first.info), HX_SUCCESS);
  EXPECT_EQ(g.AsyncRun(bad.io, bad.info), HX_SUCCESS);
  EXPECT_EQ(g.AsyncRun(second.io, second.info), HX_SUCCESS);
  std::string m1, m2, m3;
  EXPECT_EQ(g.Wait(first.io, m1), HX_SUCCESS);
  EXPECT_EQ(g.Wait(bad.io, m2), HX_INFER_SW_OP_RUN_ERROR);
  EXPECT_EQ(g.Wait(second.io, m3), HX_SUCCESS);
  EXPECT_EQ(m1, "");
  EXPECT_EQ(m2.rfind("HXOpType::CUSTOM_OPERATOR : Sw op run error(shape derived error)", 0), 0u) << m2;
  first.ExpectOutput();
  second.ExpectOutput(3.0f);
  EXPECT_EQ(g.InferingCount(), 0);
  std::string none;
  EXPECT_THROW(g.Wait(first.io, none), std::future_error) << "the result was taken";
}

TEST_F(GraphTest, SecondAsyncRunOnOneRunObjectWaitsForTheFirst) {
  RtGraph g;
  Prepare(g);
  Request r;
  ASSERT_EQ(g.AsyncRun(r.io, r.info), HX_SUCCESS);
  ASSERT_EQ(g.AsyncRun(r.io, r.info), HX_SUCCESS);
  std::string m;
  EXPECT_EQ(g.Wait(r.io, m), HX_SUCCESS);
  r.ExpectOutput();
  // A run object destroyed with a pending run waits for it.
  auto pending = std::make_unique<Request>();
  ASSERT_EQ(g.AsyncRun(pending->io, pending->info), HX_SUCCESS);
  pending.reset();
}

TEST_F(GraphTest, RunnerGoneBeforeItsQueuedRunStarts) {
  // Every worker of the device waits on a busy runner, so the next run stays
  // queued while its runner is destroyed.
  RtGraph busy;
  Prepare(busy);
  const size_t workers = InferThreadPoolManager::GetInstance().GetInferThreadPool(0)->WorkerCount();
  ASSERT_GT(workers, 0u);
  std::vector<std::unique_ptr<Request>> blocked;
  busy.impl()->run_mutex.lock();
  for (size_t i = 0; i < workers; ++i) {
    blocked.push_back(std::make_unique<Request>());
    ASSERT_EQ(busy.AsyncRun(blocked.back()->io, blocked.back()->info), HX_SUCCESS);
  }
  Request orphan;
  auto gone = std::make_unique<RtGraph>();
  Prepare(*gone);
  ASSERT_EQ(gone->AsyncRun(orphan.io, orphan.info), HX_SUCCESS);
  gone.reset();
  busy.impl()->run_mutex.unlock();
  std::string message = "unchanged";
  EXPECT_EQ(busy.Wait(orphan.io, message), HX_INPUT_PARAMS_IS_EMPTY);
  EXPECT_EQ(message, "");
  for (auto& r : blocked) {
    std::string m;
    EXPECT_EQ(busy.Wait(r->io, m), HX_SUCCESS) << m;
    r->ExpectOutput();
  }
}

TEST_F(GraphTest, MissingInputFailsBeforeAnyLayer) {
  RtGraph g;
  Prepare(g);
  Request r;
  r.io.GetAllIO().erase("b");
  r.info.sw_cost = -1.0;
  const int before = pool_->GetCurrentMemStautsIdx();
  std::string text;
  EXPECT_EQ(g.impl()->Run(r.io, r.info, text), HX_INFER_INPUT_IS_EMPTY);
  EXPECT_EQ(r.info.sw_cost, -1.0) << "info untouched";
  EXPECT_EQ(g.impl()->run_layers_io_.at("s").data->phy_address, 0u) << "no layer ran";
  EXPECT_EQ(g.impl()->run_layers_io_.at("a").data->vir_address, nullptr) << "the bound input was unmapped";
  EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), before);
  EXPECT_EQ(r.y.f()[0], 0.0f);

  struct Case {
    const char* name;
    uint64_t phy;
    int64_t bytes;
    HX_ErrorCode want;
  };
  const Case cases[] = {{"a", 0, 24, HX_INFER_DDR_INPUT_IS_EMPTY}, {"a", 1, 24, HX_INFER_DDR_INPUT_MAP_ERROR}};
  for (const auto& c : cases) {
    Request q;
    q.io.GetIO(c.name)->data->phy_address = c.phy;
    q.io.GetIO(c.name)->bytes = c.bytes;
    EXPECT_EQ(g.Run(q.io, q.info), c.want) << c.name << " " << c.phy;
  }
  Request no_out;
  no_out.io.GetAllIO().erase("y");
  EXPECT_EQ(g.Run(no_out.io, no_out.info), HX_INFER_OUTPUT_IS_EMPTY);
  EXPECT_EQ(g.impl()->run_layers_io_.at("a").data->vir_address, nullptr);
}

TEST_F(GraphTest, FailingLayerReportsAndNextRunResets) {
  RtGraph g;
  Prepare(g);
  Request bad;
  bad.io.GetIO("b")->shape = {2, 2};
  bad.io.GetIO("b")->bytes = 16;
  const int before = pool_->GetCurrentMemStautsIdx();
  std::string text;
  EXPECT_EQ(g.impl()->Run(bad.io, bad.info, text), HX_INFER_SW_OP_RUN_ERROR);
  EXPECT_EQ(text.rfind("HXOpType::CUSTOM_OPERATOR : Sw op run error(shape derived error)", 0), 0u) << text;
  EXPECT_TRUE(g.impl()->need_reset);
  EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), before) << "the block of s is returned";
  Request good;
  EXPECT_EQ(g.Run(good.io, good.info), HX_SUCCESS);
  EXPECT_FALSE(g.impl()->need_reset);
  good.ExpectOutput();
}

TEST_F(GraphTest, JsonAndMessagePackChunksMakeTheSameLayers) {
  json layers = Layers();
  layers["layer_list"].erase(0);  // the constant's bytes are no text
  json main = MainDoc();
  main["order_list"] = {1};
  main["input_property"]["c"] = {{"data_type", 3}};
  RtGraph packed, text;
  ASSERT_EQ(packed.LoadGraph(Pack(main), ConstMem(0), 0, "m"), HX_SUCCESS);
  ASSERT_EQ(text.LoadGraph(Pack(main), ConstMem(0), 0, "m"), HX_SUCCESS);
  ASSERT_EQ(packed.LoadGraphLayers(7, Pack(layers), 1), HX_SUCCESS);
  ASSERT_EQ(text.LoadGraphLayers(7, std::stringstream(layers.dump()), 0), HX_SUCCESS);
  const auto& a = *packed.impl()->const_property;
  const auto& b = *text.impl()->const_property;
  EXPECT_EQ(a.origin_layer_type_map, b.origin_layer_type_map);
  EXPECT_EQ(a.origin_layer_type_map, (std::map<int32_t, int32_t>{{1, 238}, {2, 69}, {3, 238}}));
  EXPECT_EQ(a.layers_io_property.size(), b.layers_io_property.size());
}

TEST_F(GraphTest, LoadingErrorTable) {
  auto without = [](const char* key) {
    json d = MainDoc();
    d.erase(key);
    return d;
  };
  json bad_size = MainDoc();
  bad_size["model_version_info_map"]["static_mem_pool_size"] = 4096;
  json bad_decimal = MainDoc();
  bad_decimal["model_version_info_map"]["Size_DATA"] = "none";
  json bad_order = MainDoc();
  bad_order["order_list"] = "0";
  struct Case {
    const char* what;
    std::stringstream stream;
    HX_ErrorCode want;
  };
  Case cases[] = {
      {"no order list", Pack(without("order_list")), HX_MODEL_GRAPH_ATTR_ERROR},
      {"no version map", Pack(without("model_version_info_map")), HX_MODEL_GRAPH_ATTR_ERROR},
      {"array document", Pack(json::array({1, 2})), HX_MODEL_GRAPH_ATTR_ERROR},
      {"garbage", std::stringstream(std::string("\xc1\xff\x00garbage", 10)), HX_MODEL_PARSER_GRAPH_ERROR},
      {"trailing bytes", std::stringstream(Pack(MainDoc()).str() + "x"), HX_MODEL_PARSER_GRAPH_ERROR},
      {"size of wrong type", Pack(bad_size), HX_MODEL_GRAPH_ATTR_ERROR},
      {"undecodable size", Pack(bad_decimal), HX_MODEL_GRAPH_ATTR_ERROR},
      {"order list of wrong type", Pack(bad_order), HX_MODEL_GRAPH_ATTR_ERROR},
  };
  for (auto& c : cases) {
    RtGraph g;
    EXPECT_EQ(g.LoadGraph(std::move(c.stream), ConstMem(0), 0, "m"), c.want) << c.what;
  }
  RtGraph other_device;
  EXPECT_EQ(other_device.LoadGraph(Pack(MainDoc()), ConstMem(0), 1, "m"), HX_MODEL_LOAD_ERROR);
  EXPECT_EQ(other_device.LoadGraph(Pack(MainDoc()), ConstMem(7), 7, "m"), HX_MODEL_LOAD_ERROR);
}

TEST_F(GraphTest, LayerChunkErrorTable) {
  auto layer = [](const char* text) { return json{{"layer_list", json::array({json::parse(text)})}}; };
  struct Case {
    const char* what;
    json chunk;
    HX_ErrorCode want;
  };
  const Case cases[] = {
      {"no layer list", json::parse(R"({"layers": []})"), HX_MODEL_PARSER_GRAPH_ERROR},
      {"chunk is an array", json::array(), HX_MODEL_PARSER_GRAPH_ERROR},
      {"no op type", layer(R"({"layer_index": 1})"), HX_MODEL_OP_ATTR_ERROR},
      {"no output property",
       layer(R"({"layer_index": 1, "op_type": 238, "output_names": ["z"], "attr": {}})"), HX_MODEL_CREATE_OP_ERROR},
      {"unsupported code",
       layer(R"({"layer_index": 1, "op_type": 100, "output_names": ["z"], "output_property": {"z": {}}, "attr": {}})"),
       HX_MODEL_CREATE_OP_ERROR},
      {"hardware layer",
       layer(R"({"layer_index": 1, "op_type": 270, "output_names": ["z"], "output_property": {"z": {}}, "attr": {}})"),
       HX_MODEL_CREATE_OP_ERROR},
      {"loop layer",
       layer(R"({"layer_index": 1, "op_type": 244, "output_names": ["z"], "output_property": {"z": {}}, "attr": {}})"),
       HX_MODEL_CREATE_OP_ERROR},
      {"input without property",
       layer(R"({"layer_index": 1, "op_type": 238, "input_names": ["nowhere"], "output_names": ["z"],
                 "output_property": {"z": {}}, "attr": {"func_name": "Add"}})"),
       HX_MODEL_CREATE_OP_ERROR},
      {"flag of wrong type",
       layer(R"({"layer_index": 1, "op_type": 238, "is_dynamic_op": "yes", "input_names": ["a"],
                 "output_names": ["z"], "output_property": {"z": {}}, "attr": {"func_name": "Add"}})"),
       HX_MODEL_OP_ATTR_ERROR},
      {"index of wrong type",
       layer(R"({"layer_index": "one", "op_type": 248, "output_names": ["z"], "output_property": {"z": {}},
                 "attr": {}})"),
       HX_MODEL_OP_ATTR_ERROR},
  };
  for (const auto& c : cases) {
    RtGraph g;
    ASSERT_EQ(g.LoadGraph(Pack(MainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
    EXPECT_EQ(g.LoadGraphLayers(0, Pack(c.chunk), 1), c.want) << c.what;
  }
  RtGraph g;
  ASSERT_EQ(g.LoadGraph(Pack(MainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
  EXPECT_EQ(g.LoadGraphLayers(0, std::stringstream("{not json"), 0), HX_MODEL_PARSER_GRAPH_ERROR);
  // The unsupported layer's output property stays all the same.
  EXPECT_EQ(g.LoadGraphLayers(0, Pack(cases[4].chunk), 1), HX_MODEL_CREATE_OP_ERROR);
  EXPECT_EQ(g.impl()->const_property->layers_io_property.count("z"), 1u);
  // A duplicate index keeps the first layer.
  json dup = layer(R"({"layer_index": 5, "op_type": 248, "output_names": ["k"], "output_property": {"k": {}},
                       "attr": {}})");
  dup["layer_list"].push_back(json::parse(R"({"layer_index": 5, "op_type": 69, "input_names": ["a"],
      "output_names": ["q"], "output_property": {"q": {}}, "attr": {}})"));
  EXPECT_EQ(g.LoadGraphLayers(0, Pack(dup), 1), HX_SUCCESS);
  EXPECT_EQ(g.impl()->const_property->origin_layer_type_map.at(5), 248);
}

TEST_F(GraphTest, RunSourceErrorsAndStaticBounds) {
  RtGraph empty;
  EXPECT_EQ(empty.SetRunSource(pool_), HX_RUNNER_GRAPH_NOT_LOADED);
  RtLayerIO io;
  RtGraphRunInfo info;
  EXPECT_EQ(empty.AsyncRun(io, info), HX_RUNNER_GRAPH_NOT_LOADED);
  EXPECT_EQ(empty.Run(io, info), HX_RUNNER_GRAPH_NOT_LOADED);

  RtGraph g;
  ASSERT_EQ(g.LoadGraph(Pack(MainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
  ASSERT_EQ(g.LoadGraphLayers(0, Pack(Layers()), 1), HX_SUCCESS);
  g.LoadConstData(nullptr, 0);
  EXPECT_EQ(g.SetRunSource(nullptr), HX_RUNNER_DDR_MEMORY_POOL_IS_EMPTY);
  auto other = CreateMemPool(1, 1 << 16);
  if (other) {
    EXPECT_EQ(g.SetRunSource(other), HX_RUNNER_DDR_MEMORY_POOL_DEVICE_ID_ERROR);
  }

  // A static output beyond the static pool is refused.
  json layers = Layers();
  layers["layer_list"][1]["output_property"]["s"] = {{"data_type", 3}, {"is_static_data", true},
                                                     {"static_offset", 4090}, {"static_bytes", 24}};
  RtGraph out_of_range;
  ASSERT_EQ(out_of_range.LoadGraph(Pack(MainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
  ASSERT_EQ(out_of_range.LoadGraphLayers(0, Pack(layers), 1), HX_SUCCESS);
  out_of_range.LoadConstData(nullptr, 0);
  EXPECT_EQ(out_of_range.SetRunSource(pool_), HX_RUNNER_DDR_STATIC_MEM_POOL_MALLOC_ERROR);

  // A static output at offset 256 lies at the static pool's start + 256; a
  // second preparation lists each op once.
  layers["layer_list"][1]["output_property"]["s"]["static_offset"] = 256;
  RtGraph in_range;
  ASSERT_EQ(in_range.LoadGraph(Pack(MainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
  ASSERT_EQ(in_range.LoadGraphLayers(0, Pack(layers), 1), HX_SUCCESS);
  in_range.LoadConstData(nullptr, 0);
  ASSERT_EQ(in_range.SetRunSource(pool_), HX_SUCCESS);
  ASSERT_EQ(in_range.SetRunSource(pool_), HX_SUCCESS);
  const auto& impl = *in_range.impl();
  EXPECT_EQ(impl.run_order_list_, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(impl.run_layers_io_.at("s").data->phy_address, impl.static_mem_pool_phy_start_ptr + 256);
  Request r;
  ASSERT_EQ(in_range.Run(r.io, r.info), HX_SUCCESS);
  r.ExpectOutput();
}

TEST_F(GraphTest, DestructionRollsBackOnlyItsOwnAllocations) {
  unsigned long phy = 0;
  void* vir = nullptr;
  ASSERT_EQ(pool_->Malloc(256, phy, &vir), 1);  // someone else's block
  const int start = pool_->GetCurrentMemStautsIdx();
  {
    RtGraph g;
    Prepare(g);
    EXPECT_GT(pool_->GetCurrentMemStautsIdx(), start);
    std::unique_ptr<RtGraph> clone(g.Clone());
    EXPECT_EQ(clone->GetInputNames(), g.GetInputNames());
    EXPECT_EQ(clone->impl()->graph_name, "model");
  }
  EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), start);
}

TEST_F(GraphTest, EmptyOrderRunsNothingAndSlicedRuns) {
  json main = MainDoc();
  main["order_list"] = json::array();
  RtGraph g;
  Prepare(g, main, json{{"layer_list", json::array()}});
  Request r;
  EXPECT_EQ(g.Run(r.io, r.info), HX_SUCCESS);
  EXPECT_EQ(g.Run(0, 1, r.io, r.info), HX_INPUT_PARAMS_IS_EMPTY);
  EXPECT_EQ(g.Run(1, 1, r.io, r.info), HX_INPUT_PARAMS_IS_EMPTY);

  RtGraph full;
  Prepare(full);
  Request s;
  EXPECT_EQ(full.Run(1, 3, s.io, s.info), HX_SUCCESS) << "a slice from the first op is a full run";
  s.ExpectOutput();
  EXPECT_EQ(full.Run(9, 9, s.io, s.info), HX_INPUT_PARAMS_IS_EMPTY);
  EXPECT_EQ(full.impl()->run_order_list_, (std::vector<int32_t>{1, 2, 3}));
}

// Messages go to ./logs; Close() ends the logger and gives the file's text.
class LoggedGraphTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    cfg_.pattern = "[%l] %v";
    cfg_.console_cfg.level = 6;
    cfg_.file_cfg.level = 1;
    cfg_.file_cfg.file_dir = "./logs";
    cfg_.file_cfg.file_name = "main.log";
    runtime::log::LogMananger::Instance().Load(cfg_);
  }
  std::string Close() {
    runtime::log::LogMananger::Instance().Shutdown();
    namespace fs = std::filesystem;
    std::string text;
    for (const auto& e : fs::directory_iterator("./logs")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }
  runtime::log::LogConfig cfg_;
};

TEST_F(LoggedGraphTest, MessagesNameTheGraph) {
  json main = MainDoc();
  main.erase("model_version_info_map");
  RtGraph g;
  EXPECT_EQ(g.LoadGraph(Pack(main), ConstMem(0), 0, "mdl"), HX_MODEL_GRAPH_ATTR_ERROR);
  RtGraph h;
  ASSERT_EQ(h.LoadGraph(Pack(MainDoc()), ConstMem(0), 0, "mdl"), HX_SUCCESS);
  const json chunk = {{"layer_list", json::array({json::parse(R"({"layer_index": 1, "op_type": 100,
      "output_names": ["z"], "output_property": {"z": {}}, "attr": {}})")})}};
  EXPECT_EQ(h.LoadGraphLayers(0, Pack(chunk), 1), HX_MODEL_CREATE_OP_ERROR);
  RtGraph r;
  Prepare(r);
  Request q;
  q.io.GetAllIO().erase("a");
  EXPECT_EQ(r.Run(q.io, q.info), HX_INFER_INPUT_IS_EMPTY);
  const std::string log = Close();
  for (const char* line : {"[error] Json data does not have key(model_version_info_map)!",
                           "[error] mdl main graph don't exsit model version info map.!",
                           "[error] mdl SIM op (HXOpType::OP_V_PRELU_ALGO) not support!",
                           "[error] mdl create op fail, op type:", "[error] model Graph input(a) not set!",
                           "[error] model Set graph input io is faild!"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
