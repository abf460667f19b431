// The engine driver library through a recording DeviceAccessor: register
// order of the controllers and DMA channels, message writers, register
// traces, test-data capture, the memory-manager client and the small helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_runner/dma_controller.h"
#include "device_runner/engine_controllers.h"
#include "device_runner/hmm.h"
#include "device_runner/io_helper.h"
#include "device_runner/it_capture.h"
#include "emulator/emu.h"
#include "platform/platform.h"
#include "talvo_common/engine_wire.h"

namespace {

using zndriver::VORDADmaDesc;

// A logged read keeps value 0, because readRegister records the offset and not what it returned.
// Expected reads are therefore written as {'r', offset, 0} even when the register read as all
// ones.
struct Access {
  char kind;  // 'r' read, 'w' write
  unsigned long offset;
  uint32_t value;
  bool operator==(const Access& o) const { return kind == o.kind && offset == o.offset && value == o.value; }
};
// Lets gtest print readable log entries when a comparison fails: {'w', 0x20, 5} appears as "w 0x20
// 0x5". The hex setting stays on the stream afterwards.
std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << a.kind << std::hex << " 0x" << a.offset << " 0x" << a.value;
}

// Records every access. Registers read as all ones (every poll is satisfied
// at once) unless a value is set; device memory is a map of byte images.
class RecordingAccessor : public DeviceAccessor {
 public:
  int32_t deviceInit() override { return 0; }
  // The address must be exactly the start of a stored image; an address inside one fails with -1.
  // A request longer than the image fails too, while a shorter one gets its first bytes. The
  // interface passes a const buffer even for reads, hence the cast.
  int32_t readData(const char* buffer, int length, unsigned long address) override {
    auto it = memory.find(address);
    if (it == memory.end() || it->second.size() < static_cast<size_t>(length)) return -1;
    std::memcpy(const_cast<char*>(buffer), it->second.data(), static_cast<size_t>(length));
    return 0;
  }
  // Accepted but neither stored nor logged, so a test sees device traffic only through the
  // registers.
  int32_t writeData(const char*, int, unsigned long) override { return 0; }
  // The access is logged before the lookup, so polls show up in the log next to the writes and
  // their order can be checked. An unset register has all bits set, which ends a wait for a set
  // bit at its first read.
  uint32_t readRegister(unsigned long offset) override {
    log.push_back({'r', offset, 0});
    auto it = regs.find(offset);
    return it == regs.end() ? 0xFFFFFFFF : it->second;
  }
  int32_t writeRegister(unsigned long offset, unsigned int value) override {
    log.push_back({'w', offset, value});
    return 0;
  }
  // Drops the reads and the written values, leaving the order of the offsets. Tests can then
  // compare register sequences without counting status polls.
  std::vector<unsigned long> Writes() const {
    std::vector<unsigned long> out;
    for (const auto& a : log) {
      if (a.kind == 'w') out.push_back(a.offset);
    }
    return out;
  }
  std::vector<Access> log;
  std::map<unsigned long, uint32_t> regs = {{0x50, 0xF0}, {0x2F0, 1}};
  std::map<unsigned long, std::vector<char>> memory;
};

// Everything but validity, address and length keeps the descriptor's defaults; tests set loops,
// offsets or steps on the result.
VORDADmaDesc Desc(uint64_t addr, uint32_t len) {
  VORDADmaDesc d;
  d.valid_ = true;
  d.addr_ = addr;
  d.len_ = len;
  return d;
}

// The writes of one channel transfer: registers 0..11 and the start register.
std::vector<unsigned long> Transfer(unsigned long first, unsigned long start) {
  std::vector<unsigned long> out;
  for (unsigned long i = 0; i < 12; ++i) out.push_back(first + 4 * i);
  out.push_back(start);
  return out;
}

