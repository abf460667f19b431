// znpcie_tool and znpcie_op_bench run as programs on the emulated board of
// the test's emulator root; runs that need a fault of the board run the
// program's main in a forked child of the test, where the fault lives.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/emu.h"
#include "emulator/pcie_board.h"
#include "pcie_requests.h"
#include "tool_common.h"
#include "zn_test/program_run.h"
#include "zn_test/regex_text.h"

namespace {

using zn_test::ProgramRun;

// The exact help text, compared line by line with what the tool prints, so double blanks and
// trailing blanks count. The last entry is one line made of two adjacent literals; a comma between
// them would turn it into two expected lines. Subcommands such as get_bdf or down_wait are
// accepted by the tool but do not appear here.
const std::vector<std::string> kUsage = {
    "znpcie_tool rddata board_index chip_index phyaddress len",
    "znpcie_tool wrdata board_index chip_index phy_address len data",
    "znpcie_tool rd_sysctrl_reg  board_index phyaddress ",
    "znpcie_tool wr_sysctrl_reg  board_index phy_address data",
    "znpcie_tool rd_prcm_reg  board_index phyaddress ",
    "znpcie_tool wr_prcm_reg  board_index phy_address data",
    "znpcie_tool rd_ddr_phy_reg  board_index phyaddress ",
    "znpcie_tool wr_ddr_phy_reg  board_index phy_address data",
    "znpcie_tool rd_ddr_ctrl_reg  board_index phyaddress ",
    "znpcie_tool wr_ddr_ctrl_reg  board_index phy_address data",
    "znpcie_tool host_vesk_inside_d2d  board_index chip_index dma_index s_phy_address d_phy_address size",
    "znpcie_tool host_board_between_d2d  s_board_index d_board_index s_chip_index d_chip_index s_phy_address "
    "d_phy_address size",
};

// Builds the output expected after a command error: the message first, then the help text. The
// list comes in by value, so the append changes a private copy and kUsage stays as it is.
std::vector<std::string> WithUsage(std::vector<std::string> head) {
  head.insert(head.end(), kUsage.begin(), kUsage.end());
  return head;
}

// The tool's output with the measured rate replaced by "R".
std::vector<std::string> ToolLines(const std::string& out) {
  // The character class takes lowercase letters as well as digits, so a rate printed as "inf" or
  // "nan" is replaced too. Only the rate is masked; total_size stays in the line and is still
  // compared.
  static const zn_test::Regex rate("Transfer Rate: [0-9.a-z]+ M/s");
  return zn_test::Lines(rate.Replace(out, "Transfer Rate: R M/s"));
}

// Runs the tool as a separate program. The arguments come without a program name, which is put in
// front here; the by-value copy leaves the caller's list unchanged.
ProgramRun Tool(std::vector<std::string> args) {
  args.insert(args.begin(), ZN_ZNPCIE_TOOL);
  return zn_test::RunProgram(args);
}

// Googletest runs SetUp before each test body, and a failed ASSERT there skips the body, so no
// test runs a program without its emulated die.
class PcieTools : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zn::emu::EnsureDie(), 0); }
};

// One step of a scenario: the arguments and the golden result.
struct Step {
  // Given without the program name. An empty list runs the tool with no arguments at all.
  std::vector<std::string> args;
  // The exit status as the parent sees it, reduced to 0..255, so a main that returns -1 shows up
  // as 255.
  int status;
  // Compared after ToolLines has masked the rate, so expected transfer lines must say "Rate: R
  // M/s".
  std::vector<std::string> lines;
};

// Runs the steps in the order given, each in a new process, all against the same board. A later
// step can therefore rely on what an earlier one stored. The checks are EXPECTs, so a mismatch is
// reported and the remaining steps still run.
void RunSteps(const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    // The joined command line labels any failure in this pass; the trace ends with the loop body,
    // so it never sticks to the next step.
    std::string cmd;
    for (const auto& a : s.args) cmd += a + " ";
    SCOPED_TRACE(cmd);
    const ProgramRun r = Tool(s.args);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(ToolLines(r.out), s.lines) << r.out;
  }
}

