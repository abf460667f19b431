// The status service over real gRPC on loopback, in this process: every call
// against the runtime API's view of the emulated die, unknown devices, OS
// counters from pinned /proc files, device memory that follows allocations
// and loaded models, start/stop edges, and concurrent callers while it stops.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hx_rt/hx_rt.h"
#include "hx_rt/rt_status.h"
#include "os_stats.h"
#include "common/rt_config.h"
#include "platform/platform.h"
#include "rt_service/rpc_client.h"
#include "rt_service/rt_service.h"
#include "test_util.h"
#include "zn_test/bounded_wait.h"
#include "tools/ARM/HXDevMem.h"

namespace {

using namespace std::chrono_literals;
using rt_service::RpcClient;
using rt_service::RtServiceImpl;
using rt_service::ServiceConfig;

// 8 MiB, or 8388608 bytes, large enough for one allocation to show plainly in the served
// free-memory figure.
constexpr uint64_t kBlockBytes = 8u << 20;

// Port 0 asks the system for a free port, so parallel test runs don't collide; the number is then
// known only through WaitForPort. A fixed port is passed by the tests that want a collision.
// Fields other than the address keep their defaults.
ServiceConfig LoopbackConfig(int port = 0) {
  ServiceConfig config;
  config.listen_address = "127.0.0.1:" + std::to_string(port);
  return config;
}

// A service serving on a free loopback port for the life of the object.
class RunningService {
 public:
  // Returns once the port is known, so a test can call right away. A constructor can't use ASSERT,
  // and a failed start shows up as port 0, which is why the tests check port() first.
  RunningService() {
    // Start blocks for as long as it serves, so it needs its own thread. Its result reaches
    // served_ only when it returns, that is, after a stop. The lambda holds this, so the object
    // must stay where it was built.
    thread_ = std::thread([this] { served_ = service_.Start(LoopbackConfig()); });
    port_ = service_.WaitForPort();
    const std::string target = "127.0.0.1:" + std::to_string(port_);
    // Two ways in to the same server: the client reduces a call to true or false, while the raw
    // stub lets a test see the gRPC status code.
    client_ = std::make_unique<RpcClient>(target, 20s);
    stub_ = rt_service::RtService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  }
  // Runs also when a failed ASSERT leaves the test early; destroying a thread that is still
  // joinable would end the whole process.
  ~RunningService() { Stop(); }
  // The order matters: the service's stop is what makes Start return, so joining first would wait
  // forever. The joinable check lets a test stop explicitly and the destructor stop again. served_
  // is read after the join, when it holds Start's final result.
  bool Stop() {
    service_.Stop();
    if (thread_.joinable()) thread_.join();
    return served_;
  }
  int port() const { return port_; }
  RpcClient& client() { return *client_; }
  rt_service::RtService::Stub& stub() { return *stub_; }

