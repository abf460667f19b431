// The local runtime service against the emulated engines and their firmware:
// start-up, dispatch, the bank run protocol, completion, and the fronts'
// utilisation, counters, trace and capture switch.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/runtime_env.h"
#include "common/logging.h"
#include "emulator/emu.h"
#include "emulator/engine.h"
#include "platform/engine_regs.h"
#include "platform/platform.h"
#include "rts_support.h"
#include "runtime_rts_server/engine.h"
#include "runtime_rts_server/rts_service.h"
#include "talvo_common/engine_wire.h"
#include "tools/ARM/HXDevMem.h"
#include "zn_test/json_text.h"

namespace {


using namespace rts_service;
using namespace std::chrono_literals;
using rts_test::BlockOp;
using rts_test::Rec;
using rts_test::RecordsOfBytes;
using rts_test::TestOp;
namespace ze = zn::emu;
namespace zp = zn::platform;

// The three results a finished call is checked for. kUnknown covers an unsupported kind, a message
// that cannot be cut into chunks, a failed copy into the bank and a queued call dropped at
// shutdown; kTimeout is an exchange the firmware never answered.
constexpr int32_t kOk = 1040000, kUnknown = 1044022, kTimeout = 1041064;

// One message sent to an engine, as the emulator logged it. Word 0 tells engine and kind, as in
// 0x10000000 for a tensor run and 0x20000000 for a vector run. Word 1 holds the byte count in its
// low 16 bits and the bank in bit 31.
struct Exchange {
  uint32_t word0, word1;
  size_t records;
  bool answered;
};

// Reads what the emulator has logged since the last ClearRequestLog, so a test that counts
// exchanges clears the log before the call it looks at.
std::vector<Exchange> Exchanges(const char* node) {
  std::vector<Exchange> out;
  for (const auto& m : ze::EngineMessages(node)) out.push_back({m.word0, m.word1, m.records.size(), m.answered});
  return out;
}

// The main log at level 1, and the trace array, in ./logs.
runtime::log::LogConfig LogConfigFor(bool trace) {
  runtime::log::LogConfig cfg;
  cfg.logger_name = "TEST";
  cfg.pattern = "[%l] %v";
  cfg.console_cfg.level = 6;
  cfg.file_cfg.level = 1;
  cfg.file_cfg.file_dir = "./logs";
  cfg.file_cfg.file_name = "main.log";
  cfg.file_cfg.backup_dir = "./logs/bak";
  cfg.file_cfg.max_file_size = 1 << 20;
  cfg.thread_pool_size = 1;
  cfg.trace_log_enable = trace;
  return cfg;
}

// Holds at most one service and the helpers to drive it. Call is Submit followed by Wait; a test
// that must act while a call is pending uses the two apart.
class RtsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written afresh for each test, because some tests delete or replace a firmware file. The
    // emulator's log, faults and scripts are process-wide and are cleared for the same reason.
    rts_test::WriteBytes("tensor_engine.bin", 256);
    rts_test::WriteBytes("vector_engine.bin", 256);
    ze::ClearRequestLog();
    ze::ClearFaults();
    ze::ClearFirmwareScripts();
  }
  void TearDown() override {
    // The service goes first, so that no worker is still running an exchange when the timer a test
    // may have installed is taken away.
    service_.reset();
    zp::SetEngineTimer(nullptr, 0);
  }

  // Code 10 is full success, 17 a failure. EXPECT is used because ASSERT cannot return from a
  // function that has a result.
  RtsLocalServiceInner& Start(std::set<unsigned> ids = {0}) {
    service_ = std::make_unique<RtsLocalServiceInner>();
    std::error_code ec;
    service_->StartUp(ids, ec);
    EXPECT_EQ(ec, make_error_code(10));
    // Drops the start-up traffic, so that a test sees only the messages of its own calls. A test
    // that looks at start-up itself builds its own service instead.
    ze::ClearRequestLog();
    return *service_;
  }
  // The service gets a raw pointer and completes the call later from another thread. The call
  // therefore lives on the heap, where its address stays the same when the pointer is returned,
  // and the caller must keep it until it is done.
  std::unique_ptr<LocalCallData> Submit(std::shared_ptr<TestOp> op, unsigned dev = 0) {
    auto call = std::make_unique<LocalCallData>();
    call->attr = std::move(op);
    std::error_code ec;
    EXPECT_EQ(service_->InferLocalProc(dev, call.get(), ec), make_error_code(10));
    return call;
  }
  static void Wait(LocalCallData& call) {
    std::unique_lock<std::mutex> lock(call.mtx);
    // The predicate is tested before sleeping, so a call that completed before Wait was entered
    // returns at once. There is no time limit: a completion that never comes hangs the test.
    call.cv.wait(lock, [&] { return call.done.load(); });
  }
  std::unique_ptr<LocalCallData> Call(std::shared_ptr<TestOp> op, unsigned dev = 0) {
    auto call = Submit(std::move(op), dev);
    Wait(*call);
    return call;
  }
  void StartLog(bool trace = false) { runtime::log::LogMananger::Instance().Load(LogConfigFor(trace)); }
  static std::string CloseLog() {
    // The log must be shut down before the file is read, so that entries still on their way to it
    // are written out.
    runtime::log::LogMananger::Instance().Shutdown();
    return rts_test::ReadFile("./logs/" + runtime::log::GetProcessName() + "_main-" + runtime::log::LogTimer::GetDate() +
                              ".log");
  }

  std::unique_ptr<RtsLocalServiceInner> service_;
};

bool Contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

// ---- Start-up ---------------------------------------------------------------------