// One long scenario whose order matters. The word written to chip 1 at 0x100000000 is copied to
// 0x100010000 and 0x100020000, then to chip 2 at 0x100030000 and 0x100040000, and last to chip 0
// at 0x100050000. Reading 78-56-34-12 there proves the whole chain, so removing or moving one copy
// breaks the final read.
TEST_F(PcieTools, ToolSubcommandTable) {
  // Exactly one message 9 is queued before the steps. Waiting for message 0 fails and leaves it in
  // place, the first wait for 9 takes it, and the second wait for 9 fails because nothing is left.
  ASSERT_EQ(zn::emu::PostPcieDownMessage(0, 9), 0);
  const std::string ai1 = "0x100000000";
  // Short lengths cut the data word from its low end: 0xaabbccdd with length 2 stores dd cc, and
  // reading 3 bytes then shows dd-cc-0. In the write_bar lines the literal is split after \x9a
  // because a hex escape swallows following hex digits, here the 0 of "0xabcd". The value written
  // through BAR 2 at 0x100 is read back by rd_ddr_ctrl_reg at the same offset, so both reach one
  // register.
  RunSteps({
      {{}, 255, WithUsage({"input command error !"})},
      {{"--help"}, 0, kUsage},
      {{"frobnicate", "0"}, 255, WithUsage({"input command error !"})},
      {{"rddata", "0", "0"}, 255, WithUsage({"input command error !"})},
      {{"get_bdf", "10"}, 255, {"znpcie_tool: board_index \"10\": out of range 0..9"}},
      {{"get_bdf", "1"}, 255, {"znpcie_open: Cannot open file /dev/Q710x1 ", "znpcie_open fail"}},
      {{"get_bdf", "0"}, 0, {"get_bdf ok  bdf = 0x10000"}},
      {{"test_io", "0"}, 0, {"test io ok"}},
      {{"down_wait", "0", "0"}, 255, {"down_wait fail "}},
      {{"down_wait", "0", "9"}, 0, {"down_wait ok"}},
      {{"down_wait", "0", "9"}, 255, {"down_wait fail "}},
      {{"down_send", "0"}, 0, {"down_send ok"}},
      {{"down_clear", "0"}, 0, {}},
      {{"up_send_wait", "0", "0x77"}, 0, {"up_wait ok"}},
      {{"up_send_wait", "12", "0"}, 255, {"up_wait fail "}},
      // DMA between the host and chip 1, with the word stored little-endian.
      {{"wrdata", "0", "1", ai1, "0x1000", "0x12345678"}, 0,
       {"DMA write Transfer Rate: R M/s total_size=0 M", "znpcie_dma_write ok  78-56-34-12 "}},
      {{"rddata", "0", "1", ai1, "0x1000"}, 0,
       {"DMA read Transfer Rate: R M/s total_size=0 M", "znpcie_dma_read ok  78-56-34-12 "}},
      {{"rddata", "0", "1", "0x1000", "16"}, 255, {"znpcie_dma_read fail phy_address = 0x1000"}},
      {{"wrdata", "0", "2", "0x100000010", "2", "0xaabbccdd"}, 0,
       {"DMA write Transfer Rate: R M/s total_size=0 M", "znpcie_dma_write ok  dd-cc "}},
      {{"rddata", "0", "2", "0x100000010", "3"}, 0,
       {"DMA read Transfer Rate: R M/s total_size=0 M", "znpcie_dma_read ok  dd-cc-0 "}},
      // Copies on the board, each checked by reading its destination.
      {{"rddata_d2d", "0", "1", ai1, "0x100010000", "0x1000"}, 0, {"DMA read Transfer Rate: R M/s total_size=0 M"}},
      {{"wrdata_d2d", "0", "1", "0x100010000", "0x100020000", "0x1000"}, 0,
       {"DMA write Transfer Rate: R M/s total_size=0 M"}},
      {{"host_d2d", "0", "1", "2", "0x100020000", "0x100030000", "0x1000"}, 0, {"znpcie_dma_host_d2d ok"}},
      {{"host_vesk_inside_d2d", "0", "2", "1", "0x100030000", "0x100040000", "0x1000"}, 0,
       {"znpcie_dma_host_vesk_inside_d2d ok"}},
      {{"host_board_between_d2d", "0", "0", "2", "0", "0x100040000", "0x100050000", "0x1000"}, 0,
       {"znpcie_dma_host_board_between_d2d ok"}},
      {{"rddata", "0", "0", "0x100050000", "0x1000"}, 0,
       {"DMA read Transfer Rate: R M/s total_size=0 M", "znpcie_dma_read ok  78-56-34-12 "}},
      {{"rddata_d2d", "0", "0", "0x1000", ai1, "16"}, 255, {"znpcie_dma_read_d2d fail s_phy_address = 0x1000"}},
      {{"host_d2d", "0", "0", "5", ai1, ai1, "16"}, 3, {}},
      {{"host_board_between_d2d", "0", "3", "0", "0", ai1, ai1, "16"}, 255,
       {"znpcie_open: Cannot open file /dev/Q710x3 ", "znpcie_open fail"}},
      // Raw BAR requests.
      {{"write_bar", "0", "2", "0x100", "0xabcd"}, 0,
       {"write start bar:2  Offset:0x100 data\xef\xbc\x9a" "0xabcd  0xabcd",
        "write end bar:2  Offset:0x100 data\xef\xbc\x9a" "0xabcd  0xabcd"}},
      {{"read_bar", "0", "2", "0x100"}, 0, {"read start bar:2  Offset:0x100 ", "read end bar:2  Offset:0x100  data:0xabcd"}},
      {{"rd_ddr_ctrl_reg", "0", "0x100"}, 0, {"znpcie_read_ddr_ctrl_reg ok  address offset = 0x100 data = 0xabcd"}},
      {{"read_bar", "0", "1", "0"}, 13, {"read start bar:1  Offset:0x0 ", "read_bar fail "}},
      {{"write_bar", "0", "0", "0x4000000", "1"}, 13,
       {"write start bar:0  Offset:0x4000000 data\xef\xbc\x9a" "0x1  0x1", "write_bar fail "}},
  });
  // Equality of the full list also shows that the waits, transfers and register steps leave no
  // record of their own.
  EXPECT_EQ(zn::emu::PcieBoardRecords(0), (std::vector<std::string>{"down_send", "down_clear"}));
  // Messages going up are recorded under index -1, not under a board. Only the 0x77 step appears:
  // the send for board 12 failed and left nothing.
  EXPECT_EQ(zn::emu::PcieBoardRecords(-1), (std::vector<std::string>{"up_msg 0x77"}));
}

