// The sample model files run on the emulated die through the graph runtime:
// each is read with the container reader, its graph loaded into a runner,
// and its outputs (synchronous and asynchronous runs) compared with what the
// numpy reference wrote next to it at build time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulator/emu.h"
#include "model_desc.h"
#include "rtgraph/rt_graph.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_layers.h"
#include "rtgraph/rt_mem_pool.h"
#include "serialize/config.h"
#include "serialize/inline_container.h"
#include "zn_test/caller_mem.h"
#include "zn_test/device_mem.h"
#include "zn_test/json_text.h"
#include "zn_test/log_file.h"
#include "zn_test/program_run.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rt_graph::RtGraph;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Record(zn::serialize::StreamReader& reader, const std::string& name) {
  auto [data, size] = reader.getRecord(name);
  std::string out(static_cast<const char*>(data), data ? size : 0);
  std::free(data);
  return out;
}

using zn_test::CallerMem;

// A sample model as the runtime sees it, and the reference's inputs and
// outputs for it.
struct Sample {
  std::string name;
  std::string graph;  // "bins/main_graph"
  zn::serialize::GraphConfig config;
  json io;            // io.json of the reference
  fs::path io_dir;
};

Sample LoadSample(const std::string& name, const std::string& file, const fs::path& io_dir) {
  Sample s;
  s.name = name;
  zn::serialize::StreamReader reader(file.data(), file.size());
  EXPECT_TRUE(reader.Status()) << name;
  s.graph = Record(reader, "bins/main_graph");
  EXPECT_TRUE(zn::serialize::DecodeGraphConfig(&s.config, Record(reader, "bins/main_graph_config"))) << name;
  s.io_dir = io_dir;
  s.io = zn_test::ParseJson(ReadFile(s.io_dir / "io.json"));
  return s;
}

Sample LoadSample(const std::string& name) {
  const fs::path dir = ZN_EXAMPLES_DIR;
  return LoadSample(name, ReadFile(dir / (name + ".zno")), dir / (name + ".io"));
}

// A model written from a description here, with the numpy reference's
// inputs (seed 5) and outputs for it.
Sample MakeSample(const std::string& name, const json& description) {
  const fs::path desc_path = fs::absolute(name + ".json");
  std::ofstream(desc_path) << description.dump();
  const fs::path io_dir = fs::absolute(name + ".io");
  const std::string script = std::string(ZN_EXAMPLES_SOURCE_DIR) + "/zno_reference.py";
  const pid_t pid = fork();
  if (pid == 0) {
    execl(ZN_PYTHON, ZN_PYTHON, script.c_str(), desc_path.c_str(), "--make-inputs", "5", "--write-io",
          io_dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reference failed on " << name;
  const std::string file = zno_build::ModelFileBytes(zno_build::ParseDescription(description));
  return LoadSample(name, file, io_dir);
}

// Models written by the zno_build program (which must exit with 0, not end
// by a signal) from descriptions, with the numpy reference's inputs (seed 5)
// and outputs for each, all made by one interpreter.
std::vector<Sample> BuildSamples(const std::vector<std::pair<std::string, json>>& descriptions) {
  json jobs = json::array();
  for (const auto& [name, description] : descriptions) {
    const fs::path desc_path = fs::absolute(name + ".json");
    std::ofstream(desc_path) << description.dump();
    const zn_test::ProgramRun built =
        zn_test::RunProgram({ZNO_BUILD_PATH, desc_path.string(), fs::absolute(name + ".zno").string()});
    EXPECT_EQ(built.status, 0) << "zno_build on " << name << " " << description.value("comment", "")
                               << " (-1: ended by a signal)";
    jobs.push_back({desc_path.string(), fs::absolute(name + ".io").string()});
  }
  std::ofstream("jobs.json") << jobs.dump();
  const char* script =
      "import json, sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import zno_reference as ref\n"
      "for desc_path, io in json.load(open('jobs.json')):\n"
      "    desc = ref.load_description(desc_path)\n"
      "    inputs = ref.make_inputs(desc, seed=5)\n"
      "    ref.write_io(desc, inputs, ref.run(desc, inputs), io)\n";
  EXPECT_EQ(zn_test::RunProgram({ZN_PYTHON, "-c", script, ZN_EXAMPLES_SOURCE_DIR}).status, 0)
      << "the reference failed";
  std::vector<Sample> samples;
  if (testing::Test::HasFailure()) return samples;
  for (const auto& [name, description] : descriptions) {
    samples.push_back(LoadSample(name, ReadFile(name + ".zno"), fs::absolute(name + ".io")));
  }
  return samples;
}

using zn_test::ConstMem;

// The way a runtime loads a model file's graph: the main document, then its
// layer list as one chunk.
void Prepare(RtGraph& g, const Sample& s, std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) {
  ASSERT_EQ(g.LoadGraph(std::stringstream(s.graph), ConstMem(0), 0, s.name), HX_SUCCESS);
  ASSERT_EQ(g.LoadGraphLayers(0, std::stringstream(s.graph), 1), HX_SUCCESS);
  ASSERT_EQ(g.LoadConstData(nullptr, 0), HX_SUCCESS);
  ASSERT_EQ(g.SetRunSource(std::move(pool)), HX_SUCCESS);
}

// Caller memory for every input (filled from the reference) and output.
struct Request {
  std::vector<std::unique_ptr<CallerMem>> blocks;
  rt_graph::RtLayerIO io;
  rt_graph::RtGraphRunInfo info;

  explicit Request(const Sample& s) {
    for (size_t i = 0; i < s.config.input_names.size(); ++i) {
      const std::string bytes = ReadFile(s.io_dir / s.io["inputs"][i]["file"].get<std::string>());
      EXPECT_EQ(static_cast<int64_t>(bytes.size()), s.config.input_bytes[i]);
      // An empty value still names a block, as zno_executor gives it one.
      blocks.push_back(std::make_unique<CallerMem>(std::max<size_t>(bytes.size(), 1)));
      EXPECT_NE(blocks.back()->vir, nullptr);
      std::memcpy(blocks.back()->vir, bytes.data(), bytes.size());
      io.SetIO(s.config.input_names[i], blocks.back()->Tensor(s.config.input_data_types[i], s.config.input_shapes[i],
                                                              s.config.input_bytes[i]));
    }
    for (size_t i = 0; i < s.config.output_names.size(); ++i) {
      blocks.push_back(std::make_unique<CallerMem>(std::max<int64_t>(s.config.output_bytes[i], 1)));
      EXPECT_NE(blocks.back()->vir, nullptr);
      io.SetIO(s.config.output_names[i], blocks.back()->Tensor(s.config.output_data_types[i], {},
                                                               s.config.output_bytes[i]));
    }
  }

  // Outputs equal the reference's: bit for bit, except that any NaN
  // matches any NaN.
  void ExpectOutputs(const Sample& s) {
    const size_t first_output = s.config.input_names.size();
    for (size_t i = 0; i < s.config.output_names.size(); ++i) {
      const json& ref = s.io["outputs"][i];
      const std::string& name = s.config.output_names[i];
      ASSERT_EQ(ref["name"], name);
      const std::string want = ReadFile(s.io_dir / ref["file"].get<std::string>());
      ASSERT_EQ(static_cast<int64_t>(want.size()), s.config.output_bytes[i]) << name;
      EXPECT_EQ(io.GetIO(name)->shape, ref["shape"].get<std::vector<int64_t>>()) << s.name << " " << name;
      const char* got = static_cast<const char*>(blocks[first_output + i]->vir);
      const std::string dtype = ref["dtype"];
      size_t mismatches = 0;
      if (dtype == "float32") {
        for (size_t k = 0; k < want.size() / 4; ++k) {
          float a, b;
          std::memcpy(&a, got + 4 * k, 4);
          std::memcpy(&b, want.data() + 4 * k, 4);
          if (!(std::isnan(a) && std::isnan(b)) && std::memcmp(&a, &b, 4) != 0 && mismatches++ < 5) {
            ADD_FAILURE() << s.name << " " << name << "[" << k << "] = " << a << ", numpy gives " << b;
          }
        }
      } else {
        for (size_t k = 0; k < want.size(); ++k) {
          if (got[k] != want[k] && mismatches++ < 5) ADD_FAILURE() << s.name << " " << name << " byte " << k;
        }
      }
      EXPECT_EQ(mismatches, 0u) << s.name << " " << name;
    }
  }
};

// True when a sample description has a hardware layer at any depth (loop
// and condition bodies included).
// Two runs of a prepared graph, each with fresh requests, both equal to
// the sample's reference outputs (the second finds the first's memory).
void RunTwiceMatchingTheReference(RtGraph& g, const Sample& s) {
  for (int round = 0; round < 2; ++round) {
    Request r(s);
    ASSERT_EQ(g.Run(r.io, r.info), HX_SUCCESS) << "round " << round;
    r.ExpectOutputs(s);
  }
}

bool HasHardwareLayers(const nlohmann::json& d) {
  if (d.is_object()) {
    auto op = d.find("op");
    if (op != d.end() && (*op == "M2M" || *op == "TE" || *op == "VE")) return true;
  }
  if (d.is_structured()) {
    for (const auto& v : d)
      if (HasHardwareLayers(v)) return true;
  }
  return false;
}

// The samples of CPU layers: those with hardware layers need the device's
// engines and the graph's constant data, which the runtime API brings
// (tests/runtime_api/samples_test.cc runs them).
std::vector<std::string> SampleNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ZN_EXAMPLES_DIR)) {
    if (e.path().extension() != ".zno") continue;
    fs::path desc = e.path();
    std::ifstream in(desc.replace_extension(".json"));
    if (HasHardwareLayers(zn_test::ParseJson(in))) continue;
    names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The graphs that may hold an operator: the main graph and each nested kind.
enum class Holder { kMain, kSubgraph, kCondition, kLoop, kBatchLoop };

class SampleRunTest : public testing::Test {
 protected:
  void SetUp() override {
    // Room for the largest sample's static pool and several runners.
    pool_ = rt_graph::CreateMemPool(0, 64ul << 20);
    ASSERT_TRUE(pool_);
  }
  void TearDown() override { zn::emu::ClearFaults(); }
  // One run of the description, written as a model, against its reference.
  void RunMatchesTheReference(const std::string& name, const json& description) {
    SCOPED_TRACE(name);
    const Sample s = MakeSample(name, description);
    RtGraph g;
    Prepare(g, s, pool_);
    Request r(s);
    ASSERT_EQ(g.Run(r.io, r.info), HX_SUCCESS);
    r.ExpectOutputs(s);
  }
  // The empty-value cases (below) in the holder, against their references.
  void RunEveryEmptyCaseIn(Holder holder);
  std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool_;
};

TEST_F(SampleRunTest, TheSamplesAreThere) {
  const auto names = SampleNames();
  for (const char* want : {"add"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
}

TEST_F(SampleRunTest, SynchronousRunsMatchTheReference) {
  for (const auto& name : SampleNames()) {
    SCOPED_TRACE(name);
    const Sample s = LoadSample(name);
    RtGraph g;
    Prepare(g, s, pool_);
    const int before = pool_->GetCurrentMemStautsIdx();
    for (int round = 0; round < 2; ++round) {
      Request r(s);
      ASSERT_EQ(g.Run(r.io, r.info), HX_SUCCESS);
      r.ExpectOutputs(s);
      EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), before);
    }
  }
}

// Data offsets place a static tensor inside the memory of the tensor it
// reuses; the loader refuses one that reaches past that memory or past any
// (computed without wrapping), in the main graph and in nested bodies.
// The batch-loop sample (y = batch loop over the body h = v c, w = max(h, 0);
// z = y - x) with one change. A batch loop whose graph output has a static
// slot writes the caller's memory all the same.
TEST_F(SampleRunTest, DataOffsetsOutsideTheirMemoryAreRefusedAtLoad) {
  Sample s = LoadSample("batch_loop");
  const json doc = json::from_msgpack(s.graph);
  auto y = [](json& d) -> json& { return d["layer_list"][4]["output_property"]["y"]; };
  auto w = [](json& d) -> json& { return d["sub_graph_map"]["y.body"]["layer_list"][2]["output_property"]["w"]; };
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string message;  // empty: loads and runs as the reference
  };
  constexpr uint64_t kWraps = 18446744073709551608u;  // 2^64 - 8
  const Case cases[] = {
      {"as written", [](json&) {}, ""},
      {"y static at a data offset that wraps",
       [&](json& d) { y(d).update({{"is_static_data", true}, {"data_offset", kWraps}}); },
       "output y of op index 5 at data offset 18446744073709551608, past any memory"},
      // Without a reuse target the data offset places nothing: it is ignored.
      {"y static at data offset 8", [&](json& d) { y(d).update({{"is_static_data", true}, {"data_offset", 8}}); },
       ""},
      {"y static in a slot of the pool",
       [&](json& d) { y(d).update({{"is_static_data", true}, {"static_offset", 0}}); }, ""},
      {"the body's w at data offset 8", [&](json& d) { w(d)["data_offset"] = 8; }, ""},
      {"the body's w at a data offset that wraps", [&](json& d) { w(d)["data_offset"] = kWraps; },
       "output w of op index 3 in nested graph y.body at data offset 18446744073709551608, past any memory"},
      {"the body's w in h's memory at a data offset that wraps",
       [&](json& d) { w(d).update({{"has_mem_reuse", true}, {"reuse_name", "h"}, {"data_offset", kWraps}}); },
       "output w of op index 3 in nested graph y.body at data offset 18446744073709551608, past any memory"},
      {"the constant loop_max in x's memory",
       [&](json& d) {
         d["layer_list"][0]["output_property"]["loop_max"].update(
             {{"is_static_data", true}, {"has_mem_reuse", true}, {"reuse_name", "x"}});
       },
       "output loop_max of op index 1 at data offset 0, a constant in the memory of x"},
      {"the body's w in h's memory past its end",
       [&](json& d) { w(d).update({{"has_mem_reuse", true}, {"reuse_name", "h"}, {"data_offset", 8}}); },
       "output w of op index 3 in nested graph y.body at data offset 8: [8, 32) lies outside the 24 bytes of h"},
  };
  ASSERT_EQ(w(const_cast<json&>(doc))["static_bytes"], 24) << "the body's rows are 24 bytes";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json mutated = doc;
    c.change(mutated);
    const auto bytes = json::to_msgpack(mutated);
    s.graph.assign(bytes.begin(), bytes.end());
    RtGraph g;
    ASSERT_EQ(g.LoadGraph(std::stringstream(s.graph), ConstMem(0), 0, s.name), HX_SUCCESS);
    ASSERT_EQ(g.LoadGraphLayers(0, std::stringstream(s.graph), 1), HX_SUCCESS);
    zn_test::LogFile file("./offset_logs_" + std::to_string(n++));
    const HX_ErrorCode code = g.LoadConstData(nullptr, 0);
    const std::string log = file.Close();
    if (!c.message.empty()) {
      EXPECT_EQ(code, HX_MODEL_GRAPH_ATTR_ERROR);
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
      EXPECT_EQ(g.SetRunSource(pool_), HX_MODEL_GRAPH_ATTR_ERROR) << "a refused graph never runs";
      continue;
    }
    ASSERT_EQ(code, HX_SUCCESS) << log;
    ASSERT_EQ(g.SetRunSource(pool_), HX_SUCCESS);
    RunTwiceMatchingTheReference(g, s);
  }
}