TEST_F(RtsEngine, StartUpBringsUpBothEnginesAndSysDma) {
  StartLog();
  ::testing::internal::CaptureStdout();
  // A local service rather than Start(), which would clear the request log that holds the DMA
  // writes checked below.
  RtsLocalServiceInner service;
  std::error_code ec;
  service.StartUp({0}, ec);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ec, make_error_code(10));
  EXPECT_EQ(service.GetAvailDevIds(), std::set<unsigned>{0});
  EXPECT_TRUE(ze::EngineCoreRunning("/dev/te0"));
  EXPECT_TRUE(ze::EngineCoreRunning("/dev/ve0"));
  EXPECT_FALSE(ze::EngineCoreRunning("/dev/te1"));
  // The text has to appear twice, once for each engine; the second search begins one character
  // past the first hit.
  size_t pos = out.find("Core should be running...");
  ASSERT_NE(pos, std::string::npos) << out;
  EXPECT_NE(out.find("Core should be running...", pos + 1), std::string::npos) << out;
  // The system-DMA window of the tensor engine, in order.
  std::vector<std::pair<uint32_t, uint32_t>> dma;
  // A logged register write is eight bytes, a 32-bit offset and then a 32-bit value. Only writes
  // inside the 4 KiB DMA window are kept, with offsets made relative to its start.
  for (const auto& r : ze::RequestLog("/dev/te0")) {
    if (r.request != ze::kOpRegWrite) continue;
    uint32_t off, value;
    std::memcpy(&off, r.sent.data(), 4);
    std::memcpy(&value, r.sent.data() + 4, 4);
    if (off >= MMapDevice::kSysDmaOffset && off < MMapDevice::kSysDmaOffset + 0x1000) {
      dma.emplace_back(off - MMapDevice::kSysDmaOffset, value);
    }
  }
  // The count is asserted first, since front, index 1 and back are read from the vector
  // afterwards.
  ASSERT_EQ(dma.size(), 20u);
  EXPECT_EQ(dma.front(), std::make_pair(0xF00u, 0xFFFFFFFFu));
  EXPECT_EQ(dma[1], std::make_pair(0xE00u, 0u));
  EXPECT_EQ(dma.back(), std::make_pair(0xE68u, 1u));
  const std::string log = CloseLog();
  EXPECT_TRUE(Contains(log, "firmware ./tensor_engine.bin")) << log;
  EXPECT_TRUE(Contains(log, "firmware ./vector_engine.bin")) << log;
  EXPECT_TRUE(Contains(log, "[DEVICE] Initialize dev id : 0 successfully.")) << log;
}

TEST_F(RtsEngine, StartUpResults) {
  // Device 1 is absent from this die.
  ASSERT_EQ(std::remove(zp::MapPath("/dev/te1").c_str()), 0);
  StartLog();
  RtsLocalServiceInner service;
  std::error_code ec;
  // An empty set is a failure, not a start-up with nothing to do.
  service.StartUp({}, ec);
  EXPECT_EQ(ec, make_error_code(17));
  EXPECT_TRUE(service.GetAvailDevIds().empty());
  // One bad id makes the whole call report 17, yet the devices that did start stay available. A
  // caller can't take 17 to mean that nothing runs.
  service.StartUp({0, 1}, ec);
  EXPECT_EQ(ec, make_error_code(17));
  EXPECT_EQ(service.GetAvailDevIds(), std::set<unsigned>{0});
  // Starting a running device again succeeds and only logs a warning.
  service.StartUp({0}, ec);
  EXPECT_EQ(ec, make_error_code(10));
  service.StartUp({2}, ec);
  EXPECT_EQ(ec, make_error_code(17));
  EXPECT_EQ(service.GetAvailDevIds(), std::set<unsigned>{0});
  // A device that isn't there reads as idle on both engines, with a line in the log rather than an
  // error.
  EXPECT_EQ(service.GetDevUtilRate(5), std::make_pair(0.0, 0.0));
  const std::string log = CloseLog();
  for (const char* text : {"[DEVICE] dev_id_set is empty !", "[DEVICE] dev_id : 1 is not available !",
                           "[DEVICE] [warning] dev id : 0 already start up.", "[DEVICE] dev_id : 2 is not available !",
                           "[DEVICE] dev id : 5 not exist, get engine util rate failed !"}) {
    EXPECT_TRUE(Contains(log, text)) << text << "\n" << log;
  }
}

TEST_F(RtsEngine, DeviceOneResetsItsScratchPadNodeFirst) {
  // A first service starts and stops device 1, so the start-up under test meets a device that has
  // already been used. The log is cleared after the stop, which leaves only the second start-up in
  // it.
  Start({1});
  service_.reset();
  RtsLocalServiceInner service;
  ze::ClearRequestLog();
  std::error_code ec;
  service.StartUp({1}, ec);
  ASSERT_EQ(ec, make_error_code(10));
  const auto log = ze::RequestLog("/dev/sp1");
  const auto reset = std::find_if(log.begin(), log.end(), [](const ze::LoggedRequest& r) { return r.request == 0x40046300; });
  ASSERT_NE(reset, log.end());
  // The request carries one 32-bit argument, and it has to be zero.
  ASSERT_EQ(reset->sent.size(), 4u);
  EXPECT_EQ(reset->sent, std::vector<uint8_t>(4, 0));
}

// An engine node has one owner at a time (its lock is held for as long as
// the owner runs the device). A start-up that finds the device held says so,
// fails, and touches nothing of the device: no scratch-pad reset, no halt or
// reset of a core that the owner is running.
TEST_F(RtsEngine, DeviceHeldByAnotherOwnerIsLeftAsItIs) {
  Start({1});
  StartLog();
  ::testing::internal::CaptureStdout();
  {
    // The inner block destroys the failed service before the logs are read, so its destructor is
    // also covered by the check that it leaves the device alone.
    RtsLocalServiceInner second;
    std::error_code ec;
    second.StartUp({1}, ec);
    EXPECT_EQ(ec, make_error_code(17));
    EXPECT_TRUE(second.GetAvailDevIds().empty());
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "112, init: ")) << out;
  EXPECT_TRUE(Contains(out, "TensorEngine init failed.\nTensor engine 1 init failed.\n")) << out;
  EXPECT_TRUE(ze::RequestLog("/dev/sp1").empty()) << "the scratch pad of a device in use was reset";
  for (const char* node : {"/dev/te1", "/dev/ve1"}) {
    for (const auto& r : ze::RequestLog(node)) {
      // Opening the node is how its lock is asked for; nothing may follow.
      if (r.request != ze::kOpOpen) ADD_FAILURE() << node << " got request " << std::hex << r.request;
    }
  }
  // The owner's cores must survive both the failed start-up and the teardown of the service that
  // failed.
  EXPECT_TRUE(ze::EngineCoreRunning("/dev/te1"));
  EXPECT_TRUE(ze::EngineCoreRunning("/dev/ve1"));
  const std::string log = CloseLog();
  EXPECT_TRUE(Contains(log, "[DEVICE] dev id : 1 is in use by another process (it holds /dev/te1)")) << log;

  // Once the owner has gone, the device starts.
  service_.reset();
  RtsLocalServiceInner next;
  std::error_code ec;
  next.StartUp({1}, ec);
  EXPECT_EQ(ec, make_error_code(10));
}

