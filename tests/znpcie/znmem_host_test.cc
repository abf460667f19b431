// libznmem_host on the emulated host board: allocations in chip zones from
// the host, shared by every process of the emulator root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emulator/emu.h"
#include "emulator/pcie_board.h"
#include "znmem_host.h"
#include "zn_test/program_run.h"

namespace {

// Checks how the host library allocates and frees blocks in named zones of a board's chips, by
// calling it against an emulated board and comparing return codes, addresses and logged requests.
// The fixture opens board 0 before a test body runs and keeps the handle in board_. Faults and the
// request log belong to the emulator rather than to one test, so both are reset before that open.
// Return codes are compared as literals: 1 argument, 2 open, 3 board number, 4 allocation, 5 free.
const char kBoard0[] = "/dev/Q710x0";

class ZnmemHost : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zn::emu::EnsureDie(), 0);
    zn::emu::ClearFaults();
    zn::emu::ClearRequestLog();
    ASSERT_EQ(znmem_host_board_open(&board_, 0), 0);
  }
  void TearDown() override {
    zn::emu::ClearFaults();
    // A test that frees the board itself leaves fd at -1, which skips this call. The handle's own
    // index is passed because a different number is refused.
    if (board_.fd >= 0) znmem_host_board_free(&board_, board_.board_index);
  }
  znmem_host_board board_{};
};