// A CPU layer's output in a graph input's memory at a data offset: the input
// is the caller's, so the offset is checked when the layer runs. One far past
// any memory fails the run (before, forming its address overflowed: the
// sanitizer build stopped there); the other inputs stay as they were.
TEST_F(SampleRunTest, OutputInAnInputAtAFarOffsetFailsTheRun) {
  Sample s = LoadSample("batch_loop");
  json doc = json::from_msgpack(s.graph);
  json& z = doc["layer_list"][5]["output_property"]["z"];
  ASSERT_TRUE(z.is_object()) << doc["layer_list"][5];
  for (const uint64_t offset : {uint64_t{1} << 63, uint64_t{1} << 40}) {
    SCOPED_TRACE(offset);
    z.update({{"is_static_data", true}, {"has_mem_reuse", true}, {"reuse_name", "b"}, {"data_offset", offset}});
    const auto bytes = json::to_msgpack(doc);
    s.graph.assign(bytes.begin(), bytes.end());
    RtGraph g;
    Prepare(g, s, pool_);
    Request r(s);
    EXPECT_EQ(g.Run(r.io, r.info), HX_INFER_SW_OP_RUN_ERROR);
  }
}

// A loop's outputs in the memory of the graph input x (the loop sample: the
// loop over x gives n, c, i, s and y; z = y * x): the loop points its outputs
// at the body's memory, which must not move x under z's layer (before, z read
// x from the 8 bytes of the loop's count).
TEST_F(SampleRunTest, LoopOutputsInAnInputLeaveTheInputInPlace) {
  const Sample original = LoadSample("loop");
  const json doc = json::from_msgpack(original.graph);
  for (const char* output : {"n", "i", "s"}) {
    for (const uint64_t offset : {uint64_t{0}, uint64_t{1} << 40}) {
      SCOPED_TRACE(std::string(output) + " at " + std::to_string(offset));
      json mutated = doc;
      json& loop = mutated["layer_list"][4];
      ASSERT_EQ(loop["op_type"], 244) << loop;
      loop["output_property"][output].update(
          {{"is_static_data", true}, {"has_mem_reuse", true}, {"reuse_name", "x"}, {"data_offset", offset}});
      const auto bytes = json::to_msgpack(mutated);
      Sample s = original;
      s.graph.assign(bytes.begin(), bytes.end());
      RtGraph g;
      Prepare(g, s, pool_);
      RunTwiceMatchingTheReference(g, s);
    }
  }
}

TEST_F(SampleRunTest, AsynchronousRunsOnClonesMatchTheReference) {
  for (const auto& name : SampleNames()) {
    SCOPED_TRACE(name);
    const Sample s = LoadSample(name);
    RtGraph g;
    Prepare(g, s, pool_);
    std::unique_ptr<RtGraph> clone(g.Clone());
    ASSERT_EQ(clone->SetRunSource(pool_), HX_SUCCESS);
    std::vector<std::unique_ptr<Request>> requests;
    for (int i = 0; i < 4; ++i) {
      requests.push_back(std::make_unique<Request>(s));
      RtGraph& runner = i % 2 ? *clone : g;
      ASSERT_EQ(runner.AsyncRun(requests.back()->io, requests.back()->info), HX_SUCCESS);
    }
    // Waits in another order than the runs.
    for (int i : {3, 0, 2, 1}) {
      std::string message;
      RtGraph& runner = i % 2 ? *clone : g;
      EXPECT_EQ(runner.Wait(requests[i]->io, message), HX_SUCCESS) << message;
      requests[i]->ExpectOutputs(s);
    }
  }
}

// Every operator on several element types in one graph, against numpy
// (integer inputs include zero divisors).
TEST_F(SampleRunTest, EveryOperatorMatchesNumpy) {
  const char* kOps[] = {"Add", "Sub", "Mul", "RealDiv", "RealMod", "TruncDiv", "Maximum", "Minimum", "EQ", "GT", "LT"};
  for (const char* dtype : {"float32", "float64", "int32", "uint8", "int64", "int8", "uint16"}) {
    SCOPED_TRACE(dtype);
    json d = {{"inputs", {{{"name", "a"}, {"dtype", dtype}, {"shape", {3, 4}}},
                          {{"name", "b"}, {"dtype", dtype}, {"shape", {4}}}}},
              {"layers", json::array()},
              {"outputs", json::array()}};
    for (const char* op : kOps) {
      d["layers"].push_back({{"op", op}, {"inputs", {"a", "b"}}, {"outputs", {std::string("y_") + op}}});
      d["outputs"].push_back(std::string("y_") + op);
    }
    RunMatchesTheReference(std::string("ops_") + dtype, d);
  }
  const json bools = zn_test::ParseJson(R"({
    "inputs": [{"name": "p", "dtype": "bool", "shape": [2, 1, 5]}, {"name": "q", "dtype": "bool", "shape": [3, 1]}],
    "layers": [{"op": "And", "inputs": ["p", "q"], "outputs": ["and"]},
               {"op": "EQ", "inputs": ["p", "q"], "outputs": ["eq"]},
               {"op": "Maximum", "inputs": ["p", "q"], "outputs": ["max"]}],
    "outputs": ["and", "eq", "max"]})");
  RunMatchesTheReference("bools", bools);
}

