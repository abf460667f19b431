// The runtime API on the emulated die: values and tensors, model files
// written with the container writer, loading, synchronous and asynchronous
// runs through the graph runtime, model-file objects under concurrent calls,
// malformed files and wrong inputs, encryption and device memory.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/process_owner.h"
#include "hx_rt/hx_rt.h"
#include "hx_rt/rt_status.h"
#include "model_fixture.h"
#include "zn_test/bounded_wait.h"
#include "zn_test/json_text.h"

namespace {

using namespace rtapi_test;
using hx_rt::Tensor;
using hx_rt::TensorGroups;
using hx_rt::Value;

// ---- Values and tensors -------------------------------------------------------------------

TEST(ValueTest, KindsCopiesAndErrors) {
  Value v;
  EXPECT_TRUE(v.IsNull());
  v["n"].SetInt(7);
  v["s"] = "text";
  v["list"].SetArray({Value(), Value()});
  v["list"][1].SetFloat(2.5);
  Value copy = v;
  copy["n"].SetInt(8);
  copy["list"][0].SetInt(1);
  EXPECT_EQ(v["n"].Int(), 7) << "copies are deep";
  EXPECT_TRUE(v["list"][0].IsNull());
  EXPECT_EQ(copy["list"][1].Float(), 2.5);
  EXPECT_EQ(v.Size(), 3u);
  EXPECT_EQ(v["s"].String(), "text");
  EXPECT_TRUE(v.HasKey("s"));
  EXPECT_FALSE(v["s"].HasKey("s"));

  const Value& cv = v;
  EXPECT_THROW(cv["missing"], std::out_of_range);
  EXPECT_THROW(cv["list"][5], std::out_of_range);
  EXPECT_THROW(cv["n"].String(), std::invalid_argument);
  EXPECT_THROW(v["n"]["x"], std::invalid_argument);
  EXPECT_THROW(v["s"].Int(), std::invalid_argument);
  EXPECT_THROW(v["n"].TensorRef(), std::invalid_argument);
  EXPECT_THROW(v["s"].Array(), std::invalid_argument);

  Value moved = std::move(copy);
  EXPECT_EQ(moved["n"].Int(), 8);
  EXPECT_TRUE(copy.IsNull()) << "a moved-from value reads as null";  // NOLINT(bugprone-use-after-move)
  copy.SetInt(3);
  EXPECT_EQ(copy.Int(), 3);

  HX_DeviceMem mem{};
  mem.phy_address = 0x1000;
  Value t = Tensor(mem, {2, 2}, HX_Int16);
  Value t2 = t;
  t2.TensorRef().DeviceMem().phy_address = 0x2000;
  EXPECT_EQ(t.TensorRef().DeviceMem().phy_address, 0x1000u) << "each copy has its own descriptor";
  t = t.TensorRef();  // assigning a tensor held by the value itself
  EXPECT_EQ(t.TensorRef().Bytes(), 8u);
}

TEST(ValueTest, SizesOfTypesAndShapes) {
  struct Case {
    std::vector<int64_t> shape;
    HX_DataType type;
    uint64_t bytes;
  };
  const Case cases[] = {
      {{2, 3}, HX_Float32, 24}, {{}, HX_Int64, 8},         {{4}, HX_Float16, 8},
      {{0, 5}, HX_Int8, 0},     {{2, -1}, HX_Float32, 0},  {{1LL << 40, 1LL << 40}, HX_Float32, 0},
      {{3}, HX_String, 0},      {{3}, HX_Bool, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hx_rt::ComputeMemsize(c.shape, c.type), c.bytes) << c.type;
    Tensor t(HX_DeviceMem{}, c.shape, c.type);
    EXPECT_EQ(t.Bytes(), c.bytes);
  }
  EXPECT_EQ(hx_rt::GetDataTypeSize(HX_Float64), 8u);
  EXPECT_EQ(hx_rt::GetDataTypeSize(HX_Unknown), 0u);
}

TEST(ValueTest, ConvertersRoundTrip) {
  hx_rt::ModelIOInfo io;
  io.input_names = {"x", "y"};
  io.output_names = {"z"};
  io.input_types = {HX_Float32, HX_Int8};
  io.input_shapes = {{1, 3, 2, 2}, {5}};
  io.input_bytes = {48, 5};
  io.output_types = {HX_Float16};
  io.output_shapes = {{1, 1000}};
  io.output_bytes = {2000};
  hx_rt::ModelIOInfo back;
  ASSERT_TRUE(hx_rt::detail::ValueConverter<hx_rt::ModelIOInfo>::To(
      hx_rt::detail::ValueConverter<hx_rt::ModelIOInfo>::From(io), &back));
  EXPECT_EQ(back.input_names, io.input_names);
  EXPECT_EQ(back.input_types, io.input_types);
  EXPECT_EQ(back.output_shapes, io.output_shapes);
  EXPECT_EQ(back.output_bytes, io.output_bytes);
  EXPECT_FALSE(hx_rt::detail::ValueConverter<hx_rt::ModelIOInfo>::To(Value(), &back));

  HX_DeviceMem mem{};
  mem.phy_address = 0x40;
  TensorGroups groups = {{Tensor(mem, {1}, HX_Int32)}, {Tensor(mem, {2}, HX_Int32), Tensor(mem, {3}, HX_Int8)}};
  TensorGroups out;
  ASSERT_TRUE(hx_rt::detail::ValueConverter<TensorGroups>::To(
      hx_rt::detail::ValueConverter<TensorGroups>::From(groups), &out));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[1].size(), 2u);
  EXPECT_EQ(out[1][1].Shape(), (std::vector<int64_t>{3}));
  EXPECT_EQ(out[1][1].DeviceMem().phy_address, 0x40u);
  Value bad;
  bad.SetArray({Value()});
  EXPECT_FALSE(hx_rt::detail::ValueConverter<TensorGroups>::To(bad, &out));
}

// ---- Models ----------------------------------------------------------------------------------

// Runs body(thread, round) for rounds rounds on each of threads threads at
// once; the count of false results per thread.
std::vector<int> FailuresOnThreads(int threads, int rounds, const std::function<bool(int, int)>& body) {
  std::vector<int> failures(static_cast<size_t>(threads), 0);
  std::vector<zn_test::BoundedThread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) failures[static_cast<size_t>(t)] += body(t, r) ? 0 : 1;
    });
  }
  for (auto& th : running) th.Join("the runs on several threads");
  return failures;
}

class ModelTest : public testing::Test {
 protected:
  void SetUp() override { records_.Write(path_); }
  // A parsed graph and its loaded model on device 0.
  hx_rt::Model* Load(hx_rt::Graph& g, const std::string& rename = "") {
    EXPECT_EQ(g.ParserZnoConfig(path_, std::string(), 0), HX_SUCCESS);
    hx_rt::ModelInfo info = g.GetModelInfo("main_graph");
    if (!rename.empty()) info.model_name = rename;
    hx_rt::Model* m = nullptr;
    EXPECT_EQ(g.LoadModel(info, 0, &m, false, nullptr), HX_SUCCESS);
    return m;
  }
  ModelRecords records_;
  std::string path_ = "model.zno";
};

