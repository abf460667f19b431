// Runs of the sample model files through the runtime API (a context with one
// runner per stream, as zno_executor sets it up), through the simple graph C
// interface (one model and context per process) and straight through the
// graph runner on the calling thread, at 1, 2, 4 and 8 streams (benchmark
// threads). Each run's latency is kept: the counters give runs per second
// (all streams), the median and 99th percentile latency in microseconds.
//
// Parts/* split real runs of one stream, so that a slower run shows where the
// time went (bench/compare_models.py prints the split):
// - Parts/run/<model>: synchronous runs through the runtime API, each timed by
//   the caller (run_us) and by the runtime itself (graph_us: the runtime's own
//   time of the graph run, binding included, as its status report gives it);
//   the difference is the runtime API's bookkeeping around a run (checks,
//   job, accounting). Medians over the runs.
// - Parts/async_run/<model>: the same runs started with AsyncRun and waited
//   for with AsyncWait: they run on the context's runner thread, so the excess
//   over Parts/run is the hand-off to that thread and back.
// - Parts/operators/<model>: the model's CPU operators alone, run one after
//   the other on host buffers of the run's shapes (shape derivation and the
//   element loops that a run of the graph runner calls).
// - Parts/map_unmap_io/<model>, Parts/device_copy_outputs/<model>: the device
//   calls a run makes for the caller's memory: one map and unmap of every
//   caller input and output, one device copy of every output.
//
// usage: bench_models [--benchmark_filter=...] [Google Benchmark options]
// The sample models are read from $ZN_EXAMPLES_DIR (default: the build's
// examples folder).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "hx_rt/hx_rt.h"
#include "hx_rt/rt_status.h"
#include "opregister/registry.h"
#include "platform/platform.h"
#include "bench_main.h"
#include "serialize/inline_container.h"
#include "simplegraph/simplegraph.h"
#include "tools/ARM/HXDevMem.h"
#include "zn_test/device_mem.h"
#include "zn_test/sample_io.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* const kModels[] = {"postprocess", "preprocess", "add"};
const int kStreams[] = {1, 2, 4, 8};
constexpr int kSimpleGraphOk = 1040000;

std::string ExamplesDir() {
  const char* env = std::getenv("ZN_EXAMPLES_DIR");
  return env != nullptr && env[0] != '\0' ? env : ZN_EXAMPLES_DIR;
}

using zn_test::IoTensor;
using zn_test::SampleIo;

SampleIo LoadIo(const std::string& name) { return zn_test::LoadSampleIo(ExamplesDir() + "/" + name + ".io"); }

HX_DeviceMem Resource(int dev) { return zn_test::ConstMem(dev); }

// One block of device 0 with a process view, as a caller holds its tensors.
class Block {
 public:
  explicit Block(size_t size) : size_(size) {
    void* phy = nullptr;
    if (HXDevMemMalloc(&phy, size, 0u) != 0 || HXDevAddrMap(phy, size, &vir_, 0, 0u) != 0) {
      throw std::runtime_error("no device memory for the benchmark");
    }
    phy_ = reinterpret_cast<uint64_t>(phy);
  }
  ~Block() {
    HXDevAddrUnmap(reinterpret_cast<void*>(phy_), vir_, size_, 0u);
    HXDevMemFree(reinterpret_cast<void*>(phy_), 0u);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  void* vir() const { return vir_; }
  uint64_t phy() const { return phy_; }
  hx_rt::Tensor Tensor(const IoTensor& t) const {
    HX_DeviceMem mem = Resource(0);
    mem.phy_address = phy_;
    mem.vir_address = vir_;
    mem.mem_size = size_;
    return hx_rt::Tensor(mem, t.shape, t.dtype);
  }

 private:
  size_t size_;
  uint64_t phy_ = 0;
  void* vir_ = nullptr;
};

// One stream's caller memory: inputs filled with the reference inputs.
struct StreamIo {
  explicit StreamIo(const SampleIo& io) {
    std::vector<hx_rt::Tensor> in, out;
    for (const IoTensor& t : io.inputs) {
      blocks.push_back(std::make_unique<Block>(t.bytes.size()));
      std::memcpy(blocks.back()->vir(), t.bytes.data(), t.bytes.size());
      in.push_back(blocks.back()->Tensor(t));
    }
    for (const IoTensor& t : io.outputs) {
      blocks.push_back(std::make_unique<Block>(t.bytes.size()));
      out.push_back(blocks.back()->Tensor(t));
    }
    inputs = {in};
    outputs = {out};
  }
  std::vector<std::unique_ptr<Block>> blocks;
  hx_rt::TensorGroups inputs, outputs;
};

// Latencies of all streams of one benchmark, reported by the last stream.
class Latencies {
 public:
  void Add(std::vector<double>* mine) {
    std::lock_guard<std::mutex> lock(mu_);
    all_.insert(all_.end(), mine->begin(), mine->end());
  }
  // Median and 99th percentile in microseconds; clears for the next round.
  std::pair<double, double> TakePercentiles() {
    std::lock_guard<std::mutex> lock(mu_);
    std::pair<double, double> p{0, 0};
    if (!all_.empty()) {
      std::sort(all_.begin(), all_.end());
      p = {all_[all_.size() / 2], all_[std::min(all_.size() - 1, all_.size() * 99 / 100)]};
    }
    all_.clear();
    return p;
  }