// Gather of a graph input and of a constant table by constant indices (int32
// and int64, negative ones counting from the end), along either axis.
TEST_F(SampleRunTest, GatherMatchesNumpy) {
  const json d = zn_test::ParseJson(R"({
    "inputs": [{"name": "x", "dtype": "float32", "shape": [5, 4]}],
    "constants": [{"name": "rows", "dtype": "int32", "shape": [3], "values": [4, -1, 0]},
                  {"name": "cols", "dtype": "int64", "shape": [2, 2], "values": [3, 1, -4, 2]},
                  {"name": "table", "dtype": "int16", "shape": [6, 3], "fill": {"start": -7, "step": 3}}],
    "layers": [{"op": "Gather", "inputs": ["x", "rows"], "outputs": ["r"]},
               {"op": "Gather", "inputs": ["x", "cols"], "outputs": ["c"], "attributes": {"axis": -1}},
               {"op": "Gather", "inputs": ["table", "rows"], "outputs": ["t"]}],
    "outputs": [{"name": "r", "dtype": "float32", "shape": [3, 4]}, {"name": "c", "dtype": "float32", "shape": [5, 2, 2]},
                {"name": "t", "dtype": "int16", "shape": [3, 3]}]})");
  RunMatchesTheReference("gather", d);
}

// Transposes (the default reverses the axes) and joins along either end's
// axis, of graph inputs, constants and layer outputs.
TEST_F(SampleRunTest, TransposeAndConcatMatchNumpy) {
  const json d = zn_test::ParseJson(R"({
    "inputs": [{"name": "x", "dtype": "float32", "shape": [2, 3, 4]}, {"name": "w", "dtype": "int32", "shape": [3, 2]}],
    "constants": [{"name": "k", "dtype": "int32", "shape": [1, 2], "values": [7, -8]}],
    "layers": [{"op": "Transpose", "inputs": ["x"], "outputs": ["t"], "attributes": {"perm": [2, 0, 1]}},
               {"op": "Transpose", "inputs": ["x"], "outputs": ["r"]},
               {"op": "Concat", "inputs": ["w", "k", "w"], "outputs": ["c"]},
               {"op": "Concat", "inputs": ["t", "t"], "outputs": ["e"], "attributes": {"axis": -1}}],
    "outputs": [{"name": "t", "dtype": "float32", "shape": [4, 2, 3]}, {"name": "r", "shape": [4, 3, 2]},
                {"name": "c", "dtype": "int32", "shape": [7, 2]}, {"name": "e", "shape": [4, 2, 6]}]})");
  RunMatchesTheReference("transpose_concat", d);
}

// Reshapes of a graph input (no static memory: the shape is derived at run
// time) and chains of reshapes of static tensors down to a graph output.
TEST_F(SampleRunTest, ReshapeChainsMatchNumpy) {
  const json d = zn_test::ParseJson(R"({
    "inputs": [{"name": "x", "dtype": "int16", "shape": [2, 6]}, {"name": "w", "dtype": "int16", "shape": [3, 1]}],
    "constants": [{"name": "k", "dtype": "int16", "shape": [4], "fill": {"start": -3, "step": 2}}],
    "layers": [{"op": "Reshape", "inputs": ["x"], "outputs": ["x3"], "shape": [3, 4]},
               {"op": "Reshape", "inputs": ["x3"], "outputs": ["x34"], "shape": [3, -1]},
               {"op": "Mul", "inputs": ["x34", "w"], "outputs": ["m"]},
               {"op": "Reshape", "inputs": ["m"], "outputs": ["m2"], "shape": [4, 3]},
               {"op": "Reshape", "inputs": ["m2"], "outputs": ["m3"], "shape": [2, 2, 3]},
               {"op": "Sub", "inputs": ["x34", "k"], "outputs": ["d"]}],
    "outputs": [{"name": "m3", "shape": [2, 2, 3]}, "d", "m2"]})");
  // m2 and m3 would share one memory: the tool refuses that, so m2 goes.
  json ok = d;
  ok["outputs"].erase(2);
  const Sample s = MakeSample("reshapes", ok);
  RtGraph g;
  Prepare(g, s, pool_);
  RunTwiceMatchingTheReference(g, s);
  EXPECT_THROW(zno_build::ParseDescription(d), zno_build::DescriptionError);
}

// Runs in which a CPU layer of the runner computed its predecessor's
// elements too (an elementwise chain).
uint64_t ChainedRuns(const RtGraph& g) {
  uint64_t n = 0;
  for (const auto& [index, layer] : g.impl()->run_layer_map_) {
    if (auto* op = dynamic_cast<rt_graph::RtRUDo*>(layer.get())) n += op->ChainedRuns();
  }
  return n;
}

// Two elementwise layers back to back, the first's output read by the
// second alone, run as one pass over the data where they can, and give
// numpy's elements whether they do or not.
TEST_F(SampleRunTest, ElementwiseChainsMatchNumpy) {
  // x [1,3,8,400] (over four chunks of the pass), per-channel m and s.
  const json base = zn_test::ParseJson(R"({
    "inputs": [{"name": "x", "dtype": "float32", "shape": [1, 3, 8, 400]}],
    "constants": [{"name": "m", "dtype": "float32", "shape": [1, 3, 1, 1], "values": [0.25, -1.5, 3]},
                  {"name": "s", "dtype": "float32", "shape": [1, 3, 1, 1], "values": [0.7, 1.3, -2.1]},
                  {"name": "row", "dtype": "float32", "shape": [400], "fill": {"start": -2, "step": 0.01}}],
    "layers": [{"op": "Sub", "inputs": ["x", "m"], "outputs": ["t"]},
               {"op": "Mul", "inputs": ["t", "s"], "outputs": ["y"]}],
    "outputs": ["y"]})");
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    uint64_t chained_per_run;
  };
  const Case cases[] = {
      {"the preprocess pattern", [](json&) {}, 1},
      {"the chained output as the second operand",
       [](json& d) { d["layers"][1]["inputs"] = {"row", "t"}; }, 1},
      {"int32 with wrapping", [](json& d) {
         d["inputs"][0]["dtype"] = "int32";
         for (auto& c : d["constants"]) c["dtype"] = "int32";
         d["constants"][0]["values"] = {7, -2147483647, 3};
         d["constants"][1]["values"] = {65536, -3, 2147483647};
         d["constants"][2]["fill"] = {{"start", -200}, {"step", 1}};
       }, 1},
      {"a comparison into And", [](json& d) {
         d["constants"].push_back(zn_test::ParseJson(R"({"name": "on", "dtype": "bool", "shape": [400], "fill": {"value": true}})"));
         d["layers"][0]["op"] = "GT";
         d["layers"][1] = zn_test::ParseJson(R"({"op": "And", "inputs": ["t", "on"], "outputs": ["y"]})");
       }, 1},
      // 6 MiB moved: the pass is shared out over the compute pool, chunk by chunk.
      {"shared out over the pool", [](json& d) {
         d["inputs"][0]["shape"] = {1, 3, 512, 512};
         d["layers"][1]["inputs"] = {"t", "s"};
       }, 1},
      {"three in a row: the first two chain", [](json& d) {
         d["layers"][1]["outputs"] = {"u"};
         d["layers"].push_back(zn_test::ParseJson(R"({"op": "Maximum", "inputs": ["u", "row"], "outputs": ["y"]})"));
       }, 1},
      // The second layer broadcasts the first's output: not element for element.
      {"the chained output broadcast", [](json& d) {
         d["inputs"][0]["shape"] = {1, 3, 1, 400};
         d["constants"][1]["shape"] = {1, 3, 8, 1};
         d["constants"][1]["values"] = json::array();
         d["constants"][1].erase("values");
         d["constants"][1]["fill"] = {{"start", 0.5}, {"step", 0.25}};
       }, 0},
      {"the first output read twice", [](json& d) {
         d["layers"].push_back(zn_test::ParseJson(R"({"op": "Add", "inputs": ["t", "m"], "outputs": ["z"]})"));
         d["outputs"].push_back("z");
       }, 0},
      {"the first output is a graph output", [](json& d) { d["outputs"].push_back("t"); }, 0},
      {"the second reads the first output twice",
       [](json& d) { d["layers"][1]["inputs"] = {"t", "t"}; }, 0},
      // y takes the memory of u, the first layer's input, once u's reshape
      // was last read: the pass would write what it has still to read.
      {"the second output over the first input", [](json& d) {
         d["layers"] = zn_test::ParseJson(R"([
           {"op": "Add", "inputs": ["x", "m"], "outputs": ["u"]},
           {"op": "Reshape", "inputs": ["u"], "outputs": ["r"], "shape": [1, 3, 8, 400]},
           {"op": "Sub", "inputs": ["r", "s"], "outputs": ["t"]},
           {"op": "Mul", "inputs": ["t", "s"], "outputs": ["y"]}])");
       }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json d = base;
    c.edit(d);
    const Sample s = MakeSample("chain", d);
    RtGraph g;
    Prepare(g, s, pool_);
    RunTwiceMatchingTheReference(g, s);
    EXPECT_EQ(ChainedRuns(g), 2 * c.chained_per_run);
  }
}