// Runs the same four steps on each register window: write at 0x40, read it back, then a read and a
// write at 0x41. The odd offset is aligned for neither 16-bit nor 32-bit registers, and both
// accesses must fail with the offset in the message.
TEST_F(PcieTools, RegisterWindowsRoundTrip) {
  struct Window {
    std::string name;
    // The first is the word passed to the write; the second is what both the write's own message
    // and the later read must show.
    std::string data, read_back;
  };
  const Window windows[] = {{"sysctrl", "0x11223344", "0x11223344"},
                            {"prcm", "0x55667788", "0x55667788"},
                            {"ddr_phy", "0xbeef", "0xbeef"},  // 16-bit registers
                            {"ddr_ctrl", "0x99aabbcc", "0x99aabbcc"}};
  // The window name builds both the subcommand and the expected message, so a new window needs
  // only a table row, provided its tool texts follow the same pattern.
  for (const Window& w : windows) {
    RunSteps({
        {{"wr_" + w.name + "_reg", "0", "0x40", w.data}, 0,
         {"znpcie_write_" + w.name + "_reg ok  address offset = 0x40 data = " + w.read_back}},
        {{"rd_" + w.name + "_reg", "0", "0x40"}, 0,
         {"znpcie_read_" + w.name + "_reg ok  address offset = 0x40 data = " + w.read_back}},
        {{"rd_" + w.name + "_reg", "0", "0x41"}, 255, {"znpcie_read_" + w.name + "_reg fail phy_address = 0x41"}},
        {{"wr_" + w.name + "_reg", "0", "0x41", "1"}, 255, {"znpcie_write_" + w.name + "_reg fail phy_address = 0x41"}},
    });
  }
}