TEST_F(ModelTest, InfoDescribesTheGraph) {
  hx_rt::Graph g;
  ASSERT_EQ(g.ParserZnoConfig(path_, std::string(), 0), HX_SUCCESS);
  const hx_rt::ModelInfo info = g.GetModelInfo("main_graph");
  EXPECT_EQ(info.model_name, "main_graph");
  EXPECT_EQ(info.model_md5, Md5Hex(records_.document));
  EXPECT_EQ(info.model_path, path_);
  EXPECT_EQ(info.mem_pool_size, 4096u);
  EXPECT_EQ(info.const_data_size, 24u);
  EXPECT_EQ(g.GetModelInfo("other").model_name, "");

  hx_rt::Model* m = nullptr;
  ASSERT_EQ(g.LoadModel(info, 0, &m, false, nullptr), HX_SUCCESS);
  ASSERT_NE(m, nullptr);
  const hx_rt::ModelIOInfo& io = m->GetIOInfo();
  EXPECT_EQ(io.input_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(io.output_names, (std::vector<std::string>{"y"}));
  EXPECT_EQ(io.input_types, (std::vector<HX_DataType>{HX_Float32, HX_Float32}));
  EXPECT_EQ(io.input_shapes[0], (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(io.output_bytes, (std::vector<int64_t>{24}));
  EXPECT_EQ(m->GetDeviceId(), 0);
  EXPECT_TRUE(m->Init(false));
  EXPECT_EQ(g.ReleaseModel(m), HX_SUCCESS);
  EXPECT_EQ(g.ReleaseModel(nullptr), HX_MODEL_IS_EMPTY);
}

// A Graph parsed from a path reads its graph's records again for every load
// instead of keeping them (a model's constants are then held once, by the
// model): from the file it parsed, whatever comes to lie at the path, and
// only as long as that file's records still have the bytes it parsed.
TEST_F(ModelTest, GraphLoadsFromTheFileItParsed) {
  auto runs = [](hx_rt::Model* m) {
    hx_rt::Context ctx(m, 1, false, nullptr);
    Group grp(2.0f);
    TensorGroups in = {grp.Inputs()}, out = {grp.Outputs()};
    Value extra;
    return ctx.Run(in, out, extra) == HX_SUCCESS && grp.Correct();
  };
  hx_rt::Graph g;
  ASSERT_EQ(g.ParserZnoConfig(path_, std::string(), 0), HX_SUCCESS);
  const hx_rt::ModelInfo info = g.GetModelInfo("main_graph");
  // Another file renamed over the path, and the path's file removed.
  {
    std::FILE* f = std::fopen("other.zno", "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a model file", f);
    std::fclose(f);
  }
  ASSERT_EQ(std::rename("other.zno", path_.c_str()), 0);
  hx_rt::Model* first = nullptr;
  hx_rt::Model* second = nullptr;
  ASSERT_EQ(g.LoadModel(info, 0, &first, false, nullptr), HX_SUCCESS);
  ASSERT_EQ(std::remove(path_.c_str()), 0);
  ASSERT_EQ(g.LoadModel(info, 0, &second, false, nullptr), HX_SUCCESS) << "every load reads the records again";
  EXPECT_TRUE(runs(first));
  EXPECT_TRUE(runs(second));
  EXPECT_EQ(g.ReleaseModel(first), HX_SUCCESS);
  EXPECT_EQ(g.ReleaseModel(second), HX_SUCCESS);
  // Loads on several threads at once read the one open file in turn.
  const auto failures = FailuresOnThreads(4, 3, [&](int, int) {
    hx_rt::Model* m = nullptr;
    const bool ok = g.LoadModel(info, 0, &m, false, nullptr) == HX_SUCCESS && runs(m);
    return g.ReleaseModel(m) == HX_SUCCESS && ok;
  });
  EXPECT_EQ(failures, std::vector<int>(4, 0));

  // A constant of the parsed file changed in place: the load is refused (the
  // record no longer matches the CRC-32 read at parsing), or it still has the
  // bytes that were parsed (a read buffer of the open file may hold them); it
  // never loads the changed constant.
  records_.Write(path_);
  hx_rt::Graph changed;
  ASSERT_EQ(changed.ParserZnoConfig(path_, std::string(), 0), HX_SUCCESS);
  const std::string whole = ReadFile(path_);
  const size_t at = whole.find(records_.const_data);
  ASSERT_NE(at, std::string::npos);
  {
    std::FILE* f = std::fopen(path_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(at + 1), SEEK_SET), 0);
    const char flipped = static_cast<char>(~whole[at + 1]);
    ASSERT_EQ(std::fwrite(&flipped, 1, 1, f), 1u);
    std::fclose(f);
  }
  hx_rt::Model* m = nullptr;
  if (changed.LoadModel(changed.GetModelInfo("main_graph"), 0, &m, false, nullptr) == HX_SUCCESS) {
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(runs(m)) << "the load took bytes that were not parsed";
    EXPECT_EQ(changed.ReleaseModel(m), HX_SUCCESS);
  } else {
    EXPECT_EQ(m, nullptr);
  }
}

TEST_F(ModelTest, SynchronousRunOfSeveralGroupsAndCounters) {
  hx_rt::Graph g;
  hx_rt::Model* m = Load(g, "renamed");
  ASSERT_NE(m, nullptr) << "a renamed model is still found by its digest";
  {
    hx_rt::Context ctx(m, 1, false, nullptr);
    Group one(1.0f), two(2.0f);
    TensorGroups in = {one.Inputs(), two.Inputs()};
    TensorGroups out = {one.Outputs(), two.Outputs()};
    Value extra;
    ASSERT_EQ(ctx.Run(in, out, extra), HX_SUCCESS);
    EXPECT_TRUE(one.Correct());
    EXPECT_TRUE(two.Correct());
    EXPECT_EQ(out[1][0].Shape(), (std::vector<int64_t>{3, 2}));

    const auto models = hx_rt::GetLoadedModels();
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].model_name, "renamed");
    EXPECT_EQ(models[0].model_path, path_);
    EXPECT_EQ(models[0].request_count, 1u);
    EXPECT_EQ(models[0].reply_count, 1u);
    EXPECT_GT(models[0].total_run_ms, 0.0);
    EXPECT_LE(models[0].min_run_ms, models[0].max_run_ms);
    EXPECT_GE(models[0].mem_bytes, 24u + 4096u);
  }
  EXPECT_EQ(hx_rt::ReleaseModel(m), 0);
  EXPECT_TRUE(hx_rt::GetLoadedModels().empty());
}

TEST_F(ModelTest, AsyncRunsWaitedInAnyOrder) {
  hx_rt::Graph g;
  hx_rt::Model* m = Load(g);
  ASSERT_NE(m, nullptr);
  {
    hx_rt::Context ctx(m, 2, false, nullptr);
    constexpr int kRuns = 6;
    std::vector<std::unique_ptr<Group>> groups;
    std::vector<TensorGroups> ins(kRuns), outs(kRuns);
    std::vector<Value> extras(kRuns);
    std::vector<uint32_t> ids;
    for (int i = 0; i < kRuns; ++i) {
      groups.push_back(std::make_unique<Group>(static_cast<float>(i + 1)));
      ins[i] = {groups[i]->Inputs()};
      outs[i] = {groups[i]->Outputs()};
      ids.push_back(ctx.AsyncRun(ins[i], outs[i], extras[i]));
    }
    std::vector<uint32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "ids unique while pending";
    const int order[kRuns] = {3, 0, 5, 1, 4, 2};
    for (int i : order) {
      EXPECT_EQ(ctx.AsyncWait(ids[i]), HX_SUCCESS) << i;
      EXPECT_TRUE(groups[i]->Correct()) << i;
    }
    EXPECT_EQ(ctx.AsyncWait(ids[0]), HX_CONTEXT_RUN_ASYNC_ID_INVALID) << "already waited";
    EXPECT_EQ(ctx.AsyncWait(987654), HX_CONTEXT_RUN_ASYNC_ID_INVALID);

    // A run that cannot start reports its status from the wait.
    Group bad;
    TensorGroups in = {{bad.Inputs()[0]}};
    TensorGroups out = {bad.Outputs()};
    Value extra;
    const uint32_t id = ctx.AsyncRun(in, out, extra);
    EXPECT_EQ(ctx.AsyncWait(id), HX_CONTEXT_RUN_INPUT_NUMBER_ERROR);

    // Runs still pending when the context goes are finished first.
    Group late(9.0f);
    TensorGroups lin = {late.Inputs()}, lout = {late.Outputs()};
    ctx.AsyncRun(lin, lout, extra);
    ctx.~Context();
    new (&ctx) hx_rt::Context(m, 1, false, nullptr);
    EXPECT_TRUE(late.Correct());
  }
  hx_rt::ReleaseModel(m);
}