// A run sliced between the two layers of a chain computes the first layer's
// elements in its own slice, where the second slice reads them.
TEST_F(SampleRunTest, SlicedRunsBetweenChainedLayers) {
  const Sample s = LoadSample("preprocess");
  RtGraph g;
  Prepare(g, s, pool_);
  const std::vector<int32_t>& order = g.impl()->run_order_list_;
  ASSERT_EQ(order.size(), 2u) << "Sub then Mul";
  Request whole(s);
  ASSERT_EQ(g.Run(whole.io, whole.info), HX_SUCCESS);
  whole.ExpectOutputs(s);
  EXPECT_EQ(ChainedRuns(g), 1u);
  Request sliced(s);
  ASSERT_EQ(g.Run(order[0], order[0], sliced.io, sliced.info), HX_SUCCESS);
  ASSERT_EQ(g.Run(order[1], order[1], sliced.io, sliced.info), HX_SUCCESS);
  sliced.ExpectOutputs(s);
  EXPECT_EQ(ChainedRuns(g), 1u);
}

// A sliced run takes an empty value (a shape with a dimension of 0, no
// bytes) for a tensor the caller sets, as a full run takes an empty graph
// input: nothing is mapped for it, and the layer reading it gives an empty
// output.
TEST_F(SampleRunTest, SlicedRunTakesAnEmptyValue) {
  const json d = zn_test::ParseJson(R"({
    "inputs": [{"name": "x", "dtype": "float32", "shape": [0, 3]}],
    "constants": [{"name": "b", "dtype": "float32", "shape": [3], "values": [1, 2, 3]}],
    "layers": [{"op": "Add", "inputs": ["x", "b"], "outputs": ["t"]},
               {"op": "Mul", "inputs": ["t", "b"], "outputs": ["y"]}],
    "outputs": ["y"]})");
  const Sample s = MakeSample("sliced_empty", d);
  RtGraph g;
  Prepare(g, s, pool_);
  const std::vector<int32_t>& order = g.impl()->run_order_list_;
  ASSERT_EQ(order.size(), 2u) << "Add then Mul";
  CallerMem t(64);
  rt_graph::RtLayerIO io;
  io.SetIO("t", t.Tensor({0, 3}, 0));
  rt_graph::RtGraphRunInfo info;
  ASSERT_EQ(g.Run(order[1], order[1], io, info), HX_SUCCESS);
  const rt_graph::RtIOTensor& y = g.impl()->run_layers_io_.at("y");
  EXPECT_EQ(y.shape, (std::vector<int64_t>{0, 3}));
  EXPECT_EQ(y.bytes, 0);
}

// ---- Empty values through every operator zno_build writes ------------------

// One operator over values with a dimension of 0 somewhere: a graph of its
// inputs, constants and layers, the last of which makes t, of numpy's shape
// t_shape. A Maximum reads t (the next CPU layer finds t as the reshape
// layer left it) and gives y, of shape [1, t_shape...], the graph output.
struct EmptyCase {
  const char* what;
  const char* graph;  // inputs, constants and layers
  std::vector<int64_t> t_shape;
  const char* t_dtype;
};