TEST_F(RtsEngine, UnusableFirmwareFailsThatDeviceOnly) {
  // 0x10001 is 65537 bytes, one more than 64 KiB.
  const struct {
    const char* name;
    size_t bytes;  // 0: no file
  } cases[] = {{"missing tensor firmware", 0}, {"oversized tensor firmware", 0x10001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed in both cases, so that a size of 0 really leaves no file behind.
    std::remove("tensor_engine.bin");
    if (c.bytes != 0) rts_test::WriteBytes("tensor_engine.bin", c.bytes);
    ::testing::internal::CaptureStdout();
    RtsLocalServiceInner service;
    std::error_code ec;
    service.StartUp({0}, ec);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ec, make_error_code(17));
    EXPECT_TRUE(service.GetAvailDevIds().empty());
    // Each on a line of its own.
    EXPECT_TRUE(Contains(out, "R5F bring up failed !\nTensor engine 0 init failed.\n")) << out;
  }
  // A firmware found through PATH is used; the process went on all along.
  ASSERT_EQ(::mkdir("fw", 0755), 0);
  // Only the tensor firmware goes into the new folder. The oversized one from the last case still
  // lies in the working directory, so the start-up below succeeds only if the file found through
  // PATH is preferred.
  rts_test::WriteBytes("fw/tensor_engine.bin", 256);
  // Copied into a string before setenv, which may invalidate the pointer from getenv. The copy is
  // also what PATH is set back to at the end.
  const std::string path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", ("fw:" + path).c_str(), 1);
  // The runtime sees the change only where it is asked to read again.
  EXPECT_EQ(RtsLocalServiceInner::GetR5fBinPath(TENSOR_ENGINE), "./tensor_engine.bin");
  // Environment values are cached, so setenv alone changes nothing for the runtime.
  runtime::RereadEnvironment();
  EXPECT_EQ(RtsLocalServiceInner::GetR5fBinPath(TENSOR_ENGINE), "fw/tensor_engine.bin");
  // The folder added to PATH has no vector firmware, so the search falls back to the working
  // directory. Each engine's file is looked up by itself.
  EXPECT_EQ(RtsLocalServiceInner::GetR5fBinPath(VECTOR_ENGINE), "./vector_engine.bin");
  RtsLocalServiceInner service;
  std::error_code ec;
  service.StartUp({0}, ec);
  EXPECT_EQ(ec, make_error_code(10));
  ::setenv("PATH", path.c_str(), 1);
  // The cached values outlive this test, so they are read once more after PATH is restored.
  runtime::RereadEnvironment();
}

// ---- Dispatch and completion ----------------------------------------------------------

TEST_F(RtsEngine, DispatchByKindAndDevice) {
  Start();
  // A device that was not started: nothing is queued and nothing completes.
  LocalCallData lost;
  lost.attr = BlockOp(true, {{1}});
  std::error_code ec;
  // The refusal is the return value alone. Since done is never set, waiting on such a call would
  // block for good.
  EXPECT_EQ(service_->InferLocalProc(1, &lost, ec), make_error_code(17));
  EXPECT_FALSE(lost.done.load());
  // An unknown kind completes with an unknown error, and the process goes on.
  auto cpu = BlockOp(true, {{1}});
  // The message itself is a valid one; only the kind is changed, so the kind is what gets it
  // turned away.
  cpu->kind = 3;
  ::testing::internal::CaptureStdout();
  auto c = Call(cpu);
  EXPECT_TRUE(Contains(::testing::internal::GetCapturedStdout(), "ZNRT does not support running cpu op."));
  EXPECT_EQ(c->result, kUnknown);
  // Copies run on the engine their copy engine names.
  const struct {
    // 1 picks the tensor engine, while 0 and 2 both go to the vector engine. A copy adds
    // 0x00100000 to the engine's run word: 0x10000000 becomes 0x10100000.
    int32_t copy_engine;
    const char* node;
    uint32_t word0;
  } copies[] = {{1, "/dev/te0", 0x10100000}, {0, "/dev/ve0", 0x20100000}, {2, "/dev/ve0", 0x20100000}};
  for (const auto& k : copies) {
    ze::ClearRequestLog();
    auto op = std::make_shared<TestOp>();
    op->kind = 5;
    op->copy_engine = k.copy_engine;
    auto call = Call(op);  // no records: an empty copy message
    EXPECT_EQ(call->result, kOk);
    const auto ex = Exchanges(k.node);
    ASSERT_EQ(ex.size(), 1u) << k.copy_engine;
    EXPECT_EQ(ex[0].word0, k.word0);
    EXPECT_EQ(call->busy_ms.size(), 1u);
  }
}

TEST_F(RtsEngine, StoppedServiceAnswersQueuedCalls) {
  Start();
  // The script slows the answers down, so that some of the eight calls are still queued when the
  // service is destroyed.
  ze::ScriptFirmware("/dev/te0", {0, -1, false, 100});
  std::vector<std::unique_ptr<LocalCallData>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(Submit(BlockOp(true, {{1}})));
  service_.reset();  // stops the pools: the running calls finish, the queued ones are answered
  // How many calls get dropped depends on timing, so the test asks for at least one. What must
  // hold for each call is that it is done, with one of the two results, because a caller may be
  // waiting on it.
  int dropped = 0;
  for (auto& c : calls) {
    EXPECT_TRUE(c->done.load());
    EXPECT_TRUE(c->result == kOk || c->result == kUnknown) << c->result;
    dropped += c->result == kUnknown ? 1 : 0;
  }
  EXPECT_GE(dropped, 1);
}

// ---- Run protocol -------------------------------------------------------------------