// Threads sharing a context of one runner: every run is right, whether it got
// the runner, a runner added for it or a place in the queue behind the
// asynchronous runs; added runners stay within the machine's hardware threads,
// and a context working in a caller block adds none.
TEST_F(ModelTest, ThreadsSharingOneContextRunCorrectly) {
  hx_rt::Graph g;
  hx_rt::Model* m = Load(g);
  ASSERT_NE(m, nullptr);
  const uint64_t before = hx_rt::GetLoadedModels().at(0).mem_bytes;
  Block work(4u << 20);
  for (const bool caller_block : {false, true}) {
    hx_rt::Context ctx(m, 1, false, caller_block ? &work.mem : nullptr);
    const uint64_t one_runner = hx_rt::GetLoadedModels().at(0).mem_bytes - before;
    hx_rt::Device* dev = hx_rt::GetDevice(0);
    ASSERT_NE(dev, nullptr);
    constexpr int kThreads = 6;
    const auto failures = FailuresOnThreads(kThreads, 20, [&](int t, int r) {
      Group grp(static_cast<float>(t * 100 + r));
      TensorGroups in = {grp.Inputs()}, out = {grp.Outputs()};
      Value extra;
      const HX_ErrorCode rc =
          t == 0 && r % 2 == 1 ? ctx.AsyncWait(ctx.AsyncRun(in, out, extra)) : ctx.Run(in, out, extra);
      return rc == HX_SUCCESS && grp.Correct();
    });
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0)) << "caller block: " << caller_block;
    // The status report sums what the threads recorded apart: every run is
    // counted once as a request and once as a reply, and the last run's time
    // lies between the shortest and the longest.
    const hx_rt::ModelRunRecord rec = hx_rt::GetLoadedModels().at(0);
    const uint64_t runs = (caller_block ? 2u : 1u) * kThreads * 20u;
    EXPECT_EQ(rec.request_count, runs);
    EXPECT_EQ(rec.reply_count, runs);
    EXPECT_GT(rec.min_run_ms, 0.0);
    EXPECT_LE(rec.min_run_ms, rec.last_run_ms);
    EXPECT_LE(rec.last_run_ms, rec.max_run_ms);
    EXPECT_GE(rec.total_run_ms, rec.max_run_ms + (runs - 1) * rec.min_run_ms * 0.999);
    // Starts and ends of the threads' runs crossed all the time: the
    // device's counts still come back to 0. The model's layers run on the
    // CPU: its engines were never started and ran nothing.
    EXPECT_EQ(dev->TaskCount(), 0);
    EXPECT_EQ(dev->UtilizationRate(), std::make_pair(0.0f, 0.0f));
    const uint64_t grown = hx_rt::GetLoadedModels().at(0).mem_bytes - before;
    if (caller_block) {
      EXPECT_EQ(grown, 0u) << "the caller's block is the only working memory";
    } else {
      const uint64_t most = std::max(1u, std::thread::hardware_concurrency());
      EXPECT_GE(grown, one_runner);
      EXPECT_LE(grown, one_runner * most);
      EXPECT_EQ(grown % one_runner, 0u) << "whole runners only";
    }
  }
  EXPECT_EQ(hx_rt::GetLoadedModels().at(0).mem_bytes, before) << "every runner's pool is given back";
  hx_rt::ReleaseModel(m);
}

// An asynchronous run queued while synchronous runs hold every runner gets a
// runner when they give theirs back: the worker that waits for an idle
// runner is woken by a return, not left waiting for some later run (here
// there is none). For one runner and for two, rounds go on until enough of
// them queued the run while every runner was held (how many rounds that
// takes depends on how the threads are scheduled); each round is bounded by
// a deadline far beyond what it takes, and a lost wake-up fails its round
// and is then ended by the context's stop.
TEST_F(ModelTest, RunQueuedBehindBusyRunnersIsWoken) {
  hx_rt::Graph g;
  hx_rt::Model* m = Load(g);
  ASSERT_NE(m, nullptr);
  hx_rt::Device* dev = hx_rt::GetDevice(0);
  ASSERT_NE(dev, nullptr);
  constexpr int kHeldRounds = 20;  // rounds that queued while every runner was held
  constexpr int kRounds = 2000;    // at most: a machine that seldom lets the runs overlap
  // Groups of one synchronous run: it holds its runner for that many graph
  // runs, long enough for the asynchronous run to be queued behind it. A round
  // whose runs did not overlap doubles them: on one processor two runs overlap
  // only when the first is preempted half-way, so a run must outlast a time
  // slice there.
  constexpr size_t kFirstGroups = 256;
  constexpr size_t kMostGroups = size_t{1} << 16;
  constexpr auto kDeadline = std::chrono::seconds(60);
  Block work(4u << 20);
  for (const int runners : {1, 2}) {
    SCOPED_TRACE(runners);
    // Declared before the context: a run left queued by a lost wake-up runs
    // at the context's stop, still on these blocks and groups.
    Group async_group(7.0f);
    TensorGroups async_in = {async_group.Inputs()}, async_out = {async_group.Outputs()};
    std::future<HX_ErrorCode> stuck;  // a round's wait that missed its deadline, ended by the context's stop
    int held_rounds = 0;
    std::atomic<size_t> groups{kFirstGroups};
    {
      // Working memory of the caller's: no runner is added for a synchronous
      // run, so `runners` of them hold every runner there is.
      hx_rt::Context ctx(m, static_cast<uint32_t>(runners), false, &work.mem);
      // The synchronous callers, let through together at each round's gate.
      std::mutex gate_mu;
      std::condition_variable gate_cv;
      int gate = -1;  // the round let through; kRounds ends the callers
      std::atomic<int> finished{0};
      std::atomic<int> sync_failures{0};
      std::vector<zn_test::BoundedThread> callers;
      for (int t = 0; t < runners; ++t) {
        callers.emplace_back([&, t] {
          Group grp(static_cast<float>(t + 1));
          for (int r = 0;; ++r) {
            {
              std::unique_lock<std::mutex> lock(gate_mu);
              gate_cv.wait(lock, [&] { return gate >= r; });
              if (gate >= kRounds) return;
            }
            std::memset(grp.y.f(), 0, 6 * sizeof(float));
            const size_t n = groups.load();
            TensorGroups in(n, grp.Inputs()), out(n, grp.Outputs());
            Value extra;
            if (ctx.Run(in, out, extra) != HX_SUCCESS || !grp.Correct()) sync_failures.fetch_add(1);
            finished.fetch_add(1);
          }
        });
      }
      auto open_gate = [&](int round) {
        {
          std::lock_guard<std::mutex> lock(gate_mu);
          gate = round;
        }
        gate_cv.notify_all();
      };
      for (int r = 0; r < kRounds && held_rounds < kHeldRounds; ++r) {
        SCOPED_TRACE(r);
        open_gate(r);
        // Queued once the synchronous runs hold every runner (or are over).
        const int over = (r + 1) * runners;
        // A plain spin: a yield may give the processor away for longer than a run takes.
        const auto spin_end = std::chrono::steady_clock::now() + zn_test::kHangLimit;
        while (dev->TaskCount() < runners && finished.load() < over) {
          if (std::chrono::steady_clock::now() > spin_end) zn_test::EndHungTest("the round's synchronous runs");
        }
        if (dev->TaskCount() == runners) {
          ++held_rounds;
        } else if (groups.load() < kMostGroups) {
          groups.store(groups.load() * 2);  // read by the callers at the next round's gate
        }
        std::memset(async_group.y.f(), 0, 6 * sizeof(float));
        Value extra;
        const uint32_t id = ctx.AsyncRun(async_in, async_out, extra);
        std::future<HX_ErrorCode> waited =
            std::async(std::launch::async, [&ctx, id] { return ctx.AsyncWait(id); });
        if (waited.wait_for(kDeadline) != std::future_status::ready) {
          ADD_FAILURE() << "the queued run was not woken when the runners were given back";
          stuck = std::move(waited);
          break;
        }
        EXPECT_EQ(waited.get(), HX_SUCCESS);
        EXPECT_TRUE(async_group.Correct());
        // The next round starts when the synchronous runs are over.
        zn_test::AwaitOrEnd([&] { return finished.load() >= over; }, "the round's synchronous runs");
      }
      open_gate(kRounds);
      for (auto& th : callers) th.Join("the synchronous callers");
      EXPECT_EQ(sync_failures.load(), 0);
    }
    if (stuck.valid()) {
      EXPECT_EQ(zn_test::GetOrEnd(stuck, "the stuck run at the context's stop"), HX_SUCCESS)
          << "run by the worker at the context's stop";
      EXPECT_TRUE(async_group.Correct());
    }
    EXPECT_GT(held_rounds, 0) << "no round queued its run while every runner was held";
    EXPECT_EQ(dev->TaskCount(), 0);
  }
  hx_rt::ReleaseModel(m);
}