TEST_F(ZnmemHost, AllocatesInChipZonesAndFreesOnce) {
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_EQ(znmem_host_malloc(&board_, 0x1800, "AI1", &a, 1), 0);
  ASSERT_EQ(znmem_host_malloc(&board_, 0x1000, "AI1", &b, 1), 0);
  ASSERT_EQ(znmem_host_malloc(&board_, 0x1000, "SP0", &c, 2), 0);
  // The 0x1800-byte block is checked as 0x2000 bytes, its size rounded up to a multiple of 0x1000.
  EXPECT_TRUE(a >= 0x100000000ULL && a + 0x2000 <= 0x140000000ULL) << std::hex << a;
  EXPECT_TRUE(b + 0x1000 <= a || a + 0x2000 <= b) << "blocks of one zone never overlap";
  EXPECT_TRUE(c >= 0x180000000ULL && c < 0x190000000ULL) << std::hex << c;

  // The request carries chip, size and zone; the board answers status 1.
  const auto log = zn::emu::RequestLog(kBoard0);
  ASSERT_FALSE(log.empty());
  znmem_host_request rec;
  ASSERT_EQ(log.back().reply.size(), sizeof rec);
  // The newest entry is the allocation of c, hence chip 2 and SP0. The reply is decoded because
  // status is the board's answer.
  std::memcpy(&rec, log.back().reply.data(), sizeof rec);
  EXPECT_EQ(rec.chip, 2);
  EXPECT_EQ(rec.size, 0x1000u);
  EXPECT_STREQ(rec.zone_name, "SP0");
  EXPECT_EQ(rec.status, 1);

  // Memory freed reads zero when it is handed out again.
  const uint8_t ones[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // Written straight into chip memory, so that a later zero read proves clearing and not just
  // untouched memory.
  ASSERT_EQ(zn::emu::WriteChipMemory(0, 1, b, ones, sizeof ones), 0);
  EXPECT_EQ(znmem_host_free(&board_, b, 1), 0);
  EXPECT_EQ(znmem_host_free(&board_, b, 1), 5) << "already freed";
  EXPECT_EQ(znmem_host_free(&board_, a, 2), 5) << "the block is on chip 1";
  uint64_t again = 0;
  ASSERT_EQ(znmem_host_malloc(&board_, 0x1000, "AI1", &again, 1), 0);
  // The same address must come back, otherwise the read below would miss the bytes filled with
  // ones.
  EXPECT_EQ(again, b);
  uint8_t got[16];
  ASSERT_EQ(zn::emu::ReadChipMemory(0, 1, again, got, sizeof got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 16), std::string(16, '\0'));

  // A refused allocation must leave the output alone; 42 has to survive all three calls.
  uint64_t unchanged = 42;
  EXPECT_EQ(znmem_host_malloc(&board_, 0x1000, "NOZONE", &unchanged, 0), 4);
  EXPECT_EQ(znmem_host_malloc(&board_, 0x80000000, "AI1", &unchanged, 0), 4) << "larger than the zone";
  EXPECT_EQ(znmem_host_malloc(&board_, 0x1000, "AI1", &unchanged, 3), 4) << "no chip 3";
  EXPECT_EQ(unchanged, 42u);
}

TEST_F(ZnmemHost, ZoneNameLimitAndArgumentChecks) {
  const std::string name31(31, 'Z'), name32(32, 'Z');
  uint64_t addr = 7;
  // Opening the board in SetUp is logged too, so the log is emptied again before it is tested for
  // being empty.
  zn::emu::ClearRequestLog();
  EXPECT_EQ(znmem_host_malloc(&board_, 0x1000, name32.c_str(), &addr, 0), 1);
  EXPECT_TRUE(zn::emu::RequestLog(kBoard0).empty()) << "refused before any request";
  EXPECT_EQ(znmem_host_malloc(&board_, 0x1000, name31.c_str(), &addr, 0), 4) << "no such zone on the die";
  const auto log = zn::emu::RequestLog(kBoard0);
  ASSERT_EQ(log.size(), 1u);
  znmem_host_request rec;
  // This decodes what the library sent, not the reply, since the point is that no character was
  // cut off.
  std::memcpy(&rec, log[0].sent.data(), sizeof rec);
  EXPECT_EQ(std::string(rec.zone_name), name31) << "the whole name travels";

  EXPECT_EQ(znmem_host_malloc(nullptr, 0x1000, "AI1", &addr, 0), 1);
  EXPECT_EQ(znmem_host_malloc(&board_, 0, "AI1", &addr, 0), 1);
  EXPECT_EQ(znmem_host_malloc(&board_, 0x1000, nullptr, &addr, 0), 1);
  EXPECT_EQ(znmem_host_malloc(&board_, 0x1000, "AI1", nullptr, 0), 1);
  znmem_host_board closed{-1, 0};
  EXPECT_EQ(znmem_host_malloc(&closed, 0x1000, "AI1", &addr, 0), 1);
  EXPECT_EQ(addr, 7u);
  EXPECT_EQ(znmem_host_free(nullptr, 0x1000, 0), 1);
  EXPECT_EQ(znmem_host_board_open(nullptr, 0), 1);
}

TEST_F(ZnmemHost, StatusOtherThanOneIsAFailure) {
  zn::emu::Fault f;
  f.node = kBoard0;
  f.request = ZN_PCIE_REQ_HOST_ALLOC;
  // The request itself goes through and just its status is changed, so the library has to look at
  // the record as well as at the call's result.
  f.mutate = [](void* rec) { static_cast<znmem_host_request*>(rec)->status = 0; };
  zn::emu::InjectFault(f);
  uint64_t addr = 0x1234;
  EXPECT_EQ(znmem_host_malloc(&board_, 0x1000, "AI1", &addr, 0), 4);
  EXPECT_EQ(addr, 0x1234u);
  zn::emu::Fault refused;
  refused.node = kBoard0;
  refused.request = ZN_PCIE_REQ_HOST_FREE;
  zn::emu::InjectFault(refused);
  EXPECT_EQ(znmem_host_free(&board_, 0x100000000, 0), 5);
}

TEST_F(ZnmemHost, BoardOpenAndFree) {
  EXPECT_EQ(znmem_host_board_free(&board_, 1), 3);
  uint64_t addr = 0;
  EXPECT_EQ(znmem_host_malloc(&board_, 0x1000, "AI2", &addr, 0), 0) << "the node stays open";
  EXPECT_EQ(znmem_host_free(&board_, addr, 0), 0);
  EXPECT_EQ(znmem_host_board_free(&board_, 0), 0);
  EXPECT_EQ(board_.fd, -1);
  EXPECT_EQ(znmem_host_board_free(nullptr, 0), 1);

  znmem_host_board missing{};
  testing::internal::CaptureStdout();
  // The handle starts zeroed, and 0 is a valid descriptor number, so a failed open has to store -1
  // itself. The index is stored even though the open failed.
  EXPECT_EQ(znmem_host_board_open(&missing, 4), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "znmem_host_board_open: Cannot open file /dev/Q710x4 \n");
  EXPECT_EQ(missing.fd, -1);
  EXPECT_EQ(missing.board_index, 4);
}

TEST_F(ZnmemHost, AnotherProcessSeesTheAllocation) {
  uint64_t mine = 0;
  ASSERT_EQ(znmem_host_malloc(&board_, 0x4000, "CODEC1", &mine, 2), 0);
  // The lambda's return value becomes child.status: 2 for a failed setup, 3 for an overlap,
  // otherwise the result of the free.
  const zn_test::ProgramRun child = zn_test::RunCaptured([mine] {
    znmem_host_board b{};
    uint64_t theirs = 0;
    if (znmem_host_board_open(&b, 0) != 0 || znmem_host_malloc(&b, 0x4000, "CODEC1", &theirs, 2) != 0) return 2;
    // Half-open ranges: a block starting exactly at mine + 0x4000 is adjacent and passes.
    if (theirs < mine + 0x4000 && mine < theirs + 0x4000) return 3;  // overlaps the parent's block
    // The table is the board's, not the process's: the parent's block can be
    // freed from here (the device-management service frees for its clients).
    return znmem_host_free(&b, mine, 2);
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(znmem_host_free(&board_, mine, 2), 5) << "freed by the other process";
}

}  // namespace