 private:
  std::mutex mu_;
  std::vector<double> all_;
};

// Times every run of one stream and reports the counters of the benchmark.
template <typename RunOnce>
void TimedRuns(benchmark::State& state, Latencies* lat, RunOnce run) {
  std::vector<double> mine;
  mine.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!run()) {
      state.SkipWithError("run failed");
      break;
    }
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  lat->Add(&mine);
  // Every stream reports the same figures (an average over streams keeps them).
  static std::mutex barrier_mu;
  static std::condition_variable barrier_cv;
  static int arrived = 0;
  static int generation = 0;
  static std::pair<double, double> shared;
  {
    std::unique_lock<std::mutex> lock(barrier_mu);
    const int gen = generation;
    if (++arrived == state.threads()) {
      shared = lat->TakePercentiles();
      arrived = 0;
      ++generation;
      barrier_cv.notify_all();
    } else {
      barrier_cv.wait(lock, [&] { return generation != gen; });
    }
  }
  state.counters["p50_us"] = benchmark::Counter(shared.first, benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(shared.second, benchmark::Counter::kAvgThreads);
}

// ---- The runtime API ------------------------------------------------------------------

// One loaded model and a context with one runner per stream, shared by the
// benchmark's streams; made by the first stream, released after the last.
struct ApiModel {
  hx_rt::Graph graph;
  hx_rt::Model* model = nullptr;
  std::unique_ptr<hx_rt::Context> context;
  SampleIo io;
  ~ApiModel() {
    context.reset();
    if (model != nullptr) graph.ReleaseModel(model);
  }
};

std::shared_ptr<ApiModel> MakeApiModel(const std::string& name, int streams) {
  auto m = std::make_shared<ApiModel>();
  m->io = LoadIo(name);
  if (m->graph.ParserZnoConfig(ExamplesDir() + "/" + name + ".zno", std::string(), 0) != HX_SUCCESS) return nullptr;
  const hx_rt::ModelInfo info = m->graph.GetModelInfo("main_graph");
  if (m->graph.LoadModel(info, 0, &m->model, false, nullptr) != HX_SUCCESS) return nullptr;
  m->context = std::make_unique<hx_rt::Context>(m->model, static_cast<uint32_t>(streams), false, nullptr);
  return m;
}

// Shared per benchmark: the first stream to arrive makes it.
template <typename T>
class PerBenchmark {
 public:
  template <typename Make>
  std::shared_ptr<T> Get(benchmark::State& state, Make make) {
    std::lock_guard<std::mutex> lock(mu_);
    if (users_++ == 0) value_ = make();
    (void)state;
    return value_;
  }
  void Put() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--users_ == 0) value_.reset();
  }

 private:
  std::mutex mu_;
  int users_ = 0;
  std::shared_ptr<T> value_;
};