TEST_F(ModelTest, WrongInputsAndOutputsGiveClearCodes) {
  hx_rt::Graph g;
  hx_rt::Model* m = Load(g);
  ASSERT_NE(m, nullptr);
  hx_rt::Context ctx(m, 1, false, nullptr);
  Group grp;
  HX_DeviceMem null_mem = grp.a.mem;
  null_mem.phy_address = 0;
  HX_DeviceMem other_dev = grp.a.mem;
  other_dev.dev_id = 1;
  struct Case {
    const char* what;
    TensorGroups in, out;
    HX_ErrorCode want;
  };
  const auto ins = grp.Inputs();
  const auto outs = grp.Outputs();
  Case cases[] = {
      {"no inputs", {}, {outs}, HX_CONTEXT_RUN_INPUT_IS_EMPTY},
      {"no outputs", {ins}, {}, HX_CONTEXT_RUN_OUTPUT_IS_EMPTY},
      {"one input", {{ins[0]}}, {outs}, HX_CONTEXT_RUN_INPUT_NUMBER_ERROR},
      {"two outputs", {ins}, {{outs[0], outs[0]}}, HX_CONTEXT_RUN_OUTPUT_NUMBER_ERROR},
      {"groups differ", {ins, ins}, {outs}, HX_CONTEXT_RUN_OUTPUT_NUMBER_ERROR},
      {"input type", {{Tensor(grp.a.mem, {2, 3}, HX_Int32), ins[1]}}, {outs}, HX_CONTEXT_RUN_IO_DATA_TYPE_ERROR},
      {"output type", {ins}, {{Tensor(grp.y.mem, {3, 2}, HX_Float64)}}, HX_CONTEXT_RUN_IO_DATA_TYPE_ERROR},
      {"input size", {{Tensor(grp.a.mem, {2, 2}, HX_Float32), ins[1]}}, {outs}, HX_CONTEXT_RUN_IO_SHAPE_ERROR},
      {"input shape, same bytes", {{Tensor(grp.a.mem, {3, 2}, HX_Float32), ins[1]}}, {outs},
       HX_CONTEXT_RUN_IO_SHAPE_ERROR},
      {"input rank, same bytes", {{Tensor(grp.a.mem, {6}, HX_Float32), ins[1]}}, {outs}, HX_CONTEXT_RUN_IO_SHAPE_ERROR},
      {"block too small", {{Tensor(grp.a.mem, {2, 3}, HX_Float32), ins[1]}}, {{Tensor(grp.y.mem, {3, 4}, HX_Float32)}},
       HX_CONTEXT_RUN_IO_SHAPE_ERROR},
      {"output too small", {ins}, {{Tensor(grp.y.mem, {2}, HX_Float32)}}, HX_CONTEXT_RUN_IO_SHAPE_ERROR},
      {"null address", {{Tensor(null_mem, {2, 3}, HX_Float32), ins[1]}}, {outs}, HX_CONTEXT_RUN_IO_DDR_ADDRESS_IS_NULL},
      {"other device", {{Tensor(other_dev, {2, 3}, HX_Float32), ins[1]}}, {outs}, HX_CONTEXT_RUN_DEVICE_ID_ERROR},
  };
  for (auto& c : cases) {
    Value extra;
    EXPECT_EQ(ctx.Run(c.in, c.out, extra), c.want) << c.what;
  }
  EXPECT_EQ(grp.y.f()[0], 0.0f) << "nothing ran";
  TensorGroups in = {ins}, out = {outs};
  Value extra;
  EXPECT_EQ(ctx.Run(in, out, extra), HX_SUCCESS);
  EXPECT_TRUE(grp.Correct());

  hx_rt::Context none(nullptr, 1, false, nullptr);
  EXPECT_EQ(none.Run(in, out, extra), HX_MODEL_IS_EMPTY);
  hx_rt::ReleaseModel(m);
}

// A context asking for more runners' working memory than the die holds fails
// every run with the pool code; the pools made before the failure go back
// and the status report counts none of them, before or after the context.
TEST_F(ModelTest, ContextWhosePoolsRunOutCountsNoMemory) {
  hx_rt::Graph g;
  hx_rt::Model* m = Load(g);
  ASSERT_NE(m, nullptr);
  hx_rt::Device* dev = hx_rt::GetDevice(0);
  ASSERT_NE(dev, nullptr);
  Group grp;
  TensorGroups in = {grp.Inputs()}, out = {grp.Outputs()};
  uint64_t total = 0, free_before = 0, free_after = 0;
  dev->MemInfo(&total, &free_before);
  const uint64_t counted = hx_rt::GetLoadedModels().at(0).mem_bytes;
  Value extra;
  {
    hx_rt::Context ctx(m, 4096, false, nullptr);  // over 4 GiB of pools on a 1 GiB die
    EXPECT_EQ(ctx.Run(in, out, extra), HX_RUNNER_DDR_STATIC_MEM_POOL_MALLOC_ERROR);
    EXPECT_EQ(hx_rt::GetLoadedModels().at(0).mem_bytes, counted);
  }
  EXPECT_EQ(hx_rt::GetLoadedModels().at(0).mem_bytes, counted);
  dev->MemInfo(&total, &free_after);
  EXPECT_EQ(free_after, free_before);
  hx_rt::Context ok(m, 1, false, nullptr);
  EXPECT_EQ(ok.Run(in, out, extra), HX_SUCCESS);
  EXPECT_TRUE(grp.Correct());
  hx_rt::ReleaseModel(m);
}

// A model-file object whose context cannot have its working memory (more
// static pool than the die holds) fails to load with the pool's code, rather
// than loading and failing every run; it keeps nothing of the device's.
TEST_F(ModelTest, ZnoWhoseContextCannotHaveItsMemoryFailsToLoad) {
  ModelRecords r;
  json j = GraphConfigJson();
  j["static_mem_pool_size"] = uint64_t{2} << 30;  // the die holds 1 GiB
  r.graph_config = j.dump();
  r.Write("big_pool.zno");
  hx_rt::Device* dev = hx_rt::GetDevice(0);
  ASSERT_NE(dev, nullptr);
  uint64_t total = 0, free_before = 0, free_after = 0;
  dev->MemInfo(&total, &free_before);
  hx_rt::Zno z;
  EXPECT_EQ(z.LoadZnoModel("big_pool.zno", 0, {}, 0), HX_RUNNER_DDR_STATIC_MEM_POOL_MALLOC_ERROR);
  hx_rt::Params p;
  EXPECT_EQ(z.CallFunc("getinfo", p), HX_ZNO_OBJECT_IS_EMPTY);
  dev->MemInfo(&total, &free_after);
  EXPECT_EQ(free_after, free_before);
  ASSERT_EQ(z.LoadZnoModel(path_, 0, {}, 0), HX_SUCCESS) << "the object loads another model afterwards";
  EXPECT_EQ(z.CallFunc("getinfo", p), HX_SUCCESS);
}

