// The emulated engine nodes and their firmware, driven through the engine core
// manager (MMapDevice) the way the local runtime service drives them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <optional>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_runner/engine_controllers.h"
#include "emulator/emu.h"
#include "emulator/engine.h"
#include "platform/engine_regs.h"
#include "platform/platform.h"
#include "talvo_common/engine_wire.h"
#include "vorda_manager/mmap_device.h"
#include "znmem.h"

namespace {

namespace zp = zn::platform;
namespace ze = zn::emu;
using zndriver::VORDADmaDesc;

constexpr unsigned long kNodeBytes = 0x40000;
constexpr uint32_t kTeRun = 0x10000000, kTeCopy = 0x10100000, kCountersOn = 0x90300000;

void WriteFile(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string data(bytes, '\x5a');
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Replaces the engine timer by one that advances one second per read, and
// counts the reads.
struct SecondPerRead {
  std::shared_ptr<std::atomic<uint64_t>> reads = std::make_shared<std::atomic<uint64_t>>(0);
  SecondPerRead() {
    auto r = reads;
    zp::SetEngineTimer([r] { return r->fetch_add(1); }, 1);
  }
  ~SecondPerRead() { zp::SetEngineTimer(nullptr, 0); }
};

class EngineNode : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile("tensor_engine.bin", 256);
    ze::ClearRequestLog();
    ze::ClearFaults();
    ze::ClearFirmwareScripts();
  }
  // The service's bring-up of one engine.
  int BringUp(MMapDevice& d, const char* node = "/dev/te0") {
    if (d.init(node, kNodeBytes, MM_TYPE_ENGINE) != 0) return -1;
    d.haltCore();
    d.resetDevice();
    return d.bringupCore("tensor_engine.bin");
  }
  // Device memory of the emulated memory manager, mapped.
  struct Block {
    uint64_t phy = 0;
    uint8_t* vir = nullptr;
  };
  Block Alloc(uint64_t size) {
    Block b;
    if (!res_) {
      EXPECT_EQ(znmem_resource_create(&res_.emplace()), 0);
    }
    EXPECT_EQ(znmem_block_alloc(*res_, size, "AI1", &b.phy), 0);
    void* v = nullptr;
    EXPECT_EQ(znmem_block_map_no_cache(*res_, b.phy, size, &v), 0);
    b.vir = static_cast<uint8_t*>(v);
    return b;
  }
  // Places a message in bank 0 and exchanges it on channel 0.
  std::error_code Exchange(MMapDevice& d, uint32_t command, std::vector<uint8_t> msg) {
    msg.resize((msg.size() + 3) & ~size_t{3});
    d.writeBTCMAlign4Byte(reinterpret_cast<char*>(msg.data()), 0, static_cast<int>(msg.size()), BTCM_BANK0);
    d.sendMsgToCore(0, command, static_cast<uint32_t>(msg.size()) & 0xFFFF);
    return d.pollMail(0);
  }
  std::optional<znmem_resource_struct> res_;
};

struct Entry {
  unsigned long request;
  uint32_t a;  // ioctl value, or register offset
  uint32_t b;  // register value
  bool operator==(const Entry& o) const { return request == o.request && a == o.a && b == o.b; }
};
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << std::hex << "{0x" << e.request << ", 0x" << e.a << ", 0x" << e.b << "}";
}

std::vector<Entry> Requests(const char* node) {
  std::vector<Entry> out;
  for (const auto& r : ze::RequestLog(node)) {
    Entry e{r.request, 0, 0};
    if (r.sent.size() >= 4) std::memcpy(&e.a, r.sent.data(), 4);
    if (r.request == ze::kOpRegWrite) std::memcpy(&e.b, r.sent.data() + 4, 4);
    if (r.request == ze::kOpMmap) e.a = 0;
    out.push_back(e);
  }
  return out;
}