void BM_RuntimeApi(benchmark::State& state, const std::string& name) {
  static PerBenchmark<ApiModel> shared;
  static Latencies lat;
  auto m = shared.Get(state, [&] { return MakeApiModel(name, state.threads()); });
  if (!m) {
    state.SkipWithError("model not loaded");
    shared.Put();
    return;
  }
  {
    StreamIo io(m->io);
    hx_rt::Value result;
    TimedRuns(state, &lat, [&] { return m->context->Run(io.inputs, io.outputs, result) == HX_SUCCESS; });
  }
  m.reset();
  shared.Put();
}

// ---- The simple graph C interface ----------------------------------------------------------

struct SimpleGraphModel {
  std::unique_ptr<zn::serialize::StreamReader> reader;
  SampleIo io;
  bool ok = false;
  ~SimpleGraphModel() {
    if (ok) zn_simplegraph_destory();
  }
};

void BM_SimpleGraph(benchmark::State& state, const std::string& name) {
  static PerBenchmark<SimpleGraphModel> shared;
  static Latencies lat;
  auto m = shared.Get(state, [&] {
    auto s = std::make_shared<SimpleGraphModel>();
    s->io = LoadIo(name);
    s->reader = std::make_unique<zn::serialize::StreamReader>(ExamplesDir() + "/" + name + ".zno");
    s->ok = s->reader->Status() && zn_simplegraph_init(s->reader.get(), 0) == kSimpleGraphOk;
    return s;
  });
  if (!m->ok) {
    state.SkipWithError("model not loaded");
    m.reset();
    shared.Put();
    return;
  }
  {
    StreamIo io(m->io);
    auto group = [](const std::vector<hx_rt::Tensor>& ts) {
      std::vector<hx_rt::Value> items(ts.begin(), ts.end());
      hx_rt::Value inner;
      inner.SetArray(std::move(items));
      hx_rt::Value outer;
      outer.SetArray({inner});
      return outer;
    };
    hx_rt::Params p;
    p.args["input"] = group(io.inputs[0]);
    p.args["output"] = group(io.outputs[0]);
    const hx_rt::Value request = p.args;
    TimedRuns(state, &lat, [&] {
      p.args = request;
      return zn_simplegraph_run(&p) == kSimpleGraphOk;
    });
  }
  m.reset();
  shared.Put();
}

// ---- Parts of a run ------------------------------------------------------------------------

// Mapping and unmapping every caller input and output once, as a run of the
// graph runner does with the caller's memory.
void BM_PartMapUnmap(benchmark::State& state, const std::string& name) {
  const SampleIo sample = LoadIo(name);
  StreamIo io(sample);
  void* handle = nullptr;
  HXGetResource(0u, &handle);
  std::vector<std::pair<uint64_t, unsigned long>> ranges;
  for (const auto& g : {io.inputs[0], io.outputs[0]}) {
    for (const hx_rt::Tensor& t : g) ranges.push_back({t.DeviceMem().phy_address, t.Bytes()});
  }
  for (auto _ : state) {
    for (const auto& [phy, bytes] : ranges) {
      void* vir = nullptr;
      void* p = reinterpret_cast<void*>(phy);
      if (HXDevAddrMapInDifferProcess(p, bytes, &vir, 0, handle) != 0 ||
          HXDevAddrUnmapInDifferProcess(p, vir, bytes, handle) != 0) {
        state.SkipWithError("map failed");
        break;
      }
    }
  }
}