 private:
  // Declared first and so destroyed last, after the thread, client and stub that use it.
  RtServiceImpl service_;
  std::thread thread_;
  std::atomic<bool> served_{false};
  int port_ = 0;
  std::unique_ptr<RpcClient> client_;
  std::unique_ptr<rt_service::RtService::Stub> stub_;
};

// Free bytes of one device as the service reports them, not as the local runtime API does. The
// call is checked with EXPECT because ASSERT can't be used in a function that returns a value;
// after a failure the figure means nothing, but the test is already marked failed.
uint64_t FreeBytes(RpcClient& client, int dev) {
  rt_service::RtsGetMemInfoRequest req;
  req.set_dev_id(dev);
  rt_service::RtsGetMemInfoReply reply;
  EXPECT_TRUE(client.GetMemInfo(req, reply));
  return reply.free();
}

// Puts a file into the emulated die's tree so that it stands in for the system file of the same
// path. A failed ASSERT in here returns from this helper only; the calling test runs on, though it
// counts as failed.
void WriteEmuFile(const std::string& system_path, const std::string& text) {
  zn::platform::MapPath("/dev/znmem");  // creates the emulated die first
  // Joined as text on purpose: system_path starts with a slash, and the path operator / would drop
  // the root in front of an absolute path and point at the real system file.
  const std::filesystem::path path = zn::platform::EmuRoot() + system_path;
  std::filesystem::create_directories(path.parent_path());
  // Truncation lets a test write the same counter file again with new numbers and leave no old
  // text behind.
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closed before the check, so that an error while flushing is seen as well, and so that the
  // service reads the complete text.
  out.close();
  ASSERT_TRUE(out.good()) << path;
  // Proves that lookups of the system path now lead to this file; otherwise the test would go on
  // to measure the real machine.
  ASSERT_EQ(zn::platform::MapPath(system_path), path.string());
}

TEST(RtService, DevicesReportMemoryUtilisationAndTasks) {
  RunningService s;
  ASSERT_GT(s.port(), 0);
  // Despite its name the call returns the list of device ids, not a number. The list must not be
  // empty, or the loop below would pass without checking anything.
  const std::vector<int> ids = hx_rt::GetDeviceCount();
  ASSERT_FALSE(ids.empty());
  for (int id : ids) {
    SCOPED_TRACE(id);
    rt_service::RtsGetMemInfoRequest mreq;
    mreq.set_dev_id(id);
    rt_service::RtsGetMemInfoReply mem;
    ASSERT_TRUE(s.client().GetMemInfo(mreq, mem));
    // The service runs in this process, so the local runtime API is the reference for the total.
    // The served free figure is held only to its upper bound.
    uint64_t total = 0, free = 0;
    hx_rt::GetDevice(id)->MemInfo(&total, &free);
    EXPECT_EQ(mem.total(), total);
    EXPECT_GT(mem.total(), 0u);
    EXPECT_LE(mem.free(), mem.total());

    rt_service::RtsGetUtilRateRequest ureq;
    ureq.set_dev_id(id);
    rt_service::RtsGetUtilRateReply util;
    ASSERT_TRUE(s.client().GetUtilRate(ureq, util));
    // Rates are fractions, not percentages: 1.0 stands for a fully busy engine.
    EXPECT_GE(util.te_rate(), 0.0);
    EXPECT_LE(util.te_rate(), 1.0);
    EXPECT_GE(util.ve_rate(), 0.0);
    EXPECT_LE(util.ve_rate(), 1.0);

    rt_service::RtsGetTaskCountRequest treq;
    treq.set_dev_id(id);
    rt_service::RtsGetTaskCountReply tasks;
    ASSERT_TRUE(s.client().GetTaskCount(treq, tasks));
    EXPECT_EQ(tasks.task_count(), 0u);  // nothing runs in this process
  }
  // The model list takes no device id; with nothing loaded it is a successful reply with no
  // entries, not an error.
  rt_service::RtsGetModelListInfoReply models;
  EXPECT_TRUE(s.client().GetModelListInfo(rt_service::RtsGetModelListInfoRequest(), models));
  EXPECT_EQ(models.model_info_size(), 0);
}

// The die's sensors (the default emulated die's hwmon devices) under the
// names the status console reads; callers of the same second share one
// sampling round of about a second.
TEST(RtService, DevInfoNamesTheDiesSensorsAndSharesSamplingRounds) {
  RunningService s;
  ASSERT_GT(s.port(), 0);
  rt_service::RtsGetDevInfoReply sensors;
  ASSERT_TRUE(s.client().GetDevInfo(rt_service::RtsGetDevInfoRequest(), sensors));
  std::vector<std::pair<std::string, double>> got;
  // Copied in reply order, since the comparison below goes by position: a change in the order of
  // the sensors fails the test just as a wrong value does.
  for (const auto& r : sensors.hwmon_info()) got.emplace_back(r.name(), r.value());
  const std::vector<std::pair<std::string, double>> expected = {
      {"AI0", 44},  {"AI1", 45},  {"CPU0", 41},  {"CPU1", 42},    {"CPU2", 43}, {"Board", 35}, {"CURR", 30},
      {"DDR0", 46}, {"DDR1", 48}, {"DDR2", 49}, {"POWER", 25.5}, {"SP0", 47},  {"VIN", 12},   {"VOUT", 0.85}};
  // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first);
    EXPECT_NEAR(got[i].second, expected[i].second, 1e-9) << got[i].first;
  }

  // Six callers at once (after the cached round's second has passed): one
  // new round of about a second, not six one after another.
  std::this_thread::sleep_for(1100ms);
  // Taken after the sleep, so only the six calls are timed.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      rt_service::RtsGetDevInfoReply r;
      // All threads share one client, so this also exercises concurrent calls through it. A reply
      // counts only with the full set of 14 sensors; a short one from an unfinished round would
      // not.
      if (s.client().GetDevInfo(rt_service::RtsGetDevInfoRequest(), r) && r.hwmon_info_size() == 14) ++answered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 6);
  // One shared round takes about 1 s and six in a row would take about 6 s. The limit of 4 s
  // separates the two, and still leaves room for a second round if the callers straddle a second's
  // edge.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST(RtService, UnknownDeviceIsNotFoundOnEveryDeviceCall) {
  RunningService s;
  ASSERT_GT(s.port(), 0);
  // One negative id and two beyond the emulated devices, one of them far beyond, to cover both
  // ends of the range.
  for (int id : {-1, 64, 1000000}) {
    SCOPED_TRACE(id);
    {
      // A ClientContext serves a single call, so each block makes its own.
      grpc::ClientContext ctx;
      rt_service::RtsGetMemInfoRequest req;
      req.set_dev_id(id);
      rt_service::RtsGetMemInfoReply reply;
      EXPECT_EQ(s.stub().GetMemInfo(&ctx, req, &reply).error_code(), grpc::StatusCode::NOT_FOUND);
    }
    {
      grpc::ClientContext ctx;
      rt_service::RtsGetUtilRateRequest req;
      req.set_dev_id(id);
      rt_service::RtsGetUtilRateReply reply;
      EXPECT_EQ(s.stub().GetUtilRate(&ctx, req, &reply).error_code(), grpc::StatusCode::NOT_FOUND);
    }
    {
      grpc::ClientContext ctx;
      rt_service::RtsGetTaskCountRequest req;
      req.set_dev_id(id);
      rt_service::RtsGetTaskCountReply reply;
      EXPECT_EQ(s.stub().GetTaskCount(&ctx, req, &reply).error_code(), grpc::StatusCode::NOT_FOUND);
    }
    // The same refusal through the client, which reports it as plain false.
    rt_service::RtsGetMemInfoRequest req;
    req.set_dev_id(id);
    rt_service::RtsGetMemInfoReply reply;
    EXPECT_FALSE(s.client().GetMemInfo(req, reply));
  }
}