TEST_F(RtsEngine, WholeOrSplitAtTheBudget) {
  Start();
  // The budget is 0x8000 bytes. A tensor record takes 24 bytes plus 56 for each block, a multiple
  // of 8, so the next size above the budget is 0x8008. A vector record takes 12 plus 56 for each
  // block, which makes 0x8004 possible.
  const struct {
    bool te;
    uint32_t bytes;
    size_t exchanges;
  } cases[] = {{true, 0x8000, 1}, {false, 0x8000, 1}, {false, 0x8004, 2}, {true, 0x8008, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.te ? "te " : "ve ") + std::to_string(c.bytes));
    ze::ClearRequestLog();
    const auto recs = RecordsOfBytes(c.te, c.bytes);
    ASSERT_FALSE(recs.empty());
    auto call = Call(BlockOp(c.te, recs));
    EXPECT_EQ(call->result, kOk);
    // The busy time is reported once for a call, however many exchanges it took.
    EXPECT_EQ(call->busy_ms.size(), 1u);
    EXPECT_TRUE(call->perf_stats.empty());  // counters off
    const auto ex = Exchanges(c.te ? "/dev/te0" : "/dev/ve0");
    ASSERT_EQ(ex.size(), c.exchanges);
    uint32_t total = 0;
    size_t records = 0;
    for (const auto& e : ex) {
      EXPECT_TRUE(e.answered);
      // The chunks of a split vector run carry an extra 0x8 in word 0; those of a split tensor run
      // look like whole ones.
      EXPECT_EQ(e.word0, c.te ? 0x10000000u : (c.exchanges == 1 ? 0x20000000u : 0x20000008u));
      // A count of 0 is read as 0x10000, since 65536 does not fit in 16 bits. It would then fail
      // the limit of 0x8000 instead of passing as an empty chunk.
      const uint32_t n = e.word1 & 0xFFFF;
      EXPECT_LE(n == 0 ? 0x10000u : n, 0x8000u);
      total += n == 0 ? 0x10000 : n;
      records += e.records;
    }
    EXPECT_EQ(total & 0xFFFF, c.bytes & 0xFFFF);
    EXPECT_EQ(records, recs.size());
    if (c.exchanges == 2) {
      // The two chunks must lie in different banks.
      EXPECT_NE(ex[0].word1 >> 31, ex[1].word1 >> 31);  // double-buffered
    }
  }
}

// A graph document may fix a message size above what its records need; the
// encoder fills the rest with zeros. Within the budget the whole size is
// sent and the firmware ends at the zero tail; above it the records still
// fit one bank and go whole without the filling.
TEST_F(RtsEngine, MessagesLongerThanTheirRecords) {
  Start();
  // With blocks of 1 and 2 the records need 24 + 56 + 24 + 112 = 216 bytes on the tensor engine
  // and 12 + 56 + 12 + 112 = 192 on the vector engine. 0x9000 is above the budget of 0x8000, 4096
  // is below it.
  const struct {
    bool te;
    uint32_t bytes;  // the message size
    uint32_t sent;   // word 1's byte count
  } cases[] = {{true, 4096, 4096}, {false, 4096, 4096}, {true, 0x9000, 24 + 56 + 24 + 112},
               {false, 0x9000, 12 + 56 + 12 + 112}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.te ? "te " : "ve ") + std::to_string(c.bytes));
    ze::ClearRequestLog();
    auto op = BlockOp(c.te, {{1}, {2}});
    // The added words are zeros, and the byte size has to grow with them: it is what tells the
    // service how long the message is.
    op->words.resize(c.bytes / 4, 0);
    op->bytes = c.bytes;
    auto call = Call(op);
    EXPECT_EQ(call->result, kOk);
    const auto ex = Exchanges(c.te ? "/dev/te0" : "/dev/ve0");
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].word0, c.te ? 0x10000000u : 0x20000000u);
    EXPECT_EQ(ex[0].word1 & 0xFFFF, c.sent);
    // Two records even when 4096 bytes were sent, so the zero tail is not taken for further
    // records.
    EXPECT_EQ(ex[0].records, 2u);
    EXPECT_TRUE(ex[0].answered);
  }
}

TEST_F(RtsEngine, WordOneIsByteExactAndBanksAlternateAcrossKinds) {
  Start();
  auto run = BlockOp(true, {{1}, {2}});  // 24 + 56 + 24 + 112 = 216 bytes
  auto copy = std::make_shared<TestOp>();
  copy->kind = 5;
  copy->copy_engine = 1;
  // Three calls one after the other, each a single exchange. The bank must change from one to the
  // next although they differ in kind, so the bank belongs to the engine and not to the call.
  Call(run);
  Call(copy);
  Call(run);
  const auto ex = Exchanges("/dev/te0");
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0].word0, 0x10000000u);
  EXPECT_EQ(ex[0].word1, 216u);
  EXPECT_EQ(ex[1].word0, 0x10100000u);
  // A copy without records has a byte count of 0, which leaves only the bank bit: the second
  // exchange uses bank 1, the third is back in bank 0.
  EXPECT_EQ(ex[1].word1, 0x80000000u);
  EXPECT_EQ(ex[2].word1, 216u);
}

TEST_F(RtsEngine, ChainedRecordsMoveTogether) {
  Start();
  // Each of these records takes 24 + 10 * 56 = 584 bytes. A 56th one would still fit, as 56 * 584
  // = 32704 is below 32768, so it is the chain to its successor that pushes it into the second
  // chunk.
  const Rec full{10}, chained{10, 2};
  // 55 full records fill 32120 bytes; the chained pair (1168 bytes) would
  // cross the budget and goes whole into the next chunk. A chain that runs
  // off the end ends at the last record.
  const std::vector<std::vector<Rec>> messages = {
      [&] { auto r = std::vector<Rec>(55, full); r.push_back(chained); r.push_back(full); return r; }(),
      [&] { auto r = std::vector<Rec>(55, full); r.push_back(chained); r.push_back(chained); return r; }()};
  for (const auto& recs : messages) {
    ze::ClearRequestLog();
    auto call = Call(BlockOp(true, recs));
    EXPECT_EQ(call->result, kOk);
    const auto ex = Exchanges("/dev/te0");
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_EQ(ex[0].word1 & 0xFFFF, 32120u);
    EXPECT_EQ(ex[0].records, 55u);
    EXPECT_EQ(ex[1].word1 & 0xFFFF, 1168u);
    EXPECT_EQ(ex[1].records, 2u);
  }
}

