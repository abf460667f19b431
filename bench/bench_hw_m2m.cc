// Host overhead per run of a small static memory-to-memory layer on the
// emulated engines. Three rows over the same 256-byte copy from the graph's
// constants into a static tensor:
//   ServiceCall: the peer, a call record handed straight to the local
//     runtime service for the layer's encoded message and awaited;
//   LayerRun: the layer's Run (checks, flag tests, the same call, timing);
//   GraphRun: a whole runner run (caller memory bound and released, both
//     layers: constant -> t, then t -> the caller's output y).
// LayerRun - ServiceCall is the layer's own host work per run, GraphRun -
// 2 x ServiceCall that of the runner with two such layers.
//
// usage: bench_hw_m2m [Google Benchmark options]. The engines' firmware is
// the build's (its bin folder first on PATH).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_hw_layers.h"
#include "rtgraph/rt_mem_pool.h"
#include "runtime_rts_server/rts_service.h"
#include "tools/ARM/HXDevMem.h"
#include "zn_test/device_mem.h"
#include "zn_test/sample_graph.h"
#include "bench_main.h"

namespace {

using json = nlohmann::json;
using namespace rt_graph;

constexpr uint64_t kBytes = 256;

json Desc(int flag, uint64_t addr) {
  return json{{"valid_", true}, {"addr_", addr}, {"len_", kBytes}, {"loop_", 0}, {"stride_", 0}, {"data_flag", flag}};
}

json CopyLayer(int index, const std::string& in, const std::string& out, int in_flag, uint64_t in_addr,
               uint64_t static_offset) {
  json node{{"type_", 5},
            {"m2m_param_",
             {{"type_", 2},
              {"layer_number_", index},
              {"m2m_params_", json::array({{{"input_info_", Desc(in_flag, in_addr)},
                                            {"output_info_", Desc(4, 0x20000000)},
                                            {"input_tensor_name_", in_flag == 1 ? std::string() : in},  // constants by offset alone
                                            {"output_tensor_name_", out}}})}}}};
  json l{{"layer_index", index},
         {"op_type", 270},
         {"input_names", in_flag == 1 ? json::array() : json::array({in})},
         {"output_names", {out}},
         {"output_property",
          {{out,
            {{"data_type", 3}, {"is_static_data", true}, {"static_offset", static_offset}, {"static_bytes", kBytes},
             {"static_shape", {64}}}}}},
         {"attr", {{"src_attr", {{"object_class", "HXHardwareAttr"}, {"device_node_", node}}}}}};
  return l;
}

// The graph: t = constants[0:256] (a static layer touching no caller memory),
// y = t (a graph output).
json Graph() {
  json doc = json::parse(R"({"order_list": [1, 2], "model_version_info_map": {"static_mem_pool_size": "512"},
    "const_data_len": 256, "input_names": [], "output_names": ["y"], "input_property": {}})");
  doc["layer_list"] = json::array({CopyLayer(1, "c", "t", 1, 0, 0), CopyLayer(2, "t", "y", 3, 0x20000000, 256)});
  return doc;
}

struct Fixture {
  Fixture() {
    ok = StartUpDevice(0) == HX_SUCCESS;
    pool = CreateMemPool(0, 1 << 20);
    void* p = nullptr;
    HXDevMemMalloc(&p, kBytes, 0u);
    constants = zn_test::ConstMem(0);
    constants.phy_address = reinterpret_cast<uintptr_t>(p);
    constants.mem_size = kBytes;
    const json doc = Graph();
    ok = ok && pool && p != nullptr &&
         graph.LoadGraph(std::stringstream(zn_test::Msgpack(doc)), constants, 0, "bench") == HX_SUCCESS &&
         graph.LoadGraphLayers(0, std::stringstream(zn_test::Msgpack(doc)), 1) == HX_SUCCESS &&
         graph.LoadConstData(nullptr, 0) == HX_SUCCESS && graph.SetRunSource(pool) == HX_SUCCESS;
    void* out = nullptr;
    HXDevMemMalloc(&out, 4096, 0u);
    ok = ok && out != nullptr;
    RtIOTensor y;
    y.dtype = 3;
    y.bytes = kBytes;
    y.data = std::make_shared<RtIOData>();
    y.data->phy_address = reinterpret_cast<uintptr_t>(out);
    io.SetIO("y", y);
  }
  bool ok = false;
  std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool;
  HX_DeviceMem constants{};
  RtGraph graph;
  RtLayerIO io;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void ServiceCall(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("the graph or the engines could not be set up");
  auto& layer = static_cast<RtHwOp&>(*f.graph.impl()->run_layer_map_.at(1));
  const std::shared_ptr<RtHwOpAttr> attr = layer.attr();
  for (auto _ : state) {
    rts_service::LocalCallData call;
    call.attr = attr;
    std::error_code ec;
    LocalService().InferLocalProc(0, &call, ec);
    std::unique_lock<std::mutex> lock(call.mtx);
    call.cv.wait(lock, [&call] { return call.done.load(); });
    if (call.result != HX_SUCCESS) return state.SkipWithError("the engine call failed");
  }
}

void LayerRun(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("the graph or the engines could not be set up");
  RtGraph::RtGraphImpl& impl = *f.graph.impl();
  RtLayer& layer = *impl.run_layer_map_.at(1);
  for (auto _ : state) {
    if (layer.Run(impl.run_layers_io_) != HX_SUCCESS) return state.SkipWithError(layer.ErrorMsg().c_str());
  }
}

void GraphRun(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("the graph or the engines could not be set up");
  RtGraphRunInfo info;
  std::string text;
  for (auto _ : state) {
    if (f.graph.impl()->Run(f.io, info, text) != HX_SUCCESS) return state.SkipWithError(text.c_str());
  }
}

BENCHMARK(ServiceCall)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LayerRun)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(GraphRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The runtime takes the firmware's folders from PATH as it was while its
// library loaded (a change of the environment later is not seen, and would
// race with its threads). So the program puts the build's bin folder first
// on PATH and starts itself again, before any benchmark, when it was not
// started so: the new image's runtime then loads with that PATH. True when
// PATH already starts with it.
bool FirmwareFolderFirstOnPath(char** argv) {
  const char* path = std::getenv("PATH");
  const std::string dir = ZN_FIRMWARE_DIR;
  const std::string current = path != nullptr ? path : "";
  if (current == dir || current.rfind(dir + ":", 0) == 0) return true;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("PATH=" + dir + (current.empty() ? "" : ":" + current));
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  execve(ZN_BENCH_PROGRAM, argv, envp.data());
  std::fprintf(stderr, "bench_hw_m2m: cannot start %s again with its firmware folder on PATH: %s\n",
               ZN_BENCH_PROGRAM, std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!FirmwareFolderFirstOnPath(argv)) return 1;
  return zn_bench::RunBenchmarkMain(argc, argv, [] { return zn::platform::CheckDie() == 0; });
}