TEST_F(EngineNode, BringUpRequestsAndStoresInOrder) {
  {
    MMapDevice d;
    ASSERT_EQ(BringUp(d), 0);
    EXPECT_TRUE(ze::EngineCoreRunning("/dev/te0"));
    const unsigned long W = ze::kOpRegWrite;
    const std::vector<Entry> expected = {
        {ze::kOpOpen, 0, 0},      {ze::kOpMmap, 0, 0},
        {0x40046300, 0, 0},       {0x40046303, 1, 0},        // haltCore
        {0x4004630A, 1, 0},                                  // resetDevice
        {0x40046304, 0, 0},                                  // bringupCore
        {W, 0x20018, 0x2200},     {W, 0x20020, 0x500000},     {W, 0x20110, 0xFFFFFFFF},
        {0x40046303, 0, 0},       {W, 0x20018, 0x2204},       {W, 0x20038, 1},
        {0x40046300, 1, 0},       {W, 0x200A0, 0xF}};
    EXPECT_EQ(Requests("/dev/te0"), expected);
    // The ready bit was set by the release of the cold reset.
    EXPECT_NE(d.readCoreCsr(0x1C) & 0x80000, 0u);
  }
  EXPECT_FALSE(ze::EngineCoreRunning("/dev/te0"));  // the owner closed the node
}

TEST_F(EngineNode, SecondOwnerIsRefusedAndGoesOn) {
  MMapDevice owner;
  ASSERT_EQ(owner.init("/dev/ve1", kNodeBytes, MM_TYPE_ENGINE), 0);
  std::fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!std::freopen("child.out", "w", stdout)) _exit(3);
    MMapDevice second;
    const int rc = second.init("/dev/ve1", kNodeBytes, MM_TYPE_ENGINE);
    std::fflush(stdout);
    _exit(rc == -1 && second.getATCMBase() == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // init returned -1 and the child went on
  std::ifstream in("child.out");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str().rfind("112, init: ", 0), 0u) << ss.str();
}

TEST_F(EngineNode, MailboxRegisters) {
  MMapDevice d;
  ASSERT_EQ(d.init("/dev/te1", kNodeBytes, MM_TYPE_ENGINE), 0);  // core not running
  // A reply already pending: success at once, only bit ch cleared.
  d.writeCoreCsr(0xCC, 0x5);
  const std::error_code ec = d.pollMail(0);
  EXPECT_EQ(ec.value(), 10);
  EXPECT_STREQ(ec.category().name(), "VordaManager");
  EXPECT_EQ(d.readCoreCsr(0xCC), 0x4u);
  // Sending on channel 1 keeps bit 0 of the doorbell.
  d.writeCoreCsr(0xA4, 0x1);
  d.sendMsgToCore(1, 0xAAAA0001, 0xBBBB0002);
  EXPECT_EQ(d.readCoreCsr(0xB0), 0xAAAA0001u);
  EXPECT_EQ(d.readCoreCsr(0xB4), 0xBBBB0002u);
  EXPECT_EQ(d.readCoreCsr(0xA4), 0x3u);
}

TEST_F(EngineNode, ConfigurationWritesOnlyWhatIsMissing) {
  MMapDevice d;
  ASSERT_EQ(d.init("/dev/ve0", kNodeBytes, MM_TYPE_ENGINE), 0);
  d.writeCoreCsr(0x18, 0x2204);  // configured before
  ze::ClearRequestLog();
  EXPECT_EQ(d.bringupCoreForTcmTest("unused"), 0);
  const unsigned long W = ze::kOpRegWrite;
  const std::vector<Entry> expected = {{0x40046304, 0, 0}, {W, 0x20020, 0x500000}, {W, 0x20110, 0xFFFFFFFF},
                                       {0x40046303, 0, 0}};
  EXPECT_EQ(Requests("/dev/ve0"), expected);
  EXPECT_FALSE(ze::EngineCoreRunning("/dev/ve0"));  // configured, without firmware, halted
}

TEST_F(EngineNode, ErrorCategory) {
  const struct {
    int value;
    const char* message;
  } cases[] = {{10, "Sucess"}, {11, "Poll mail timeout"}, {12, "(unrecognized error)"}, {0, "(unrecognized error)"}};
  for (const auto& c : cases) {
    EXPECT_EQ(vorda_manager::make_error_code(c.value).message(), c.message) << c.value;
  }
  EXPECT_EQ(vorda_manager::make_error_code(11), vorda_manager::make_error_code(vorda_manager::VORDA_POLL_MAIL_TIMEOUT));
}