std::vector<unsigned long> Concat(std::initializer_list<std::vector<unsigned long>> parts) {
  std::vector<unsigned long> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a text
// mismatch and not as an error of its own.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// gtest builds a new fixture for each test, so every log starts empty. acc must stay declared
// before io: io holds its address, and this order builds acc first and destroys it last.
class Runner : public ::testing::Test {
 protected:
  RecordingAccessor acc;
  zndriver::IOHelper io{0, &acc};
};

// ---- DMA channel -----------------------------------------------------------

TEST_F(Runner, DmaChannel) {
  zndriver::__dmaCsrInfo map;
  uint32_t* r = reinterpret_cast<uint32_t*>(&map);
  // Word i of the map gets 0x100 + 4 * i, so an offset in the log tells directly which field was
  // used. The cast relies on the struct being at least 15 consecutive 32-bit words.
  for (uint32_t i = 0; i < 15; ++i) r[i] = 0x100 + 4 * i;
  const zndriver::__dmaCsrInfo original = map;
  zndriver::updateDmaCsr(map, 0);
  EXPECT_EQ(std::memcmp(&map, &original, sizeof map), 0);
  // The base is added to the fields in place: the first goes from 0x100 to 0x1100 and the
  // fifteenth from 0x138 to 0x1138. Base 0 above must leave the map bit for bit the same.
  zndriver::updateDmaCsr(map, 0x1000);
  EXPECT_EQ(map.offset_addr_hi, 0x1100u);
  EXPECT_EQ(map.m2m_switch, 0x1100u + 14 * 4);

  zndriver::DmaController ch(original, &io, "ddr2engine");
  // A default-constructed descriptor is not valid. Moving it must touch no register, not even the
  // status poll, whether or not the caller asks to wait.
  VORDADmaDesc invalid;
  ch.moveData(invalid, true);
  ch.moveData(invalid, false);
  EXPECT_TRUE(acc.log.empty());
  EXPECT_EQ(ch.calcDataLen(invalid), 0u);

  VORDADmaDesc d = Desc(0x123456789AULL, 0x100);
  // loop_ counts the repeats after the first row, so the length is 0x100 * (3 + 1) = 0x400.
  d.loop_ = 3;
  d.offset_addr_ = 0xABCDEF0012345678ULL;
  EXPECT_EQ(ch.calcDataLen(d), 0x400u);
  ch.moveData(d, true);
  // Twelve descriptor words at 0x100 to 0x12C, the start write at 0x130 and one status read at
  // 0x134 make 14. The single read is there because the status reads as all ones.
  ASSERT_EQ(acc.log.size(), 14u);
  EXPECT_EQ(acc.log[0], (Access{'w', 0x100, 0xABCDEF00}));
  EXPECT_EQ(acc.log[1], (Access{'w', 0x104, 0x12345678}));
  EXPECT_EQ(acc.log[2], (Access{'w', 0x108, 0x12}));  // upper bits of addr_
  EXPECT_EQ(acc.log[3], (Access{'w', 0x10C, 0x3456789A}));
  EXPECT_EQ(acc.log[12], (Access{'w', 0x130, 1}));  // start
  EXPECT_EQ(acc.log[13], (Access{'r', 0x134, 0}));  // status poll

  // A long name is cut, not overflowed.
  const std::string longName(300, 'n');
  zndriver::DmaController named(original, &io, longName.c_str());
  EXPECT_EQ(std::string(named.getName()), longName.substr(0, 127));
}

// ---- Register access helper ------------------------------------------------

TEST_F(Runner, TraceLines) {
  // mkdir fails if the folder exists, so this test needs a working directory that no earlier test
  // has left an ITData folder in.
  ASSERT_EQ(mkdir("ITData", 0755), 0);
  io.setLayerBlockNum(3, 0);  // tracing off: no file
  io.cleanCsrFile();
  EXPECT_NE(access("ITData/layer3_block0_csr_cfg.txt", F_OK), 0);
  io.csrTraceEnable = 1;
  acc.regs[0x50] = 0xF0;
  io.setLayerBlockNum(3, 0);
  io.writeCsr(0x8, 1);
  io.readCsr(0x50);
  io.pollCsrValue(0x50, 0xF0);
  io.cleanCsrFile();
  // The trace holds what was asked for, not what was read: the plain read of 0x50 is written with
  // two zeros although the register returned 0xF0. The poll writes its expected value in both
  // places.
  EXPECT_EQ(ReadText("ITData/layer3_block0_csr_cfg.txt"), "write 0x8 0x1\nread 0x50 0x0 0x0\nread 0x50 0xf0 0xf0\n");
}

TEST_F(Runner, PollsAndPrintLines) {
  acc.regs[0x60] = 0x30;
  // 0x30 differs from 0x10 but contains its bit, so this poll tests bits and not equality.
  io.pollCsr(0x60, 0x10);
  EXPECT_EQ(acc.log.size(), 1u);  // a condition that holds costs one read
  zndriver::IOHelper none;
  EXPECT_EQ(none.readCsr(0x60), 0u);
  none.pollCsr(0x60, 0x10);  // no accessor: returns at once
  // mmio_write_32 takes no accessor argument and works through the one installed here. It must be
  // taken out again at the end, since acc dies with the fixture and the pointer would dangle.
  setAccessor(&acc);
  testing::internal::CaptureStdout();
  mmio_write_32(0x20, 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rw: 1, addr: 0x20, value: 0x5, mask: 0x5.\n");
  EXPECT_EQ(acc.log.back(), (Access{'w', 0x20, 5}));
  setAccessor(nullptr);
}

// ---- Controllers -----------------------------------------------------------

TEST_F(Runner, TensorBlockRegisterOrder) {
  zndriver::CEController ce;
  ASSERT_EQ(ce.init(0, &io), 0);
  std::vector<zndriver::VORDATensorEngineParam> blocks(1);
  auto& b = blocks[0];
  // 504 bytes are the 126 special-register words of 4 bytes each.
  b.sreg_info_ = Desc(0x1000, 504);
  b.input_info_ = Desc(0x2000, 64);
  b.output_info_ = Desc(0x3000, 64);
  b.module_en_ = 0x33;
  b.pf_loop_cnt_ = 1;
  ASSERT_EQ(ce.run(blocks), 1);
  const auto d2e = Transfer(0xE00, 0xE30);
  const auto e2d = Transfer(0xE38, 0xE6C);
  // The special-register image goes first through the ddr2engine channel, then come four control
  // writes. The output channel is set up before the input transfer, which reuses the ddr2engine
  // channel, and a last write to 0x08 closes the block.
  EXPECT_EQ(acc.Writes(), Concat({d2e, {0x4C, 0x20, 0x08, 0x48}, e2d, d2e, {0x08}}));
  EXPECT_EQ(acc.log.back(), (Access{'w', 0x08, 2}));

  // Bypass: the image's 126 words go to the listed registers by CPU writes.
  acc.log.clear();
  std::vector<char> image(504);
  // Word k holds the value k, so a logged value tells which word of the image it came from.
  for (uint32_t k = 0; k < 126; ++k) std::memcpy(image.data() + 4 * k, &k, 4);
  acc.memory[0x1000] = image;
  ce.bypassEnable = 1;
  ce.run(blocks);
  const auto w = acc.Writes();
  ASSERT_GE(w.size(), 129u);
  EXPECT_EQ(acc.log[0], (Access{'w', 0x4, 0}));
  // Writes 0 to 125 are the 126 words, the last at 0xF0C. The usual control writes follow at index
  // 126, with no channel transfer for the image in between.
  EXPECT_EQ(w[125], 0xF0Cu);
  EXPECT_EQ((std::vector<unsigned long>(w.begin() + 126, w.begin() + 129)), (std::vector<unsigned long>{0x4C, 0x20, 0x08}));

  // An image of fewer than 126 words writes no special register.
  acc.log.clear();
  // 500 bytes are 125 words, one too few. The stored image still has 504 bytes, so the refusal
  // comes from the descriptor's length and not from a failed read. The block still goes on with
  // its control writes, the first at 0x4C.
  blocks[0].sreg_info_.len_ = 500;
  testing::internal::CaptureStdout();
  ce.run(blocks);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("fatal error: get device data from phy addrress is error!"),
            std::string::npos);
  EXPECT_EQ(acc.Writes().front(), 0x4Cu);
}

TEST_F(Runner, TensorPrefetchRhythm) {
  zndriver::CEController ce;
  ce.init(0, &io);
  // Transfers of a descriptor: writes of its low address word to a channel.
  auto transfers = [&](unsigned long addr_lo_reg, uint32_t addr) {
    return std::count(acc.log.begin(), acc.log.end(), Access{'w', addr_lo_reg, addr});
  };
  const struct {
    bool repeated;
    uint32_t times;
    long expected;
  } coeff[] = {{true, 3, 3}, {true, 0, 0}, {false, 3, 1}};
  for (const auto& c : coeff) {
    acc.log.clear();
    std::vector<zndriver::VORDATensorEngineParam> blocks(1);
    blocks[0].coeff_info_ = Desc(0xC0E0, 32);
    blocks[0].coeff_too_large_ = true;
    blocks[0].load_coef_repeated_ = c.repeated;
    blocks[0].coeff_repeated_times_ = c.times;
    blocks[0].pf_loop_cnt_ = 1;
    ce.run(blocks);
    EXPECT_EQ(transfers(0xE0C, 0xC0E0), c.expected) << c.repeated << " " << c.times;
  }
  // One pass with the output at the end: the output channel is awaited once.
  acc.log.clear();
  std::vector<zndriver::VORDATensorEngineParam> blocks(1);
  blocks[0].output_info_ = Desc(0x3000, 64);
  blocks[0].output_at_last_ = true;
  blocks[0].pf_loop_cnt_ = 1;
  ce.run(blocks);
  // Each wait costs exactly one read here because the status reads as all ones, so the number of
  // reads of 0xE80 is the number of waits.
  EXPECT_EQ(std::count(acc.log.begin(), acc.log.end(), Access{'r', 0xE80, 0}), 1);
  // Three passes step the output address by addr_step_ and move it each pass.
  acc.log.clear();
  blocks[0].output_at_last_ = false;
  blocks[0].output_info_.addr_step_ = 0x100;
  blocks[0].pf_loop_cnt_ = 3;
  ce.run(blocks);
  for (uint32_t a : {0x3000u, 0x3100u, 0x3200u}) EXPECT_EQ(transfers(0xE44, a), 1) << std::hex << a;
}

TEST_F(Runner, PrebufferAddressesThroughTheCpuPort) {
  zndriver::CEController ce;
  ce.init(0, &io);
  std::vector<zndriver::VORDATensorEngineParam> blocks(1);
  blocks[0].input_info_ = Desc(0x2000, 64);
  blocks[0].bpbuf_info_.bypass_pbuf_ = true;
  blocks[0].bpbuf_info_.pbuf_address_ = {0x11, 0x22};
  blocks[0].pf_loop_cnt_ = 1;
  ce.run(blocks);
  // The input transfer starts without waiting; each word waits for bit 4 of
  // the port status, then the channel is awaited.
  auto it = std::find(acc.log.begin(), acc.log.end(), Access{'w', 0xE30, 1});  // no sreg: the input's
  ASSERT_NE(it, acc.log.end());
  const std::vector<Access> expected = {{'w', 0xE30, 1}, {'r', 0xC0, 0}, {'w', 0xFF, 0x11},
                                        {'r', 0xC0, 0},  {'w', 0xFF, 0x22}, {'r', 0xE34, 0}};
  // The exact sequence matters: a status read comes before each of the two words, and the wait on
  // the channel comes only after the last word. Waiting for the channel earlier would show up as a
  // read of 0xE34 before the words.
  EXPECT_EQ(std::vector<Access>(it, it + 6), expected);
}

TEST_F(Runner, VectorBlockStartsBeforeSregAndClearsModuleEnable) {
  zndriver::PPEController ve;
  ASSERT_EQ(ve.init(0, &io), 0);
  // Two blocks that differ only in the output, so the second shows what is left out when there is
  // none.
  std::vector<zndriver::VORDAVectorEngineParam> blocks(2);
  for (auto& b : blocks) {
    b.sreg_info_ = Desc(0x1000, 504);
    b.module_en_ = 7;
  }
  blocks[0].output_info_ = Desc(0x3000, 64);
  ASSERT_EQ(ve.run(blocks), 2);
  const auto d2e = Transfer(0x300, 0x330);
  const auto e2d = Transfer(0x338, 0x368);
  // Per block, 0xC38, 0x18 and 0xC3C are written before the special-register transfer, and 0x18 is
  // written a second time at the end, with 0. The second block has the same sequence without the
  // engine2ddr transfer.
  EXPECT_EQ(acc.Writes(), Concat({{0xC38, 0x18, 0xC3C}, d2e, e2d, {0xD10, 0x18},  //
                                  {0xC38, 0x18, 0xC3C}, d2e, {0xD10, 0x18}}));
  EXPECT_EQ(acc.log.back(), (Access{'w', 0x18, 0}));
  // Without an output (second block) the engine2ddr channel is never awaited.
  size_t second = 0;
  // Finds the last start write, which is where the second block begins. The scan starts at 1, so
  // the first block's start at index 0 does not count and second stays 0 if no other is found.
  // Searching from there keeps the first block's own wait on 0x36C out of the check.
  for (size_t i = 1; i < acc.log.size(); ++i) {
    if (acc.log[i] == Access{'w', 0xC38, 1}) second = i;
  }
  ASSERT_GT(second, 0u);
  for (size_t i = second; i < acc.log.size(); ++i) EXPECT_FALSE(acc.log[i].kind == 'r' && acc.log[i].offset == 0x36C);

  acc.log.clear();
  acc.memory[0x1000] = std::vector<char>(504, 1);
  ve.bypassEnable = 1;
  ve.run(blocks);
  const auto w = acc.Writes();
  ASSERT_GE(w.size(), 129u);
  EXPECT_EQ((std::vector<unsigned long>(w.begin(), w.begin() + 3)), (std::vector<unsigned long>{0xC38, 0x18, 0x10}));
  // The special registers take indexes 2 to 127, after the two start writes, which makes 126.
  EXPECT_EQ(w[127], 0xD0Cu);  // the last of the 126 special registers
  EXPECT_EQ(w[128], 0x808u);
  EXPECT_EQ(acc.log.back(), (Access{'w', 0x18, 0}));
}

TEST_F(Runner, BlockNumbersRestartPerLayer) {
  ASSERT_EQ(mkdir("ITData", 0755), 0);
  io.csrTraceEnable = 1;
  zndriver::CEController ce;
  ce.init(0, &io);
  std::vector<zndriver::VORDATensorEngineParam> blocks(3);
  // Layers 5, 5, 6 must give block numbers 0, 1, 0. The number is not the index in the list, so
  // layer6_block2 must not exist.
  blocks[0].layer_num_ = 5;
  blocks[1].layer_num_ = 5;
  blocks[2].layer_num_ = 6;
  ce.run(blocks);
  io.cleanCsrFile();
  for (const char* f : {"ITData/layer5_block0_csr_cfg.txt", "ITData/layer5_block1_csr_cfg.txt",
                        "ITData/layer6_block0_csr_cfg.txt"}) {
    EXPECT_EQ(access(f, F_OK), 0) << f;
  }
  EXPECT_NE(access("ITData/layer6_block2_csr_cfg.txt", F_OK), 0);
}

TEST_F(Runner, MessageWriters) {
  zndriver::CEController ce;
  std::vector<zndriver::VORDATensorEngineParam> te(1);
  te[0].input_info_ = Desc(0x10, 4);
  te[0].output_info_ = Desc(0x20, 4);
  te[0].preload_next_block_ = true;
  te[0].layer_num_ = 9;
  std::vector<uint8_t> buf(1024);
  // A 24-byte header and two descriptors of 56 bytes: 24 + 2 * 56 = 136. Only valid descriptors
  // take up space; the mask in the first word tells which slots are present (9 is bits 0 and 3).
  ASSERT_EQ(ce.EncodeTeMsg(te, reinterpret_cast<char*>(buf.data())), 136);
  EXPECT_EQ(zndriver::wire::GetU32(buf.data()), 9u);       // slot mask: input and output
  EXPECT_EQ(zndriver::wire::GetU16(buf.data() + 4), 136u);
  EXPECT_EQ(zndriver::wire::GetU16(buf.data() + 6), 2u);   // chained to the next record
  EXPECT_EQ(zndriver::wire::GetU32(buf.data() + 24 + 52), 1u);  // valid word of the first descriptor
  std::vector<zndriver::VORDATensorEngineParam> none;
  EXPECT_EQ(ce.EncodeTeMsg(none, reinterpret_cast<char*>(buf.data())), 0);

  zndriver::PPEController ve;
  std::vector<zndriver::VORDAVectorEngineParam> vb(1);
  vb[0].coeff_info_ = Desc(0x10, 4);
  vb[0].extra_coeff_info_ = Desc(0x20, 4);
  // The vector record has a 12-byte header, 12 + 2 * 56 = 124, with a 16-bit mask at 0 and the
  // size at 2. Mask 6 is bits 1 and 2, for the two coefficient descriptors.
  ASSERT_EQ(ve.EncodeVeMsg(vb, reinterpret_cast<char*>(buf.data())), 124);
  EXPECT_EQ(zndriver::wire::GetU16(buf.data()), 6u);
  EXPECT_EQ(zndriver::wire::GetU16(buf.data() + 2), 124u);

  zndriver::VORDAMem2MemParams copies;
  copies.layer_number_ = 3;
  // Unlike the block messages, copy records have a fixed layout: an absent descriptor still takes
  // its place, filled with zeros. Word 13 is the valid word (byte 52 of a descriptor) and word 3
  // the low half of the address.
  copies.m2m_params_.resize(2);
  copies.m2m_params_[1].output_info_ = Desc(0x40, 8);
  const auto recs = ce.transParam4R5F(copies);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].layer_number, 3u);
  EXPECT_EQ(recs[1].input.words[13], 0u);  // absent: zero-filled
  EXPECT_EQ(recs[1].output.words[3], 0x40u);
}