TEST_F(RtsEngine, CopyOf283RecordsRunsAs282And1) {
  Start();
  // A copy record takes 116 bytes. 282 of them make 32712 and fit the budget of 32768; 283 would
  // make 32828.
  constexpr uint32_t kRecords = 283;
  void* src = nullptr;
  void* dst = nullptr;
  ASSERT_EQ(HXDevMemMalloc(&src, 4096, 0u), 0);
  ASSERT_EQ(HXDevMemMalloc(&dst, 4096, 0u), 0);
  void* src_v = nullptr;
  void* dst_v = nullptr;
  ASSERT_EQ(HXDevAddrMap(src, 4096, &src_v, 0, 0u), 0);
  ASSERT_EQ(HXDevAddrMap(dst, 4096, &dst_v, 0, 0u), 0);
  // Each word has a value of its own, so a copy that is skipped or lands in the wrong place shows
  // in the comparison.
  for (uint32_t i = 0; i < kRecords; ++i) static_cast<uint32_t*>(src_v)[i] = 0xC0DE0000u + i;
  std::memset(dst_v, 0, 4096);
  auto op = std::make_shared<TestOp>();
  op->kind = 5;
  op->copy_engine = 1;
  op->records = kRecords;
  op->words.resize(kRecords * sizeof(zndriver::m2m_param) / 4);
  for (uint32_t i = 0; i < kRecords; ++i) {
    zndriver::VORDAMem2MemParam p;
    p.input_info_.valid_ = p.output_info_.valid_ = true;
    // The records hold device addresses from the allocation, not the mapped pointers, which only
    // this process can use. Each record moves a single word, so the last word arrives only if the
    // second exchange ran too.
    p.input_info_.addr_ = reinterpret_cast<uint64_t>(src) + 4 * i;
    p.output_info_.addr_ = reinterpret_cast<uint64_t>(dst) + 4 * i;
    p.input_info_.len_ = p.output_info_.len_ = 4;
    const zndriver::m2m_param r = zndriver::wire::MakeM2MRecord(static_cast<int32_t>(i), p);
    std::memcpy(reinterpret_cast<char*>(op->words.data()) + i * sizeof r, &r, sizeof r);
  }
  auto call = Call(op);
  EXPECT_EQ(call->result, kOk);
  const auto ex = Exchanges("/dev/te0");
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].word0, 0x10100000u);
  EXPECT_EQ(ex[0].word1 & 0xFFFF, 32712u);
  EXPECT_EQ(ex[1].word1 & 0xFFFF, 116u);
  EXPECT_NE(ex[0].word1 >> 31, ex[1].word1 >> 31);
  EXPECT_EQ(std::memcmp(src_v, dst_v, kRecords * 4), 0);  // the firmware really copied
  // The mapping is undone before the memory behind it is freed.
  HXDevAddrUnmap(src, src_v, 4096, 0u);
  HXDevAddrUnmap(dst, dst_v, 4096, 0u);
  HXDevMemFree(src, 0u);
  HXDevMemFree(dst, 0u);
}

TEST_F(RtsEngine, SilentFirstOfThreeChunksTimesOutAndTheRestAreSent) {
  // A manual engine clock (read by the mappings at start-up): it stands
  // still, except for 12 reads of one second each during the silent
  // exchange, so only that one outlives the 10 s limit.
  struct Clock {
    std::atomic<uint64_t> now{0};
    std::atomic<int> steps{0};
  };
  // The timer callback shares ownership of the clock, so the clock stays valid as long as the
  // callback exists, even after the test body has returned.
  auto clock = std::make_shared<Clock>();
  zp::SetEngineTimer(
      [clock] {
        // Takes one step if any is left. A failed exchange reloads s, so the loop ends either with
        // a step taken and s above 0, or with s at 0 and none left. Concurrent readers can't take
        // the same step twice.
        int s = clock->steps.load();
        while (s > 0 && !clock->steps.compare_exchange_weak(s, s - 1)) {
        }
        // A reader that got a step moves the clock on by one and returns the new time; the others
        // see it stand still.
        return s > 0 ? clock->now.fetch_add(1) + 1 : clock->now.load();
      },
      1);
  Start();
  // Set only after start-up, which also runs on this clock and would otherwise use up the steps.
  // Twelve seconds outlast one limit of 10 s, and what is left over is too little for a second
  // timeout.
  clock->steps = 12;
  ze::ScriptFirmware("/dev/te0", {0, 1, true, 0});
  auto call = Call(BlockOp(true, std::vector<Rec>(120, Rec{10})));  // 56 + 56 + 8 records
  // The timeout of one chunk decides the result of the call, even though the two later chunks are
  // sent and answered.
  EXPECT_EQ(call->result, kTimeout);
  const auto ex = Exchanges("/dev/te0");
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_FALSE(ex[0].answered);
  EXPECT_TRUE(ex[1].answered);
  EXPECT_TRUE(ex[2].answered);
  EXPECT_EQ(ex[2].records, 8u);
}

TEST_F(RtsEngine, RejectedBeforeAnyExchange) {
  Start();
  const Rec chained{10, 2};
  // 60 * 584 = 35040 bytes that may not be separated, while a bank takes 32768, so no split can
  // work.
  auto too_long_chain = BlockOp(true, std::vector<Rec>(60, chained));  // one group of 35040 bytes
  // 70 * 584 = 40880 bytes, over the budget, so the records have to be walked to find the cuts.
  // The first chunk would be complete, yet it must not be sent either: the whole message is
  // checked before the first exchange.
  auto cut_short = BlockOp(true, std::vector<Rec>(70, Rec{10}));
  cut_short->records = 71;  // the 71st record lies past the message
  for (const auto& op : {too_long_chain, cut_short}) {
    ze::ClearRequestLog();
    auto call = Call(op);
    EXPECT_EQ(call->result, kUnknown);
    EXPECT_TRUE(Exchanges("/dev/te0").empty());
  }
}

TEST_F(RtsEngine, MessageInDeviceMemoryAndAFailedCopy) {
  Start();
  const auto host = BlockOp(true, RecordsOfBytes(true, 0x9000));  // split
  void* phy = nullptr;
  void* vir = nullptr;
  ASSERT_EQ(HXDevMemMalloc(&phy, 0x9000, 0u), 0);
  ASSERT_EQ(HXDevAddrMap(phy, 0x9000, &vir, 0, 0u), 0);
  std::memcpy(vir, host->words.data(), host->bytes);
  // Copies of the ops, because their address fields are changed below while the host versions
  // remain the source of the bytes.
  auto dev_op = std::make_shared<TestOp>(*host);
  dev_op->phy = reinterpret_cast<uint64_t>(phy);
  dev_op->vir = static_cast<const char*>(vir);
  dev_op->words.assign(1, 0);  // the host copy is not used
  auto whole = std::make_shared<TestOp>(*BlockOp(true, {{3}}));
  // Both ops point at the same device buffer, so it must hold the right message at the time of
  // each call: the small one now, the large one before the second call.
  std::memcpy(vir, whole->words.data(), whole->bytes);
  whole->phy = reinterpret_cast<uint64_t>(phy);
  whole->vir = static_cast<const char*>(vir);

  auto call = Call(whole);
  EXPECT_EQ(call->result, kOk);
  std::memcpy(vir, host->words.data(), host->bytes);
  call = Call(dev_op);
  EXPECT_EQ(call->result, kOk);
  // One exchange for the whole message and two for the 0x9000 bytes that are split.
  EXPECT_EQ(Exchanges("/dev/te0").size(), 3u);

  for (const auto& op : {whole, dev_op}) {
    ze::ClearRequestLog();
    ze::Fault fault;
    fault.node = "/dev/sysdma0";
    fault.request = 0x40046300;
    // A count of -1 keeps the fault in force until ClearFaults, so a repeated attempt would fail
    // as well.
    fault.times = -1;
    ze::InjectFault(fault);
    call = Call(op);
    ze::ClearFaults();
    EXPECT_EQ(call->result, kUnknown);
    EXPECT_TRUE(Exchanges("/dev/te0").empty());  // nothing is sent from a bank that was not filled
  }
  HXDevAddrUnmap(phy, vir, 0x9000, 0u);
  HXDevMemFree(phy, 0u);
}