TEST_F(EngineNode, SilentFirmwareTimesOutAfterMoreThanTenSeconds) {
  SecondPerRead clock;  // one second per read of the timer; init reads its frequency
  MMapDevice d;
  ASSERT_EQ(BringUp(d), 0);
  ze::ScriptFirmware("/dev/te0", {0, 1, true, 0});
  *clock.reads = 0;
  d.sendMsgToCore(0, kCountersOn, 0);
  EXPECT_EQ(d.pollMail(0).value(), 11);
  // One read at the start, then one every 1,000,000 polls: the 11th check
  // (11,000,000 polls) is the first to see more than 10 whole seconds.
  EXPECT_EQ(clock.reads->load(), 12u);
  const auto msgs = ze::EngineMessages("/dev/te0");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(msgs[0].answered);
  EXPECT_EQ(d.readCoreCsr(0xCC), 0u);
}

TEST_F(EngineNode, SlowFirmwareStillAnswers) {
  MMapDevice d;
  ASSERT_EQ(BringUp(d), 0);
  ze::ScriptFirmware("/dev/te0", {0, 1, false, 50});
  d.sendMsgToCore(1, kCountersOn, 0);
  EXPECT_EQ(d.pollMail(1).value(), 10);
}

TEST_F(EngineNode, BankCopies) {
  MMapDevice d;
  ASSERT_EQ(d.init("/dev/te0", kNodeBytes, MM_TYPE_ENGINE), 0);
  char src[16];
  for (int i = 0; i < 16; ++i) src[i] = static_cast<char>(0x10 + i);
  std::memset(d.getB0TCMBase(), 0, 0x8000);
  std::memset(d.getB1TCMBase(), 0, 0x8000);
  d.writeBTCMAlign4Byte(src, 8, 6, BTCM_BANK0);  // whole words only
  char out[8];
  d.dumpBTCM(out, 8, 8, BTCM_BANK0);
  EXPECT_EQ(std::memcmp(out, src, 4), 0);
  EXPECT_EQ(out[4], 0);
  const struct {
    int offset, size, bank;
  } nothing[] = {{0, 8, 2}, {0x7FFC, 8, 0}, {-4, 8, 1}, {0, 0x8004, 1}};
  for (const auto& c : nothing) {
    std::vector<char> big(0x8004, 0x77);
    d.writeBTCMAlign4Byte(big.data(), c.offset, c.size, static_cast<BTCMID>(c.bank));
    d.writeBTCM(big.data(), c.offset, c.size, static_cast<BTCMID>(c.bank));
  }
  for (char* bank : {d.getB0TCMBase() + 16, d.getB1TCMBase()}) {
    EXPECT_EQ(std::count(bank, bank + 0x7FF0, 0), 0x7FF0) << "a refused copy wrote into a bank";
  }
  EXPECT_EQ(d.readCoreCsr(0x0), 0u);  // the first core register lies right after bank 1
}

TEST_F(EngineNode, FirmwareImageChecks) {
  WriteFile("big.bin", 0x10001);
  testing::internal::CaptureStdout();
  MMapDevice d;
  ASSERT_EQ(d.init("/dev/te0", kNodeBytes, MM_TYPE_ENGINE), 0);
  d.haltCore();
  d.resetDevice();
  EXPECT_EQ(d.bringupCore("big.bin"), -1);
  EXPECT_EQ(d.bringupCore("missing.bin"), -1);
  EXPECT_EQ(d.bringupCore("."), -1);  // not a regular file
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("loading firmware error!"), std::string::npos);
  const char* atcm = d.getATCMBase();
  EXPECT_EQ(std::count(atcm, atcm + 0x10000, 0), 0x10000) << "a refused image was copied";
  EXPECT_FALSE(ze::EngineCoreRunning("/dev/te0"));
}

TEST_F(EngineNode, ReadyBitWaitIsBounded) {
  // The release of the cold reset fails: the ready bit never comes.
  ze::Fault f;
  f.node = "/dev/te0";
  f.request = 0x40046303;
  f.skip = 1;  // haltCore's cold reset goes through
  ze::InjectFault(f);
  SecondPerRead clock;
  testing::internal::CaptureStdout();
  MMapDevice d;
  EXPECT_EQ(BringUp(d), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("loading firmware error!"), std::string::npos);
  EXPECT_FALSE(ze::EngineCoreRunning("/dev/te0"));
}