TEST_F(Runner, EmptyCopyListOnlyClearsTheSwitch) {
  zndriver::CEController ce;
  ce.init(0, &io);
  zndriver::VORDAMem2MemParams none;
  ce.runMem2Mem(none);
  // Comparing the whole log, reads included, shows that an empty list starts no channel and polls
  // nothing. Only the switch is written, with 0.
  EXPECT_EQ(acc.log, (std::vector<Access>{{'w', 0xE68, 0}}));
  acc.log.clear();
  zndriver::PPEController ve;
  ve.init(0, &io);
  ve.runMem2Mem(none);
  EXPECT_EQ(acc.log, (std::vector<Access>{{'w', 0x3A0, 0}}));
}

// ---- Test-data capture -----------------------------------------------------

TEST(Capture, SwitchesOffWriteNothing) {
  ASSERT_EQ(mkdir("ITData", 0755), 0);
  // Both switches keep their defaults. init and saveModel still report success, so callers need
  // not check whether capture is on.
  zndriver::ITHelper it;
  EXPECT_EQ(it.init(), 0);
  EXPECT_EQ(it.saveModel("abc", 3, 0x1000), 0);
  it.saveDataInputInfo("abc", 3, 0x1000, 1);
  it.finishDataCollect();
  zndriver::ITDmaHelper dma;
  zndriver::ITDataHelper data;
  std::vector<zndriver::VORDATensorEngineParam> blocks(1);
  blocks[0].output_info_ = Desc(0x100, 16);
  dma.parseDmaInfo(blocks, data);
  EXPECT_TRUE(dma.getBlockDmaInfo().empty());
  EXPECT_TRUE(zn::platform::ListDir("ITData").empty());
}