TEST_F(ModelTest, MalformedModelFilesGiveClearCodes) {
  struct Case {
    const char* what;
    ModelRecords records;
    HX_ErrorCode parse;  // ParserZnoConfig
    HX_ErrorCode load;   // LoadModel after a successful parse
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, HX_ErrorCode parse, HX_ErrorCode load, auto change) {
    ModelRecords r;
    change(r);
    cases.push_back({what, r, parse, load});
  };
  add("config is no JSON", HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR, HX_SUCCESS, [](ModelRecords& r) { r.config = "{mode"; });
  add("no config", HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR, HX_SUCCESS, [](ModelRecords& r) { r.with_config = false; });
  add("no graph config", HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR, HX_SUCCESS,
      [](ModelRecords& r) { r.with_graph_config = false; });
  add("graph config lacks graph_io", HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR, HX_SUCCESS, [](ModelRecords& r) {
    json j = GraphConfigJson();
    j.erase("graph_io");
    r.graph_config = j.dump();
  });
  add("document is garbage", HX_SUCCESS, HX_MODEL_PARSER_GRAPH_ERROR,
      [](ModelRecords& r) { r.document = std::string("\xc1\xff\x00garbage", 10); });
  add("document names other inputs", HX_SUCCESS, HX_MODEL_GRAPH_ATTR_ERROR, [](ModelRecords& r) {
    json d = GraphDocument();
    d["input_names"] = {"b", "a"};
    r.document = Pack(d);
  });
  add("input type differs", HX_SUCCESS, HX_MODEL_GRAPH_ATTR_ERROR, [](ModelRecords& r) {
    json j = GraphConfigJson();
    j["graph_io"]["a"]["data_type"] = 36;
    j["graph_io"]["a"]["bytes"] = 24;
    r.graph_config = j.dump();
  });
  add("bytes do not match shape", HX_SUCCESS, HX_MODEL_GRAPH_ATTR_ERROR, [](ModelRecords& r) {
    json j = GraphConfigJson();
    j["graph_io"]["y"]["bytes"] = 1 << 30;
    r.graph_config = j.dump();
  });
  add("constants short", HX_SUCCESS, HX_MODEL_DDR_CONST_DATA_SIZE_ERROR,
      [](ModelRecords& r) { r.const_data.resize(8); });
  add("document lacks version map", HX_SUCCESS, HX_MODEL_GRAPH_ATTR_ERROR, [](ModelRecords& r) {
    json d = GraphDocument();
    d.erase("model_version_info_map");
    r.document = Pack(d);
  });
  add("unknown operator", HX_SUCCESS, HX_MODEL_CREATE_OP_ERROR, [](ModelRecords& r) {
    json d = GraphDocument();
    d["layer_list"][1]["op_type"] = 100;
    r.document = Pack(d);
  });
  // Records that would read well but build more values than their bytes
  // allow: 2^18 empty maps in 256 KiB, past the smallest budget of 2^20
  // units (a value 1, an array or map 5).
  const json padding(std::vector<json>(size_t{1} << 18, json::object()));
  add("document pads with empty maps", HX_SUCCESS, HX_MODEL_PARSER_GRAPH_ERROR, [&](ModelRecords& r) {
    json d = GraphDocument();
    d["padding"] = padding;
    r.document = Pack(d);
  });
  add("config pads with empty objects", HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR, HX_SUCCESS, [&](ModelRecords& r) {
    json j = zn_test::ParseJson(r.config);
    j["padding"] = padding;
    r.config = j.dump();
  });
  add("graph config pads with empty objects", HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR, HX_SUCCESS, [&](ModelRecords& r) {
    json j = GraphConfigJson();
    j["padding"] = padding;
    r.graph_config = j.dump();
  });
  for (auto& c : cases) {
    const std::string path = "bad.zno";
    c.records.Write(path);
    hx_rt::Graph g;
    ASSERT_EQ(g.ParserZnoConfig(path, std::string(), 0), c.parse) << c.what;
    hx_rt::Zno z;
    if (c.parse != HX_SUCCESS) {
      EXPECT_EQ(z.LoadZnoModel(path, 0, {}, 0), c.parse) << c.what;
      continue;
    }
    hx_rt::Model* m = nullptr;
    EXPECT_EQ(g.LoadModel(g.GetModelInfo("main_graph"), 0, &m, false, nullptr), c.load) << c.what;
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(z.LoadZnoModel(path, 0, {}, 0), c.load) << c.what;
    Value none;
    hx_rt::Params p;
    EXPECT_EQ(z.CallFunc("getinfo", p), HX_ZNO_OBJECT_IS_EMPTY) << c.what;
  }
  EXPECT_TRUE(hx_rt::GetLoadedModels().empty()) << "failed loads leave no model behind";
  {
    // The same padding, of 1000 empty maps, is read and ignored.
    ModelRecords r;
    const json few(std::vector<json>(1000, json::object()));
    json d = GraphDocument(), j = GraphConfigJson(), config = zn_test::ParseJson(r.config);
    d["padding"] = few;
    j["padding"] = few;
    config["padding"] = few;
    r.document = Pack(d);
    r.graph_config = j.dump();
    r.config = config.dump();
    r.Write("padded.zno");
    hx_rt::Zno z;
    EXPECT_EQ(z.LoadZnoModel("padded.zno", 0, {}, 0), HX_SUCCESS);
  }

  // Not a container, a truncated container, no file, an empty path.
  const std::string whole = ReadFile(path_);
  hx_rt::Graph g;
  EXPECT_EQ(g.ParserZnoConfig("garbage", 7, nullptr, 0), HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR);
  for (size_t cut : {whole.size() / 2, whole.size() - 30, size_t{100}}) {
    EXPECT_NE(g.ParserZnoConfig(whole.data(), cut, nullptr, 0), HX_SUCCESS) << cut;
  }
  EXPECT_EQ(g.ParserZnoConfig("missing.zno", std::string(), 0), HX_MODEL_GRAPH_FILE_OPEN_ERROR);
  EXPECT_EQ(g.ParserZnoConfig("", std::string(), 0), HX_MODEL_PATH_IS_EMPTY);
  EXPECT_EQ(g.ParserZnoConfig(nullptr, 0, nullptr, 0), HX_MODEL_PATH_IS_EMPTY);
  hx_rt::Model* m = nullptr;
  EXPECT_EQ(g.LoadModel(hx_rt::ModelInfo(), 0, &m, false, nullptr), HX_MODEL_IS_EMPTY);
  ASSERT_EQ(g.ParserZnoConfig(whole.data(), whole.size(), nullptr, 0), HX_SUCCESS);
  EXPECT_EQ(g.LoadModel(g.GetModelInfo("main_graph"), 5, &m, false, nullptr), HX_CONTEXT_RUN_DEVICE_ID_ERROR);
}