TEST_F(EngineNode, SystemDmaReachesBanksAndScratchPads) {
  MMapDevice d;
  ASSERT_EQ(d.init("/dev/ve0", kNodeBytes, MM_TYPE_ENGINE), 0);
  Block src = Alloc(4096), back = Alloc(4096);
  for (int i = 0; i < 64; ++i) src.vir[i] = static_cast<uint8_t>(i * 3 + 1);
  const uint64_t bank1 = ze::EnginePhysBase("/dev/ve0") + 0x18000;
  EXPECT_EQ(bank1, 0x0E098000u);
  ASSERT_EQ(znmem_memcpy_d2d(*res_, bank1 + 0x40, src.phy, 64, 0), 0);
  EXPECT_EQ(std::memcmp(d.getB1TCMBase() + 0x40, src.vir, 64), 0);
  // Through the scratch pad of device 1 and back into memory.
  ASSERT_EQ(znmem_memcpy_d2d(*res_, 0x3FF800000ULL + 0x100, bank1 + 0x40, 64, 0), 0);
  ASSERT_EQ(znmem_memcpy_d2d(*res_, back.phy, 0x3FF800000ULL + 0x100, 64, 0), 0);
  EXPECT_EQ(std::memcmp(back.vir, src.vir, 64), 0);
  // A copy that runs past a bank is refused.
  EXPECT_NE(znmem_memcpy_d2d(*res_, bank1 + 0x7FF0, src.phy, 64, 0), 0);
}

// One copy between blocks: rows of 16 bytes every 32 bytes gathered into a
// dense destination.
zndriver::VORDAMem2MemParams OneCopy(uint64_t src, uint64_t dst, uint32_t dst_len) {
  zndriver::VORDAMem2MemParams p;
  p.layer_number_ = 7;
  zndriver::VORDAMem2MemParam c;
  c.input_info_.valid_ = true;
  c.input_info_.offset_addr_ = src;
  c.input_info_.len_ = 16;
  c.input_info_.loop_ = 3;
  c.input_info_.stride_ = 32;
  c.output_info_.valid_ = true;
  c.output_info_.offset_addr_ = dst - 0x100;  // the firmware adds both parts
  c.output_info_.addr_ = 0x100;
  c.output_info_.len_ = dst_len;
  p.m2m_params_.push_back(c);
  return p;
}

std::vector<uint8_t> Bytes(const std::vector<zndriver::m2m_param>& recs) {
  std::vector<uint8_t> out(recs.size() * sizeof(zndriver::m2m_param));
  std::memcpy(out.data(), recs.data(), out.size());
  return out;
}

TEST_F(EngineNode, FirmwareCopiesBetweenBlocksAndRefusesStrayDescriptors) {
  MMapDevice d;
  ASSERT_EQ(BringUp(d), 0);
  Block a = Alloc(4096), b = Alloc(4096), c = Alloc(4096);
  for (int i = 0; i < 128; ++i) a.vir[i] = static_cast<uint8_t>(i);
  zndriver::CEController ce;
  auto copy = OneCopy(a.phy, b.phy, 64);
  ASSERT_EQ(Exchange(d, kTeCopy, Bytes(ce.transParam4R5F(copy))).value(), 10);
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(std::memcmp(b.vir + 16 * row, a.vir + 32 * row, 16), 0) << row;
  }
  // The destination runs 16 bytes past its block: refused, nothing written.
  std::memset(b.vir, 0xEE, 4096);
  std::memset(c.vir, 0xEE, 4096);
  auto stray = OneCopy(a.phy, b.phy + 4096 - 48, 64);
  EXPECT_EQ(Exchange(d, kTeCopy, Bytes(ce.transParam4R5F(stray))).value(), 12);
  EXPECT_EQ(std::count(b.vir, b.vir + 4096, 0xEE), 4096);
  EXPECT_EQ(std::count(c.vir, c.vir + 4096, 0xEE), 4096);
  const auto msgs = ze::EngineMessages("/dev/te0");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].kind, ze::EngineMessage::kMem2Mem);
  ASSERT_EQ(msgs[1].records.size(), 1u);
  EXPECT_EQ(msgs[1].records[0].layer, 7u);
  EXPECT_EQ(msgs[1].refusals.size(), 1u);
}