// The tool puts the data word at the start of its buffer and again at 16 MiB. The lengths end on
// that mark or 1, 3 and 8 bytes past it, so the second copy is absent, cut short or complete: with
// 3 bytes only 78 56 34 fit.
TEST_F(PcieTools, WrdataStoresTheWordAtTheSixteenMiBMarkAsFarAsTheBufferReaches) {
  struct Case {
    uint64_t length;
    // Its size is also the number of bytes read back at the mark; empty means the transfer ends
    // exactly there.
    std::vector<uint8_t> at_mark;  // bytes from 0x1000000 to the end of the transfer
  };
  const Case cases[] = {{0x1000000, {}},
                        {0x1000001, {0x78}},
                        {0x1000003, {0x78, 0x56, 0x34}},
                        {0x1000008, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}}};
  // All cases write to the same address and leave their bytes behind. That does no harm, because
  // each case checks only bytes inside its own transfer, which overwrote them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const ProgramRun r = Tool({"wrdata", "0", "1", "0x180000000", std::to_string(c.length), "0x12345678"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The size is shown in whole MiB, so the few bytes past 0x1000000 do not change the 16.
    EXPECT_EQ(ToolLines(r.out)[0], "DMA write Transfer Rate: R M/s total_size=16 M");
    std::vector<uint8_t> head(4), mark(c.at_mark.size());
    // Memory is read through the emulator rather than with rddata, so a mistake shared by the
    // tool's write and read paths cannot hide.
    ASSERT_EQ(zn::emu::ReadChipMemory(0, 1, 0x180000000, head.data(), 4), 0);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    // 0x181000000 is the start address plus 0x1000000. With no bytes past the mark there is
    // nothing to read or compare.
    if (!mark.empty()) {
      ASSERT_EQ(zn::emu::ReadChipMemory(0, 1, 0x181000000, mark.data(), mark.size()), 0);
      EXPECT_EQ(mark, c.at_mark);
    }
    std::vector<uint8_t> between(16);
    // 0x180800000 lies 8 MiB into the transfer, halfway between the two copies of the word.
    ASSERT_EQ(zn::emu::ReadChipMemory(0, 1, 0x180800000, between.data(), between.size()), 0);
    EXPECT_EQ(between, std::vector<uint8_t>(16, 0)) << "the rest of the buffer is zero";
  }
}

// The counterpart of Tool for the benchmark. Its output carries no rate, so callers compare it
// without masking.
ProgramRun OpBench(std::vector<std::string> args) {
  args.insert(args.begin(), ZN_ZNPCIE_OP_BENCH);
  return zn_test::RunProgram(args);
}