TEST_F(RtsEngine, StaleReplyBitIsClearedBeforeSending) {
  Start();
  auto te = service_->TeExecutorOf(0)->engine.GetTeDevice();
  // Sets the reply bits by hand before anything is sent, as if earlier replies had been left
  // behind.
  te->writeCoreCsr(0xCC, 0x3);  // replies nobody waits for
  // The firmware answers late. A call that took the stale bit for its reply would return before
  // the message is marked as answered.
  ze::ScriptFirmware("/dev/te0", {0, 1, false, 50});
  auto call = Call(BlockOp(true, {{1}}));
  // The call returned on the firmware's own reply, not on the stale bit.
  const auto ex = Exchanges("/dev/te0");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_TRUE(ex[0].answered);
  EXPECT_EQ(call->result, kOk);
  // The call has also consumed the reply it waited for, so the next exchange starts with the bit
  // clear.
  EXPECT_EQ(te->readCoreCsr(0xCC) & 1u, 0u);
}

TEST_F(RtsEngine, WholeAndSplitCallsInParallel) {
  Start();
  const auto small = BlockOp(true, {{2}, {3}});
  // 0x11000 is 69632 bytes, more than two full banks of 32768, so this one needs at least three
  // exchanges.
  const auto large = BlockOp(true, RecordsOfBytes(true, 0x11000));
  const auto ve = BlockOp(false, RecordsOfBytes(false, 0x8004));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads make six calls each, 24 in all. The sum of i and t modulo 3 gives each op eight
  // of them and starts neighbouring threads on different ops. The ops are shared between the
  // threads.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        auto op = (i + t) % 3 == 0 ? small : (i + t) % 3 == 1 ? large : ve;
        auto call = std::make_unique<LocalCallData>();
        call->attr = op;
        std::error_code ec;
        service_->InferLocalProc(0, call.get(), ec);
        Wait(*call);
        // Failures are only counted here and checked once all threads are joined.
        if (call->result != kOk || call->busy_ms.size() != 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- With counters on -----------------------------------------------------------------

TEST_F(RtsEngine, CountersPerExchange) {
  // The setting must be written before Start builds the engines, as they take it from the
  // configuration.
  rts_test::WriteRtBasic("\"znrt_hw_perf_stat\": 3");
  Start();
  ASSERT_TRUE(service_->TeExecutorOf(0)->engine.CountersOn());
  // With counters on, the budget falls from 0x8000 to 0x7000 bytes, so the split comes 4096 bytes
  // earlier than in WholeOrSplitAtTheBudget.
  const struct {
    bool te;
    uint32_t bytes;
    size_t exchanges;
  } cases[] = {{false, 0x7000, 1}, {false, 0x7004, 2}, {true, 0x7000, 1}, {true, 0x7008, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.te ? "te " : "ve ") + std::to_string(c.bytes));
    ze::ClearRequestLog();
    const auto recs = RecordsOfBytes(c.te, c.bytes);
    auto call = Call(BlockOp(c.te, recs));
    EXPECT_EQ(call->result, kOk);
    const auto ex = Exchanges(c.te ? "/dev/te0" : "/dev/ve0");
    ASSERT_EQ(ex.size(), c.exchanges);
    ASSERT_EQ(call->perf_stats.size(), c.exchanges);
    // Layer numbers run on across the exchanges of one call and do not start again at 0 in the
    // second chunk.
    uint32_t layer = 0;
    for (size_t i = 0; i < ex.size(); ++i) {
      EXPECT_LE(ex[i].word1 & 0xFFFF, 0x7000u);
      ASSERT_EQ(call->perf_stats[i].size(), ex[i].records);
      for (const auto& s : call->perf_stats[i]) EXPECT_EQ(s.layer_num, layer++);
    }
  }
  // 600 small records fit the budget, but one exchange leaves at most 512
  // counter records in the bank.
  ze::ClearRequestLog();
  // Records without blocks take 12 bytes, so 600 of them are only 7200 bytes. The split comes from
  // the record limit alone: 512 and then 88.
  auto call = Call(BlockOp(false, std::vector<Rec>(600, Rec{0})));
  EXPECT_EQ(call->result, kOk);
  const auto ex = Exchanges("/dev/ve0");
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].word0, 0x20000008u);
  EXPECT_EQ(ex[0].records, 512u);
  EXPECT_EQ(ex[1].records, 88u);
  ASSERT_EQ(call->perf_stats.size(), 2u);
  EXPECT_EQ(call->perf_stats[0].size(), 512u);
  EXPECT_EQ(call->perf_stats[1].back().layer_num, 599u);
}

// Counter switch from "rt_basic/znrt_hw_perf_stat" (bit 0).
class RtsCounterSwitch : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(RtsCounterSwitch, BitZero) {
  rts_test::WriteRtBasic(GetParam().first);
  // Built but never initialised: switch and budget are known as soon as an engine exists, without
  // a device.
  TensorEngine te(0);
  VectorEngine ve(1);
  EXPECT_EQ(te.CountersOn(), GetParam().second);
  EXPECT_EQ(ve.CountersOn(), GetParam().second);
  EXPECT_EQ(te.Budget(), GetParam().second ? 0x7000u : 0x8000u);
}

// A missing key means off. 3 has bit 0 set and turns the counters on; 2 has only bit 1 and does
// not.
INSTANTIATE_TEST_SUITE_P(Values, RtsCounterSwitch,
                         ::testing::Values(std::make_pair("", false),
                                           std::make_pair("\"znrt_hw_perf_stat\": 3", true),
                                           std::make_pair("\"znrt_hw_perf_stat\": 2", false)), rts_test::CaseName());

// ---- Fronts -------------------------------------------------------------------------

