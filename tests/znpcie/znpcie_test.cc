// libznpcie on the emulated PCIe host board: the requests it sends (read back
// from the board's request log), what the board does with them, and faults.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/emu.h"
#include "emulator/pcie_board.h"
#include "pcie_requests.h"
#include "platform/platform.h"
#include "zn_test/json_text.h"
#include "znpcie.h"
#include "zn_test/program_run.h"

namespace {

using zn::emu::PcieRegion;

// Drives the PCIe library against the emulated board and checks each step from two sides: what the
// call returns, and what the board logged or holds in its regions and chip memory. The fixture
// resets faults and the request log, then opens board 0, so that open is itself the start of the
// log. Tests inject faults to make chosen requests fail, be altered or be swallowed. Log, faults
// and board contents live in the emulator and outlast a handle, which is why tests clear them
// again midway when they count requests.
const char kBoard0[] = "/dev/Q710x0";
constexpr uint64_t kAi1 = 0x100000000ULL;  // zone AI1 of every chip of the default die
// Lengths the default die reports for the register window and the DMA write buffer. The limits in
// the tests below are derived from them.
constexpr uint32_t kRegLen = 0x100000, kDmaBufLen = 0x400000;

// Decodes a logged record into its request type. A wrong size is reported without stopping, since
// a fatal assertion cannot be used in a function that returns a value; the copy is therefore
// bounded by the smaller of the two sizes.
template <typename T>
T RecordOf(const std::vector<uint8_t>& bytes) {
  T rec;
  EXPECT_EQ(bytes.size(), sizeof rec);
  std::memcpy(&rec, bytes.data(), std::min(bytes.size(), sizeof rec));
  return rec;
}

// Picks one kind of request out of a node's log, in the order sent. The log runs on from the last
// clear, so counts include earlier calls of the same test.
std::vector<zn::emu::LoggedRequest> Requests(unsigned long request, const char* node = kBoard0) {
  std::vector<zn::emu::LoggedRequest> out;
  for (const auto& r : zn::emu::RequestLog(node)) {
    if (r.request == request) out.push_back(r);
  }
  return out;
}

// Mappings of the board's backing files and descriptors of its node in this
// process: what a failed open must not leave behind.
int BoardTraces() {
  int n = 0;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) n += line.find("/.state/pcie/board0.") != std::string::npos;
  // The directory stream has a descriptor of its own in this listing, but it points at a /proc
  // path and so is not counted.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(d)) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      // readlink does not terminate the target, so the string is built from the returned length. A
      // substring search is used because the node's path lies below the emulator root.
      if (len > 0 && std::string(target, static_cast<size_t>(len)).find("/dev/Q710x0") != std::string::npos) ++n;
    }
    closedir(d);
  }
  return n;
}

class Znpcie : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zn::emu::EnsureDie(), 0);
    zn::emu::ClearFaults();
    zn::emu::ClearRequestLog();
    ASSERT_EQ(znpcie_open(&board_, 0), 0);
  }
  void TearDown() override {
    // Tests that close the board themselves leave fd at -1. The close needs the index the board
    // was opened with.
    if (board_.fd >= 0) znpcie_close(&board_, board_.board_index);
    zn::emu::ClearFaults();
  }
  znpcie_board_struct board_{};
};