TEST(RtService, OsInfoFromTheMachine) {
  RunningService s;
  ASSERT_GT(s.port(), 0);
  rt_service::RtsGetOsInfoRequest req;
  req.set_dev_id(0);
  req.set_query(3);
  rt_service::RtsGetOsInfoReply reply;
  ASSERT_TRUE(s.client().GetOsInfo(req, reply));
  // Checked first because reading an unset submessage yields default zeros, which would hide its
  // absence behind less clear failures.
  ASSERT_TRUE(reply.has_os_info());
  EXPECT_GT(reply.os_info().mem_total(), 0u);
  EXPECT_GT(reply.os_info().mem_used(), 0u);
  EXPECT_LE(reply.os_info().mem_used(), reply.os_info().mem_total());
  EXPECT_GE(reply.os_info().cpu_rate(), 0.0);
  EXPECT_LE(reply.os_info().cpu_rate(), 1.0);
}

// /proc files of the emulated die take the place of the machine's: the
// reply carries exactly their memory and the load between two readings.
TEST(RtService, OsInfoFollowsProcCounters) {
  // MemAvailable decides the used figure and MemFree is ignored: 2048 - 512 = 1536 kB used, not
  // 2048 - 100. Both files must be in place before the service starts, since it takes its first
  // reading then.
  WriteEmuFile("/proc/meminfo", "MemTotal:       2048 kB\nMemFree:         100 kB\nMemAvailable:    512 kB\n");
  WriteEmuFile("/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n");
  RunningService s;  // first reading at start
  ASSERT_GT(s.port(), 0);
  // Written only after the port is known, so the first reading has seen the old numbers. Busy
  // ticks go from 100 + 100 = 200 to 400 + 100 = 500, and the total from 1000 to 2000, so the load
  // is 300 / 1000 = 0.3.
  WriteEmuFile("/proc/stat", "cpu  400 0 100 1500 0 0 0 0 0 0\ncpu0 400 0 100 1500 0 0 0 0 0 0\n");
  rt_service::RtsGetOsInfoRequest req;
  req.set_dev_id(1);
  req.set_query(3);
  rt_service::RtsGetOsInfoReply reply;
  ASSERT_TRUE(s.client().GetOsInfo(req, reply));
  EXPECT_EQ(reply.os_info().mem_total(), 2048u * 1024);
  EXPECT_EQ(reply.os_info().mem_used(), (2048u - 512u) * 1024);
  EXPECT_DOUBLE_EQ(reply.os_info().cpu_rate(), 0.3);  // 300 busy of 1000 ticks
}