TEST_F(RtsEngine, UtilisationRecord) {
  // A busy time of 2500 gives 1.25, so one period counts as 2000. Without the switch the figure is
  // capped at 0.999999, and lower-case "on" does not count as the switch.
  const struct {
    const char* env;  // ZNRT_REAL_UTIL, null: unset
    const char* value;
  } cases[] = {{nullptr, "0.999999"}, {"ON", "1.25"}, {"on", "0.999999"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env) {
      ::setenv("ZNRT_REAL_UTIL", c.env, 1);
    } else {
      ::unsetenv("ZNRT_REAL_UTIL");
    }
    runtime::RereadEnvironment();
    auto mapping = std::make_shared<MMapDevice>();
    ASSERT_EQ(mapping->init("/dev/ve1", 0x40000, MM_TYPE_ENGINE), 0);
    ASSERT_EQ(zp::MakeDirs("/dev/shm"), 0);  // the emulated die has no /dev/shm folder
    VectorEngine front(1);
    ASSERT_EQ(front.Init(nullptr, mapping), 0);
    EXPECT_EQ(front.UtilPath(), "/dev/shm/util_ve1");
    front.AddBusy(2500);
    front.SampleUtil();
    const std::string record = rts_test::ReadFile(zp::MapPath("/dev/shm/util_ve1"));
    // The record is an 80-byte stamp field, a blank, the figure and a line feed. With 0.999999,
    // eight characters long, that makes 90 bytes.
    ASSERT_EQ(record.size(), 80u + 1 + std::strlen(c.value) + 1);
    // A wall-clock stamp: digits where the shape has '9'.
    const std::string stamp = record.substr(0, 19), shape = "9999-99-99 99:99:99";
    bool stamped = stamp.size() == shape.size();
    for (size_t i = 0; stamped && i < shape.size(); ++i) {
      stamped = shape[i] == '9' ? stamp[i] >= '0' && stamp[i] <= '9' : stamp[i] == shape[i];
    }
    EXPECT_TRUE(stamped) << stamp;
    // The stamp text takes 19 bytes and zeros fill the other 61 of the field.
    EXPECT_EQ(record.substr(19, 61), std::string(61, '\0'));
    EXPECT_EQ(record.substr(80), std::string(" ") + c.value + "\n");
    EXPECT_DOUBLE_EQ(front.GetUtilRate(), std::stod(c.value));
    EXPECT_DOUBLE_EQ(ReadUtilFile(front.UtilPath()), std::stod(c.value));  // what other processes read
    front.SampleUtil();  // idle period: the total was reset
    EXPECT_EQ(rts_test::ReadFile(zp::MapPath("/dev/shm/util_ve1")).substr(80), " 0\n");
  }
  ::unsetenv("ZNRT_REAL_UTIL");
  runtime::RereadEnvironment();
}

// What another process reads from an engine's utilisation file: the figure
// of a record written within the last three sample periods, 0 for anything
// else.
TEST(UtilFile, ReadsTheFigureOfOneCurrentRecord) {
  ASSERT_EQ(zp::MakeDirs("/dev/shm"), 0);
  // The date in the text is fixed, yet the fresh cases below are accepted: the age comes from the
  // file's own time, not from this text.
  const std::string stamp = std::string("2026-01-02 03:04:05") + std::string(61, '\0');
  // The ages lie a full period to either side of the limit of three, so the time the test itself
  // takes can't tip a case over. Malformed content reads as 0 rather than as the part that could
  // be parsed.
  struct Case {
    const char* name;
    std::string bytes;  // the file; "-": none
    long age_s;         // its time stamp this long before now (negative: ahead)
    double want;
  } cases[] = {
      {"fresh", stamp + " 0.457\n", 0, 0.457},
      {"above 1 with ZNRT_REAL_UTIL", stamp + " 1.25\n", 0, 1.25},
      {"exponent form", stamp + " 1e-05\n", 0, 1e-05},
      {"idle", stamp + " 0\n", 0, 0.0},
      {"two periods old", stamp + " 0.5\n", 2 * EngineFront::kSamplePeriodS, 0.5},
      {"four periods old", stamp + " 0.5\n", 4 * EngineFront::kSamplePeriodS, 0.0},
      {"a day old", stamp + " 0.5\n", 86400, 0.0},
      {"four periods ahead", stamp + " 0.5\n", -4 * EngineFront::kSamplePeriodS, 0.0},
      {"missing", "-", 0, 0.0},
      {"empty", "", 0, 0.0},
      {"stamp cut short", stamp.substr(0, 79) + " 0.5\n", 0, 0.0},
      {"no blank", stamp + "0.5\n", 0, 0.0},
      {"no line feed", stamp + " 0.5", 0, 0.0},
      {"no figure", stamp + " \n", 0, 0.0},
      {"text after the figure", stamp + " 0.5x\n", 0, 0.0},
      {"blank after the figure", stamp + " 0.5 \n", 0, 0.0},
      {"two records", stamp + " 0.5\n" + stamp + " 0.5\n", 0, 0.0},
      {"overlong figure", stamp + " 0." + std::string(200, '5') + "\n", 0, 0.0},
      {"negative", stamp + " -0.5\n", 0, 0.0},
      {"not a number", stamp + " nan\n", 0, 0.0},
      {"infinite", stamp + " inf\n", 0, 0.0},
  };
  const std::string path = "/dev/shm/util_te1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(zp::MapPath(path).c_str());
    if (c.bytes != "-") {
      // The temporary stream is closed at the end of this statement. The file's time has to be set
      // after that, or the write would replace it.
      std::ofstream(zp::MapPath(path), std::ios::binary) << c.bytes;
      struct timespec t;
      ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &t), 0);
      t.tv_sec -= c.age_s;
      const struct timespec times[2] = {t, t};
      ASSERT_EQ(::utimensat(AT_FDCWD, zp::MapPath(path).c_str(), times, 0), 0);
    }
    EXPECT_EQ(ReadUtilFile(path), c.want);
    // The path is that of tensor engine 1, so the reader that goes by device must give the same
    // figure as its first value.
    EXPECT_EQ(ReadDieUtilRate(1).first, c.want);
  }
  // Only a file of its own at the path is read: a link to a current record
  // reads 0, and a FIFO that no one writes reads 0 at once.
  std::ofstream(zp::MapPath("/dev/shm/record"), std::ios::binary) << stamp << " 0.5\n";
  // Shows that the target is a good record in itself, so the 0 read through the link below is due
  // to the link.
  ASSERT_EQ(ReadUtilFile("/dev/shm/record"), 0.5);
  ::unlink(zp::MapPath(path).c_str());
  ASSERT_EQ(::symlink(zp::MapPath("/dev/shm/record").c_str(), zp::MapPath(path).c_str()), 0);
  EXPECT_EQ(ReadUtilFile(path), 0.0);
  ::unlink(zp::MapPath(path).c_str());
  // A plain open for reading would block here until a writer came, and the caller would hang with
  // it.
  ASSERT_EQ(::mkfifo(zp::MapPath(path).c_str(), 0600), 0);
  EXPECT_EQ(ReadUtilFile(path), 0.0);
  ::unlink(zp::MapPath(path).c_str());  // a writer after this test would wait on it
}