TEST_F(Znpcie, OpenMapsTheFourRegionsInOrderAndTwoProcessesShareThem) {
  EXPECT_EQ(board_.board_index, 0);
  EXPECT_EQ(board_.dma_wr_buf_len, kDmaBufLen);
  EXPECT_EQ(board_.reg_len, kRegLen);
  EXPECT_EQ(board_.region_size0, 0x4000000u);
  const auto log = zn::emu::RequestLog(kBoard0);
  std::vector<uint64_t> lengths;
  for (const auto& r : log) {
    // A mapping is logged as two 64-bit words, file offset and length.
    if (r.request != zn::emu::kOpMmap) continue;
    uint64_t rec[2];
    std::memcpy(rec, r.sent.data(), sizeof rec);
    EXPECT_EQ(rec[0], 0u) << "every region is mapped from file offset 0";
    lengths.push_back(rec[1]);
  }
  // Since the offsets are all 0, the order of the calls is what tells the regions apart: register
  // window, BAR0, BAR2, DMA write buffer. Reordering them in the library would attach pointers to
  // the wrong regions.
  EXPECT_EQ(lengths, (std::vector<uint64_t>{kRegLen, 0x4000000, 0x800000, kDmaBufLen}));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().request, zn::emu::kOpOpen);
  // The size request has to precede the mappings, because their lengths come from its answer.
  EXPECT_EQ(log[1].request, static_cast<unsigned long>(ZN_PCIE_REQ_REGION_SIZE));

  // Another process that opens the board sees what this one stored, and the
  // board's own model reaches the same bytes.
  ASSERT_EQ(znpcie_write_sysctrl_reg(&board_, 0x20, 0xfeedbeef), 0);
  // The child opens its own handle, prints the value it reads and returns the result of its write,
  // so both directions of sharing are covered by one run.
  const zn_test::ProgramRun child = zn_test::RunCaptured([] {
    znpcie_board_struct other{};
    uint32_t v = 0;
    if (znpcie_open(&other, 0) != 0 || znpcie_read_sysctrl_reg(&other, 0x20, &v) != 0) return 1;
    std::printf("0x%x", v);
    return znpcie_write_prcm_reg(&other, 0x8, 0x1234);
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "0xfeedbeef");
  uint32_t v = 0;
  // The prcm window starts at 0xa0000 in BAR2, so register 0x8 is found at 0xa0008 of the region.
  EXPECT_EQ(zn::emu::PcieRegionLoad(0, PcieRegion::kBar2, 0xa0000 + 0x8, 4, &v), 0);
  EXPECT_EQ(v, 0x1234u);
  ASSERT_EQ(znpcie_read_prcm_reg(&board_, 0x8, &v), 0);
  EXPECT_EQ(v, 0x1234u);
}

// Each window's base and width, checked where the board keeps the bytes.
TEST_F(Znpcie, RegisterOffsetRuleAndPlacement) {
  struct Row {
    const char* what;
    uint32_t offset;
    int rc;  // of both the write and the read
  };
  using Access = std::function<int(uint32_t offset, uint32_t value, uint32_t* out)>;
  // base is where the window starts inside its region and width is the access size in bytes. The
  // last valid offset is region length - base - width: for sysctrl 0x100000 - 0x40000 - 4 =
  // 0xbfffc.
  struct Window {
    const char* name;
    Access access;
    PcieRegion region;
    uint64_t base;
    unsigned width;
    std::vector<Row> rows;
  };
  // Turns a 32-bit write and read pair into one access. A refused write returns at once with its
  // code, so a result of 0 means that both calls succeeded. The function pointers are captured by
  // value because they are parameters that end with this call.
  auto wide = [this](int (*w)(znpcie_board_struct*, uint32_t, uint32_t),
                     int (*r)(znpcie_board_struct*, uint32_t, uint32_t*)) {
    return Access([this, w, r](uint32_t off, uint32_t value, uint32_t* out) {
      const int rc = w(&board_, off, value);
      return rc != 0 ? rc : r(&board_, off, out);
    });
  };
  // The PHY registers are 16 bits wide, so the value is cut to its low half before the write and
  // widened again after the read.
  const Access phy = [this](uint32_t off, uint32_t value, uint32_t* out) {
    uint16_t v = 0;
    int rc = znpcie_write_ddr_phy_reg(&board_, off, static_cast<uint16_t>(value));
    if (rc == 0) rc = znpcie_read_ddr_phy_reg(&board_, off, &v);
    *out = v;
    return rc;
  };
  // The wrap rows guard the bounds check itself: 0xfffffffc + 0x40000 is 0x3fffc in 32-bit
  // arithmetic, which would look like a valid place in the window. ddr_ctrl has base 0, so adding
  // the base cannot wrap and it has no such row.
  const std::vector<Window> windows = {
      {"sysctrl", wide(znpcie_write_sysctrl_reg, znpcie_read_sysctrl_reg), PcieRegion::kRegisterWindow, 0x40000, 4,
       {{"first", 0, 0}, {"misaligned", 2, 1}, {"last word", kRegLen - 0x40000 - 4, 0},
        {"past the window", kRegLen - 0x40000, 1}, {"wraps in 32 bits", 0xfffffffc, 1}}},
      {"ddr_phy", phy, PcieRegion::kBar0, 0x1000000, 2,
       {{"first", 0, 0}, {"odd", 1, 1}, {"last half-word", 0x3000000 - 2, 0}, {"past BAR0", 0x3000000, 1},
        {"wraps in 32 bits", 0xfffffffe, 1}}},
      {"ddr_ctrl", wide(znpcie_write_ddr_ctrl_reg, znpcie_read_ddr_ctrl_reg), PcieRegion::kBar2, 0, 4,
       {{"first", 0, 0}, {"misaligned", 6, 1}, {"last word", 0x7ffffc, 0}, {"past BAR2", 0x800000, 1}}},
      {"prcm", wide(znpcie_write_prcm_reg, znpcie_read_prcm_reg), PcieRegion::kBar2, 0xa0000, 4,
       {{"first", 0, 0}, {"misaligned", 1, 1}, {"last word", 0x800000 - 0xa0000 - 4, 0},
        {"past BAR2", 0x800000 - 0xa0000, 1}, {"wraps in 32 bits", 0xfffffffc, 1}}},
  };
  uint32_t value = 0x5a5a1000;
  for (const Window& w : windows) {
    for (const Row& row : w.rows) {
      SCOPED_TRACE(std::string(w.name) + ": " + row.what);
      // A new value for each row keeps a leftover from an earlier row from passing as a fresh
      // write.
      ++value;
      uint32_t got = 0;
      ASSERT_EQ(w.access(row.offset, value, &got), row.rc);
      if (row.rc != 0) continue;
      // For the first PHY row the value is 0x5a5a1006, and 0x1006 is expected back.
      const uint32_t expected = w.width == 2 ? (value & 0xffff) : value;
      EXPECT_EQ(got, expected);
      uint32_t stored = 0;
      // Reading through the board's model shows that the bytes landed at base + offset. A write
      // and read that shared the same wrong base would still agree with each other.
      ASSERT_EQ(zn::emu::PcieRegionLoad(0, w.region, w.base + row.offset, w.width, &stored), 0);
      EXPECT_EQ(stored, expected);
    }
  }
  uint32_t out = 0;
  EXPECT_EQ(znpcie_read_sysctrl_reg(&board_, 0, nullptr), 1);
  EXPECT_EQ(znpcie_read_sysctrl_reg(nullptr, 0, &out), 1);
  EXPECT_EQ(znpcie_write_ddr_ctrl_reg(nullptr, 0, 1), 1);
}