// A document's records are read by what their file stores: a record kept
// deflated may inflate to 16 times its stored bytes (any size up to 16 MiB),
// and its values are budgeted by its stored bytes, not by its inflated size
// (a unit a value, 5 an array or map; 2^20 units whatever the size). Records
// that inflate about 1,000-fold (one-byte nils) are refused before they are
// inflated, or after the budget of their stored bytes, instead of building
// gigabytes; deflated documents within both bounds load.
TEST_F(ModelTest, DeflatedDocumentsAreBoundedByTheirStoredBytes) {
  // The sample document with one more member, "padding", of packed bytes.
  auto padded = [](const std::string& value) {
    std::string doc = Pack(GraphDocument());
    const auto head = static_cast<unsigned char>(doc[0]);
    if (head >= 0x80 && head < 0x8f) {
      doc[0] = static_cast<char>(head + 1);
    } else {
      EXPECT_EQ(head, 0xde) << "the sample document is no map of fewer than 2^16 members";
      const unsigned n = (static_cast<unsigned char>(doc[1]) << 8 | static_cast<unsigned char>(doc[2])) + 1;
      doc[1] = static_cast<char>(n >> 8);
      doc[2] = static_cast<char>(n & 0xff);
    }
    return doc + Pack("padding") + value;
  };
  auto array_head = [](size_t n) {
    return std::string{'\xdd', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  };
  auto nils = [&](size_t n) { return array_head(n) + std::string(n, '\xc0'); };
  auto binary = [](const std::string& bytes) {
    const size_t n = bytes.size();
    return std::string{'\xc6', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           bytes;
  };
  std::string noise(4 << 20, '\0');  // does not deflate: its stored bytes are as many
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  struct Case {
    const char* what;
    std::string document, graph_config;
    HX_ErrorCode parse, load;  // ParserZnoConfig, then LoadModel
  };
  const std::string config = GraphConfigJson().dump();
  const Case cases[] = {
      {"64 Mi nils: 64 MiB from 66 KB (past 16-fold)", padded(nils(size_t{64} << 20)), config,
       HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR, HX_SUCCESS},
      {"15 Mi nils within 16 MiB: the budget of 2^20 units", padded(nils(size_t{15} << 20)), config, HX_SUCCESS,
       HX_MODEL_PARSER_GRAPH_ERROR},
      {"4 MiB of noise and 6 Mi nils: the budget of 4 MiB stored",
       padded(array_head(2 + (size_t{6} << 20)) + binary(noise) + std::string(size_t{6} << 20, '\xc0')), config,
       HX_SUCCESS, HX_MODEL_PARSER_GRAPH_ERROR},
      {"a graph configuration of 3 Mi zeros in 6 MiB",
       Pack(GraphDocument()), config.substr(0, config.size() - 1) + ",\"padding\":[0" + [] {
         std::string t;
         for (size_t i = 1; i < (size_t{3} << 20); ++i) t += ",0";
         return t;
       }() + "]}",
       HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR, HX_SUCCESS},
      {"20 MiB of zeros in one value (past 16-fold and 16 MiB)", padded(binary(std::string(20 << 20, '\0'))), config,
       HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR, HX_SUCCESS},
      {"8 MiB of zeros in one value", padded(binary(std::string(8 << 20, '\0'))), config, HX_SUCCESS, HX_SUCCESS},
      {"the sample, deflated", Pack(GraphDocument()), config, HX_SUCCESS, HX_SUCCESS},
      {"4 MiB of noise and 3 Mi nils", padded(array_head(1 + (size_t{3} << 20)) + binary(noise) +
                                              std::string(size_t{3} << 20, '\xc0')),
       config, HX_SUCCESS, HX_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelRecords r;
    r.document = c.document;
    r.graph_config = c.graph_config;
    r.compress = true;
    r.Write("deflated.zno");
    hx_rt::Graph g;
    ASSERT_EQ(g.ParserZnoConfig("deflated.zno", std::string(), 0), c.parse);
    hx_rt::Zno z;
    if (c.parse != HX_SUCCESS) {
      EXPECT_EQ(z.LoadZnoModel("deflated.zno", 0, {}, 0), c.parse);
      continue;
    }
    hx_rt::Model* m = nullptr;
    EXPECT_EQ(g.LoadModel(g.GetModelInfo("main_graph"), 0, &m, false, nullptr), c.load);
    if (m != nullptr) {
      EXPECT_EQ(g.ReleaseModel(m), HX_SUCCESS);
    }
    EXPECT_EQ(z.LoadZnoModel("deflated.zno", 0, {}, 0), c.load);
  }
}

TEST_F(ModelTest, FreeLoadersFromViewsAndReader) {
  hx_rt::Model* m = nullptr;
  ASSERT_EQ(hx_rt::LoadModel(records_.graph_config, records_.document, records_.const_data, 0, &m, false, nullptr),
            0);
  ASSERT_NE(m, nullptr);
  {
    hx_rt::Context ctx(m, 1, false, nullptr);
    Group grp(4.0f);
    TensorGroups in = {grp.Inputs()}, out = {grp.Outputs()};
    Value extra;
    EXPECT_EQ(ctx.Run(in, out, extra), HX_SUCCESS);
    EXPECT_TRUE(grp.Correct());
  }
  EXPECT_EQ(hx_rt::ReleaseModel(m), 0);
  EXPECT_NE(hx_rt::LoadModel("", records_.document, records_.const_data, 0, &m, false, nullptr), 0);
  EXPECT_EQ(m, nullptr);

  zn::serialize::StreamReader reader(path_);
  ASSERT_EQ(hx_rt::LoadModel(&reader, 0, &m, false, nullptr), 0);
  EXPECT_EQ(m->GetIOInfo().output_names, (std::vector<std::string>{"y"}));
  EXPECT_EQ(hx_rt::ReleaseModel(m), 0);

  // Constants in a caller block: the block holds them after the load.
  Block consts(64);
  ASSERT_EQ(hx_rt::LoadModel(records_.graph_config, records_.document, records_.const_data, 0, &m, false,
                             &consts.mem),
            0);
  EXPECT_EQ(consts.f()[5], 60.0f);
  {
    // Working memory from a caller block, shared out among the runners.
    Block work(4u << 20);
    hx_rt::Context ctx(m, 2, false, &work.mem);
    Group grp(5.0f);
    TensorGroups in = {grp.Inputs()}, out = {grp.Outputs()};
    Value extra;
    EXPECT_EQ(ctx.Run(in, out, extra), HX_SUCCESS);
    EXPECT_TRUE(grp.Correct());
    HX_DeviceMem small = work.mem;
    small.mem_size = 64;
    hx_rt::Context too_small(m, 1, false, &small);
    const HX_ErrorCode first = too_small.Run(in, out, extra);
    EXPECT_NE(first, HX_SUCCESS);
    EXPECT_EQ(too_small.Run(in, out, extra), first) << "a context that cannot run fails every run alike";
    small.mem_size = 64;
    hx_rt::Context no_part(m, 4, false, &small);
    EXPECT_EQ(no_part.Run(in, out, extra), HX_RUNNER_DDR_SIZE_IS_EMPTY);
    HX_DeviceMem elsewhere = work.mem;
    elsewhere.dev_id = 1;
    hx_rt::Context other(m, 1, false, &elsewhere);
    EXPECT_EQ(other.Run(in, out, extra), HX_RUNNER_DDR_MEMORY_POOL_DEVICE_ID_ERROR);
  }
  hx_rt::ReleaseModel(m);
}

// ---- Model-file objects -----------------------------------------------------------------------

TEST_F(ModelTest, ZnoEntryFunctionsUnderConcurrentCalls) {
  hx_rt::Zno z;
  ASSERT_EQ(z.LoadZnoModel(path_, 0, {}, 0), HX_SUCCESS);
  EXPECT_EQ(z.GetZnoConfigInfo().dev_id, 0);
  EXPECT_TRUE(z.GetZnoConfigInfo().entry_points.empty());
  hx_rt::Params info;
  ASSERT_EQ(z.CallFunc("getinfo", info), HX_SUCCESS);
  hx_rt::ModelIOInfo io;
  ASSERT_TRUE(hx_rt::detail::ValueConverter<hx_rt::ModelIOInfo>::To(info.result, &io));
  EXPECT_EQ(io.input_names, (std::vector<std::string>{"a", "b"}));

  constexpr int kThreads = 4;
  EXPECT_EQ(FailuresOnThreads(kThreads, 5,
                              [&](int t, int r) {
                                Group grp(static_cast<float>(t * 10 + r));
                                hx_rt::Params p;
                                p.args["input"] = hx_rt::detail::ValueConverter<TensorGroups>::From({grp.Inputs()});
                                p.args["output"] = hx_rt::detail::ValueConverter<TensorGroups>::From({grp.Outputs()});
                                if (r % 2 == 0) return z.CallFunc("run", p) == HX_SUCCESS && grp.Correct();
                                if (z.CallFunc("asyncrun", p) != HX_SUCCESS) return false;
                                hx_rt::Params w;
                                w.args.SetInt(p.result.Int());
                                return z.CallFunc("asyncwait", w) == HX_SUCCESS && grp.Correct();
                              }),
            std::vector<int>(kThreads, 0));

  hx_rt::Params w;
  w.args.SetInt(4242);
  EXPECT_EQ(z.CallFunc("asyncwait", w), HX_CONTEXT_RUN_ASYNC_ID_INVALID);
  hx_rt::Params bad;
  bad.args["input"].SetInt(1);
  EXPECT_EQ(z.CallFunc("run", bad), HX_INPUT_PARAMS_IS_EMPTY);
  EXPECT_EQ(z.CallFunc("asyncrun", bad), HX_INPUT_PARAMS_IS_EMPTY);
  EXPECT_EQ(bad.result.Int(), 0) << "no id for a run that never started";
  EXPECT_EQ(z.CallFunc("nosuch", bad), HX_ZNO_ENTRY_FUNC_IS_EMPTY);

  // Pending asynchronous runs are finished before the object goes.
  auto late = std::make_unique<Group>(7.0f);
  {
    hx_rt::Zno z2;
    const std::string bytes = ReadFile(path_);
    ASSERT_EQ(z2.LoadZnoModel(bytes.data(), bytes.size(), 0, {}, 0), HX_SUCCESS);
    hx_rt::Params p;
    p.args["input"] = hx_rt::detail::ValueConverter<TensorGroups>::From({late->Inputs()});
    p.args["output"] = hx_rt::detail::ValueConverter<TensorGroups>::From({late->Outputs()});
    ASSERT_EQ(z2.CallFunc("asyncrun", p), HX_SUCCESS);
  }
  EXPECT_TRUE(late->Correct());
}

// Two threads wait for the same run, queued behind runs that hold every
// runner: the second wait comes before the first, while the first waits, or
// after it has returned. Exactly one wait returns the run (its outputs
// written); the other is refused at once, and nothing the run still writes
// through is released under it (the model-file object's record of the run
// included).
TEST_F(ModelTest, SecondWaitForARunIsRefusedAndChangesNothing) {
  hx_rt::Graph g;
  hx_rt::Model* m = Load(g);
  ASSERT_NE(m, nullptr);
  // Groups of a holding run: many graph runs, so that the run behind it is
  // still queued while the waits come.
  constexpr size_t kHoldGroups = 4000;
  enum class Second { kBefore, kDuring, kAfter };
  struct Case {
    const char* name;
    bool zno;
    Second second;
  };
  const Case cases[] = {
      {"Context, second wait before the first", false, Second::kBefore},
      {"Context, second wait while the first waits", false, Second::kDuring},
      {"Context, second wait after the first returned", false, Second::kAfter},
      {"Zno, second wait before the first", true, Second::kBefore},
      {"Zno, second wait while the first waits", true, Second::kDuring},
      {"Zno, second wait after the first returned", true, Second::kAfter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One holding run per runner (a model-file object has two), each
    // writing a block of its own: runs side by side must not share one.
    Group hold(1.0f), hold2(2.0f), target(3.0f);
    TensorGroups hold_in(kHoldGroups, hold.Inputs()), hold_out(kHoldGroups, hold.Outputs());
    TensorGroups hold2_in(kHoldGroups, hold2.Inputs()), hold2_out(kHoldGroups, hold2.Outputs());
    TensorGroups in = {target.Inputs()}, out = {target.Outputs()};
    Value hold_extra, extra;
    std::unique_ptr<hx_rt::Context> ctx;
    hx_rt::Zno zno;
    std::function<HX_ErrorCode(uint32_t)> wait;
    std::vector<uint32_t> holders;
    uint32_t id = 0;
    if (c.zno) {
      ASSERT_EQ(zno.LoadZnoModel(path_, 0, {}, 0), HX_SUCCESS);
      auto start = [&](const TensorGroups& i, const TensorGroups& o) {
        hx_rt::Params p;
        p.args["input"] = hx_rt::detail::ValueConverter<TensorGroups>::From(i);
        p.args["output"] = hx_rt::detail::ValueConverter<TensorGroups>::From(o);
        EXPECT_EQ(zno.CallFunc("asyncrun", p), HX_SUCCESS);
        return static_cast<uint32_t>(p.result.Int());
      };
      holders.push_back(start(hold_in, hold_out));
      holders.push_back(start(hold2_in, hold2_out));
      id = start(in, out);
      wait = [&](uint32_t run) {
        hx_rt::Params p;
        p.args.SetInt(run);
        return zno.CallFunc("asyncwait", p);
      };
    } else {
      ctx = std::make_unique<hx_rt::Context>(m, 1, false, nullptr);
      holders.push_back(ctx->AsyncRun(hold_in, hold_out, hold_extra));
      id = ctx->AsyncRun(in, out, extra);
      wait = [&](uint32_t run) { return ctx->AsyncWait(run); };
    }
    std::future<HX_ErrorCode> first, second;
    auto waiter = [&] { return std::async(std::launch::async, [&] { return wait(id); }); };
    if (c.second == Second::kBefore) {
      second = waiter();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      first = waiter();
    } else {
      first = waiter();
      if (c.second == Second::kAfter && first.wait_for(zn_test::kHangLimit) != std::future_status::ready)
        zn_test::EndHungTest("the first wait on a run id");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      second = waiter();
    }
    // One of the waits is refused at once, whichever comes first to take
    // the run; the run's outputs are not written before it has ended.
    const HX_ErrorCode a = zn_test::GetOrEnd(first, "the first wait on a run id");
    const HX_ErrorCode b = zn_test::GetOrEnd(second, "the second wait on a run id");
    EXPECT_TRUE((a == HX_SUCCESS && b == HX_CONTEXT_RUN_ASYNC_ID_INVALID) ||
                (b == HX_SUCCESS && a == HX_CONTEXT_RUN_ASYNC_ID_INVALID))
        << a << " " << b;
    if (c.second == Second::kAfter) {
      EXPECT_EQ(a, HX_SUCCESS);
    }
    EXPECT_TRUE(target.Correct());
    EXPECT_EQ(out[0][0].Shape(), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(wait(id), HX_CONTEXT_RUN_ASYNC_ID_INVALID) << "returned once";
    for (uint32_t h : holders) EXPECT_EQ(wait(h), HX_SUCCESS);
    EXPECT_TRUE(hold.Correct());
    if (c.zno) {
      EXPECT_TRUE(hold2.Correct());
    }
  }
  hx_rt::ReleaseModel(m);
}

// A context destroyed while a wait that has taken a queued run is in it: the
// destruction finishes the run and lets the wait return before it goes.
TEST_F(ModelTest, ContextDestroyedWhileAWaitIsInIt) {
  hx_rt::Graph g;
  hx_rt::Model* m = Load(g);
  ASSERT_NE(m, nullptr);
  Group hold(1.0f), target(5.0f);
  TensorGroups hold_in(4000, hold.Inputs()), hold_out(4000, hold.Outputs());
  TensorGroups in = {target.Inputs()}, out = {target.Outputs()};
  Value hold_extra, extra;
  auto ctx = std::make_unique<hx_rt::Context>(m, 1, false, nullptr);
  ctx->AsyncRun(hold_in, hold_out, hold_extra);
  const uint32_t id = ctx->AsyncRun(in, out, extra);
  hx_rt::Context* raw = ctx.get();
  std::atomic<bool> started{false};
  std::future<HX_ErrorCode> waited = std::async(std::launch::async, [&started, raw, id] {
    started.store(true);
    return raw->AsyncWait(id);
  });
  zn_test::AwaitOrEnd([&] { return started.load(); }, "the waiting thread to start");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Refused at once while the other wait holds the run; should the other
  // have come too late, this one takes the run and nothing races.
  const HX_ErrorCode probe = raw->AsyncWait(id);
  if (probe == HX_CONTEXT_RUN_ASYNC_ID_INVALID) {
    ctx.reset();
    EXPECT_EQ(zn_test::GetOrEnd(waited, "the wait in a destroyed context"), HX_SUCCESS);
  } else {
    EXPECT_EQ(probe, HX_SUCCESS);
    EXPECT_EQ(zn_test::GetOrEnd(waited, "the wait refused while another held the run"), HX_CONTEXT_RUN_ASYNC_ID_INVALID);
    ctx.reset();
  }
  EXPECT_TRUE(target.Correct());
  EXPECT_TRUE(hold.Correct());
  hx_rt::ReleaseModel(m);
}

TEST_F(ModelTest, ZncModelFilesServeTheirMainGraphOnly) {
  ModelRecords r;
  zn::serialize::ZNOConfig c;
  c.mode = zn::serialize::kExecModeZnc;
  c.kbmap.push_back({"main_graph", "bins/main_graph", zn::serialize::kGraphKindTorch});
  json j = c;
  j["entrypoints"] = json::array({json{{"key", "forward"}, {"symbol", "zn_forward"}}});
  r.config = j.dump();
  r.Write("znc.zno");
  hx_rt::Zno z;
  ASSERT_EQ(z.LoadZnoModel("znc.zno", 0, {}, 0), HX_SUCCESS);
  const auto cfg = z.GetZnoConfigInfo();
  ASSERT_EQ(cfg.entry_points.size(), 1u);
  EXPECT_EQ(cfg.entry_points[0].func_key, "forward");
  EXPECT_EQ(cfg.entry_points[0].func_symbol, "zn_forward");
  hx_rt::Params p;
  EXPECT_EQ(z.CallFunc("forward", p), HX_ZNO_ENTRY_FUNC_SYMBOL_NOT_FIND);
  EXPECT_EQ(z.CallFunc("getinfo", p), HX_SUCCESS);

  // Only hardware graphs: nothing this runtime can run.
  ModelRecords hw;
  zn::serialize::ZNOConfig hc;
  hc.mode = zn::serialize::kExecModeZnc;
  hc.kbmap.push_back({"main_graph", "bins/main_graph", zn::serialize::kGraphKindVorda});
  zn::serialize::EncodeConfig(&hw.config, hc);
  hw.Write("hw.zno");
  hx_rt::Zno zh;
  EXPECT_EQ(zh.LoadZnoModel("hw.zno", 0, {}, 0), HX_ZNO_OBJECT_INIT_IS_FAILD);
}

// ---- Encryption ----------------------------------------------------------------------------------

TEST_F(ModelTest, EncryptDecryptRoundTripAndWrongIv) {
  const unsigned char iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(hx_rt::ZnoEncrypt(path_, iv, "enc.zno"), HX_SUCCESS);
  {
    zn::serialize::StreamReader enc("enc.zno");
    ASSERT_TRUE(enc.Status());
    auto rec = enc.getRecord("bins/main_graph");
    const std::string body(static_cast<const char*>(rec.first), rec.second);
    std::free(rec.first);
    EXPECT_EQ(body.find(std::string("order_list")), std::string::npos) << "the document is not in the clear";
    EXPECT_EQ(body.size(), records_.document.size() + 32);
  }
  {
    std::FILE* f = std::fopen("iv.bin", "wb");
    std::fwrite(iv, 1, 16, f);
    std::fclose(f);
    f = std::fopen("wrong_iv.bin", "wb");
    std::fwrite(iv, 1, 8, f);  // the rest reads as zero bytes
    std::fclose(f);
  }
  hx_rt::Graph g;
  EXPECT_EQ(g.ParserZnoConfig("enc.zno", "iv.bin", 0), HX_SUCCESS);
  const hx_rt::ModelInfo info = g.GetModelInfo("main_graph");
  EXPECT_EQ(info.model_md5, Md5Hex(records_.document)) << "the digest is that of the decrypted document";
  hx_rt::Model* m = nullptr;
  ASSERT_EQ(g.LoadModel(info, 0, &m, false, nullptr), HX_SUCCESS);
  {
    hx_rt::Context ctx(m, 1, false, nullptr);
    Group grp(3.0f);
    TensorGroups in = {grp.Inputs()}, out = {grp.Outputs()};
    Value extra;
    EXPECT_EQ(ctx.Run(in, out, extra), HX_SUCCESS);
    EXPECT_TRUE(grp.Correct());
  }
  hx_rt::ReleaseModel(m);

  EXPECT_EQ(g.ParserZnoConfig("enc.zno", "wrong_iv.bin", 0), HX_ZNO_DECRYPT_ERROR);
  EXPECT_EQ(g.ParserZnoConfig("enc.zno", "no_iv.bin", 0), HX_ZNO_DECRYPT_ERROR);
  hx_rt::Zno z;
  EXPECT_EQ(z.LoadZnoModel("enc.zno", 0, std::string_view(reinterpret_cast<const char*>(iv), 16), 0), HX_SUCCESS);
  hx_rt::Zno z2;
  EXPECT_EQ(z2.LoadZnoModel("enc.zno", 0, std::string_view("0123456789abcdef", 16), 0), HX_ZNO_DECRYPT_ERROR);
  EXPECT_EQ(z2.LoadZnoModel("enc.zno", 0, std::string_view("short", 5), 0), HX_ZNO_DECRYPT_ERROR);

  zn::serialize::StreamReader reader("enc.zno");
  ASSERT_EQ(hx_rt::LoadModel(&reader, 0, &m, false, nullptr), 0) << "the reader form finds the file's IV";
  hx_rt::ReleaseModel(m);

  EXPECT_EQ(hx_rt::ZnoDecrypt("enc.zno", "wrong_iv.bin", "dec.zno"), HX_ZNO_DECRYPT_ERROR);
  EXPECT_EQ(hx_rt::ZnoDecrypt(path_, "iv.bin", "dec.zno"), HX_ZNO_DECRYPT_ERROR) << "not encrypted";
  EXPECT_EQ(hx_rt::ZnoEncrypt("enc.zno", iv, "twice.zno"), HX_ZNO_ENCRYPT_ERROR) << "already encrypted";
  EXPECT_EQ(hx_rt::ZnoEncrypt("missing.zno", iv, "x.zno"), HX_ZNO_ENCRYPT_ERROR);
  ASSERT_EQ(hx_rt::ZnoDecrypt("enc.zno", "iv.bin", "dec.zno"), HX_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat("dec.zno", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the decrypted model is private";
  zn::serialize::StreamReader dec("dec.zno");
  ASSERT_TRUE(dec.Status());
  EXPECT_FALSE(dec.hasRecord("encryption"));
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"config", records_.config},
           {"bins/main_graph", records_.document},
           {"bins/main_graph_config", records_.graph_config},
           {"bins/main_graph_const", records_.const_data}}) {
    auto rec = dec.getRecord(name);
    EXPECT_EQ(std::string(static_cast<const char*>(rec.first), rec.second), want) << name;
    std::free(rec.first);
  }

  // A record changed after encryption is detected, not loaded.
  {
    zn::serialize::StreamReader enc("enc.zno");
    zn::serialize::StreamWriter w("tampered.zno");
    for (const auto& name : enc.getAllRecords()) {
      if (name.rfind(".data/", 0) == 0) continue;
      auto rec = enc.getRecord(name);
      std::string body(static_cast<const char*>(rec.first), rec.second);
      std::free(rec.first);
      if (name == "bins/main_graph_const") body[3] ^= 0x20;
      w.writeRecord(name, body.data(), body.size());
    }
    w.writeEndOfFile();
  }
  EXPECT_EQ(g.ParserZnoConfig("tampered.zno", "iv.bin", 0), HX_ZNO_DECRYPT_ERROR);
}

// ---- Devices --------------------------------------------------------------------------------------

TEST_F(ModelTest, DevicesAndMemoryTotals) {
  EXPECT_EQ(hx_rt::GetDeviceCount(), (std::vector<int>{0, 1}));
  EXPECT_EQ(hx_rt::GetDevice(5), nullptr);
  EXPECT_EQ(hx_rt::GetDevice(-1), nullptr);
  hx_rt::Device* dev = hx_rt::GetDevice(0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev, hx_rt::GetDevice(0)) << "one runtime-owned object per id";
  EXPECT_EQ(dev->DevId(), 0);
  EXPECT_TRUE(hx_rt::DeviceManager::GetInstance().CheckDeviceId(1));
  EXPECT_FALSE(hx_rt::DeviceManager::GetInstance().CheckDeviceId(4));
  EXPECT_EQ(hx_rt::DeviceManager::GetInstance().GetDeviceInfo(4), nullptr);

  uint64_t total = 0, free0 = 0, free1 = 0, free2 = 0, free3 = 0;
  dev->MemInfo(&total, &free0);
  EXPECT_EQ(total, 1ULL << 30);
  EXPECT_LE(free0, total);
  hx_rt::Graph g;
  hx_rt::Model* m = Load(g);
  ASSERT_NE(m, nullptr);
  dev->MemInfo(&total, &free1);
  EXPECT_LT(free1, free0) << "the constants take device memory";
  {
    hx_rt::Context ctx(m, 2, false, nullptr);
    dev->MemInfo(&total, &free2);
    EXPECT_LT(free2, free1) << "each runner has its working pool";
    const hx_rt::DeviceInfo* info = hx_rt::DeviceManager::GetInstance().GetDeviceInfo(0);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->zone_name.empty());
    EXPECT_EQ(info->mem_total, total);
    EXPECT_EQ(info->task_count, 0);

    Group grp;
    TensorGroups in = {grp.Inputs()}, out = {grp.Outputs()};
    Value extra;
    ASSERT_EQ(ctx.Run(in, out, extra), HX_SUCCESS);
    // A model of CPU layers starts no engine: both figures are 0, in the
    // device manager's record too.
    EXPECT_EQ(dev->UtilizationRate(), std::make_pair(0.0f, 0.0f));
    info = hx_rt::DeviceManager::GetInstance().GetDeviceInfo(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ce_rate, 0.0f);
    EXPECT_EQ(info->ppe_rate, 0.0f);
    EXPECT_EQ(dev->TaskCount(), 0);
  }
  hx_rt::ReleaseModel(m);
  dev->MemInfo(&total, &free3);
  EXPECT_EQ(free3, free0) << "everything is returned";
}

}  // namespace

// A child made with fork() after the parent loaded and ran a model (its
// contexts, pools and loggers hold threads the child does not have) ends with
// its own status at exit(); a load in it is refused with a status, and the
// parent's context and models it releases are released at once, without
// waiting for any of the parent's threads. Under the thread sanitizer, which
// ends a forked child that starts threads, the child only exits. Under either
// sanitizer no fork is made while another thread may allocate: the
// sanitizers' allocator (of this toolchain) takes no lock around fork(), so a
// child made while another thread allocates may find a lock of the allocator
// held for good, and its next allocation of that size class never returns,
// in exit() as in a release (glibc's allocator is locked around fork()).
TEST_F(ModelTest, ForkedChildEndsWithItsOwnStatus) {
  hx_rt::Graph g;
  hx_rt::Model* m = Load(g);
  ASSERT_NE(m, nullptr);
  // A model no context holds: its release in the child is its last one.
  hx_rt::Graph g_alone;
  hx_rt::Model* alone = Load(g_alone, "alone");
  ASSERT_NE(alone, nullptr);
  auto ctx = std::make_unique<hx_rt::Context>(m, 2, false, nullptr);
  Group one(1.0f);
  TensorGroups in = {one.Inputs()};
  TensorGroups out = {one.Outputs()};
  Value extra;
  ASSERT_EQ(ctx->Run(in, out, extra), HX_SUCCESS);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The compute pools' threads the first run started are let settle (see
  // above).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
#endif
  // A run the parent's workers take, in flight at the fork.
  Group two(2.0f);
  TensorGroups in2 = {two.Inputs()};
  TensorGroups out2 = {two.Outputs()};
  Value extra2;
  struct Case {
    const char* name;
    bool load;            // a load of its own, refused
    bool release_first;   // the context, then the model
    bool release_last;    // the model, then the context
    bool release_alone;   // the model no context holds
    bool starts_threads;  // not under the thread sanitizer
    bool run_in_flight;   // not under the sanitizers; the last cases
  };
  const Case cases[] = {
      {"child exits", false, false, false, false, false, false},
      {"child loads", true, false, false, false, true, false},
      {"child releases the context, then the model", false, true, false, false, false, false},
      {"child releases the model, then the context", false, false, true, false, false, false},
      {"child releases a model no context holds", false, false, false, true, false, false},
      {"child releases everything, then loads", true, true, false, true, true, false},
      {"child exits, a run in flight", false, false, false, false, false, true},
      {"child releases everything with a run in flight, then loads", true, true, false, true, true, true},
  };
  for (const Case& c : cases) {
#if defined(__SANITIZE_THREAD__)
    if (c.starts_threads) continue;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (c.run_in_flight) continue;
#endif
    SCOPED_TRACE(c.name);
    const uint32_t id = c.run_in_flight ? ctx->AsyncRun(in2, out2, extra2) : 0;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 7;
      auto fail = [&status](int code) {
        if (status == 7) status = code;
      };
      if (c.release_first) {
        ctx.reset();
        if (hx_rt::ReleaseModel(m) != 0) fail(10);
      }
      if (c.release_last) {
        if (hx_rt::ReleaseModel(m) != 0) fail(11);
        ctx.reset();
      }
      if (c.release_alone && hx_rt::ReleaseModel(alone) != 0) fail(12);
      if (c.load) {
        hx_rt::Graph child_graph;
        hx_rt::Model* child_model = nullptr;
        child_graph.ParserZnoConfig(path_, std::string(), 0);
        const HX_ErrorCode rc =
            child_graph.LoadModel(child_graph.GetModelInfo("main_graph"), 0, &child_model, false, nullptr);
        if (rc != HX_DEVICE_START_ERROR || child_model != nullptr) fail(9);
        if (status == 7) status = 8;
      }
      // What the child did not release stays as it is, for good (the leak
      // checker is told so).
      if (!c.release_first && !c.release_last) {
        runtime::KeepForGood(m);
        runtime::KeepForGood(ctx.release());
      }
      if (!c.release_alone) runtime::KeepForGood(alone);
      std::exit(status);
    }
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the forked child did not end";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), c.load ? 8 : 7);
    if (c.run_in_flight) {
      ASSERT_EQ(ctx->AsyncWait(id), HX_SUCCESS);
    }
  }
  ctx.reset();
  EXPECT_EQ(hx_rt::ReleaseModel(m), 0);
  EXPECT_EQ(hx_rt::ReleaseModel(alone), 0);
}