TEST_F(EngineNode, AlternatingBanksHandOffInOrder) {
  // Copies go through both banks in turn, as the service's calls do; each
  // result must be that of its own message.
  MMapDevice d;
  ASSERT_EQ(BringUp(d), 0);
  Block a = Alloc(4096), b = Alloc(4096);
  zndriver::CEController ce;
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t bank = i & 1;
    a.vir[i] = static_cast<uint8_t>(i + 1);
    zndriver::VORDAMem2MemParams p;
    zndriver::VORDAMem2MemParam c;
    c.input_info_ = VORDADmaDesc{};
    c.input_info_.valid_ = true;
    c.input_info_.offset_addr_ = a.phy + i;
    c.input_info_.len_ = 1;
    c.output_info_ = c.input_info_;
    c.output_info_.offset_addr_ = b.phy + i;
    p.m2m_params_.push_back(c);
    std::vector<uint8_t> msg = Bytes(ce.transParam4R5F(p));
    msg.resize(120);
    d.writeBTCMAlign4Byte(reinterpret_cast<char*>(msg.data()), 0, 120, static_cast<BTCMID>(bank));
    d.sendMsgToCore(bank, kTeCopy, (bank << 31) | 116);
    ASSERT_EQ(d.pollMail(bank).value(), 10) << i;
    ASSERT_EQ(b.vir[i], i + 1) << i;
  }
}

// Two tensor-engine records, layers 40 and 41, each reading 0x100 bytes at
// `phy`.
std::vector<zndriver::VORDATensorEngineParam> TwoReadingBlocks(uint64_t phy) {
  std::vector<zndriver::VORDATensorEngineParam> blocks(2);
  for (int i = 0; i < 2; ++i) {
    blocks[i].layer_num_ = 40 + i;
    blocks[i].input_info_.valid_ = true;
    blocks[i].input_info_.offset_addr_ = phy;
    blocks[i].input_info_.len_ = 0x100;
  }
  return blocks;
}

TEST_F(EngineNode, TensorMessageDecodedAndCounted) {
  MMapDevice d;
  ASSERT_EQ(BringUp(d), 0);
  Block in = Alloc(4096);
  d.sendMsgToCore(1, kCountersOn, 0);
  ASSERT_EQ(d.pollMail(1).value(), 10);
  std::vector<zndriver::VORDATensorEngineParam> blocks = TwoReadingBlocks(in.phy);
  for (auto& b : blocks) {
    b.output_info_ = b.input_info_;
    b.output_info_.addr_ = 0x200;
  }
  blocks[1].input_info_.len_ = 0x2000;  // past the 4 KiB block
  std::vector<uint8_t> msg(2 * 136);
  zndriver::CEController ce;
  ASSERT_EQ(ce.EncodeTeMsg(blocks, reinterpret_cast<char*>(msg.data())), 272);
  EXPECT_EQ(Exchange(d, kTeRun, msg).value(), 12);
  const auto msgs = ze::EngineMessages("/dev/te0");
  ASSERT_EQ(msgs.size(), 2u);
  const ze::EngineMessage& m = msgs[1];
  EXPECT_EQ(m.kind, ze::EngineMessage::kTensor);
  ASSERT_EQ(m.records.size(), 2u);
  EXPECT_EQ(m.records[0].mask, 9u);
  EXPECT_EQ(m.records[1].layer, 41u);
  ASSERT_EQ(m.records[0].descs.size(), 2u);
  EXPECT_EQ(m.records[0].descs[1].addr_, 0x200u);
  EXPECT_EQ(m.refusals.size(), 1u);
  // One counter record per processed block record at bank offset 0x7000.
  uint32_t counters[4];
  d.dumpBTCM(reinterpret_cast<char*>(counters), 0x7000, sizeof counters, BTCM_BANK0);
  EXPECT_EQ(counters[0], 40u);
  EXPECT_EQ(counters[1], 0x200u);
  EXPECT_EQ(counters[2], 41u);
}

// A message may be longer than its records (a graph document can fix its
// size): a zero tail ends it; anything else past the records is a record and
// is checked as one.
TEST_F(EngineNode, ZeroTailEndsATensorMessage) {
  MMapDevice d;
  ASSERT_EQ(BringUp(d), 0);
  Block in = Alloc(4096);
  std::vector<zndriver::VORDATensorEngineParam> blocks = TwoReadingBlocks(in.phy);
  zndriver::CEController ce;
  const struct {
    const char* what;
    size_t tail;  // zero bytes after the records
    size_t junk;  // offset into the tail of one non-zero byte, 0: none
    int reply;         // 10: done, 12: refused
    size_t refusals;
  } cases[] = {{"no tail", 0, 0, 10, 0},
               {"zero tail", 4096 - 160, 0, 10, 0},
               {"tail shorter than a header", 8, 0, 10, 0},
               {"non-zero byte in the tail", 4096 - 160, 100, 12, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ze::ClearRequestLog();
    std::vector<uint8_t> msg(160 + c.tail, 0);
    ASSERT_EQ(ce.EncodeTeMsg(blocks, reinterpret_cast<char*>(msg.data())), 160);
    if (c.junk != 0) msg[160 + c.junk] = 1;
    EXPECT_EQ(Exchange(d, kTeRun, msg).value(), c.reply);
    const auto msgs = ze::EngineMessages("/dev/te0");
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().records.size(), 2u);
    EXPECT_EQ(msgs.back().refusals.size(), c.refusals);
  }
}