TEST(Capture, NamesItemsAndLines) {
  zndriver::ITHelper it;
  EXPECT_EQ(it.getLoopNameByName("/TE/a/b/c"), "/TE/a_b_c");
  // The helper remembers the names it has handed out: the first use is plain and the second gets a
  // suffix, so the order of these calls matters. Slashes after the engine's prefix become
  // underscores.
  EXPECT_EQ(it.getLoopNameByName("/TE/a/b/c"), "/TE/a_b_c_loop_idx_1");
  EXPECT_EQ(it.getLoopNameByName("/TE/out"), "/TE/out");

  VORDADmaDesc d = Desc(0x1234, 16);
  d.loop_ = 1;
  d.loop3d_ = 2;
  // Both loop counts are repeats after the first: 16 * (1 + 1) * (2 + 1) = 96.
  EXPECT_EQ(zndriver::genITData(d).length, 96u);

  VORDADmaDesc in = Desc(0x100000040ULL, 0x40);
  in.loop_ = 1;
  in.sif_ch_ = 2;
  in.offset_addr_ = 0x1000;
  zndriver::BlockDmaInfo info;
  zndriver::genITFormatedDmaInfo(in, "input", info);
  zndriver::genITFormatedDmaInfo(VORDADmaDesc{}, "output", info);
  // The fields are the row length 0x40, the total 0x40 * (1 + 1) = 0x80, the address 0x1000 +
  // 0x100000040 = 0x100001040, the channel 2 and the name. The invalid output descriptor adds no
  // line.
  EXPECT_EQ(info.getDmaInfoStr(), (std::vector<std::string>{"0x40,0x80,0x100001040,2,input"}));

  zndriver::ITDataHelper data;
  zndriver::ITData a{16, 0x100, 0, "/TE/x"}, b{32, 0x200, 0, "/TE/y"};
  data.addOutputITData(a, 4);
  data.addOutputITData(b, 4);
  // Lengths in one layer add up, 16 + 32 = 48, while the address stays that of the first item. The
  // items need not be adjacent.
  const zndriver::ITData sum = data.getOutputITDataInfo(4);
  EXPECT_EQ(sum.length, 48u);
  EXPECT_EQ(sum.address, 0x100u);
}