// Four threads, two runs, type 2, on chip 1. Thread n works at phy_address + n * transfer_size, so
// with size 0x1000 the ranges start at 0x100000000, 0x100001000, 0x100002000 and 0x100003000 and
// do not overlap.
TEST_F(PcieTools, OpBenchThreadsWorkOnTheirOwnRanges) {
  const ProgramRun r = OpBench({"4", "2", "2", "0", "1", "0x100000000", "0x1000"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines = zn_test::Lines(r.out);
  // Guards the back() and pop_back() below, which are undefined on an empty vector.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "All threads completed.");
  lines.pop_back();
  // Threads finish in any order, so their lines are sorted before the comparison. The closing line
  // must be checked and removed first, since its position is part of the expectation and sorting
  // would lose it.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"write phy_address = 0x100000000 i = 2  okokokokokokokok   ",
                                             "write phy_address = 0x100001000 i = 2  okokokokokokokok   ",
                                             "write phy_address = 0x100002000 i = 2  okokokokokokokok   ",
                                             "write phy_address = 0x100003000 i = 2  okokokokokokokok   "}));
  // The last thread wrote its own range: one byte value all over it.
  std::vector<uint8_t> last(0x1000);
  ASSERT_EQ(zn::emu::ReadChipMemory(0, 1, 0x100003000, last.data(), last.size()), 0);
  // The test does not fix which byte value the thread uses; comparing with the first byte only
  // demands that the range is uniform.
  EXPECT_EQ(last, std::vector<uint8_t>(0x1000, last[0]));

  // Writing the data word, then reading it back with type 0.
  const ProgramRun w = OpBench({"1", "1", "1", "0", "2", "0x100000000", "0x100", "0xa1b2c3d4"});
  EXPECT_EQ(w.status, 0) << w.out;
  // A separate process reads chip 2, so the data must have come from the board and not from a
  // buffer left by the writer.
  const ProgramRun rd = OpBench({"1", "100", "0", "0", "2", "0x100000000", "0x100"});
  EXPECT_EQ(rd.status, 0) << rd.out;
  // The bytes of 0xa1b2c3d4 appear lowest first. With 100 runs the read prints two lines, both
  // with i = 100, and the second adds the ok marks.
  EXPECT_EQ(zn_test::Lines(rd.out),
            (std::vector<std::string>{"read phy_address = 0x100000000 i = 100  :read data d4-c3-b2-a1",
                                      "read phy_address = 0x100000000 i = 100  okokokokokokokok    :read data d4-c3-b2-a1",
                                      "All threads completed."}));
}

// Checks the argument errors in turn with the board node removed, and ends with a valid command
// line to show what a run that gets as far as opening the board prints.
TEST_F(PcieTools, OpBenchArgumentsAndThreadLimit) {
  const std::string usage =
      "znpcie_op_bench threads_number run_number type(0:read 1:wirte 2:read and write) board_index chip_index "
      "phy_address transfer_size data(only write)";
  // The board node is gone: a program that opened it would say so.
  ASSERT_EQ(unlink(zn::emu::RootPath("/dev/Q710x0").c_str()), 0);
  // 65 is one above the limit of 64 and has its own message, unlike the "out of range" line that 0
  // gets.
  const ProgramRun many = OpBench({"65", "1", "0", "0", "0", "0x100000000", "0x1000"});
  EXPECT_EQ(many.status, 255) << "nothing ran";
  EXPECT_EQ(many.out, "threads_number = 65  error\n");
  // Too few arguments give the error line followed by the usage, which is a single line for this
  // program.
  const ProgramRun two = OpBench({"1", "1"});
  EXPECT_EQ(two.status, 255);
  EXPECT_EQ(zn_test::Lines(two.out), (std::vector<std::string>{"input command error !", usage}));
  const ProgramRun no_data = OpBench({"1", "1", "1", "0", "0", "0x100000000", "0x1000"});
  EXPECT_EQ(no_data.status, 255) << "type 1 needs the data word";
  // The control case: nothing is wrong with these arguments, so the run reaches the open and fails
  // there. Without it, the missing open message in the runs above would prove little.
  const ProgramRun closed = OpBench({"1", "1", "0", "0", "0", "0x100000000", "0x1000"});
  EXPECT_EQ(closed.status, 255);
  EXPECT_EQ(zn_test::Lines(closed.out),
            (std::vector<std::string>{"znpcie_open: Cannot open file /dev/Q710x0 ", "znpcie_open fail"}));
  const ProgramRun help = OpBench({"--help"});
  EXPECT_EQ(help.status, 0);
}