TEST(EngineExtent, RowsAndPlanes) {
  VORDADmaDesc d;
  d.valid_ = true;
  d.offset_addr_ = 0x1000;
  d.addr_ = 0x20;
  d.len_ = 16;
  d.loop_ = 2;
  d.stride_ = 64;
  d.loop3d_ = 1;
  d.stride3d_ = 0x400;
  const ze::Extent x = ze::DescriptorExtent(d);
  ASSERT_TRUE(x.ok);
  EXPECT_EQ(x.first, 0x1020u);
  EXPECT_EQ(x.end, 0x1020u + 0x400 + 2 * 64 + 16);
  d.stride3d_ = ~0ULL;
  EXPECT_FALSE(ze::DescriptorExtent(d).ok);
}

// The firmware log a user names (ZN_EMU_FIRMWARE_LOG) is a file of that
// user's own, opened once: a link at its name is not followed and another
// user's file is not written; either is refused with a line naming it.
TEST_F(EngineNode, FirmwareLogIsNeverWrittenThroughALinkNorIntoAnotherUsersFile) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string victim = std::string(cwd) + "/victim.txt";
  const std::string kept = "kept as it was";
  const struct {
    const char* what;
    std::function<void(const std::string& log)> prepare;
    const char* refusal;  // what the line says after "is not written: ", or null: written
    bool needs_root;      // the case gives a file to another user (chown)
  } cases[] = {
      {"a new file", [](const std::string&) {}, nullptr, false},
      {"a link", [&](const std::string& log) { ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0); },
       "it is a symbolic link", false},
      {"another user's file",
       [&](const std::string& log) {
         { std::ofstream(log) << kept; }
         ASSERT_EQ(chown(log.c_str(), 20400, 20400), 0);
       },
       "it belongs to uid 20400", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) {
      std::cout << "skipped: giving a file to another user needs the superuser\n";
      continue;
    }
    { std::ofstream(victim) << kept; }
    const std::string log = std::string(cwd) + "/firmware" + std::to_string(n++) + ".log";
    c.prepare(log);
    const std::string err_path = log + ".err";
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(3);
      setenv("ZN_EMU_FIRMWARE_LOG", log.c_str(), 1);
      ze::RereadEnvironment();
      MMapDevice d;
      if (BringUp(d) != 0) _exit(1);
      for (int i = 0; i < 2; ++i) {
        d.sendMsgToCore(1, kCountersOn, 0);
        if (d.pollMail(1).value() != 10) _exit(2);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::stringstream err, written, target;
    err << std::ifstream(err_path).rdbuf();
    target << std::ifstream(victim).rdbuf();
    EXPECT_EQ(target.str(), kept);
    if (c.refusal == nullptr) {
      written << std::ifstream(log).rdbuf();
      const std::string lines = written.str();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
      EXPECT_EQ(err.str().find("znemu: the firmware log"), std::string::npos) << err.str();
    } else {
      EXPECT_NE(err.str().find("znemu: the firmware log " + log + " is not written: " + c.refusal),
                std::string::npos)
          << err.str();
      struct stat st;
      ASSERT_EQ(lstat(log.c_str(), &st), 0);
      if (S_ISREG(st.st_mode)) {
        std::stringstream theirs;
        theirs << std::ifstream(log).rdbuf();
        EXPECT_EQ(theirs.str(), kept);
      }
    }
  }
}

TEST_F(EngineNode, Sp1Reset) {
  const int fd = zp::Open("/dev/sp1", O_RDWR);
  ASSERT_GE(fd, 0);
  int value = 0;
  EXPECT_EQ(zp::Ioctl(fd, 0x40046300, &value), 0);
  EXPECT_EQ(zp::Ioctl(fd, 0x40046301, &value), -1);
  zp::Close(fd);
  const auto log = ze::RequestLog("/dev/sp1");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].request, 0x40046300u);
}

}  // namespace