TEST(RtService, OsInfoFailsWithoutMemoryCounters) {
  // The file exists and can be read but has no MemTotal line, so the failure comes from its
  // content. The service still starts; only the call fails.
  WriteEmuFile("/proc/meminfo", "garbage without the total\n");
  RunningService s;
  ASSERT_GT(s.port(), 0);
  grpc::ClientContext ctx;
  rt_service::RtsGetOsInfoRequest req;
  rt_service::RtsGetOsInfoReply reply;
  // The raw stub is used to tell UNAVAILABLE from other failures.
  EXPECT_EQ(s.stub().GetOsInfo(&ctx, req, &reply).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(RtService, FreeMemoryFollowsDeviceBlocks) {
  RunningService s;
  ASSERT_GT(s.port(), 0);
  for (int id : hx_rt::GetDeviceCount()) {
    SCOPED_TRACE(id);
    const uint64_t before = FreeBytes(s.client(), id);
    void* phy = nullptr;
    ASSERT_EQ(HXDevMemMalloc(&phy, kBlockBytes, static_cast<unsigned>(id)), HX_DEVMEM_SUCCESS);
    const uint64_t during = FreeBytes(s.client(), id);
    // At least one block less; the allocator may take more through rounding. Written as a sum
    // because before - during is unsigned and would wrap to a huge number, and pass, if free
    // memory had grown.
    EXPECT_LE(during + kBlockBytes, before);
    ASSERT_EQ(HXDevMemFree(phy, static_cast<unsigned>(id)), HX_DEVMEM_SUCCESS);
    // Exact equality: freeing must give back everything the allocation took, rounding included.
    EXPECT_EQ(FreeBytes(s.client(), id), before);
  }
}

#ifdef ZN_EXAMPLES_DIR
TEST(RtService, LoadedModelsAppearWithReuseAndMemory) {
  RunningService s;
  ASSERT_GT(s.port(), 0);
  const std::string path = std::string(ZN_EXAMPLES_DIR) + "/add.zno";
  // The baseline is taken before either load and compared again after both models are gone.
  const uint64_t before = FreeBytes(s.client(), 0);
  {
    // The inner scope ends the life of both models, which unloads them before the checks that
    // follow it.
    hx_rt::Zno first, second;
    ASSERT_EQ(first.LoadZnoModel(path, 0, "", 0), HX_SUCCESS);
    ASSERT_EQ(second.LoadZnoModel(path, 0, "", 0), HX_SUCCESS);
    EXPECT_LT(FreeBytes(s.client(), 0), before);
    rt_service::RtsGetModelListInfoReply models;
    ASSERT_TRUE(s.client().GetModelListInfo(rt_service::RtsGetModelListInfoRequest(), models));
    // Loads of the same file on the same device share one entry, and model_reuse counts them, here
    // 2.
    ASSERT_EQ(models.model_info_size(), 1);  // two loads of one file on one device
    const auto& m = models.model_info(0);
    ASSERT_EQ(m.model_name_size(), 1);
    EXPECT_FALSE(m.model_name(0).empty());
    EXPECT_EQ(m.dev_id(), 0u);
    EXPECT_EQ(m.model_reuse(), 2u);
    EXPECT_EQ(m.infer_request_count(), 0u);
    EXPECT_EQ(m.infer_reply_count(), 0u);
    // The minimum starts at the largest value so that the first run's time replaces it; the
    // maximum starts at 0 for the same reason.
    EXPECT_EQ(m.min_time(), std::numeric_limits<uint64_t>::max());  // no run yet
    EXPECT_EQ(m.max_time(), 0u);
  }
  rt_service::RtsGetModelListInfoReply models;
  ASSERT_TRUE(s.client().GetModelListInfo(rt_service::RtsGetModelListInfoRequest(), models));
  EXPECT_EQ(models.model_info_size(), 0);
  EXPECT_EQ(FreeBytes(s.client(), 0), before);
}

// One device-memory block with a view in this process, for model inputs and
// outputs.
struct Block {
  // Works on device 0 only. No failure is thrown: if allocation or mapping fails, f() stays null,
  // which the tests check before they touch the memory. A size of 24 bytes holds 6 floats, a [2,
  // 3] tensor.
  explicit Block(unsigned long n) {
    void* p = nullptr;
    // Leaves mem zeroed, and phy_address 0 tells the destructor that there is nothing to release.
    if (HXDevMemMalloc(&p, n, 0u) != HX_DEVMEM_SUCCESS) return;
    void* handle = nullptr;
    HXGetResource(0u, &handle);
    // Copied by value into the descriptor; without a handle the zeroed resource stays.
    if (handle != nullptr) mem.resource = *static_cast<znmem_resource_struct*>(handle);
    mem.dev_id = 0;
    mem.phy_address = reinterpret_cast<uintptr_t>(p);
    mem.mem_size = n;
    // On failure the pointer is set to null explicitly, so the destructor skips the unmap but
    // still frees the device memory.
    if (HXDevAddrMap(p, n, &mem.vir_address, 0, 0u) != HX_DEVMEM_SUCCESS) mem.vir_address = nullptr;
  }
  // Undoes the constructor in reverse: the view is unmapped while its device memory still exists,
  // and only then is the block freed.
  ~Block() {
    if (mem.phy_address == 0) return;
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(mem.phy_address));
    if (mem.vir_address != nullptr) HXDevAddrUnmap(p, mem.vir_address, mem.mem_size, 0u);
    HXDevMemFree(p, 0u);
  }
  // A copy would carry the same address and free the block twice.
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  float* f() { return static_cast<float*>(mem.vir_address); }
  // The braces zero every field, which the early return in the constructor and the checks in the
  // destructor rely on.
  HX_DeviceMem mem{};
};

// The sample model y = a + b (float32, shape [2, 3]) run twice: the model
// list counts both runs with their times.
TEST(RtService, ModelRunsAreCounted) {
  RunningService s;
  ASSERT_GT(s.port(), 0);
  hx_rt::Zno zno;
  ASSERT_EQ(zno.LoadZnoModel(std::string(ZN_EXAMPLES_DIR) + "/add.zno", 0, "", 0), HX_SUCCESS);
  // 2 * 3 floats of 4 bytes make 24 bytes for each tensor.
  Block a(24), b(24), y(24);
  ASSERT_NE(a.f(), nullptr);
  ASSERT_NE(b.f(), nullptr);
  ASSERT_NE(y.f(), nullptr);
  // Inputs are 0..5 and 0, 10, .. 50, so each sum is 11 * i and a swapped or skipped element
  // shows.
  for (int i = 0; i < 6; ++i) {
    a.f()[i] = static_cast<float>(i);
    b.f()[i] = 10.0f * static_cast<float>(i);
  }
  using Groups = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>;
  for (int run = 0; run < 2; ++run) {
    hx_rt::Params params;
    // One group with two tensors, a and b, not two groups with one each.
    params.args["input"] = Groups::From(
        {{hx_rt::Tensor(a.mem, {2, 3}, HX_Float32), hx_rt::Tensor(b.mem, {2, 3}, HX_Float32)}});
    params.args["output"] = Groups::From({{hx_rt::Tensor(y.mem, {2, 3}, HX_Float32)}});
    ASSERT_EQ(zno.CallFunc("run", params), HX_SUCCESS);
  }
  // The last element: 5 + 50 = 55. It shows that the model really ran, and not only that its
  // counters moved.
  EXPECT_EQ(y.f()[5], 55.0f);

  rt_service::RtsGetModelListInfoReply models;
  ASSERT_TRUE(s.client().GetModelListInfo(rt_service::RtsGetModelListInfoRequest(), models));
  ASSERT_EQ(models.model_info_size(), 1);
  const auto& m = models.model_info(0);
  EXPECT_EQ(m.infer_request_count(), 2u);
  EXPECT_EQ(m.infer_reply_count(), 2u);
  // One load, run twice: reuse counts loads, while the request and reply counts follow runs.
  EXPECT_EQ(m.model_reuse(), 1u);
  // The starting value must be gone after a run; otherwise the comparison with the average below
  // would fail.
  EXPECT_NE(m.min_time(), std::numeric_limits<uint64_t>::max());
  EXPECT_LE(m.min_time(), m.avg_time());
  EXPECT_LE(m.avg_time(), m.max_time());
  EXPECT_GE(m.fps(), 0.0);

  rt_service::RtsGetTaskCountRequest treq;
  treq.set_dev_id(0);
  rt_service::RtsGetTaskCountReply tasks;
  ASSERT_TRUE(s.client().GetTaskCount(treq, tasks));
  EXPECT_EQ(tasks.task_count(), 0u);  // both runs finished

  // The sample's layers run on the CPU: no engine was started or ran.
  rt_service::RtsGetUtilRateRequest ureq;
  ureq.set_dev_id(0);
  rt_service::RtsGetUtilRateReply util;
  ASSERT_TRUE(s.client().GetUtilRate(ureq, util));
  EXPECT_EQ(util.te_rate(), 0.0);
  EXPECT_EQ(util.ve_rate(), 0.0);
}

// The copy sample copies on both engines of device 0 (two contiguous copies
// on the vector engine, one strided copy on the tensor engine). While it runs
// in the serving process, the utilisation served is each engine's own figure
// of the local runtime service's sampler (every 2 s): both become non-zero
// and differ. The deadline only bounds a failing test.
TEST(RtService, EngineUtilisationIsServedPerEngine) {
  for (const char* name : {"tensor_engine.bin", "vector_engine.bin"}) {
    // Written under relative names into the working directory, before the service and the model
    // are created.
    std::ofstream(name, std::ios::binary) << std::string(256, 'Z');  // the emulated engines' firmware images
  }
  RunningService s;
  ASSERT_GT(s.port(), 0);
  hx_rt::Zno zno;
  ASSERT_EQ(zno.LoadZnoModel(std::string(ZN_EXAMPLES_DIR) + "/copy.zno", 0, "", 0), HX_SUCCESS);
  // Sizes in bytes for float32: x is 4 * 8 * 4 = 128, y is 6 * 8 * 4 = 192, and out_s is 4 * 4 * 4
  // = 64.
  Block x(128), y(192), out_s(64);
  ASSERT_NE(x.f(), nullptr);
  ASSERT_NE(y.f(), nullptr);
  ASSERT_NE(out_s.f(), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> failed_runs{0};
  // Runs the model back to back so that the engines have work whenever the sampler looks. It ends
  // on stop or on the first failed run, and that failure also ends the polling loop below.
  std::thread runs([&] {
    using Groups = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>;
    while (!stop.load() && failed_runs.load() == 0) {
      hx_rt::Params params;
      params.args["input"] = Groups::From({{hx_rt::Tensor(x.mem, {4, 8}, HX_Float32)}});
      params.args["output"] = Groups::From(
          {{hx_rt::Tensor(y.mem, {6, 8}, HX_Float32), hx_rt::Tensor(out_s.mem, {4, 4}, HX_Float32)}});
      if (zno.CallFunc("run", params) != HX_SUCCESS) failed_runs.fetch_add(1);
    }
  });
  rt_service::RtsGetUtilRateRequest ureq;
  ureq.set_dev_id(0);
  rt_service::RtsGetUtilRateReply util;
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!seen && failed_runs.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    // Polls far more often than the sampler updates, so many replies repeat the same figures until
    // a new sample arrives.
    ASSERT_TRUE(s.client().GetUtilRate(ureq, util));
    // The inequality is the point: one common figure served for both engines would satisfy the
    // first two conditions alone.
    seen = util.te_rate() > 0.0 && util.ve_rate() > 0.0 && util.te_rate() != util.ve_rate();
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  // The flag must be set before the join, or the running thread would not end. The last reply
  // stays in util for the checks below.
  stop.store(true);
  runs.join();
  EXPECT_EQ(failed_runs.load(), 0);
  EXPECT_TRUE(seen) << "last reply: te " << util.te_rate() << ", ve " << util.ve_rate();
  EXPECT_LT(util.te_rate(), 1.0) << "below 1 without ZNRT_REAL_UTIL";
  EXPECT_LT(util.ve_rate(), 1.0);
}
#endif

TEST(RtService, StopBeforeStartMakesStartFail) {
  RtServiceImpl service;
  // A stop that comes first is remembered. Start is called on the test's own thread, so if it
  // served after all, the test would hang here and not fail.
  service.Stop();
  EXPECT_FALSE(service.Start(LoopbackConfig()));
  // WaitForPort must return 0 after a failed start; waiting for a port that will not come would
  // block its caller.
  EXPECT_EQ(service.WaitForPort(), 0);
}

TEST(RtService, BusyAddressMakesStartFail) {
  // Must outlive the Start call below, as it keeps the port taken.
  rts_test::BusyPort busy;
  ASSERT_GT(busy.port(), 0);
  RtServiceImpl service;
  EXPECT_FALSE(service.Start(LoopbackConfig(busy.port())));
  EXPECT_EQ(service.WaitForPort(), 0);
}

TEST(RtService, StopEndsStartAndRefusesLaterCalls) {
  RunningService s;
  ASSERT_GT(s.port(), 0);
  // Returns true because a start that served and was then stopped counts as a success. Stop also
  // joins the thread, so Start has returned by the time the next line runs.
  EXPECT_TRUE(s.Stop());
  EXPECT_TRUE(s.Stop());  // a second stop is harmless
  rt_service::RtsGetOsInfoReply reply;
  // The port number is kept after the stop, so a fresh client can try the old address; its
  // connection owes nothing to the earlier one.
  RpcClient late("127.0.0.1:" + std::to_string(s.port()), 5s);
  EXPECT_FALSE(late.GetOsInfo(rt_service::RtsGetOsInfoRequest(), reply));
}

// Callers on several threads while the service stops: every call either
// answers or fails cleanly, and Start returns.
TEST(RtService, ConcurrentCallersWhileStopping) {
  RunningService s;
  ASSERT_GT(s.port(), 0);
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; s and answered are
    // shared and outlive the threads, which are joined below.
    threads.emplace_back([&s, &answered, t] {
      for (int i = 0; i < kCalls; ++i) {
        bool ok = false;
        // Offsets the calls by thread: at i = 0 threads 0 to 3 take cases 0, 1, 2 and 0, so
        // different calls overlap at any moment.
        switch ((t + i) % 3) {
          case 0: {
            rt_service::RtsGetOsInfoReply r;
            ok = s.client().GetOsInfo(rt_service::RtsGetOsInfoRequest(), r);
            break;
          }
          case 1: {
            rt_service::RtsGetMemInfoReply r;
            ok = s.client().GetMemInfo(rt_service::RtsGetMemInfoRequest(), r);
            break;
          }
          default: {
            rt_service::RtsGetModelListInfoReply r;
            ok = s.client().GetModelListInfo(rt_service::RtsGetModelListInfoRequest(), r);
            break;
          }
        }
        if (ok) answered.fetch_add(1);
      }
    });
  }
  // Waits for 4 answers in total before stopping. Without this the stop could come before the
  // first answer, and the last check would depend on timing.
  zn_test::AwaitOrEnd([&] { return answered.load() >= kThreads; }, "an answer for every calling thread");
  // Called while the callers are still running; joining them first would leave nothing to overlap
  // with the stop. Calls made after the stop return false and are just not counted.
  EXPECT_TRUE(s.Stop());
  for (auto& th : threads) th.join();
  EXPECT_GE(answered.load(), kThreads);
}

// More callers than pool threads: calls wait for a free thread, none is
// refused (a fixed thread pool once answered RESOURCE_EXHAUSTED).
TEST(RtService, CallsBeyondThePoolWaitInsteadOfFailing) {
  RtServiceImpl service;
  ServiceConfig config = LoopbackConfig();
  // Needs its own setup because RunningService takes no configuration. Two threads make it easy
  // for the load to exceed the pool.
  config.pool_threads = 2;
  std::atomic<bool> served{false};
  std::thread th([&] { served = service.Start(config); });
  const int port = service.WaitForPort();
  ASSERT_GT(port, 0) << service.LastError();
  std::string failure;
  EXPECT_EQ(rts_test::FailedCallsUnderLoad("127.0.0.1:" + std::to_string(port), 16, 200, &failure), 0) << failure;
  // Stop first, then join, as Start returns only after the stop; served holds its result from then
  // on.
  service.Stop();
  th.join();
  EXPECT_TRUE(served);
}

// A port another service listens on is refused, not shared; the first keeps
// answering.
TEST(RtService, SecondServiceOnTheSamePortIsRefused) {
  RunningService first;
  ASSERT_GT(first.port(), 0);
  RtServiceImpl second;
  // Called on the test's thread, since a refused Start returns at once and does not serve.
  EXPECT_FALSE(second.Start(LoopbackConfig(first.port())));
  EXPECT_EQ(second.WaitForPort(), 0);
  // The message must name the address, so that an operator can tell which port is taken.
  EXPECT_NE(second.LastError().find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos)
      << second.LastError();
  // Repeated calls, because with a shared port only some connections would land on the wrong
  // service, and a single call could miss it.
  for (int i = 0; i < 20; ++i) {
    rt_service::RtsGetOsInfoReply reply;
    ASSERT_TRUE(first.client().GetOsInfo(rt_service::RtsGetOsInfoRequest(), reply));
  }
}

TEST(RtService, ListenAddressCheckTable) {
  struct Case {
    const char* address;
    bool allow_any_port;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:10088", false, true}, {"0.0.0.0:65535", false, true}, {"localhost:1", false, true},
      {"[::1]:10088", false, true},     {"127.0.0.1:0", true, true},    {"127.0.0.1:0", false, false},
      {"127.0.0.1:65536", false, false}, {"127.0.0.1:99999", true, false}, {"127.0.0.1:123456", false, false},
      {"", false, false},               {":10088", false, false},        {"[]:10088", false, false},
      {"localhost", false, false},      {"127.0.0.1:", false, false},    {"127.0.0.1:+80", false, false},
      {"127.0.0.1:-1", false, false},   {"127.0.0.1:8o", false, false},  {"::1:10088", false, false},
      {"[::1:10088", false, false},     {"local host:80", false, false}, {"host\t:80", false, false},
  };
  // Port 65535 passes and 65536 fails. The port must be digits only, so +80, -1 and 8o are
  // refused, and an IPv6 host needs both brackets, so ::1:10088 is refused as ambiguous.
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(rt_service::CheckListenAddress(c.address, c.allow_any_port, &why), c.ok)
        << '"' << c.address << "\" any port " << c.allow_any_port << ": " << why;
    if (!c.ok) {
      // A refusal without a reason would leave the user with nothing to correct.
      EXPECT_FALSE(why.empty()) << c.address;
    }
  }
}