TEST_F(Znpcie, FailedOpenLeavesNothingMappedOrOpen) {
  // The fixture's handle has to go first, or its own mappings and descriptor would be counted as
  // leftovers below.
  znpcie_close(&board_, 0);
  ASSERT_EQ(BoardTraces(), 0);
  struct Case {
    std::string what;
    zn::emu::Fault fault;
    std::string message;
  };
  std::vector<Case> cases;
  const char* const kMapMessages[] = {"znpcie_open: mmap reg  buffer fail \n",
                                      "znpcie_open: mmap bar0_base_pointer  buffer fail \n",
                                      "znpcie_open: mmap bar2_base_pointer  buffer fail \n",
                                      "Cannot map the dma_wr_buf_pointer device ddr, device name :/dev/Q710x0\n"};
  for (int k = 1; k <= 4; ++k) {
    zn::emu::Fault f;
    f.node = kBoard0;
    f.request = zn::emu::kOpMmap;
    // skip lets that many mappings succeed first. With k = 3 the register window and BAR0 are
    // mapped and BAR2 fails, so the open has two mappings and a descriptor to undo.
    f.skip = k - 1;
    cases.push_back({"mapping " + std::to_string(k) + " fails", f, kMapMessages[k - 1]});
  }
  zn::emu::Fault sizes;
  sizes.node = kBoard0;
  sizes.request = ZN_PCIE_REQ_REGION_SIZE;
  cases.push_back({"region-size request fails", sizes, "znpcie_open: ioctl error cmd = 2312 \n"});
  // Copies the node and request of the fault above, but with mutate the request succeeds and
  // reports a buffer length of 0. The open must refuse that too, and prints nothing for it.
  zn::emu::Fault empty_buffer = sizes;
  empty_buffer.mutate = [](void* rec) { static_cast<zn_pcie_region_size_request*>(rec)->dma_wr_buf_len = 0; };
  cases.push_back({"empty DMA write buffer", empty_buffer, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the fault of the previous case, so that each open meets just its own.
    zn::emu::ClearFaults();
    zn::emu::InjectFault(c.fault);
    znpcie_board_struct b{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(znpcie_open(&b, 0), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    // The handle must not keep stale values: a later close or register access would otherwise use
    // a closed descriptor or an unmapped pointer.
    EXPECT_EQ(b.fd, -1);
    EXPECT_EQ(b.reg_base_pointer, nullptr);
    EXPECT_EQ(b.bar0_base_pointer, nullptr);
    EXPECT_EQ(b.bar2_base_pointer, nullptr);
    EXPECT_EQ(b.dma_wr_buf_pointer, nullptr);
    EXPECT_EQ(BoardTraces(), 0);
  }
  znpcie_board_struct missing{};
  testing::internal::CaptureStdout();
  // The default die has no board 1, so its node is absent and the open fails before any request.
  EXPECT_EQ(znpcie_open(&missing, 1), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "znpcie_open: Cannot open file /dev/Q710x1 \n");
  EXPECT_EQ(missing.fd, -1);
  EXPECT_EQ(znpcie_open(nullptr, 0), 1);
}

TEST_F(Znpcie, CloseChecksTheBoardNumber) {
  // A wrong number is refused before anything is released, as the register accesses that follow
  // show.
  EXPECT_EQ(znpcie_close(&board_, 1), 1);
  uint32_t v = 0;
  EXPECT_EQ(znpcie_write_sysctrl_reg(&board_, 4, 7), 0) << "still mapped";
  EXPECT_EQ(znpcie_read_sysctrl_reg(&board_, 4, &v), 0);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(znpcie_close(nullptr, 0), 1);
  EXPECT_EQ(znpcie_close(&board_, 0), 0);
  EXPECT_EQ(board_.fd, -1);
  EXPECT_EQ(BoardTraces(), 0);
}

// Pieces that are too large to move in a test: the board logs them without
// carrying them out.
TEST_F(Znpcie, LargeTransfersGoInPieces) {
  zn::emu::Fault swallow;
  swallow.node = kBoard0;
  // A count of -1 keeps the fault active for the whole test, since one kind of request is sent
  // several times.
  swallow.times = -1;
  swallow.swallow = true;
  for (unsigned long r : {ZN_PCIE_REQ_DMA_READ, ZN_PCIE_REQ_D2D_READ, ZN_PCIE_REQ_D2D_WRITE, ZN_PCIE_REQ_HOST_D2D}) {
    swallow.request = r;
    zn::emu::InjectFault(swallow);
  }
  // One byte is enough because swallowed requests move no data; just the address of the array is
  // compared.
  char host[1];
  const uint64_t host_addr = reinterpret_cast<uintptr_t>(host);
  // A DMA read is cut at 0x78000000 bytes. The first call fits exactly and sends one piece; the
  // second is one byte longer and sends 0x78000000 and then 1, which makes three requests.
  ASSERT_EQ(znpcie_dma_read(&board_, 0x78000000, host, kAi1, 1), 0);
  ASSERT_EQ(znpcie_dma_read(&board_, 0x78000001, host, kAi1, 2), 0);
  const auto reads = Requests(ZN_PCIE_REQ_DMA_READ);
  ASSERT_EQ(reads.size(), 3u);
  struct Piece {
    uint32_t chip;
    uint64_t dev, length, host;
  };
  // Device and host addresses must advance together, by the length of the piece before.
  const Piece expected[] = {{1, kAi1, 0x78000000, host_addr},
                            {2, kAi1, 0x78000000, host_addr},
                            {2, kAi1 + 0x78000000, 1, host_addr + 0x78000000}};
  for (size_t i = 0; i < 3; ++i) {
    const auto rec = RecordOf<zn_pcie_dma_request>(reads[i].sent);
    EXPECT_EQ(rec.chip, expected[i].chip) << i;
    EXPECT_EQ(rec.dev_addr, expected[i].dev) << i;
    EXPECT_EQ(rec.length, expected[i].length) << i;
    EXPECT_EQ(rec.host_addr, expected[i].host) << i;
  }
  struct D2d {
    unsigned long request;
    std::function<int()> call;
    uint32_t word0, word1;
  };
  // Copies between chip addresses have a larger limit, 0x80000000, so 0x100000000 bytes make two
  // equal pieces. word0 carries the chip; word1 carries the second chip of the host copy and is 0
  // for the other two.
  const D2d d2d[] = {
      {ZN_PCIE_REQ_D2D_READ, [&] { return znpcie_dma_read_d2d(&board_, 0x100000000, 0x1000, 0x9000, 2); }, 2, 0},
      {ZN_PCIE_REQ_D2D_WRITE, [&] { return znpcie_dma_write_d2d(&board_, 0x100000000, 0x1000, 0x9000, 1); }, 1, 0},
      {ZN_PCIE_REQ_HOST_D2D, [&] { return znpcie_dma_host_d2d(&board_, 0x100000000, 0x1000, 0x9000, 1, 2); }, 1, 2},
  };
  for (const D2d& c : d2d) {
    SCOPED_TRACE(c.request);
    ASSERT_EQ(c.call(), 0);
    const auto sent = Requests(c.request);
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const auto rec = RecordOf<zn_pcie_d2d_request>(sent[i].sent);
      EXPECT_EQ(rec.word0, c.word0);
      EXPECT_EQ(rec.word1, c.word1);
      // The second piece starts at 0x80001000 and goes to 0x80009000.
      EXPECT_EQ(rec.src, 0x1000 + i * 0x80000000ULL);
      EXPECT_EQ(rec.dst, 0x9000 + i * 0x80000000ULL);
      EXPECT_EQ(rec.length, 0x80000000u);
    }
  }
}

TEST_F(Znpcie, DmaMovesBytesBetweenHostAndEachChip) {
  std::vector<uint8_t> out(0x3000), back(0x3000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  for (int chip = 0; chip < 3; ++chip) {
    SCOPED_TRACE(chip);
    // A different address per chip: 0x10000, 0x20000 and 0x30000 above the zone's start.
    const uint64_t addr = kAi1 + 0x10000 * (chip + 1);
    ASSERT_EQ(znpcie_dma_write(&board_, out.size(), out.data(), addr, chip), 0);
    // Clears the previous chip's data, which is identical and would hide a read that moved
    // nothing.
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(znpcie_dma_read(&board_, back.size(), back.data(), addr, chip), 0);
    EXPECT_EQ(back, out);
  }
  // Chips are separate memories.
  std::vector<uint8_t> other(16);
  // Chip 0 was written at this address and chip 1 was not, so zeros here show that the write
  // stayed on its chip.
  ASSERT_EQ(zn::emu::ReadChipMemory(0, 1, kAi1 + 0x10000, other.data(), other.size()), 0);
  EXPECT_EQ(other, std::vector<uint8_t>(16, 0));

  // On one die, between dies, and between boards (here the same board twice).
  ASSERT_EQ(znpcie_dma_write_d2d(&board_, 0x3000, kAi1 + 0x10000, kAi1 + 0x80000, 0), 0);
  ASSERT_EQ(znpcie_dma_host_d2d(&board_, 0x3000, kAi1 + 0x80000, kAi1 + 0x90000, 0, 2), 0);
  ASSERT_EQ(znpcie_dma_host_vesk_inside_d2d(&board_, 0x3000, kAi1 + 0x90000, kAi1 + 0xa0000, 2, 1), 0);
  ASSERT_EQ(znpcie_dma_host_board_between_d2d(&board_, &board_, 0x3000, kAi1 + 0xa0000, kAi1 + 0xb0000, 2, 1), 0);
  ASSERT_EQ(zn::emu::ReadChipMemory(0, 1, kAi1 + 0xb0000, back.data(), back.size()), 0);
  EXPECT_EQ(back, out);

  struct Refused {
    const char* what;
    std::function<int()> call;
    int rc;
  };
  // Code 1 marks arguments the library rejects itself, such as address 0 or chip 3. The other
  // codes come from requests the board refused and differ by operation: 3 read, 4 write, 5 chip
  // copy, 10 between boards. The zone row ends at 0x140001000, 0x1000 past the end of AI1.
  const Refused refused[] = {
      {"outside chip memory", [&] { return znpcie_dma_read(&board_, 16, back.data(), 0x1000, 0); }, 3},
      {"across the end of a zone", [&] { return znpcie_dma_write(&board_, 0x2000, out.data(), 0x13ffff000, 0); }, 4},
      {"chip 3", [&] { return znpcie_dma_read(&board_, 16, back.data(), kAi1, 3); }, 1},
      {"size 0", [&] { return znpcie_dma_write(&board_, 0, out.data(), kAi1, 0); }, 1},
      {"d2d outside", [&] { return znpcie_dma_read_d2d(&board_, 16, 0x1000, kAi1, 0); }, 5},
      {"d2d source 0", [&] { return znpcie_dma_write_d2d(&board_, 16, 0, kAi1, 0); }, 1},
      {"DMA index 2", [&] { return znpcie_dma_host_vesk_inside_d2d(&board_, 16, kAi1, kAi1 + 64, 0, 2); }, 1},
      {"between boards outside", [&] {
         return znpcie_dma_host_board_between_d2d(&board_, &board_, 16, 0x1000, kAi1, 0, 0);
       }, 10},
  };
  zn::emu::ClearRequestLog();
  for (const Refused& r : refused) EXPECT_EQ(r.call(), r.rc) << r.what;
  // The two reads belong to the rows expecting 3 and 10: the copy between boards begins by reading
  // from its source board.
  EXPECT_EQ(Requests(ZN_PCIE_REQ_DMA_READ).size(), 2u) << "argument errors send nothing";
}

TEST_F(Znpcie, TransferWritePushesTheBufferPieceByPiece) {
  // Two and a half buffers, 0xa00000 bytes, so that the last piece is a partial one.
  const uint32_t length = kDmaBufLen * 5 / 2;
  std::vector<uint8_t> image(length);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ (i >> 9));
  const uint64_t addr = kAi1 + 0x200000;
  ASSERT_EQ(znpcie_transfer_write(&board_, image.data(), length, addr), 0);
  const auto blocks = Requests(ZN_PCIE_REQ_WRITE_BLOCK);
  ASSERT_EQ(blocks.size(), 3u);
  const uint32_t lengths[] = {kDmaBufLen, kDmaBufLen, kDmaBufLen / 2};
  for (size_t i = 0; i < 3; ++i) {
    const auto rec = RecordOf<zn_pcie_write_block_request>(blocks[i].sent);
    const uint64_t at = addr + i * kDmaBufLen;
    // The address travels as two 32-bit halves. The second piece goes to 0x100600000, sent as low
    // 0x600000 and high 1.
    EXPECT_EQ(rec.addr_lo, static_cast<uint32_t>(at));
    EXPECT_EQ(rec.addr_hi, static_cast<uint32_t>(at >> 32));
    EXPECT_EQ(rec.length, lengths[i]);
  }
  std::vector<uint8_t> back(length);
  // The call takes no chip number; the data arrives on chip 0.
  ASSERT_EQ(zn::emu::ReadChipMemory(0, 0, addr, back.data(), back.size()), 0);
  // A plain comparison, because EXPECT_EQ on vectors would try to print their contents on a
  // mismatch.
  EXPECT_TRUE(back == image);

  // A refused request and a status other than 0 both end the write.
  zn::emu::Fault refuse;
  refuse.node = kBoard0;
  refuse.request = ZN_PCIE_REQ_WRITE_BLOCK;
  // Lets the first block through and refuses the second, so the write must also stop midway.
  refuse.skip = 1;
  zn::emu::Fault status = refuse;
  status.skip = 0;
  // Here 0 is the good status, so any other value in an otherwise successful reply has to count as
  // an error.
  status.mutate = [](void* rec) { static_cast<zn_pcie_write_block_request*>(rec)->status = 3; };
  for (const auto& f : {refuse, status}) {
    zn::emu::ClearFaults();
    zn::emu::InjectFault(f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(znpcie_transfer_write(&board_, image.data(), length, addr), 17);
    // Both faults hit a full-sized piece, hence the same length in the message.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "write transfer error len = 0x400000\n");
  }
  EXPECT_EQ(write_data_block(board_.fd, 0x1000, 16), -1) << "outside chip memory";
  EXPECT_EQ(znpcie_transfer_write(&board_, image.data(), 0, addr), 1);
  EXPECT_EQ(znpcie_transfer_write(&board_, image.data(), 16, 0), 1);
}

TEST_F(Znpcie, MessagesBdfAndStartStatus) {
  uint32_t bdf = 0;
  ASSERT_EQ(znpcie_get_bdf(&board_, &bdf), 0);
  EXPECT_EQ(bdf, 0x10000u);
  EXPECT_EQ(znpcie_get_bdf(&board_, nullptr), 1);

  ASSERT_EQ(zn::emu::PostPcieDownMessage(0, 0x55), 0);
  // Waiting for another value must not use up the posted message: the next wait still finds 0x55.
  EXPECT_EQ(znpcie_vesk_down_msg_wait(&board_, 0x66), 13) << "no message of that value";
  EXPECT_EQ(znpcie_vesk_down_msg_wait(&board_, 0x55), 0);
  EXPECT_EQ(znpcie_vesk_down_msg_wait(&board_, 0x55), 13) << "each message answers one wait";
  // Value 0 is an argument error, not a message that failed to arrive.
  EXPECT_EQ(znpcie_vesk_down_msg_wait(&board_, 0), 1);

  EXPECT_EQ(znpcie_vesk_down_msg_send(&board_), 0);
  EXPECT_EQ(znpcie_vesk_down_msg_clear(&board_), 0);
  EXPECT_EQ(znpcie_set_board_start_status(&board_, 1, 3), 0);
  EXPECT_EQ(zn::emu::PcieBoardRecords(0),
            (std::vector<std::string>{"down_send", "down_clear", "start_status 1 3"}));
  const auto sent = Requests(ZN_PCIE_REQ_START_STATUS);
  ASSERT_EQ(sent.size(), 1u);
  // Two 32-bit words with the low byte first: 1, then 3.
  EXPECT_EQ(sent[0].sent, (std::vector<uint8_t>{1, 0, 0, 0, 3, 0, 0, 0}));

  int32_t mailbox = -1;
  ASSERT_EQ(znpcie_mailbox_open(&mailbox), 0);
  EXPECT_EQ(znpcie_vesk_up_msg_send_wait(mailbox, 0), 1);
  EXPECT_EQ(znpcie_vesk_up_msg_send_wait(mailbox, 0xabc), 0);
  EXPECT_EQ(Requests(ZN_PCIE_MAILBOX_REQ_UP_MESSAGE, ZN_PCIE_MAILBOX_NODE).size(), 1u);
  // The mailbox is a node of its own and belongs to no board; its records are kept under index -1.
  EXPECT_EQ(zn::emu::PcieBoardRecords(-1), (std::vector<std::string>{"up_msg 0xabc"}));
  EXPECT_EQ(znpcie_mailbox_close(mailbox), 0);

  struct Failing {
    unsigned long request;
    std::function<int()> call;
    int rc;
  };
  // Each call has its own failure code. The same calls succeeded earlier in this test, so the
  // injected refusal is what makes them fail.
  const Failing failing[] = {
      {ZN_PCIE_REQ_BDF, [&] { return znpcie_get_bdf(&board_, &bdf); }, 7},
      {ZN_PCIE_REQ_DOWN_SEND, [&] { return znpcie_vesk_down_msg_send(&board_); }, 14},
      {ZN_PCIE_REQ_DOWN_CLEAR, [&] { return znpcie_vesk_down_msg_clear(&board_); }, 15},
      {ZN_PCIE_REQ_START_STATUS, [&] { return znpcie_set_board_start_status(&board_, 1, 1); }, 18},
  };
  for (const Failing& f : failing) {
    zn::emu::Fault fault;
    fault.node = kBoard0;
    fault.request = f.request;
    zn::emu::InjectFault(fault);
    EXPECT_EQ(f.call(), f.rc) << f.request;
  }
  // Done last, since the mailbox calls above need the node.
  ASSERT_EQ(unlink(zn::emu::RootPath(ZN_PCIE_MAILBOX_NODE).c_str()), 0);
  testing::internal::CaptureStdout();
  // Unlike the messages of the board opens, this one ends in a space without a newline.
  EXPECT_EQ(znpcie_mailbox_open(&mailbox), 16);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "znpcie_mailbox_open: Cannot open file /dev/pcie_mailbox ");
}

// The register window and BARs are plain memory to the host; the board's
// model sees its own accesses (and the raw BAR requests) through the hook.
TEST_F(Znpcie, RegionHookSeesTheBoardsOwnAccesses) {
  std::vector<zn::emu::PcieRegionAccess> seen;
  zn::emu::SetPcieRegionHook([&](zn::emu::PcieRegionAccess* a) {
    // The copy is taken before the value is replaced, so seen holds the access as it arrived. For
    // a load, what the hook stores in value is what the requester gets.
    seen.push_back(*a);
    if (!a->store && a->region == PcieRegion::kBar2 && a->offset == 0x40) a->value = 0xcafe;  // a status register
  });
  zn_pcie_bar_request rec{};
  rec.bar = 2;
  rec.offset = 0x40;
  rec.length = 4;
  rec.word3 = 1;
  // Sent straight through the platform layer, because reads through the mapped BAR pointers would
  // not reach the hook.
  ASSERT_EQ(zn::platform::Ioctl(board_.fd, ZN_PCIE_REQ_BAR_READ, &rec), 0);
  // The hook refers to the local vector seen and must be removed before the test returns.
  zn::emu::SetPcieRegionHook(nullptr);
  EXPECT_EQ(rec.word4, 0u);
  EXPECT_EQ(rec.read_data, 0xcafeu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].board, 0);
  EXPECT_FALSE(seen[0].store);
  // Four bytes starting two before the end would run two bytes over, so the store is refused as a
  // whole.
  EXPECT_EQ(zn::emu::PcieRegionStore(0, PcieRegion::kRegisterWindow, kRegLen - 2, 4, 1), -1) << "past the window";
}

// The boards, their chips, BDF words and region lengths are data of die.json;
// rebuilding the die empties what the boards held.
TEST_F(Znpcie, BoardsComeFromTheDieLayout) {
  // Leaves a record behind, so that the empty list after the rebuild means something was
  // discarded.
  ASSERT_EQ(znpcie_set_board_start_status(&board_, 1, 3), 0);
  znpcie_close(&board_, 0);
  const std::string path = zn::emu::Root() + "/die.json";
  nlohmann::json die;
  {
    // The inner block closes the input before the same file is rewritten.
    std::ifstream in(path);
    die = zn_test::ParseJson(in);
  }
  die["pcie_boards"]["register_window"] = "0x80000";
  // A BDF word may be given as a hexadecimal string or as a number; one board uses each form.
  die["pcie_boards"]["boards"] = zn_test::ParseJson(R"([{"bdf": "0x10000", "chips": 3}, {"bdf": 1234, "chips": 1}])");
  // The unnamed stream is flushed and closed at the end of this statement, so the rebuild reads
  // the complete file.
  std::ofstream(path) << die.dump(2);
  ASSERT_EQ(zn::emu::RebuildDie(), 0);
  EXPECT_TRUE(zn::emu::PcieBoardRecords(0).empty());

  znpcie_board_struct second{};
  ASSERT_EQ(znpcie_open(&second, 1), 0);
  ASSERT_EQ(znpcie_open(&board_, 0), 0);
  EXPECT_EQ(second.reg_len, 0x80000u);
  uint32_t bdf = 0;
  ASSERT_EQ(znpcie_get_bdf(&second, &bdf), 0);
  EXPECT_EQ(bdf, 1234u);
  std::vector<uint8_t> data(0x1000, 0x6b), back(0x1000);
  ASSERT_EQ(znpcie_dma_write(&board_, data.size(), data.data(), kAi1, 2), 0);
  // Two real boards this time: from chip 2 of board 0 to chip 0 of board 1.
  ASSERT_EQ(znpcie_dma_host_board_between_d2d(&board_, &second, 0x1000, kAi1, kAi1 + 0x1000, 2, 0), 0);
  ASSERT_EQ(zn::emu::ReadChipMemory(1, 0, kAi1 + 0x1000, back.data(), back.size()), 0);
  EXPECT_EQ(back, data);
  // Chip 1 passes the library's own check, so the request is sent and the board refuses it: code
  // 3, where chip 3 gives 1.
  EXPECT_EQ(znpcie_dma_read(&second, back.size(), back.data(), kAi1, 1), 3) << "board 1 has one chip";
  // The open already took the four regions of this descriptor, so a fifth mapping has nothing left
  // to return.
  EXPECT_EQ(zn::platform::Mmap(nullptr, 4096, PROT_READ, MAP_SHARED, second.fd, 0), MAP_FAILED)
      << "a descriptor hands out four regions";
  EXPECT_EQ(znpcie_close(&second, 1), 0);
  znpcie_board_struct third{};
  // Captured just to keep the expected error message out of the test output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(znpcie_open(&third, 2), 2);
  testing::internal::GetCapturedStdout();
}

}  // namespace