// Each engine of a device reads its own file; devices above 1 have none.
TEST(UtilFile, EachEngineOfEachDeviceHasItsFile) {
  ASSERT_EQ(zp::MakeDirs("/dev/shm"), 0);
  // The stamp is nothing but zeros: the reader asks for its length, not for a readable date.
  const std::string stamp(80, '\0');
  // Four different figures, so that a mix-up of engine or device shows. All are exact in binary,
  // which allows plain equality.
  const struct {
    const char* file;
    const char* figure;
  } files[] = {{"util_te0", "0.125"}, {"util_ve0", "0.25"}, {"util_te1", "0.5"}, {"util_ve1", "0.75"}};
  for (const auto& f : files) {
    std::ofstream(zp::MapPath(std::string("/dev/shm/") + f.file), std::ios::binary) << stamp << " " << f.figure << "\n";
  }
  EXPECT_EQ(UtilFilePath(true, 0), "/dev/shm/util_te0");
  EXPECT_EQ(UtilFilePath(false, 1), "/dev/shm/util_ve1");
  EXPECT_EQ(UtilFilePath(false, 5), "/dev/shm/util_ve1");  // the writer's rule: any non-zero id is device 1
  EXPECT_EQ(ReadDieUtilRate(0), std::make_pair(0.125, 0.25));
  EXPECT_EQ(ReadDieUtilRate(1), std::make_pair(0.5, 0.75));
  // Unlike the path rule above, the reader does not turn device 2 into device 1; it reports zeros.
  EXPECT_EQ(ReadDieUtilRate(2), std::make_pair(0.0, 0.0));
}

TEST_F(RtsEngine, InitEmitsTraceMarkers) {
  StartLog(true);
  // The engine is brought up without a service, so the trace holds the events of one tensor engine
  // only.
  auto mapping = std::make_shared<MMapDevice>();
  ASSERT_EQ(mapping->init("/dev/te0", 0x40000, MM_TYPE_ENGINE), 0);
  {
    TensorEngine front(0);
    ASSERT_EQ(front.Init(mapping), 0);
  }
  // The shutdown completes the trace file, which has to be whole before it can be parsed as JSON.
  runtime::log::LogMananger::Instance().Shutdown();
  const auto doc = zn_test::ParseJson(rts_test::ReadFile(
      "./logs/" + runtime::log::GetProcessName() + "_trace-" + runtime::log::LogTimer::GetDate() + ".json"));
  std::vector<std::tuple<std::string, std::string, long>> events;
  for (const auto& e : doc) {
    // Entries without a thread id are not engine events and are passed over.
    if (e.contains("tid")) {
      EXPECT_EQ(e["pid"], "DEV0");
      EXPECT_EQ(e["name"], e["tid"]);
      events.emplace_back(e["tid"], e["ph"], e["ts"].get<long>());
    }
  }
  ASSERT_EQ(events.size(), 6u);
  // The trace log writes from a pool: entries arrive in any order.
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return std::get<2>(a) < std::get<2>(b); });
  // The absolute start time is not known, so the other events are expected relative to the first.
  // They lie 10 apart, so no two share a time and the sorted order is unambiguous.
  const long t = std::get<2>(events[0]);
  const std::vector<std::tuple<std::string, std::string, long>> expected = {
      {"ENG_0_TCM0", "B", t},      {"ENG_0_TCM0", "E", t + 10}, {"ENG_0_TCM1", "B", t + 20},
      {"ENG_0_TCM1", "E", t + 30}, {"ENG_0", "B", t + 40},      {"ENG_0", "E", t + 50}};
  EXPECT_EQ(events, expected);
}

TEST_F(RtsEngine, CaptureSwitchFromDeviceIni) {
  { TensorEngine front(0); }
  // Building an engine is what reads the switch, which is why one is created and dropped just
  // before this line. Start below builds engines again and picks up the new file.
  EXPECT_FALSE(EngineFront::DumpItData());  // no device.ini
  std::ofstream("device.ini") << "[DEVICE]\nDUMP_IT_DATA = 1\n";
  Start();
  EXPECT_TRUE(EngineFront::DumpItData());
  EXPECT_EQ(Call(BlockOp(true, {{1}}))->result, kOk);
  EXPECT_EQ(Call(BlockOp(false, {{1}}))->result, kOk);
  service_.reset();
  struct stat st;
  EXPECT_NE(::stat("ITData", &st), 0);  // the capture helpers' own switches stay off
}

// Scratch-pad ops hold the device's mutex only with "rt_basic/scpd_lock" 1.
class RtsScratchPad : public RtsEngine, public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(RtsScratchPad, MutexAroundTheRun) {
  rts_test::WriteRtBasic(GetParam().first);
  Start();
  // The test takes device 0's mutex itself, before any call is made, and so plays the part of
  // another user of the scratch pad.
  std::unique_lock<std::mutex> held(rt_graph::RtScpdMgr::Instance()->scpd_mutex0);
  auto scratch = BlockOp(true, {{1}});
  scratch->scratch = true;
  // Submit and not Call: with the lock switched on, waiting here would never end, because this
  // thread holds the mutex.
  auto call = Submit(scratch);
  auto plain = Call(BlockOp(false, {{1}}));  // another engine, no scratch pad: never waits
  EXPECT_EQ(plain->result, kOk);
  if (GetParam().second) {
    // That a call does not complete can only be seen by giving it time to do so.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(call->done.load());
    held.unlock();
  }
  // With the setting off, the mutex is still held at this point, so the call can finish only if
  // the op never asks for it.
  Wait(*call);
  EXPECT_EQ(call->result, kOk);
}

// Only the value 1 turns the lock on. 2 leaves it off, and so the setting is compared as a whole.
INSTANTIATE_TEST_SUITE_P(Lock, RtsScratchPad,
                         ::testing::Values(std::make_pair("\"scpd_lock\": 1", true),
                                           std::make_pair("\"scpd_lock\": 0", false),
                                           std::make_pair("\"scpd_lock\": 2", false)), rts_test::CaseName());

}  // namespace