// The first read-back of the run comes back with word 5 changed: that thread
// stops with the compare message, the other one finishes.
TEST_F(PcieTools, OpBenchCorruptedReadBackStopsOnlyThatThread) {
  // The program's main is called inside the child, because a newly started program would not
  // inherit a fault set in this process's memory.
  const ProgramRun r = zn_test::RunCaptured([] {
    zn::emu::Fault f;
    f.node = "/dev/Q710x0";
    f.request = ZN_PCIE_REQ_DMA_READ;
    // The record arrives untyped; the cast is right only because the fault is limited to DMA read
    // requests. Changing f.request means changing this type as well.
    f.mutate = [](void* rec) {
      auto* dma = static_cast<zn_pcie_dma_request*>(rec);
      auto* words = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(dma->host_addr));
      // Inverting the word guarantees a mismatch whatever the thread wrote. Word 5 covers bytes 20
      // to 23, inside the 0x40-byte transfer, so a smaller transfer size in the arguments must
      // still reach past it.
      words[5] = ~words[5];
    };
    // Has to come before main starts its threads, or the first read-back could pass unchanged.
    zn::emu::InjectFault(f);
    std::vector<std::string> args = {"znpcie_op_bench", "2", "3", "2", "0", "1", "0x100000000", "0x40"};
    // The pointers refer to the strings' own storage, so args must stay alive and unmodified until
    // main returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return zn::pcie_tools::ZnpcieOpBenchMain(static_cast<int>(argv.size()), argv.data());
  });
  EXPECT_EQ(r.status, 255) << "a thread failed";
  std::vector<std::string> lines = zn_test::Lines(r.out);
  // Two lines from the failing thread, one from the thread that finishes, and the closing line.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines.back(), "All threads completed.");
  // The two threads print in any order.
  const zn_test::Regex err("data err @index 5, got 0x([0-9a-f]+), should be 0x([0-9a-f]+)");
  const zn_test::Regex compare("compare_data error: chipid1  phy_address=(0x[0-9a-f]+)");
  const zn_test::Regex ok("write phy_address = (0x[0-9a-f]+) i = 3  okokokokokokokok   ");
  std::vector<std::string> m;
  std::string failed_at, ok_at;
  int errors = 0;
  for (const std::string& line : lines) {
    if (err.Match(line, &m)) {
      ++errors;
      // Ties the report to the injected change: the value got must be the bitwise inverse of the
      // value expected. The mask drops the upper half that ~ sets where unsigned long has 64 bits;
      // got 0xfffffffe, for example, belongs to expected 0x1.
      EXPECT_EQ(~std::stoul(m[1], nullptr, 16) & 0xffffffffUL, std::stoul(m[2], nullptr, 16));
    } else if (compare.Match(line, &m)) {
      failed_at = m[1];
    } else if (ok.Match(line, &m)) {
      ok_at = m[1];
    }
  }
  EXPECT_EQ(errors, 1) << r.out;
  // Either thread may do the first read-back, so both assignments of the two addresses are
  // accepted. A line that never matched leaves its string empty and fails both comparisons.
  const std::vector<std::string> both = {failed_at, ok_at};
  EXPECT_TRUE(both == (std::vector<std::string>{"0x100000000", "0x100000040"}) ||
              both == (std::vector<std::string>{"0x100000040", "0x100000000"}))
      << r.out;
}