const EmptyCase kEmptyCases[] = {
    {"transpose [3, 0]", R"({"inputs": [{"name": "x", "dtype": "float32", "shape": [3, 0]}],
       "layers": [{"op": "Transpose", "inputs": ["x"], "outputs": ["t"]}]})", {0, 3}, "float32"},
    {"transpose [0, 3]", R"({"inputs": [{"name": "x", "dtype": "int16", "shape": [0, 3]}],
       "layers": [{"op": "Transpose", "inputs": ["x"], "outputs": ["t"], "attributes": {"perm": [1, 0]}}]})",
     {3, 0}, "int16"},
    {"transpose [2, 0, 4]", R"({"inputs": [{"name": "x", "dtype": "float64", "shape": [2, 0, 4]}],
       "layers": [{"op": "Transpose", "inputs": ["x"], "outputs": ["t"], "attributes": {"perm": [2, 0, 1]}}]})",
     {4, 2, 0}, "float64"},
    {"transpose [2, 3, 0]", R"({"inputs": [{"name": "x", "dtype": "uint8", "shape": [2, 3, 0]}],
       "layers": [{"op": "Transpose", "inputs": ["x"], "outputs": ["t"], "attributes": {"perm": [0, 2, 1]}}]})",
     {2, 0, 3}, "uint8"},
    {"transpose [0, 2, 3]", R"({"inputs": [{"name": "x", "dtype": "int32", "shape": [0, 2, 3]}],
       "layers": [{"op": "Transpose", "inputs": ["x"], "outputs": ["t"], "attributes": {"perm": [1, 2, 0]}}]})",
     {2, 3, 0}, "int32"},
    {"transpose [0]", R"({"inputs": [{"name": "x", "dtype": "int64", "shape": [0]}],
       "layers": [{"op": "Transpose", "inputs": ["x"], "outputs": ["t"]}]})", {0}, "int64"},
    {"transpose [0, 0]", R"({"inputs": [{"name": "x", "dtype": "float32", "shape": [0, 0]}],
       "layers": [{"op": "Transpose", "inputs": ["x"], "outputs": ["t"]}]})", {0, 0}, "float32"},
    {"concat [0, 3] [0, 2] on axis 1", R"({"inputs": [{"name": "a", "dtype": "float32", "shape": [0, 3]},
                                                      {"name": "b", "dtype": "float32", "shape": [0, 2]}],
       "layers": [{"op": "Concat", "inputs": ["a", "b"], "outputs": ["t"], "attributes": {"axis": 1}}]})",
     {0, 5}, "float32"},
    {"concat [0, 3] [2, 3]", R"({"inputs": [{"name": "a", "dtype": "int32", "shape": [0, 3]},
                                            {"name": "b", "dtype": "int32", "shape": [2, 3]}],
       "layers": [{"op": "Concat", "inputs": ["a", "b"], "outputs": ["t"]}]})", {2, 3}, "int32"},
    {"concat [2, 3] [0, 3]", R"({"inputs": [{"name": "a", "dtype": "uint16", "shape": [2, 3]},
                                            {"name": "b", "dtype": "uint16", "shape": [0, 3]}],
       "layers": [{"op": "Concat", "inputs": ["a", "b"], "outputs": ["t"]}]})", {2, 3}, "uint16"},
    {"concat [3, 0] [3, 0] on axis 1", R"({"inputs": [{"name": "a", "dtype": "float64", "shape": [3, 0]},
                                                      {"name": "b", "dtype": "float64", "shape": [3, 0]}],
       "layers": [{"op": "Concat", "inputs": ["a", "b"], "outputs": ["t"], "attributes": {"axis": 1}}]})",
     {3, 0}, "float64"},
    {"concat [3, 0] [3, 2] on axis -1", R"({"inputs": [{"name": "a", "dtype": "int8", "shape": [3, 0]},
                                                       {"name": "b", "dtype": "int8", "shape": [3, 2]}],
       "layers": [{"op": "Concat", "inputs": ["a", "b"], "outputs": ["t"], "attributes": {"axis": -1}}]})",
     {3, 2}, "int8"},
    {"concat [2, 0, 4] twice on axis 1", R"({"inputs": [{"name": "a", "dtype": "float32", "shape": [2, 0, 4]}],
       "layers": [{"op": "Concat", "inputs": ["a", "a"], "outputs": ["t"], "attributes": {"axis": 1}}]})",
     {2, 0, 4}, "float32"},
    {"concat [2, 0, 4] twice on axis 2", R"({"inputs": [{"name": "a", "dtype": "float32", "shape": [2, 0, 4]}],
       "layers": [{"op": "Concat", "inputs": ["a", "a"], "outputs": ["t"], "attributes": {"axis": 2}}]})",
     {2, 0, 8}, "float32"},
    {"concat [1, 2] [0, 2] [3, 2]", R"({"inputs": [{"name": "a", "dtype": "int64", "shape": [1, 2]},
                                                   {"name": "b", "dtype": "int64", "shape": [0, 2]},
                                                   {"name": "c", "dtype": "int64", "shape": [3, 2]}],
       "layers": [{"op": "Concat", "inputs": ["a", "b", "c"], "outputs": ["t"]}]})", {4, 2}, "int64"},
    {"concat [0, 3] and a constant", R"({"inputs": [{"name": "a", "dtype": "float32", "shape": [0, 3]}],
       "constants": [{"name": "k", "dtype": "float32", "shape": [1, 3], "values": [1.5, -2, 7]}],
       "layers": [{"op": "Concat", "inputs": ["a", "k"], "outputs": ["t"]}]})", {1, 3}, "float32"},
    {"concat uint32 [0, 2] [0, 3] on axis 1", R"({"inputs": [{"name": "a", "dtype": "uint32", "shape": [0, 2]},
                                                             {"name": "b", "dtype": "uint32", "shape": [0, 3]}],
       "layers": [{"op": "Concat", "inputs": ["a", "b"], "outputs": ["t"], "attributes": {"axis": 1}}]})",
     {0, 5}, "uint32"},
    {"reshape [0, 3] to [3, -1]", R"({"inputs": [{"name": "x", "dtype": "float32", "shape": [0, 3]}],
       "layers": [{"op": "Reshape", "inputs": ["x"], "outputs": ["t"], "shape": [3, -1]}]})", {3, 0}, "float32"},
    {"reshape [0, 3] to [-1, 3]", R"({"inputs": [{"name": "x", "dtype": "int32", "shape": [0, 3]}],
       "layers": [{"op": "Reshape", "inputs": ["x"], "outputs": ["t"], "shape": [-1, 3]}]})", {0, 3}, "int32"},
    {"reshape [2, 0] to [-1, 5]", R"({"inputs": [{"name": "x", "dtype": "float32", "shape": [2, 0]}],
       "layers": [{"op": "Reshape", "inputs": ["x"], "outputs": ["t"], "shape": [-1, 5]}]})", {0, 5}, "float32"},
    {"reshape [0, 3] to [-1]", R"({"inputs": [{"name": "x", "dtype": "uint8", "shape": [0, 3]}],
       "layers": [{"op": "Reshape", "inputs": ["x"], "outputs": ["t"], "shape": [-1]}]})", {0}, "uint8"},
    {"reshape [2, 0, 3] to [3, -1, 2]", R"({"inputs": [{"name": "x", "dtype": "float32", "shape": [2, 0, 3]}],
       "layers": [{"op": "Reshape", "inputs": ["x"], "outputs": ["t"], "shape": [3, -1, 2]}]})",
     {3, 0, 2}, "float32"},
    {"reshape [0, 2, 3] to [2, -1]", R"({"inputs": [{"name": "x", "dtype": "int16", "shape": [0, 2, 3]}],
       "layers": [{"op": "Reshape", "inputs": ["x"], "outputs": ["t"], "shape": [2, -1]}]})", {2, 0}, "int16"},
    {"reshape [3, 0] to [3, -1]", R"({"inputs": [{"name": "x", "dtype": "float32", "shape": [3, 0]}],
       "layers": [{"op": "Reshape", "inputs": ["x"], "outputs": ["t"], "shape": [3, -1]}]})", {3, 0}, "float32"},
    {"reshapes in a row", R"({"inputs": [{"name": "x", "dtype": "float32", "shape": [0, 3]}],
       "layers": [{"op": "Reshape", "inputs": ["x"], "outputs": ["r"], "shape": [3, -1]},
                  {"op": "Reshape", "inputs": ["r"], "outputs": ["t"], "shape": [1, -1, 3]}]})",
     {1, 0, 3}, "float32"},
    {"reshape of a layer's output", R"({"inputs": [{"name": "x", "dtype": "float32", "shape": [0, 3]}],
       "constants": [{"name": "c", "dtype": "float32", "shape": [3], "values": [1, 2, 3]}],
       "layers": [{"op": "Add", "inputs": ["x", "c"], "outputs": ["m"]},
                  {"op": "Reshape", "inputs": ["m"], "outputs": ["t"], "shape": [3, -1]}]})", {3, 0}, "float32"},
    {"gather [0, 3] on axis 1", R"({"inputs": [{"name": "x", "dtype": "float32", "shape": [0, 3]}],
       "constants": [{"name": "i", "dtype": "int32", "shape": [2], "values": [2, 0]}],
       "layers": [{"op": "Gather", "inputs": ["x", "i"], "outputs": ["t"], "attributes": {"axis": 1}}]})",
     {0, 2}, "float32"},
    {"gather [3, 0] on axis 0", R"({"inputs": [{"name": "x", "dtype": "int16", "shape": [3, 0]}],
       "constants": [{"name": "i", "dtype": "int64", "shape": [2], "values": [1, -1]}],
       "layers": [{"op": "Gather", "inputs": ["x", "i"], "outputs": ["t"]}]})", {2, 0}, "int16"},
    {"gather by indices [0]", R"({"inputs": [{"name": "x", "dtype": "float32", "shape": [3, 4]},
                                             {"name": "i", "dtype": "int32", "shape": [0]}],
       "layers": [{"op": "Gather", "inputs": ["x", "i"], "outputs": ["t"]}]})", {0, 4}, "float32"},
    {"gather by indices [2, 0] on axis 1", R"({"inputs": [{"name": "x", "dtype": "float32", "shape": [3, 4]},
                                                          {"name": "i", "dtype": "int64", "shape": [2, 0]}],
       "layers": [{"op": "Gather", "inputs": ["x", "i"], "outputs": ["t"], "attributes": {"axis": 1}}]})",
     {3, 2, 0}, "float32"},
    {"gather [0, 3] by indices [0] on axis 1", R"({"inputs": [{"name": "x", "dtype": "int32", "shape": [0, 3]},
                                                              {"name": "i", "dtype": "int32", "shape": [0]}],
       "layers": [{"op": "Gather", "inputs": ["x", "i"], "outputs": ["t"], "attributes": {"axis": 1}}]})",
     {0, 0}, "int32"},
    {"gather [2, 0, 3] on axis 2", R"({"inputs": [{"name": "x", "dtype": "uint8", "shape": [2, 0, 3]}],
       "constants": [{"name": "i", "dtype": "int32", "shape": [1], "values": [-1]}],
       "layers": [{"op": "Gather", "inputs": ["x", "i"], "outputs": ["t"], "attributes": {"axis": 2}}]})",
     {2, 0, 1}, "uint8"},
    {"gather bool [0, 2] on axis 1", R"({"inputs": [{"name": "x", "dtype": "bool", "shape": [0, 2]}],
       "constants": [{"name": "i", "dtype": "int32", "shape": [1], "values": [1]}],
       "layers": [{"op": "Gather", "inputs": ["x", "i"], "outputs": ["t"], "attributes": {"axis": 1}}]})",
     {0, 1}, "bool"},
    {"add [0, 3] [3]", R"({"inputs": [{"name": "a", "dtype": "float32", "shape": [0, 3]},
                                      {"name": "b", "dtype": "float32", "shape": [3]}],
       "layers": [{"op": "Add", "inputs": ["a", "b"], "outputs": ["t"]}]})", {0, 3}, "float32"},
    {"sub [3] [0, 3]", R"({"inputs": [{"name": "a", "dtype": "int32", "shape": [3]},
                                      {"name": "b", "dtype": "int32", "shape": [0, 3]}],
       "layers": [{"op": "Sub", "inputs": ["a", "b"], "outputs": ["t"]}]})", {0, 3}, "int32"},
    {"mul [2, 0] [2, 1]", R"({"inputs": [{"name": "a", "dtype": "int16", "shape": [2, 0]},
                                         {"name": "b", "dtype": "int16", "shape": [2, 1]}],
       "layers": [{"op": "Mul", "inputs": ["a", "b"], "outputs": ["t"]}]})", {2, 0}, "int16"},
    {"realdiv [1, 0] [4, 1]", R"({"inputs": [{"name": "a", "dtype": "float64", "shape": [1, 0]},
                                             {"name": "b", "dtype": "float64", "shape": [4, 1]}],
       "layers": [{"op": "RealDiv", "inputs": ["a", "b"], "outputs": ["t"]}]})", {4, 0}, "float64"},
    {"realmod [0] [1]", R"({"inputs": [{"name": "a", "dtype": "float32", "shape": [0]},
                                       {"name": "b", "dtype": "float32", "shape": [1]}],
       "layers": [{"op": "RealMod", "inputs": ["a", "b"], "outputs": ["t"]}]})", {0}, "float32"},
    {"truncdiv [0, 1] [1, 5]", R"({"inputs": [{"name": "a", "dtype": "int32", "shape": [0, 1]},
                                              {"name": "b", "dtype": "int32", "shape": [1, 5]}],
       "layers": [{"op": "TruncDiv", "inputs": ["a", "b"], "outputs": ["t"]}]})", {0, 5}, "int32"},
    {"maximum [0, 3] and a constant", R"({"inputs": [{"name": "a", "dtype": "uint8", "shape": [0, 3]}],
       "constants": [{"name": "k", "dtype": "uint8", "shape": [1, 3], "values": [1, 200, 3]}],
       "layers": [{"op": "Maximum", "inputs": ["a", "k"], "outputs": ["t"]}]})", {0, 3}, "uint8"},
    {"minimum [2, 0, 3] [3]", R"({"inputs": [{"name": "a", "dtype": "int64", "shape": [2, 0, 3]},
                                             {"name": "b", "dtype": "int64", "shape": [3]}],
       "layers": [{"op": "Minimum", "inputs": ["a", "b"], "outputs": ["t"]}]})", {2, 0, 3}, "int64"},
    {"eq [0, 3] [0, 3]", R"({"inputs": [{"name": "a", "dtype": "float32", "shape": [0, 3]},
                                        {"name": "b", "dtype": "float32", "shape": [0, 3]}],
       "layers": [{"op": "EQ", "inputs": ["a", "b"], "outputs": ["t"]}]})", {0, 3}, "bool"},
    {"gt [3, 0] [1]", R"({"inputs": [{"name": "a", "dtype": "int8", "shape": [3, 0]},
                                     {"name": "b", "dtype": "int8", "shape": [1]}],
       "layers": [{"op": "GT", "inputs": ["a", "b"], "outputs": ["t"]}]})", {3, 0}, "bool"},
    {"lt [0] [0]", R"({"inputs": [{"name": "a", "dtype": "uint16", "shape": [0]},
                                  {"name": "b", "dtype": "uint16", "shape": [0]}],
       "layers": [{"op": "LT", "inputs": ["a", "b"], "outputs": ["t"]}]})", {0}, "bool"},
    {"and [0, 2] [1, 2]", R"({"inputs": [{"name": "a", "dtype": "bool", "shape": [0, 2]},
                                         {"name": "b", "dtype": "bool", "shape": [1, 2]}],
       "layers": [{"op": "And", "inputs": ["a", "b"], "outputs": ["t"]}]})", {0, 2}, "bool"},
    {"add [0, 0] [0, 0]", R"({"inputs": [{"name": "a", "dtype": "float32", "shape": [0, 0]},
                                         {"name": "b", "dtype": "float32", "shape": [0, 0]}],
       "layers": [{"op": "Add", "inputs": ["a", "b"], "outputs": ["t"]}]})", {0, 0}, "float32"},
    {"add [1, 3] [0, 1]", R"({"inputs": [{"name": "a", "dtype": "float32", "shape": [1, 3]},
                                         {"name": "b", "dtype": "float32", "shape": [0, 1]}],
       "layers": [{"op": "Add", "inputs": ["a", "b"], "outputs": ["t"]}]})", {0, 3}, "float32"},
};

// The lowest value of an element type, as a constant's fill value: y = max(t, it) is t.
json Lowest(const std::string& dtype) {
  if (dtype == "float32" || dtype == "float64") return "-inf";
  if (dtype == "bool") return false;
  if (dtype[0] == 'u') return 0;
  const int bits = std::stoi(dtype.substr(3));
  return -(int64_t{1} << (bits - 2)) * 2;  // -2^(bits-1)
}

json Constant(const std::string& name, const std::string& dtype, int64_t value) {
  return {{"name", name}, {"dtype", dtype}, {"shape", {1}}, {"values", {value}}};
}

// The case's graph with the reader of t: the main graph, or the nested graph
// of a holder (no name).
json CaseGraph(const EmptyCase& c) {
  json g = zn_test::ParseJson(c.graph);
  std::vector<int64_t> y_shape(c.t_shape.size() + 1, 1);
  if (!g.contains("constants")) g["constants"] = json::array();
  g["constants"].push_back({{"name", "low"}, {"dtype", c.t_dtype}, {"shape", y_shape},
                            {"fill", {{"value", Lowest(c.t_dtype)}}}});
  g["layers"].push_back({{"op", "Maximum"}, {"inputs", {"t", "low"}}, {"outputs", {"y"}}});
  std::copy(c.t_shape.begin(), c.t_shape.end(), y_shape.begin() + 1);
  g["outputs"] = {{{"name", "y"}, {"dtype", c.t_dtype}, {"shape", y_shape}}};
  return g;
}