// Settings read from the configuration store: present values are checked,
// never widened or guessed.
TEST(RtService, ConfiguredSettingsTable) {
  // One store for the whole process, so whatever a case writes stays until it is overwritten.
  auto& store = rt_service::RtConfigPaser::Instance();
  struct Case {
    const char* name;
    std::function<void()> set;
    bool ok;
    std::string address;
    int pool;
    // A part of the expected message, looked at only when ok is false; address and pool count only
    // when it is true.
    const char* error_has;
  };
  const Case cases[] = {
      {"defaults of the generated file", [] {}, true, "0.0.0.0:10088", 32, ""},
      {"address and pool", [&] {
         store.SetCfgVal<std::string>({"rt_service", "server_address"}, "127.0.0.1:4000");
         store.SetCfgVal<int>({"rt_service", "infer_pool"}, 3);
       }, true, "127.0.0.1:4000", 3, ""},
      {"pool 0 keeps one thread", [&] { store.SetCfgVal<int>({"rt_service", "infer_pool"}, 0); }, true,
       "0.0.0.0:10088", 1, ""},
      {"port out of range", [&] { store.SetCfgVal<std::string>({"rt_service", "server_address"}, "0.0.0.0:70000"); },
       false, "", 0, "port out of range"},
      {"empty address", [&] { store.SetCfgVal<std::string>({"rt_service", "server_address"}, ""); }, false, "", 0,
       "empty"},
      {"number address", [&] { store.SetCfgVal<int>({"rt_service", "server_address"}, 10088); }, false, "", 0,
       "not a string"},
      {"negative pool", [&] { store.SetCfgVal<int>({"rt_service", "infer_pool"}, -4); }, false, "", 0,
       "\"rt_service/infer_pool\" -4"},
      {"huge pool", [&] { store.SetCfgVal<int>({"rt_service", "infer_pool"}, 100000); }, false, "", 0,
       "expected an integer 0..1024"},
      {"text pool", [&] { store.SetCfgVal<std::string>({"rt_service", "infer_pool"}, "32"); }, false, "", 0,
       "\"rt_service/infer_pool\" \"32\""},
  };
  // Saved before any case runs, both as the starting point of each case and for the restore at the
  // end.
  const auto address = store.GetCfgJson({"rt_service", "server_address"});
  const auto pool = store.GetCfgJson({"rt_service", "infer_pool"});
  ASSERT_TRUE(address && pool);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are reset before every case, so that a bad value from the case before, even
    // one of another type, can't decide this one.
    store.SetCfgVal<std::string>({"rt_service", "server_address"}, address->get<std::string>());
    store.SetCfgVal<int>({"rt_service", "infer_pool"}, pool->get<int>());
    c.set();
    rt_service::ConfiguredSettings settings;
    std::string error;
    ASSERT_EQ(rt_service::ReadConfiguredSettings(&settings, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(settings.listen_address, c.address);
      EXPECT_EQ(settings.pool_threads, c.pool);
    } else {
      EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
      RtServiceImpl service;  // Start refuses the same way
      // A configuration with nothing set makes Start read the store, so it must fail with the very
      // message that ReadConfiguredSettings gave.
      EXPECT_FALSE(service.Start(ServiceConfig()));
      EXPECT_EQ(service.LastError(), error);
    }
  }
  // Puts the shared store back for tests that run later in this process.
  store.SetCfgVal<std::string>({"rt_service", "server_address"}, address->get<std::string>());
  store.SetCfgVal<int>({"rt_service", "infer_pool"}, pool->get<int>());
}