// Numbers are read whole and checked against what the argument allows before
// anything is opened, allocated or written: one line naming the argument,
// status 255. Nothing of the refused runs reaches the board.
TEST_F(PcieTools, ToolRefusesNumbersThatDoNotFit) {
  const std::string ai1 = "0x100000000";
  // Builds the single expected line. The argument text is quoted exactly as given, so leading
  // blanks and the original number base stay visible.
  auto line = [](const std::string& arg, const std::string& text, const std::string& why) {
    return std::vector<std::string>{"znpcie_tool: " + arg + " \"" + text + "\": " + why};
  };
  // Used for the lengths of rddata and wrdata, which need a host buffer. The board-side copies
  // have no such buffer and are held to other limits, shown in their own steps.
  const std::string len_range = "out of range 1..0x78000000";
  // A number must be consumed to its last character: "0x" has no digits, "09" starts as octal but
  // 9 is no octal digit, and "-1" is rejected instead of wrapping to a huge value. 2^64, too big
  // for 64 bits, counts as out of range and not as malformed. The values just above 2^32 would
  // become small valid ones if cut to 32 bits.
  RunSteps({
      {{"get_bdf", "x"}, 255, line("board_index", "x", "not a number")},
      {{"get_bdf", "-1"}, 255, line("board_index", "-1", "not a number")},
      {{"get_bdf", " 0"}, 255, line("board_index", " 0", "not a number")},
      {{"get_bdf", "0x"}, 255, line("board_index", "0x", "not a number")},
      {{"get_bdf", "09"}, 255, line("board_index", "09", "not a number")},
      {{"get_bdf", "1k"}, 255, line("board_index", "1k", "not a number")},
      {{"up_send_wait", "0x80000000", "1"}, 255, line("board_index", "0x80000000", "out of range 0..0x7fffffff")},
      // 2^32 + 4 would reach the register at offset 4.
      {{"wr_sysctrl_reg", "0", "0x100000004", "0x5a5a5a5a"}, 255,
       line("phy_address", "0x100000004", "out of range 0..0xffffffff")},
      {{"rd_prcm_reg", "0", "18446744073709551616"}, 255,
       line("phyaddress", "18446744073709551616", "out of range 0..0xffffffff")},
      {{"wr_ddr_phy_reg", "0", "0x40", "0x1beef"}, 255, line("data", "0x1beef", "out of range 0..65535")},
      {{"wr_ddr_ctrl_reg", "0", "0x40", "0x100000000"}, 255, line("data", "0x100000000", "out of range 0..0xffffffff")},
      // Host buffers: no length that no DMA request carries is allocated.
      {{"rddata", "0", "1", ai1, "0xffffffffffffffff"}, 255, line("len", "0xffffffffffffffff", len_range)},
      {{"rddata", "0", "1", ai1, "0x10000000000"}, 255, line("len", "0x10000000000", len_range)},
      {{"wrdata", "0", "1", ai1, "0x80000000", "1"}, 255, line("len", "0x80000000", len_range)},
      {{"rddata", "0", "1", ai1, "0"}, 255, line("len", "0", len_range)},
      // The largest buffer is taken (its pages untouched) and the board refuses
      // an address outside its memory.
      {{"rddata", "0", "1", "0x1000", "0x78000000"}, 255, {"znpcie_dma_read fail phy_address = 0x1000"}},
      {{"wrdata", "0", "1", ai1, "16", "0x100000000"}, 255, line("data", "0x100000000", "out of range 0..0xffffffff")},
      {{"rddata", "0", "3", ai1, "16"}, 255, line("chip_index", "3", "out of range 0..2")},
      {{"rddata_d2d", "0", "1", ai1, "0x100010000", "0"}, 255, line("size", "0", "out of range 1..0xffffffffffffffff")},
      {{"host_vesk_inside_d2d", "0", "1", "2", ai1, "0x100010000", "0x100001000"}, 255,
       line("dma_index", "2", "out of range 0..1")},
      // A 32-bit size field: 2^32 + 4096 would copy 4096 bytes.
      {{"host_vesk_inside_d2d", "0", "1", "0", ai1, "0x100010000", "0x100001000"}, 255,
       line("size", "0x100001000", "out of range 1..0xffffffff")},
      {{"host_board_between_d2d", "0", "10", "0", "0", ai1, ai1, "16"}, 255,
       line("d_board_index", "10", "out of range 0..9")},
      {{"host_d2d", "0", "0x100000001", "1", ai1, ai1, "16"}, 255,
       line("first_selector", "0x100000001", "out of range 0..0xffffffff")},
      {{"down_wait", "0", "0x100000009"}, 255, line("message", "0x100000009", "out of range 0..0xffffffff")},
      {{"write_bar", "0", "2", "0x100", "0x1abcd0000"}, 255, line("data", "0x1abcd0000", "out of range 0..0xffffffff")},
      {{"read_bar", "0", "two", "0x100"}, 255, line("bar", "two", "not a number")},
      // Octal and hexadecimal still read as before.
      {{"rd_sysctrl_reg", "0", "04"}, 0, {"znpcie_read_sysctrl_reg ok  address offset = 0x4 data = 0x0"}},
  });
  // Both record lists must be empty, so this test depends on starting with a board that has
  // received no messages.
  EXPECT_TRUE(zn::emu::PcieBoardRecords(0).empty()) << "a refused message reached the board";
  EXPECT_TRUE(zn::emu::PcieBoardRecords(-1).empty()) << "a refused message reached the mailbox";
  std::vector<uint8_t> head(16);
  // This is the address and chip that the refused wrdata steps named, so even a partial write
  // would show here.
  ASSERT_EQ(zn::emu::ReadChipMemory(0, 1, 0x100000000, head.data(), head.size()), 0);
  EXPECT_EQ(head, std::vector<uint8_t>(16, 0)) << "a refused write reached the chip";
}

