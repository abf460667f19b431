// A program whose main thread changes its environment without pause while two
// other threads make the process's first loads and runs of the sample models
// (one on the CPU, one that starts the emulated engines), as a caller may:
// no library reads the environment after start-up, so every load and run
// succeeds with the settings the process started with, and nothing reads
// the environment array while it moves. Prints what it did; exits non-zero
// when a load or run failed.
//
//   runtime_api_env_churn ROUNDS
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hx_rt/hx_rt.h"
#include "sample_io.h"

namespace {

std::atomic<int> g_failed{0};
std::atomic<int> g_runs{0};

void LoadAndRun(const std::string& name, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    hx_rt::Zno z;
    if (z.LoadZnoModel(std::string(ZN_EXAMPLES_DIR) + "/" + name + ".zno", 0, {}, 0) != HX_SUCCESS) {
      std::fprintf(stderr, "%s: load %d failed\n", name.c_str(), i);
      ++g_failed;
      continue;
    }
    rtapi_samples::SampleIO io(name);
    hx_rt::Params p;
    p.args["input"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From({io.inputs});
    p.args["output"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From({io.outputs});
    bool right = z.CallFunc("run", p) == HX_SUCCESS;
    for (size_t k = 0; right && k < io.outputs.size(); ++k) right = io.Output(k) == io.expected[k];
    if (!right) {
      std::fprintf(stderr, "%s: run %d failed\n", name.c_str(), i);
      ++g_failed;
    }
    ++g_runs;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
  std::atomic<int> running{2};
  std::vector<std::thread> threads;
  for (const char* name : {"add", "copy"}) {
    threads.emplace_back([name, rounds, &running] {
      LoadAndRun(name, rounds);
      --running;
    });
  }
  // Variables added one after another make the environment array grow and
  // move; removing them moves the entries after them. The settings the
  // libraries take would each break the loads if read now: another time
  // zone, emulator root and platform, and no firmware on PATH.
  const char* settings[][2] = {{"TZ", "Asia/Tokyo"},
                               {"ZN_EMU_ROOT", "/nonexistent/churn"},
                               {"ZN_PLATFORM", "hardware"},
                               {"PATH", "/nonexistent"},
                               {"ZN_COMPUTE_THREADS", "x"}};
  long changes = 0;
  while (running.load() > 0) {
    for (int i = 0; i < 32; ++i) {
      const std::string name = "ZN_CHURN_" + std::to_string(i);
      ::setenv(name.c_str(), std::string(static_cast<size_t>(changes % 300), 'x').c_str(), 1);
    }
    for (const auto& s : settings) ::setenv(s[0], s[1], 1);
    for (int i = 0; i < 32; ++i) ::unsetenv(("ZN_CHURN_" + std::to_string(i)).c_str());
    for (const auto& s : settings) ::unsetenv(s[0]);
    changes += 74;
  }
  for (auto& t : threads) t.join();
  std::printf("runs %d failed %d changes %ld\n", g_runs.load(), g_failed.load(), changes);
  return g_failed.load() == 0 && g_runs.load() == 2 * rounds ? 0 : 1;
}
