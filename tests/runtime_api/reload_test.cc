// A model-file object replaced while it runs: a load from another thread
// stops a run that does not end, and calls made on the run's own thread
// between its layers (as a signal handler makes them) are served or refused
// at once, never left waiting for the run they interrupt.
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hx_rt/hx_rt.h"
#include "model_desc.h"
#include "rtgraph/rt_stop.h"
#include "sample_io.h"
#include "tools/ARM/HXDevMem.h"
#include "zn_test/json_text.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The loop sample with a bound of 2^31-1 passes: with x = 3 its condition
// holds on every pass, so only a stop or the run's loop-pass budget (a few
// seconds) ends a run.
std::string EndlessLoopModel() {
  std::ifstream in(std::string(ZN_EXAMPLES_SOURCE_DIR) + "/models/loop.json");
  json desc = zn_test::ParseJson(in);
  for (auto& c : desc.at("constants")) {
    if (c.at("name") == "loop_max") c["values"] = {(int64_t{1} << 31) - 1};
  }
  return zno_build::ModelFileBytes(zno_build::ParseDescription(desc));
}

using rtapi_samples::Block;

// x = 3 in, y and z out, all float32 [2, 3].
struct LoopRun {
  Block x{128}, y{128}, z{128};
  hx_rt::Params params;
  LoopRun() {
    for (int i = 0; i < 6; ++i) static_cast<float*>(x.mem.vir_address)[i] = 3;
    const hx_rt::TensorGroups in = {{hx_rt::Tensor(x.mem, {2, 3}, HX_Float32)}};
    const hx_rt::TensorGroups out = {
        {hx_rt::Tensor(y.mem, {2, 3}, HX_Float32), hx_rt::Tensor(z.mem, {2, 3}, HX_Float32)}};
    params.args["input"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From(in);
    params.args["output"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From(out);
  }
};

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(ZnoReload, StopsARunOfAnotherThread) {
  const std::string model = EndlessLoopModel();
  const std::string add = std::string(ZN_EXAMPLES_DIR) + "/add.zno";
  for (const char* how : {"run", "asyncwait"}) {
    hx_rt::Zno zno;
    // The largest budget: only a stop ends the run (2^31-1 passes take about
    // an hour), not the default budget's seconds.
    ASSERT_EQ(zno.SetMaxLoopPasses(rt_graph::kMaxLoopPassBudget), HX_SUCCESS);
    ASSERT_EQ(zno.LoadZnoModel(model.data(), model.size(), 0, {}, 0), HX_SUCCESS);
    LoopRun run;
    std::atomic<int> status{-1};
    std::thread worker([&] {
      if (std::string(how) == "run") {
        status = zno.CallFunc("run", run.params);
        return;
      }
      if (zno.CallFunc("asyncrun", run.params) != HX_SUCCESS) return;
      hx_rt::Params wait;
      wait.args.SetInt(run.params.result.Int());
      status = zno.CallFunc("asyncwait", wait);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    EXPECT_EQ(zno.LoadZnoModel(add, 0, {}, 0), HX_SUCCESS) << how;
    const double took = SecondsSince(t0);
    worker.join();
    EXPECT_EQ(status.load(), HX_UNKNOWN_ERROR) << how << ": the run was stopped";
    // No group ends within 0.5 s, so the run is stopped at its next loop
    // pass: the load returns within about a second (room for a loaded
    // machine), far from the seconds the run's budget would take.
    EXPECT_LT(took, 1.5) << how;
    EXPECT_EQ(zno.GetZnoConfigInfo().dev_id, 0);
  }
}

// Calls made between the run's layers on its own thread, through the run's
// stop poll: the way a signal handler of the Python module makes them.
struct Nested {
  const char* what;
  std::function<int(hx_rt::Zno&)> call;
  int want;
};

TEST(ZnoReload, CallsInsideARunOnItsThreadAreServedOrRefused) {
  const std::string model = EndlessLoopModel();
  const std::string add = std::string(ZN_EXAMPLES_DIR) + "/add.zno";
  const std::vector<Nested> calls = {
      {"a load is refused: the run holds the load lock",
       [&](hx_rt::Zno& z) { return z.LoadZnoModel(add, 0, {}, 0); }, HX_ZNO_OBJECT_INIT_IS_FAILD},
      {"a load from bytes is refused",
       [&](hx_rt::Zno& z) { return z.LoadZnoModel(model.data(), model.size(), 0, {}, 0); },
       HX_ZNO_OBJECT_INIT_IS_FAILD},
      {"getinfo reads", [](hx_rt::Zno& z) {
         hx_rt::Params p;
         return z.CallFunc("getinfo", p);
       }, HX_SUCCESS},
      {"GetZnoConfigInfo reads", [](hx_rt::Zno& z) { return z.GetZnoConfigInfo().dev_id == 0 ? 0 : -1; }, 0},
      {"a second run is refused", [](hx_rt::Zno& z) {
         LoopRun other;
         return z.CallFunc("run", other.params);
       }, HX_UNKNOWN_ERROR},
      {"a wait is refused", [](hx_rt::Zno& z) {
         hx_rt::Params p;
         p.args.SetInt(1);
         return z.CallFunc("asyncwait", p);
       }, HX_UNKNOWN_ERROR},
  };
  hx_rt::Zno zno;
  ASSERT_EQ(zno.LoadZnoModel(model.data(), model.size(), 0, {}, 0), HX_SUCCESS);
  struct Poll {
    hx_rt::Zno* zno;
    const std::vector<Nested>* calls;
    std::vector<int> got;
  } poll{&zno, &calls, {}};
  LoopRun run;
  int status = -1;
  {
    const rt_graph::RunStopScope scope(
        nullptr,
        [](void* arg) {
          auto& p = *static_cast<Poll*>(arg);
          if (p.got.empty()) {
            for (const auto& c : *p.calls) p.got.push_back(c.call(*p.zno));
          }
          return false;
        },
        &poll);
    status = zno.CallFunc("run", run.params);
  }
  ASSERT_EQ(poll.got.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(poll.got[i], calls[i].want) << calls[i].what;
  // The run went on to the end its loop-pass budget gives it.
  EXPECT_EQ(status, HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY);
  // Once the call has returned, the load is served.
  EXPECT_EQ(zno.LoadZnoModel(add, 0, {}, 0), HX_SUCCESS);
}

// The model-file object's pass budget: set before or after a load, kept
// for the models loaded later, and refused out of 1..2^63-1.
TEST(ZnoReload, LoopPassBudgetOfTheObject) {
  std::ifstream in(std::string(ZN_EXAMPLES_SOURCE_DIR) + "/models/loop.json");
  json desc = zn_test::ParseJson(in);
  // x = 3: the condition holds, so the loop makes all its 100 passes.
  for (auto& c : desc.at("constants")) {
    if (c.at("name") == "loop_max") c["values"] = {100};
  }
  const std::string model = zno_build::ModelFileBytes(zno_build::ParseDescription(desc));
  auto run = [](hx_rt::Zno& zno) {
    LoopRun r;
    return zno.CallFunc("run", r.params);
  };
  hx_rt::Zno zno;
  for (uint64_t refused : {uint64_t{0}, rt_graph::kMaxLoopPassBudget + 1, ~uint64_t{0}}) {
    EXPECT_EQ(zno.SetMaxLoopPasses(refused), HX_INPUT_PARAMS_IS_EMPTY) << refused;
  }
  ASSERT_EQ(zno.SetMaxLoopPasses(99), HX_SUCCESS);
  ASSERT_EQ(zno.LoadZnoModel(model.data(), model.size(), 0, {}, 0), HX_SUCCESS);
  EXPECT_EQ(run(zno), HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY) << "99 passes of 100";
  ASSERT_EQ(zno.SetMaxLoopPasses(100), HX_SUCCESS);
  EXPECT_EQ(run(zno), HX_SUCCESS) << "set on the model loaded";
  // Refused values change nothing.
  EXPECT_EQ(zno.SetMaxLoopPasses(0), HX_INPUT_PARAMS_IS_EMPTY);
  EXPECT_EQ(run(zno), HX_SUCCESS);
  ASSERT_EQ(zno.SetMaxLoopPasses(50), HX_SUCCESS);
  ASSERT_EQ(zno.LoadZnoModel(model.data(), model.size(), 0, {}, 0), HX_SUCCESS);
  EXPECT_EQ(run(zno), HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY) << "kept for a model loaded later";
  ASSERT_EQ(zno.SetMaxLoopPasses(rt_graph::kMaxLoopPassBudget), HX_SUCCESS);
  EXPECT_EQ(run(zno), HX_SUCCESS);
}

}  // namespace