// One device-to-device copy of every output of the model, as the run makes
// into the caller's memory.
void BM_PartDeviceCopy(benchmark::State& state, const std::string& name) {
  const SampleIo sample = LoadIo(name);
  struct Copy {
    std::unique_ptr<Block> src, dst;
    unsigned long bytes;
  };
  std::vector<Copy> copies;
  int64_t total = 0;
  for (const IoTensor& t : sample.outputs) {
    copies.push_back({std::make_unique<Block>(t.bytes.size()), std::make_unique<Block>(t.bytes.size()),
                      static_cast<unsigned long>(t.bytes.size())});
    total += static_cast<int64_t>(t.bytes.size());
  }
  for (auto _ : state) {
    for (const Copy& c : copies) {
      if (HXDevMemD2d(reinterpret_cast<void*>(c.dst->phy()), reinterpret_cast<void*>(c.src->phy()), c.bytes, 0u) !=
          0) {
        state.SkipWithError("copy failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * total);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The runtime's own time of the last finished run of the model (milliseconds).
double LastRunMs(const std::string& path) {
  for (const hx_rt::ModelRunRecord& r : hx_rt::GetLoadedModels()) {
    if (r.model_path == path) return r.last_run_ms;
  }
  return 0;
}

// Real runs of one stream on a context of one runner, timed by the caller and
// by the runtime; asynchronous ones go through the runner thread.
void PartRuns(benchmark::State& state, const std::string& name, bool async) {
  auto m = MakeApiModel(name, 1);
  if (!m) {
    state.SkipWithError("model not loaded");
    return;
  }
  const hx_rt::ModelRunRecord* record = nullptr;
  const auto records = hx_rt::GetLoadedModels();
  for (const auto& r : records) {
    if (r.model_path.find(name + ".zno") != std::string::npos) record = &r;
  }
  const std::string key = record != nullptr ? record->model_path : std::string();
  StreamIo io(m->io);
  hx_rt::Value result;
  std::vector<double> wall, graph, outside;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    HX_ErrorCode rc;
    if (async) {
      const uint32_t id = m->context->AsyncRun(io.inputs, io.outputs, result);
      rc = m->context->AsyncWait(id);
    } else {
      rc = m->context->Run(io.inputs, io.outputs, result);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (rc != HX_SUCCESS) {
      state.SkipWithError("run failed");
      return;
    }
    // Read outside the timed span: the status report takes the runtime's locks.
    const double g = LastRunMs(key) * 1000.0;
    wall.push_back(us);
    graph.push_back(g);
    outside.push_back(us - g);
  }
  state.counters["run_us"] = Median(wall);
  state.counters["graph_us"] = Median(graph);
  state.counters["api_us"] = Median(outside);
}

void BM_PartRun(benchmark::State& state, const std::string& name) { PartRuns(state, name, false); }
void BM_PartAsyncRun(benchmark::State& state, const std::string& name) { PartRuns(state, name, true); }

// The model's CPU operators run one after the other on host buffers, in the
// order of the sample's description, with their registry keys as the runtime
// builds them (operator name and the element type of the first input).
class OperatorChain {
 public:
  explicit OperatorChain(const std::string& name) {
    const json desc = json::parse(zn_test::ReadSampleFile(ExamplesDir() + "/" + name + ".json"));
    for (const char* side : {"inputs", "constants"}) {
      if (!desc.contains(side)) continue;
      for (const json& t : desc.at(side)) {
        Add(t.at("name").get<std::string>(), t.at("shape").get<std::vector<long>>(),
            zn_test::SampleDtype(t.at("dtype").get<std::string>()));
      }
    }
    for (const json& l : desc.at("layers")) {
      const std::string op = l.at("op").get<std::string>();
      const auto ins = l.at("inputs").get<std::vector<std::string>>();
      const auto outs = l.at("outputs").get<std::vector<std::string>>();
      if (op == "Reshape") {
        // A reshape layer moves no data: the output is the input's memory.
        Slot& in = slots_.at(ins.at(0));
        std::vector<long> shape = l.at("shape").get<std::vector<long>>();
        long known = 1, elements = 1;
        for (long d : in.tensor.Shape()) elements *= d;
        for (long d : shape) known *= d > 0 ? d : 1;
        for (long& d : shape) d = d < 0 ? elements / known : d;
        slots_[outs.at(0)] = Slot{in.memory, Tensor(in.tensor.VirPtr(), shape, in.dtype, 0), in.dtype};
        continue;
      }
      Step step;
      for (const auto& n : ins) step.inputs.push_back(slots_.at(n).tensor);
      const HX_DataType type = slots_.at(ins.at(0)).dtype;
      step.plugin = CreateOpPlugin(op + Suffix(type));
      if (!step.plugin || !step.plugin->ParserConfig({op, ""})) throw std::runtime_error("no operator " + op);
      std::vector<std::vector<long>> shapes;
      if (!step.plugin->DynamicShapeDerived(step.inputs, shapes) || shapes.size() != outs.size()) {
        throw std::runtime_error("operator " + op + " derives no shapes");
      }
      const HX_DataType out_type = IsComparison(op) ? HX_Uint8 : type;
      for (size_t i = 0; i < outs.size(); ++i) {
        Add(outs[i], shapes[i], out_type);
        step.outputs.push_back(slots_.at(outs[i]).tensor);
      }
      steps_.push_back(std::move(step));
    }
  }

  // One pass: shape derivation and element loops of every operator.
  bool Run() {
    for (Step& s : steps_) {
      std::vector<std::vector<long>> shapes;
      if (!s.plugin->DynamicShapeDerived(s.inputs, shapes) || !s.plugin->Run(s.inputs, s.outputs)) return false;
    }
    return true;
  }

 private:
  struct alignas(64) Line {
    uint64_t word[8];
  };
  struct Slot {
    std::shared_ptr<std::vector<Line>> memory;
    Tensor tensor;
    HX_DataType dtype;
  };
  struct Step {
    std::shared_ptr<OpPlugin> plugin;
    std::vector<Tensor> inputs, outputs;
  };

  static bool IsComparison(const std::string& op) {
    return op == "EQ" || op == "GT" || op == "LT" || op == "GE" || op == "LE" || op == "NE";
  }
  static std::string Suffix(HX_DataType t) {
    switch (t) {
      case HX_Bool: case HX_Uint8: return "_uint8_t";
      case HX_Int32: return "_int32_t";
      case HX_Int64: return "_int64_t";
      case HX_Float64: return "_double";
      default: return "_float";
    }
  }
  void Add(const std::string& n, const std::vector<long>& shape, HX_DataType dtype) {
    long elements = 1;
    for (long d : shape) elements *= d;
    // Eight bytes per element hold every element type; zeros are a valid
    // value of each. Whole cache lines, aligned as the runtime's pool blocks
    // are: a walk over misaligned buffers splits a line with every vector
    // store and runs up to 15% slower than the runtime's does.
    auto memory = std::make_shared<std::vector<Line>>(static_cast<size_t>(std::max(1L, elements) + 7) / 8, Line{});
    slots_[n] = Slot{memory, Tensor(memory->data(), shape, dtype, 0), dtype};
  }

  std::map<std::string, Slot> slots_;
  std::vector<Step> steps_;
};

void BM_PartOperators(benchmark::State& state, const std::string& name) {
  std::unique_ptr<OperatorChain> chain;
  try {
    chain = std::make_unique<OperatorChain>(name);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    if (!chain->Run()) {
      state.SkipWithError("operator failed");
      return;
    }
  }
}

void Register() {
  for (const char* model : kModels) {
    const std::string name = model;
    for (int s : kStreams) {
      benchmark::RegisterBenchmark(("Model/runtime_api/" + name).c_str(), BM_RuntimeApi, name)
          ->Threads(s)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("Model/simplegraph/" + name).c_str(), BM_SimpleGraph, name)
          ->Threads(s)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(("Parts/run/" + name).c_str(), BM_PartRun, name)->UseRealTime();
    benchmark::RegisterBenchmark(("Parts/async_run/" + name).c_str(), BM_PartAsyncRun, name)->UseRealTime();
    benchmark::RegisterBenchmark(("Parts/operators/" + name).c_str(), BM_PartOperators, name)->UseRealTime();
    benchmark::RegisterBenchmark(("Parts/map_unmap_io/" + name).c_str(), BM_PartMapUnmap, name)->UseRealTime();
    benchmark::RegisterBenchmark(("Parts/device_copy_outputs/" + name).c_str(), BM_PartDeviceCopy, name)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  return zn_bench::RunBenchmarkMain(argc, argv, [] { return zn::platform::CheckDie() == 0; });
}