// ---- Counter parsing --------------------------------------------------------

struct MemCase {
  // total and used are in bytes and apply only when ok is true. With MemAvailable, used is (1000 -
  // 400) * 1024 = 614400; without it, free, buffers and cached are subtracted: (1000 - 100 - 50 -
  // 150) * 1024 = 716800.
  const char* name;
  const char* text;
  bool ok;
  uint64_t total;
  uint64_t used;
};

TEST(OsStats, ParseMemInfoTable) {
  const MemCase cases[] = {
      {"available", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 400 kB\n", true, 1024000, 614400},
      {"no_available_line", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 150 kB\n", true, 1024000,
       716800},
      {"free_parts_above_total", "MemTotal: 1000 kB\nMemFree: 900 kB\nCached: 900 kB\n", true, 1024000, 0},
      {"available_above_total", "MemTotal: 1000 kB\nMemAvailable: 5000 kB\n", true, 1024000, 0},
      {"missing_total", "MemFree: 100 kB\nMemAvailable: 400 kB\n", false, 0, 0},
      {"total_not_a_number", "MemTotal: lots kB\n", false, 0, 0},
      {"total_overflows_bytes", "MemTotal: 18446744073709551615 kB\n", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt_service::OsMemory m;
    // If the free parts exceed the total, used is 0 and not a wrapped unsigned number: 900 + 900
    // kB free of 1000 gives 0. A total that no longer fits 64 bits once turned into bytes is
    // refused.
    ASSERT_EQ(rt_service::ParseMemInfo(c.text, &m), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m.total, c.total);
    EXPECT_EQ(m.used, c.used);
  }
}

struct CpuCase {
  // Busy leaves out the fourth and fifth fields, idle and iowait. The total is the sum of the
  // first eight, 1 + 2 + .. + 8 = 36; the last two are guest times, which Linux already counts in
  // user and nice, so adding them would count them twice.
  const char* name;
  const char* text;
  bool ok;
  uint64_t busy;
  uint64_t total;
};

TEST(OsStats, ParseCpuTimesTable) {
  const CpuCase cases[] = {
      {"ten_fields", "cpu  1 2 3 4 5 6 7 8 9 10\n", true, 1 + 2 + 3 + 6 + 7 + 8, 36},
      {"four_fields", "cpu 10 0 10 80\n", true, 20, 100},
      {"aggregate_after_other_lines", "intr 5\ncpu  10 0 10 80 0\n", true, 20, 100},
      {"per_cpu_only", "cpu0 10 0 10 80\n", false, 0, 0},
      {"too_few_fields", "cpu  10 0 10\n", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt_service::CpuTimes t;
    // Four fields are the minimum, as idle is the fourth. Only the aggregate cpu line counts: a
    // text with nothing but cpu0 fails, and other lines before the aggregate are skipped.
    ASSERT_EQ(rt_service::ParseCpuTimes(c.text, &t), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t.busy, c.busy);
    EXPECT_EQ(t.total, c.total);
  }
}

TEST(OsStats, CpuLoadBetweenTable) {
  struct Case {
    // Each pair is busy, then total, with a the earlier reading. The load is the growth of busy
    // over the growth of total: (500 - 200) / (2000 - 1000) = 0.3.
    rt_service::CpuTimes a, b;
    double load;
  };
  const Case cases[] = {
      {{200, 1000}, {500, 2000}, 0.3},
      {{200, 1000}, {200, 1000}, 0.0},  // no time passed
      {{200, 1000}, {100, 900}, 0.0},   // counters went backwards
      {{0, 0}, {100, 100}, 1.0},
  };
  // Without growth in the total the result is 0, which avoids a division by zero and, for counters
  // that went backwards, an unsigned wrap.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rt_service::CpuLoadBetween(c.a, c.b), c.load);
}

}  // namespace