TEST(Capture, SwitchesOnCaptureIntoSafeFiles) {
  ASSERT_EQ(mkdir("ITData", 0755), 0);
  ASSERT_EQ(mkdir("ITData/TE", 0755), 0);
  // A symbolic link planted at a capture file is replaced by the file, never
  // followed. (Its target lies in the test's own folder, so nothing outside
  // it can be met or made.)
  ASSERT_EQ(symlink("../elsewhere-never-written", "ITData/data.bin"), 0);
  zndriver::ITHelper it;
  // Must be set before init, which creates the capture files only when capture is on.
  it.enable = 1;
  ASSERT_EQ(it.init(), 0);
  EXPECT_NE(access("elsewhere-never-written", F_OK), 0);
  struct stat data_bin;
  // lstat does not follow links, so a link still in place would fail the regular-file check.
  ASSERT_EQ(lstat("ITData/data.bin", &data_bin), 0);
  EXPECT_TRUE(S_ISREG(data_bin.st_mode));

  RecordingAccessor acc;
  acc.memory[0x3000] = std::vector<char>(64, 'o');
  zndriver::IOHelper io(0, &acc);
  zndriver::ITDataHelper data;
  data.setITHelper(&it);
  data.setIOHelper(&io);
  zndriver::ITDmaHelper dma;
  dma.enable = 1;
  std::vector<zndriver::VORDATensorEngineParam> blocks(1);
  blocks[0].layer_num_ = 2;
  blocks[0].output_info_ = Desc(0x3000, 64);
  // The slash is flattened, so the capture lands in ITData/TE/net_out.bin and needs only the TE
  // folder made above.
  blocks[0].output_tensor_name_ = "net/out";
  dma.parseDmaInfo(blocks, data);
  ASSERT_EQ(dma.getBlockDmaInfo().size(), 1u);
  it.writeDmaInfo(dma.getBlockDmaInfo());
  data.getITDataByLayerRange(2, 2);
  // Ends the capture before the files are read back below.
  it.finishDataCollect();
  EXPECT_EQ(ReadText("ITData/data_bin.txt"), "layer2 0x0 0x0000000000000040 0x0000000000003000 output\n");
  EXPECT_EQ(ReadText("ITData/data.bin"), std::string(64, 'o'));
  EXPECT_EQ(ReadText("ITData/TE/net_out.bin"), std::string(64, 'o'));
  // Over 127 characters a capture path is refused with the open message.
  testing::internal::CaptureStdout();
  EXPECT_EQ(it.creatAndSaveData("/TE/" + std::string(130, 'x'), "ab", 2), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Error creat/open file"), std::string::npos);
}

// ---- Memory-manager client, bump allocator, profile names -----------------

TEST(MemoryManagerClient, RecordsOfTheEmulatedManager) {
  const struct {
    // Sizes are rounded up to whole multiples of 4096: an exact multiple stays as it is, and one
    // byte more takes another 4096.
    unsigned long in, out;
  } sizes[] = {{1, 4096}, {4096, 4096}, {4097, 8192}};
  for (const auto& s : sizes) EXPECT_EQ(HMM::alignedSize(s.in), s.out) << s.in;

  HMM hmm;
  ASSERT_EQ(hmm.init(), 0);
  // Clears what init logged, so the indexes below count from the allocation.
  zn::emu::ClearRequestLog();
  const std::string name31(31, 'b');
  testing::internal::CaptureStdout();
  _hmm_addr a = hmm.alloc(5000, "AI1", name31.c_str());
  testing::internal::GetCapturedStdout();
  ASSERT_NE(a.phy_addr, 0u);
  ASSERT_NE(a.vir_addr, 0u);
  EXPECT_EQ(a.size, 8192u);
  // Writes the full rounded size, not just the 5000 bytes asked for; a shorter or read-only
  // mapping would crash here.
  std::memset(reinterpret_cast<void*>(a.vir_addr), 0x5A, a.size);  // mapped read-write
  const auto log = zn::emu::RequestLog(HMM::kDevicePath);
  ASSERT_EQ(log.size(), 2u);
  hmm_block_info sent;
  ASSERT_EQ(log[0].sent.size(), sizeof sent);
  std::memcpy(&sent, log[0].sent.data(), sizeof sent);
  EXPECT_EQ(log[0].request, 1u);
  EXPECT_EQ(sent.block_name[0], '\0');  // 31 characters: not copied
  EXPECT_STREQ(sent.zone_name, "AI1");
  EXPECT_EQ(sent.special_align, 4096u);
  std::memcpy(&sent, log[1].sent.data(), sizeof sent);
  EXPECT_EQ(log[1].request, 5u);
  EXPECT_EQ(sent.map_attr, 0x103u);
  EXPECT_EQ(hmm.halvix_mm_block_flush(), 0);
  hmm.free(a);
  const auto after = zn::emu::RequestLog(HMM::kDevicePath);
  // Two requests from alloc, one from the flush at index 2, then two from free: 7 first and 3
  // after it.
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[3].request, 7u);
  EXPECT_EQ(after[3].result, 0);
  EXPECT_EQ(after[4].request, 3u);
  EXPECT_EQ(after[4].result, 0);
  EXPECT_EQ(hmm.halvix_mm_block_map(a.phy_addr, 4096, 2), 0u);  // no such mapping type
}

TEST(DummyMM, BumpsAndRefusesOverflow) {
  zndriver::DummyMM mm;
  mm.initMemParam(0x1000, 0x2000);
  EXPECT_EQ(mm.alloc(0x100), 0u);
  EXPECT_EQ(mm.alloc(0x80), 0x100u);
  EXPECT_EQ(mm.remaining, 0xE80u);
  // The result for no room is all ones, since 0 is a valid first address. 0xF00 exceeds the 0xE80
  // left after 0x100 + 0x80, and the refusal changes nothing: the next allocation continues at
  // 0x180.
  EXPECT_EQ(mm.alloc(0xF00), ~0UL);
  EXPECT_EQ(mm.remaining, 0xE80u);
  EXPECT_EQ(mm.alloc(0x10), 0x180u);
}

TEST(ProfileNames, Table) {
  const struct {
    int kind;
    const char* name;
  } cases[] = {{0, "unknow"}, {1, "TE"}, {4, "VE_M2M"}, {8, "DATACOPY_D2H"}, {9, "unknow"}};
  for (const auto& c : cases) EXPECT_STREQ(ProfileDataType2Char(c.kind), c.name) << c.kind;
}

}  // namespace