// Since the node is missing, the expected output doubles as proof of order: the argument line
// alone, with no open error, means the check came first.
TEST_F(PcieTools, OpBenchRefusesNumbersThatDoNotFit) {
  // The board node is gone: a run that opened it would say so.
  ASSERT_EQ(unlink(zn::emu::RootPath("/dev/Q710x0").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    // The whole output including the newline, so an extra line of any kind fails the case.
    std::string out;
  };
  // 0x100000001 would turn into 1 if cut to 32 bits, a valid thread count and chip, so the full
  // value must be checked. In the last case the first thread's range ends exactly at 2^64 and the
  // second would wrap to address 0; each argument is acceptable alone, and only the total of four
  // ranges is refused.
  const Case cases[] = {
      {{"4", "1", "3", "0", "1", "0x100000000", "0x1000"}, "znpcie_op_bench: type \"3\": out of range 0..2\n"},
      {{"x", "1", "0", "0", "1", "0x100000000", "0x1000"}, "znpcie_op_bench: threads_number \"x\": not a number\n"},
      {{"0", "1", "0", "0", "1", "0x100000000", "0x1000"},
       "znpcie_op_bench: threads_number \"0\": out of range 1..64\n"},
      {{"0x100000001", "1", "0", "0", "1", "0x100000000", "0x1000"},
       "znpcie_op_bench: threads_number \"0x100000001\": out of range 1..64\n"},
      {{"1", "-1", "0", "0", "1", "0x100000000", "0x1000"}, "znpcie_op_bench: run_number \"-1\": not a number\n"},
      {{"1", "1", "0", "x", "1", "0x100000000", "0x1000"}, "znpcie_op_bench: board_index \"x\": not a number\n"},
      {{"1", "1", "0", "0", "0x100000001", "0x100000000", "0x1000"},
       "znpcie_op_bench: chip_index \"0x100000001\": out of range 0..2\n"},
      {{"1", "1", "0", "0", "1", "0x100000000", "0xffffffffffffffff"},
       "znpcie_op_bench: transfer_size \"0xffffffffffffffff\": out of range 1..0x78000000\n"},
      {{"1", "1", "0", "0", "1", "0x100000000", "0x10000000000"},
       "znpcie_op_bench: transfer_size \"0x10000000000\": out of range 1..0x78000000\n"},
      {{"1", "1", "1", "0", "1", "0x100000000", "0x1000", "0x100000000"},
       "znpcie_op_bench: data \"0x100000000\": out of range 0..0xffffffff\n"},
      {{"4", "1", "0", "0", "1", "0xfffffffffffff000", "0x1000"},
       "znpcie_op_bench: phy_address \"0xfffffffffffff000\": the ranges of 4 threads of transfer_size 0x1000 pass "
       "the end of the address space\n"},
  };
  for (const Case& c : cases) {
    // Prints the full argument list with a failure, since many cases differ in just one argument.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun r = OpBench(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