std::vector<std::string> InputNames(const json& g) {
  std::vector<std::string> names;
  for (const auto& in : g["inputs"]) names.push_back(in["name"]);
  return names;
}

// The description of a case in its holder, or null where the holder cannot
// take it (a batch loop's slices of an input [0, 0]: the body's reshape of a
// slice to the input's shape has one -1 to write).
json HeldCase(const EmptyCase& c, Holder holder) {
  json body = CaseGraph(c);
  if (holder == Holder::kMain) return body;
  const json y = body["outputs"][0];
  json d = {{"inputs", body["inputs"]}, {"constants", json::array()}, {"layers", json::array()},
            {"outputs", {{{"name", "out_y"}, {"dtype", y["dtype"]}, {"shape", y["shape"]}}}}};
  const std::vector<std::string> names = InputNames(body);
  json layer = {{"outputs", {"out_y"}}};
  if (holder == Holder::kSubgraph) {
    layer["op"] = "Subgraph";
    layer["inputs"] = names;
  } else if (holder == Holder::kCondition) {
    layer["op"] = "Condition";
    d["constants"].push_back({{"name", "flag"}, {"dtype", "bool"}, {"shape", {1}}, {"values", {true}}});
    layer["inputs"] = {"flag"};
    for (const auto& n : names) layer["inputs"].push_back(n);
    layer["then"] = body;
    layer["else"] = body;
  } else {
    // One pass: loop_max 1, condition true, start 0, step 1.
    for (const auto& [n, v] : {std::pair<const char*, int64_t>{"loop_max", 1}, {"go", 1}, {"start", 0}, {"step", 1}}) {
      d["constants"].push_back(Constant(n, std::string(n) == "go" ? "bool" : "int64", v));
    }
    json control_inputs = json::array();
    for (const auto& cst : d["constants"]) {
      control_inputs.push_back({{"name", std::string("b_") + cst["name"].get<std::string>()},
                                {"dtype", cst["dtype"]}, {"shape", {1}}});
    }
    layer["inputs"] = {"loop_max", "go", "start", "step"};
    if (holder == Holder::kLoop) {
      // The body hands on the controls and inputs and carries y from an
      // input y0 of its shape.
      layer["op"] = "Loop";
      d["inputs"].push_back({{"name", "y0"}, {"dtype", y["dtype"]}, {"shape", y["shape"]}});
      json inner = control_inputs;
      for (const auto& in : body["inputs"]) inner.push_back(in);
      inner.push_back({{"name", "y_prev"}, {"dtype", y["dtype"]}, {"shape", y["shape"]}});
      json outs = json::array();
      for (const auto& in : inner) outs.push_back(in["name"]);
      outs.back() = y;
      layer["outputs"] = json::array({"o_max", "o_go", "o_start", "o_step"});
      for (const auto& n : names) {
        layer["inputs"].push_back(n);
        layer["outputs"].push_back("o_" + n);
      }
      layer["inputs"].push_back("y0");
      layer["outputs"].push_back("out_y");
      body["inputs"] = inner;
      body["outputs"] = outs;
    } else {
      // Slices of one pass: an input with a first dimension of 0 comes as
      // [1, its shape...], reshaped to its shape in the body.
      layer["op"] = "BatchLoop";
      json inner = control_inputs;
      json reshapes = json::array();
      for (auto& in : d["inputs"]) {
        layer["inputs"].push_back(in["name"]);
        std::vector<int64_t> shape = in["shape"];
        if (shape[0] != 0) {
          inner.push_back(in);
          continue;
        }
        if (std::count(shape.begin(), shape.end(), 0) > 1) return json();
        json slice = in;
        slice["name"] = "slice_" + in["name"].get<std::string>();
        shape.insert(shape.begin(), 1);
        slice["shape"] = shape;
        in["shape"] = shape;
        inner.push_back(slice);
        json target = in["shape"];
        target.erase(target.begin());
        target[0] = -1;
        reshapes.push_back({{"op", "Reshape"}, {"inputs", {slice["name"]}}, {"outputs", {in["name"]}},
                            {"shape", target}});
      }
      for (auto& l : body["layers"]) reshapes.push_back(l);
      body["inputs"] = inner;
      body["layers"] = reshapes;
    }
  }
  if (holder != Holder::kCondition) layer["body"] = body;
  d["layers"].push_back(layer);
  return d;
}

// Every case in the holder, written by zno_build and run, equals numpy: the
// operator gives numpy's empty (or whole) shape, and the layer after it runs
// over it.
void SampleRunTest::RunEveryEmptyCaseIn(Holder holder) {
  std::vector<std::pair<std::string, json>> descriptions;
  std::vector<const EmptyCase*> cases;
  for (const auto& c : kEmptyCases) {
    json d = HeldCase(c, holder);
    if (d.is_null()) continue;
    d["name"] = "empty_" + std::to_string(cases.size());
    d["comment"] = c.what;
    descriptions.emplace_back(d["name"], d);
    cases.push_back(&c);
  }
  const std::vector<Sample> samples = BuildSamples(descriptions);
  if (HasFailure()) return;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(cases[i]->what);
    RtGraph g;
    Prepare(g, samples[i], pool_);
    Request r(samples[i]);
    EXPECT_EQ(g.Run(r.io, r.info), HX_SUCCESS) << samples[i].name;
    r.ExpectOutputs(samples[i]);
  }
}

TEST_F(SampleRunTest, EmptyValuesThroughEveryOperatorInTheMainGraph) { RunEveryEmptyCaseIn(Holder::kMain); }
TEST_F(SampleRunTest, EmptyValuesThroughEveryOperatorInASubgraph) { RunEveryEmptyCaseIn(Holder::kSubgraph); }
TEST_F(SampleRunTest, EmptyValuesThroughEveryOperatorInAConditionsBranches) {
  RunEveryEmptyCaseIn(Holder::kCondition);
}
TEST_F(SampleRunTest, EmptyValuesThroughEveryOperatorInALoopBody) { RunEveryEmptyCaseIn(Holder::kLoop); }
TEST_F(SampleRunTest, EmptyValuesThroughEveryOperatorInABatchLoopBody) { RunEveryEmptyCaseIn(Holder::kBatchLoop); }

// A run's software time is its CPU layers' wall time: the walk hands each
// CPU layer's end time on as the next one's start, and never a time from
// before the run (an earlier run, a pause between runs, a failed layer).
TEST_F(SampleRunTest, SoftwareTimeIsWithinTheRunsOwnWallTime) {
  const json d = zn_test::ParseJson(R"({
    "inputs": [{"name": "x", "dtype": "float32", "shape": [2, 3]}],
    "constants": [{"name": "b", "dtype": "float32", "shape": [2, 3], "fill": {"start": 1, "step": 1}}],
    "layers": [{"op": "Add", "inputs": ["x", "b"], "outputs": ["t1"]},
               {"op": "Mul", "inputs": ["t1", "b"], "outputs": ["t2"]},
               {"op": "Reshape", "inputs": ["t2"], "outputs": ["r"], "shape": [3, 2]},
               {"op": "Reshape", "inputs": ["r"], "outputs": ["t3"], "shape": [2, 3]},
               {"op": "Sub", "inputs": ["t3", "b"], "outputs": ["t4"]},
               {"op": "Add", "inputs": ["t4", "b"], "outputs": ["y"]}],
    "outputs": ["y"]})");
  const Sample s = MakeSample("timed", d);
  RtGraph g;
  Prepare(g, s, pool_);
  auto timed_run = [&](Request& r) {
    const auto start = std::chrono::steady_clock::now();
    const HX_ErrorCode code = g.Run(r.io, r.info);
    return std::make_pair(code, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Request r(s);
    const auto [code, wall_ms] = timed_run(r);
    ASSERT_EQ(code, HX_SUCCESS);
    r.ExpectOutputs(s);
    EXPECT_GT(r.info.sw_cost, 0.0);
    EXPECT_LE(r.info.sw_cost, wall_ms);
    // A pause that a time handed on from this run would count in the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A run that fails at its first layer (an input shorter than its shape),
  // then a pause, then a good run.
  {
    CallerMem x(4096), y(4096);
    rt_graph::RtLayerIO io;
    io.SetIO("x", x.Tensor(3, {4, 3}, 48));
    io.SetIO("y", y.Tensor(3, {}, 4096));
    rt_graph::RtGraphRunInfo info;
    EXPECT_NE(g.Run(io, info), HX_SUCCESS);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Request r(s);
  const auto [code, wall_ms] = timed_run(r);
  ASSERT_EQ(code, HX_SUCCESS);
  r.ExpectOutputs(s);
  EXPECT_LE(r.info.sw_cost, wall_ms);
}

TEST_F(SampleRunTest, AnInputOfAnotherShapeIsRefusedNotOverrun) {
  // The static slots were sized for the described shapes: a larger input
  // must fail the run instead of writing past its slot.
  const Sample s = LoadSample("add");
  RtGraph g;
  Prepare(g, s, pool_);
  CallerMem a(4096), b(4096), y(4096);
  rt_graph::RtLayerIO io;
  io.SetIO("a", a.Tensor(3, {4, 3}, 48));
  io.SetIO("b", b.Tensor(3, {4, 3}, 48));
  io.SetIO("y", y.Tensor(3, {}, 4096));
  rt_graph::RtGraphRunInfo info;
  EXPECT_EQ(g.Run(io, info), HX_INFER_SW_OP_RUN_ERROR);
}

}  // namespace

namespace {

// One more copy of the first 64 bytes of x, written where `flag` and `name`
// place it.
std::function<void(json& copies)> ExtraCopyInto(int flag, const std::string& name, uint64_t addr = 0,
                                                uint32_t len = 64) {
  return [=](json& c) {
    json extra = c[0];
    extra["input_info_"]["len_"] = len;
    extra["output_info_"]["len_"] = len;
    extra["output_info_"]["data_flag"] = flag;
    extra["output_info_"]["addr_"] = addr;
    extra["output_tensor_name_"] = name;
    c.push_back(std::move(extra));
  };
}

// The refusal of the first copy layer's copy `copy` writing into `where`.
std::string Elsewhere(int copy, const std::string& where) {
  return "copy M2M op index 3: its copy " + std::to_string(copy) + " writes into " + where +
         ", not into an output of the layer";
}

// The last copy of the list made by `add` with its descriptor `side` marked
// not valid.
std::function<void(json& copies)> Invalid(std::function<void(json& copies)> add, const char* side) {
  return [=](json& c) {
    add(c);
    c.back()[side]["valid_"] = false;
  };
}

// The refusal of a descriptor field of copy `copy` of the first copy layer.
std::string Descriptor(int copy, const std::string& field) {
  return "hw op of outputs [\"y\"]: descriptor device_node_.m2m_param_.m2m_params_.[" + std::to_string(copy) +
         "]." + field;
}

std::string NoValid(int copy, const std::string& side) {
  return "copy M2M op index 3: its copy " + std::to_string(copy) + " has no valid " + side +
         " descriptor, which the engines refuse";
}

// Loads a changed copy-sample document as a runtime does up to its layers
// (the main document, then the layer list as one chunk): the code of the
// layers' load, and its log lines in `log`.
HX_ErrorCode LoadCopyLayers(RtGraph& g, const json& doc, const std::string& log_dir, std::string& log) {
  const auto bytes = json::to_msgpack(doc);
  const std::string graph(bytes.begin(), bytes.end());
  if (g.LoadGraph(std::stringstream(graph), ConstMem(0), 0, "copy") != HX_SUCCESS) return HX_MODEL_LOAD_ERROR;
  zn_test::LogFile file(log_dir);
  const HX_ErrorCode code = g.LoadGraphLayers(0, std::stringstream(graph), 1);
  log = file.Close();
  return code;
}

// The copy sample's first copy layer (y: x [128 bytes] then the constant
// table [64 bytes] at 128) mutated so that its copies no longer write every
// byte of y once, or write somewhere else than y: the loader refuses it and
// says which bytes or which copy.
TEST(CopySampleLoad, CopiesThatLeaveOrRepeatOutputBytesAreRefused) {
  const Sample s = LoadSample("copy");
  const json doc = json::from_msgpack(s.graph);
  struct Case {
    const char* what;
    std::function<void(json& copies)> mutate;
    std::string message;  // empty: loads
  };
  constexpr uint64_t kIo = 0x20000000;  // where the compiler's run IO addresses start
  const Case cases[] = {
      {"as written", [](json&) {}, ""},
      {"a third copy into the constant data", ExtraCopyInto(1, "table"), Elsewhere(2, "the constant data (data flag 1)")},
      {"a third copy of no bytes into the constant data", ExtraCopyInto(1, "table", 0, 0),
       Elsewhere(2, "the constant data (data flag 1)")},
      {"a third copy into the graph input", ExtraCopyInto(4, "x", kIo), Elsewhere(2, "x")},
      {"a third copy into the other copy layer's output", ExtraCopyInto(4, "z", kIo), Elsewhere(2, "z")},
      {"a third copy into the CPU layer's output", ExtraCopyInto(4, "s", kIo), Elsewhere(2, "s")},
      {"a third copy into an unknown tensor", ExtraCopyInto(4, "nowhere", kIo), Elsewhere(2, "nowhere")},
      {"a third copy into a tensor without a name", ExtraCopyInto(4, "", kIo),
       Elsewhere(2, "a tensor without a name")},
      {"a third copy into an input's slot", ExtraCopyInto(3, "x", kIo),
       Elsewhere(2, "a tensor the layer reads (data flag 3)")},
      {"a third copy into the scratch pad", ExtraCopyInto(6, "y", kIo), Elsewhere(2, "the scratch pad (data flag 6)")},
      {"a third copy into the temporary memory", ExtraCopyInto(0, "y", kIo),
       Elsewhere(2, "the hardware temporary memory (data flag 0)")},
      {"the second copy into the constant data, the first into y's 128 bytes only",
       [](json& c) { c[1]["output_info_"]["data_flag"] = 1; }, Elsewhere(1, "the constant data (data flag 1)")},
      {"second copy of length 0", [](json& c) { c[1]["output_info_"]["len_"] = 0; },
       "copy M2M op index 3: its copies leave bytes [128, 192) of output y unwritten"},
      {"second copy source of length 0", [](json& c) { c[1]["input_info_"]["len_"] = 0; },
       "copy M2M op index 3: its copies leave bytes [128, 192) of output y unwritten"},
      {"both copies aimed at the start",
       [](json& c) { c[1]["output_info_"]["addr_"] = c[0]["output_info_"]["addr_"]; },
       "copy M2M op index 3: its copies write bytes [0, 64) of output y twice"},
      {"second copy overlapping the first by 4 bytes",
       [](json& c) { c[1]["output_info_"]["addr_"] = c[1]["output_info_"]["addr_"].get<uint64_t>() - 4; },
       "copy M2M op index 3: its copies write bytes [124, 128) of output y twice"},
      {"second copy past the end",
       [](json& c) { c[1]["output_info_"]["addr_"] = c[1]["output_info_"]["addr_"].get<uint64_t>() + 4; },
       "copy M2M op index 3: its copies leave bytes [128, 132) of output y unwritten"},
      {"no copies", [](json& c) { c = json::array(); },
       "copy M2M op index 3: its copies leave bytes [0, 192) of output y unwritten"},
      // The engines refuse a copy without a valid source and destination:
      // every run would fail.
      {"a third copy without a valid output, aimed at the constant data",
       Invalid(ExtraCopyInto(1, "table"), "output_info_"), NoValid(2, "output")},
      {"a third copy without a valid output, aimed at the graph input",
       Invalid(ExtraCopyInto(4, "x", kIo), "output_info_"), NoValid(2, "output")},
      {"a third copy without a valid output, aimed at the output", Invalid(ExtraCopyInto(4, "y", kIo), "output_info_"),
       NoValid(2, "output")},
      {"a third copy without a valid input", Invalid(ExtraCopyInto(4, "y", kIo), "input_info_"), NoValid(2, "input")},
      {"the first copy without a valid output", [](json& c) { c[0]["output_info_"]["valid_"] = false; },
       NoValid(0, "output")},
      // Descriptor fields not as the format writes them: each was read as
      // another value (0, the temporary memory, the low 32 bits) and ran.
      {"a stride_ written as the string \"32\"", [](json& c) { c[1]["input_info_"]["stride_"] = "32"; },
       Descriptor(1, "input_info_.stride_ is string, not an unsigned integer")},
      {"a data_flag written as a string", [](json& c) { c[0]["output_info_"]["data_flag"] = "4"; },
       Descriptor(0, "output_info_.data_flag is string, not an unsigned integer")},
      {"a data_flag written as a float", [](json& c) { c[0]["output_info_"]["data_flag"] = 4.0; },
       Descriptor(0, "output_info_.data_flag is number, not an unsigned integer")},
      {"a data_flag of no known kind (7)", [](json& c) { c[1]["output_info_"]["data_flag"] = 7; },
       Descriptor(1, "output_info_.data_flag = 7 is no kind of memory")},
      {"a len_ of 2^32 + 128", [](json& c) { c[1]["input_info_"]["len_"] = (uint64_t{1} << 32) + 128; },
       Descriptor(1, "input_info_.len_ = 4294967424 is beyond its 32 bits")},
      {"a missing data_flag", [](json& c) { c[0]["input_info_"].erase("data_flag"); },
       Descriptor(0, "input_info_.data_flag is missing")},
      {"a missing stride_", [](json& c) { c[1]["output_info_"].erase("stride_"); },
       Descriptor(1, "output_info_.stride_ is missing")},
      {"planar fields written as 0", [](json& c) { c[1]["output_info_"].update({{"loop3d_", 0}, {"stride3d_", 0}}); },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json mutated = doc;
    json* copies = nullptr;
    for (auto& l : mutated["layer_list"]) {
      if (l["op_type"] == 270 && l["output_names"][0] == "y") copies = &l["attr"]["src_attr"]["device_node_"]["m2m_param_"]["m2m_params_"];
    }
    ASSERT_NE(copies, nullptr);
    ASSERT_EQ(copies->size(), 2u);
    ASSERT_EQ((*copies)[1]["output_info_"]["addr_"].get<uint64_t>(), 0x20000000u + 128);
    c.mutate(*copies);
    RtGraph g;
    std::string log;
    const HX_ErrorCode code = LoadCopyLayers(g, mutated, "./copy_logs_" + std::to_string(n++), log);
    if (c.message.empty()) {
      EXPECT_EQ(code, HX_SUCCESS) << log;
      continue;
    }
    EXPECT_EQ(code, HX_MODEL_CREATE_OP_ERROR);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

// One copy of a generated copy layer: `rows` rows of `len` bytes written
// every `stride` bytes from byte `at` of the layer's output (read from the
// first bytes of x, over and over).
struct RowCopy {
  uint64_t at;
  uint32_t len;
  uint64_t rows;
  uint64_t stride;
  uint64_t planes = 1;  // of `rows` rows each, every `stride3d` bytes
  uint64_t stride3d = 0;
};

// A copy layer made from the copy sample's strided one (op index 4): output
// `name` of `bytes` bytes written by `copies`.
json CopyLayer(const json& doc, int index, const std::string& name, uint64_t bytes,
               const std::vector<RowCopy>& copies) {
  json layer;
  for (const auto& l : doc["layer_list"]) {
    if (l["op_type"] == 270 && l["output_names"][0] == "z") layer = l;
  }
  EXPECT_TRUE(layer.is_object());
  layer["layer_index"] = index;
  layer["output_names"] = {name};
  layer["output_property"] = {{name, {{"data_type", 0}, {"static_bytes", bytes}, {"static_shape", {bytes}}}}};
  json& list = layer["attr"]["src_attr"]["device_node_"]["m2m_param_"]["m2m_params_"];
  const json one = list[0];
  list = json::array();
  for (const RowCopy& c : copies) {
    json copy = one;
    copy["input_info_"].update({{"len_", c.len}, {"loop_", c.rows - 1}, {"stride_", 0}, {"loop3d_", c.planes - 1}});
    copy["output_info_"].update({{"addr_", 0x20000000 + c.at}, {"len_", c.len}, {"loop_", c.rows - 1},
                                 {"stride_", c.stride}, {"loop3d_", c.planes - 1}, {"stride3d_", c.stride3d}});
    copy["output_tensor_name_"] = name;
    list.push_back(std::move(copy));
  }
  return layer;
}

// The copy check walks a copy's rows as progressions and takes whole periods
// where copies tile them: a million strided rows cost a few units of the
// model's budget. Every progression and every row walked (those of the first
// period of a skip included) count against one budget of the model, so the
// check never costs more than walking the rows one by one; the layer that
// would pass the budget is refused with a line.
TEST(CopySampleLoad, CopyRowsAreCheckedWithinOneBudgetPerModel) {
  const Sample s = LoadSample("copy");
  const json doc = json::from_msgpack(s.graph);
  constexpr uint64_t kRows = uint64_t{1} << 20;
  // Bytes 0, 2, 4, ... (stride 2), 1, 5, 9, ... and 3, 7, 11, ... (stride 4):
  // 3 progressions and 4m + 1 rows, the bound exactly for this m.
  constexpr uint64_t m = (rt_graph::kMaxCheckedCopyRows - 4) / 4;
  static_assert(3 + (2 * m + 1) + 2 * m == rt_graph::kMaxCheckedCopyRows, "the mixed layer takes the whole budget");
  const std::vector<RowCopy> mixed = {{0, 1, 2 * m + 1, 2}, {1, 1, m, 4}, {3, 1, m, 4}};
  struct Case {
    const char* what;
    std::vector<json> layers;
    std::string message;  // empty: loads
    uint64_t most = rt_graph::kMaxCheckedCopyRows;  // units of the budget the check may take
    uint64_t least = 0;                             // and must take
  };
  // An output tiled by 40,000 segments of 16 bytes, each two copies of 2
  // rows of 4 bytes 8 bytes apart: each copy is one progression, and the
  // rows of a segment's first period are walked before its second is
  // skipped: two units a copy, half what the same bytes as 160,000 one-row
  // copies take.
  constexpr uint64_t kSegments = 40000;
  auto pairs = [](uint64_t segments) {
    std::vector<RowCopy> copies;
    for (uint64_t k = 0; k < segments; ++k) {
      copies.push_back({16 * k, 4, 2, 8});
      copies.push_back({16 * k + 4, 4, 2, 8});
    }
    return copies;
  };
  const Case cases[] = {
      {"a million rows written one after the other",
       {CopyLayer(doc, 10, "c", 16 * kRows, {{0, 16, kRows, 16}})}, "", 2},
      {"two copies of a million rows interleaved",
       {CopyLayer(doc, 10, "c", 32 * kRows, {{0, 16, kRows, 32}, {16, 16, kRows, 32}})}, "", 8},
      {"three copies of a million rows interleaved",
       {CopyLayer(doc, 10, "c", 48 * kRows, {{0, 16, kRows, 48}, {16, 16, kRows, 48}, {32, 16, kRows, 48}})}, "", 12},
      {"two copies of planes of 4 rows interleaved plane by plane",
       {CopyLayer(doc, 10, "c", 32 * kRows, {{0, 16, 4, 16, kRows / 4, 128}, {64, 16, 4, 16, kRows / 4, 128}})}, "", 8},
      {"two copies of planes of 4 strided rows interleaved row by row",
       {CopyLayer(doc, 10, "c", 32 * kRows, {{0, 16, 4, 32, kRows / 4, 128}, {16, 16, 4, 32, kRows / 4, 128}})}, "", 8},
      {"planes whose rows do not line up, split into one progression per row position",
       {CopyLayer(doc, 10, "c", 96 * (kRows / 2),
                  {{0, 16, 2, 32, kRows / 2, 96}, {16, 16, 2, 32, kRows / 2, 96}, {64, 32, 1, 0, kRows / 2, 96}})},
       "", 20},
      {"interleaved copies of a million rows cost two units: the three strides then just fit",
       {CopyLayer(doc, 10, "c", 32 * kRows, {{0, 16, kRows, 32}, {16, 16, kRows, 32}}),
        CopyLayer(doc, 11, "d", 4 * (m - 1) + 1, {{0, 1, 2 * m - 1, 2}, {1, 1, m - 1, 4}, {3, 1, m - 1, 4}})},
       ""},
      {"20000 layers of a million rows each",
       [&] {
         std::vector<json> many;
         for (int i = 0; i < 20000; ++i) {
           many.push_back(CopyLayer(doc, 10 + i, "c" + std::to_string(i), 16 * kRows, {{0, 16, kRows, 16}}));
         }
         return many;
       }(),
       "", 2 * 20000},
      {"40,000 segments of two 2-row copies each",
       {CopyLayer(doc, 10, "c", 16 * kSegments, pairs(kSegments))}, "", 2 * 2 * kSegments, 2 * 2 * kSegments},
      {"2,000 such segments, one copy of them a byte short",
       {CopyLayer(doc, 10, "c", 16 * 2000, [&] {
          auto cut = pairs(2000);
          cut[2 * 1000 + 1].len = 3;
          return cut;
        }())},
       "copy M2M op index 10: its copies leave bytes [16007, 16008) of output c unwritten"},
      {"interleaved copies that write a row twice",
       {CopyLayer(doc, 10, "c", 32 * kRows, {{0, 16, kRows, 32}, {16, 32, kRows, 32}})},
       "copy M2M op index 10: its copies write bytes [32, 48) of output c twice"},
      {"interleaved copies that leave the last row of one unwritten",
       {CopyLayer(doc, 10, "c", 32 * kRows, {{0, 16, kRows, 32}, {16, 16, kRows - 1, 32}})},
       "copy M2M op index 10: its copies leave bytes [33554416, 33554432) of output c unwritten"},
      {"rows of three strides, at the bound", {CopyLayer(doc, 10, "c", 4 * m + 1, mixed)}, ""},
      {"rows of three strides, then one more copy past the bound",
       {CopyLayer(doc, 10, "c", 4 * m + 1, mixed), CopyLayer(doc, 11, "d", 16, {{0, 16, 1, 16}})},
       "copy M2M op index 11: checking the copies into output d takes the model past 4194304 rows of copies"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json mutated = doc;
    mutated["layer_list"] = c.layers;
    RtGraph g;
    std::string log;
    const HX_ErrorCode code = LoadCopyLayers(g, mutated, "./copy_budget_logs_" + std::to_string(n++), log);
    if (c.message.empty()) {
      EXPECT_EQ(code, HX_SUCCESS) << log;
      const uint64_t used = rt_graph::kMaxCheckedCopyRows - *g.impl()->const_property->copy_check_budget;
      EXPECT_LE(used, c.most);
      EXPECT_GE(used, c.least);
      continue;
    }
    EXPECT_EQ(code, HX_MODEL_CREATE_OP_ERROR);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

// A Gather whose attribute string does not read whole, or whose lib_name is
// no string, is refused at load: each ran before with the items before the
// damaged one, or with none (axis 0 instead of the written -1: another
// output than numpy's). As written, and with the same axis written
// otherwise, it loads.
TEST(GatherSampleLoad, DamagedAttributeStringsAreRefusedAtLoad) {
  const Sample s = MakeSample("gather_attrs", zn_test::ParseJson(R"({
    "inputs": [{"name": "x", "dtype": "float32", "shape": [5, 4]}],
    "constants": [{"name": "cols", "dtype": "int64", "shape": [2], "values": [3, 1]}],
    "layers": [{"op": "Gather", "inputs": ["x", "cols"], "outputs": ["c"], "attributes": {"axis": -1}}],
    "outputs": [{"name": "c", "dtype": "float32", "shape": [5, 2]}]})"));
  const json doc = json::from_msgpack(s.graph);
  struct Case {
    const char* what;
    json lib_name;  // null: the member removed
    bool loads;
  };
  const Case cases[] = {
      {"as written", "I:axis=1", true},
      {"the same axis counted from the end", "I:axis=-1", true},
      {"the last item unreadable", "I:axis=1;I:axis=99999999999999999999", false},
      {"trailing text", "I:axis=1x", false},
      {"the axis twice", "I:axis=1;I:axis=-1", false},
      {"the axis under the skipped tag", "E:axis=1", false},
      {"the axis under an unknown tag", "X:axis=1", false},
      {"the axis under an empty tag", ":axis=1", false},
      {"the axis under another tag's value", "A:axis=1", false},
      {"lib_name as bin", json::binary({'I', ':', 'a', 'x', 'i', 's', '=', '1'}), false},
      {"lib_name as a list", json::array({"I:axis=1"}), false},
      {"lib_name as an int", 1, false},
      {"lib_name as nil", json(json::value_t::null), false},
      {"lib_name as a map", json{{"axis", 1}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json mutated = doc;
    json* attr = nullptr;
    for (auto& l : mutated["layer_list"]) {
      if (l["op_type"] == 238 && l["attr"]["func_name"] == "Gather") attr = &l["attr"];
    }
    ASSERT_NE(attr, nullptr);
    ASSERT_EQ((*attr)["lib_name"], "I:axis=1") << "the writer's attribute string (the axis normalised)";
    (*attr)["lib_name"] = c.lib_name;
    RtGraph g;
    std::string log;
    const HX_ErrorCode code = LoadCopyLayers(g, mutated, "./gather_logs_" + std::to_string(n++), log);
    if (c.loads) {
      EXPECT_EQ(code, HX_SUCCESS) << log;
      continue;
    }
    EXPECT_EQ(code, HX_MODEL_CREATE_OP_ERROR);
    EXPECT_NE(log.find("of output c"), std::string::npos) << log;
  }
}

}  // namespace
