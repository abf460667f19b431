// Transpose register images: the computing parallelism and form of the HW
// program, the lane fields of the V and WC programs, the reshaped HWWC
// program, the RAM starts and the vector-engine program choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/capture.h"
#include "compiler_test/image_checks.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/move_sreg.h"

namespace {

using namespace vorda::backend;
using compiler_test::BitsAre;
using compiler_test::ExpectImage;
using compiler_test::HiLo;
using compiler_test::ImageBits;
using compiler_test::ImageWord;
using compiler_test::RunRejectable;
using compiler_test::WordIs;

using TransposeOp = compiler_test::RecordOp<TransposeParam>;

// Builds a TE transpose op of whole tensors. transpose_type picks the program; the tests here use
// 2 for V, 3 for HW, 4 for WC and 5 for HWWC. The defaults are an engine pf of 16 and one-byte
// elements.
TransposeOp MakeTranspose(uint32_t type, HxShape in, HxShape out, int32_t P, int32_t pf = 16, uint32_t dtype = 1) {
  auto op = compiler_test::MakeEngineOp<TransposeParam>(in, out, P, pf, dtype);
  op.param.transpose_type = type;
  return op;
}

// Takes the op by non-const reference because building an image also writes back into op.engine:
// pf_used records the parallelisms the program settled on, and several tests read it afterwards.
HxMemory<unsigned char> TeImage(TransposeOp& op) {
  return compiler_test::BuildImage<TransposeSregCfg, CeCSR>(op.param, op.engine, op.io);
}

// Each row gives C and P together with the m the search must settle on. t is C / m: 24 / 12 = 2,
// 32 / 16 = 2, 8 / 8 = 1. The input and output shapes are equal because the HW swap of a 4 x 4
// plane keeps its extents.
TEST(TransposeImage, HwParallelismAndForm) {
  struct Row {
    int32_t C;
    int32_t P;
    int32_t m;  // marked as used
    std::vector<BitsAre> bits;
  };
  const Row rows[] = {
      // m 12, q 4, t 2: the special (repeat) form with steps of 4.
      {24, 16, 12, {WordIs(30, HiLo(1, 2)), WordIs(32, HiLo(3, 0)), WordIs(49, HiLo(2, 1)), {75, 7, 0, 34}}},
      // m 16, q 16, t 2: the default form.
      {32, 16, 16, {WordIs(30, HiLo(2, 1)), WordIs(32, 0), WordIs(49, HiLo(1, 1)), {75, 7, 0, 0}}},
      // m 8 (C <= P), t 1, default form; q 4 since 8 is no multiple of 16.
      {8, 16, 8, {WordIs(30, HiLo(1, 1)), WordIs(32, 0), WordIs(70, HiLo(2, 0)), {75, 7, 0, 34}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.C);
    auto op = MakeTranspose(3, {1, 4, 4, r.C}, {1, 4, 4, r.C}, r.P);
    ExpectImage(TeImage(op), r.bits);
    // The image alone would not show that the chosen m was reported back to the engine record, so
    // the mark is checked separately. pf_used is indexed by the parallelism itself.
    EXPECT_TRUE(op.engine.pf_used[static_cast<uint8_t>(r.m)]);
  }
}

// The 32 steps are 4 x 4 positions times 32 / 16 = 2 channel groups.
TEST(TransposeImage, ShortHwWalkFoldsThePlanes) {
  // 4 x 4 x 32 with q 16: 32 steps in all, so the planes fold into one run.
  auto op = MakeTranspose(3, {1, 4, 4, 32}, {1, 4, 4, 32}, 16);
  ExpectImage(TeImage(op), {WordIs(43, HiLo(1, 0)), WordIs(45, HiLo(0, 1)), {47, 31, 16, 32}});
}

// Two parallelisms are searched separately here, one over the output channels and one over the
// output width, and both must end up marked in pf_used. A width of 40 is a multiple of 8 but not
// of 16, which makes the two results differ.
TEST(TransposeImage, WcParallelisms) {
  // Co 48, Wo 40, P 16: Nc 16 divides 48, Nw 8 (16 does not divide 40): o 4, u 16.
  auto op = MakeTranspose(4, {1, 1, 48, 40}, {1, 1, 40, 48}, 16);
  ExpectImage(TeImage(op), {{75, 7, 0, 32},
                            {77, 2, 0, 0},
                            {77, 5, 3, 1},
                            {76, 15, 12, 3},
                            {75, 21, 21, 1},
                            WordIs(33, HiLo(16, 0)),
                            WordIs(46, HiLo(1, 0)),
                            WordIs(8, HiLo(39, 0))});
  EXPECT_TRUE(op.engine.pf_used[16]);
  EXPECT_TRUE(op.engine.pf_used[8]);
}

// The start sits in the low half of word 46, which is 0 in the WC test above. With units of 4 x 2
// = 8 bytes, offset 96 gives 96 / 8 = 12, while 100 / 8 = 12.5 is no whole start and is refused.
TEST(TransposeImage, WcInputRamStart) {
  struct Row {
    uint64_t offset;
    bool rejected;
    uint32_t word46;
  };
  // o 4 and two-byte elements: the start is counted in units of 8 bytes.
  const Row rows[] = {{100, true, 0}, {96, false, HiLo(1, 12)}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.offset);
    auto op = MakeTranspose(4, {1, 1, 48, 40}, {1, 1, 40, 48}, 16, 16, 2);
    // Clearing valid turns the input from a transfer into data already held in RAM, and that makes
    // ram_offset count.
    op.io.input.valid = false;
    op.io.input.ram_offset = r.offset;
    // Declared outside the lambda so that it outlives the guarded call. It is filled only when the
    // build succeeds, so word 46 is read in the accepted branch alone.
    HxMemory<unsigned char> image;
    const auto res = RunRejectable([&] { image = TeImage(op); });
    EXPECT_EQ(res.rejected, r.rejected);
    if (r.rejected) {
      EXPECT_EQ(res.text, "out_name: out, input from ram, ram_ini must be an integer!!!");
    } else {
      EXPECT_EQ(ImageWord(image, 46), r.word46);
    }
  }
}

// Three of these fields (word 77 bits 5 to 3, word 76 bits 15 to 12, word 75 bit 21) hold the same
// values as in the WC test at P 16. Word 77 bits 2 to 0 tell the two apart: 1 here, 0 there.
TEST(TransposeImage, VLaneFields) {
  auto op = MakeTranspose(2, {1, 16, 4, 16}, {1, 16, 4, 16}, 16);
  op.param.v_alt_mode = true;
  ExpectImage(TeImage(op), {{77, 2, 0, 1}, {77, 5, 3, 1}, {76, 15, 12, 3}, {75, 21, 21, 1}, {75, 17, 16, 2}});
}

// Each row breaks one precondition of its program, and the exact text shows which check stopped
// it. The "wc parallelism past the search" row needs care: 1024 / 8 = 128 is one more than a
// signed byte can hold, so the report says "got 0" and not "got 1024".
TEST(TransposeImage, Refusals) {
  struct Row {
    const char* name;
    TransposeOp op;
    std::string text;
  };
  // Not const, since TeImage needs a mutable op to write its results into.
  Row rows[] = {
      {"hw channels without a parallelism", MakeTranspose(3, {1, 4, 4, 6}, {1, 4, 4, 6}, 4),
       "out_name: out, get cal_p=0, cause channel = 6"},
      {"wc width not of 8", MakeTranspose(4, {1, 1, 48, 12}, {1, 1, 12, 48}, 16),
       "out_name: out, IC or IW not align to 8n"},
      {"wc parallelism below 8", MakeTranspose(4, {1, 1, 48, 40}, {1, 1, 40, 48}, 4),
       "out_name: out, transpose needs a parallelism of at least 8, got 4"},
      // 1024 / 8 does not fit the signed byte of the search: no Nc.
      {"wc parallelism past the search", MakeTranspose(4, {1, 1, 48, 40}, {1, 1, 40, 48}, 1024),
       "out_name: out, transpose needs a channel parallelism of at least 8, got 0"},
      {"v parallelism below 8", MakeTranspose(2, {1, 16, 4, 16}, {1, 16, 4, 16}, 4),
       "out_name: out, transpose needs a parallelism of at least 8, got 4"},
      {"unknown type", MakeTranspose(6, {1, 4, 4, 16}, {1, 4, 4, 16}, 16),
       "out_name: out, not support transpose type:6"},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto res = RunRejectable([&] { TeImage(r.op); });
    EXPECT_TRUE(res.rejected);
    EXPECT_EQ(res.text, r.text);
  }
}

// An unknown element type shows up twice: a line on the error stream from the size lookup, then
// the refusal itself. The input is placed in RAM because the refusal belongs to the RAM start,
// which needs the element size to turn bytes into units.
TEST(TransposeImage, WcInputTypeWithoutSizeIsRefused) {
  auto op = MakeTranspose(4, {1, 1, 48, 40}, {1, 1, 40, 48}, 16);
  op.param.input0.dtype = 9;
  op.io.input.valid = false;
  const auto res = RunRejectable([&] { TeImage(op); });
  EXPECT_TRUE(res.rejected);
  EXPECT_EQ(res.printed.err, "dtype: 9 is not supported!\n");
  EXPECT_EQ(res.text, "out_name: out, input from ram, element type 9 has no size");
}

// An H x W block is treated as a single row of H x W positions, so 8 x 4 x 16 must give the same
// walk as a WC op of width 32 and 16 channels.
TEST(TransposeImage, HwwcIsTheWcProgramOfOneRow) {
  auto hwwc = MakeTranspose(5, {1, 8, 4, 16}, {1, 16, 4, 8}, 16);
  const auto image = TeImage(hwwc);
  auto wc = MakeTranspose(4, {1, 1, 32, 16}, {1, 1, 16, 32}, 16);
  const auto row_image = TeImage(wc);
  // The comparison leaves out words 62 to 67, which describe the input transfer and keep the
  // block's real H and W. They are checked against fixed values below, as is word 8.
  for (int w = 30; w <= 61; ++w) EXPECT_EQ(ImageWord(image, w), ImageWord(row_image, w)) << "word " << w;
  for (int w = 68; w <= 77; ++w) EXPECT_EQ(ImageWord(image, w), ImageWord(row_image, w)) << "word " << w;
  // The input transfer follows the block's own H 8, W 4, C 16.
  ExpectImage(image, {WordIs(62, HiLo(1, 4)), WordIs(63, 1), WordIs(64, HiLo(8, 0)), WordIs(65, HiLo(8, 0)),
                      WordIs(66, HiLo(1, 1)), WordIs(67, 0), WordIs(8, HiLo(3, 15))});
}

TEST(TransposeImage, ClosingFieldsClearTheOutputRamControl) {
  // An output kept in RAM bank 2 with the resident flag gets RAM control 4
  // from the common registers; the transpose clears it.
  auto op = MakeTranspose(3, {1, 4, 4, 32}, {1, 4, 4, 32}, 16);
  op.io.output.ram_mode = 2;
  op.engine.out_resident = 1;
  // Word 75 bits 11 to 9 are the RAM control that has to read 0 here. Bit 8 is 0 for this resident
  // output and 1 for the plain op below, while bit 22 is set for both.
  ExpectImage(TeImage(op), {{75, 22, 22, 1}, {75, 11, 9, 0}, {75, 8, 8, 0}});
  auto to_memory = MakeTranspose(3, {1, 4, 4, 32}, {1, 4, 4, 32}, 16);
  ExpectImage(TeImage(to_memory), {{75, 22, 22, 1}, {75, 8, 8, 1}});
}

// Vector engine.

struct FpTranspose {
  TransposeParam param;
  PpeVordaParam engine;
  IOData io;
};

// Uses element type 3, which takes four bytes, and 1 MiB of RAM, so that RAM size does not limit
// these small shapes. The engine has 32 lanes, and p is the parallelism asked for, not necessarily
// the one the program uses.
FpTranspose MakeFpTranspose(uint32_t type, HxShape in, HxShape out, uint8_t p) {
  auto base = compiler_test::MakeRecordOp<TransposeParam>(in, out, 3, 1u << 20);
  FpTranspose op;
  op.param = base.param;
  op.param.transpose_type = type;
  op.io = base.io;
  op.engine.lanes = 32;
  op.engine.pf = p;
  return op;
}

HxMemory<unsigned char> VeImage(FpTranspose& op) {
  return compiler_test::BuildImage<TransposeFPSregConfig, PpeCSR>(op.param, op.engine, op.io);
}

TEST(TransposeFpImage, WcProgramByParallelism) {
  // Parallelism 32 runs the one-lane program; 4 the four-lane one.
  auto one = MakeFpTranspose(4, {1, 2, 16, 8}, {1, 2, 8, 16}, 32);
  ExpectImage(VeImage(one), {WordIs(11, HiLo(8, 0)), WordIs(14, HiLo(0, 2))});
  // Although 32 was asked for, the WC program runs with one lane, and it is that 1 which gets
  // marked. The upper half of word 11 falls from 8 with one lane to 2 with four.
  EXPECT_TRUE(one.engine.pf_used[1]);
  auto four = MakeFpTranspose(4, {1, 2, 16, 8}, {1, 2, 8, 16}, 4);
  ExpectImage(VeImage(four), {WordIs(11, HiLo(2, 0)), WordIs(14, 1), {62, 26, 24, 4}, {62, 14, 14, 1}, {62, 13, 13, 0}});
  EXPECT_TRUE(four.engine.pf_used[4]);
}

// Moving the input from bank 1 to bank 2 swaps the selectors 3 and 4 between two fields of word
// 61, moves the enable from bit 6 to bit 7, and moves the 2 in word 64 from its upper to its lower
// half. A change to the routing has to keep both tables in step.
TEST(TransposeFpImage, FourLaneRoutingFollowsTheInputBank) {
  struct Row {
    uint8_t ram_mode;
    std::vector<BitsAre> bits;
  };
  // Co 16: two groups of 8 channels.
  const Row rows[] = {
      {1, {{61, 10, 8, 3}, {61, 13, 11, 4}, {62, 1, 0, 2}, {64, 31, 16, 2}, {61, 6, 6, 1}, {62, 12, 10, 4}}},
      {2, {{61, 10, 8, 4}, {61, 13, 11, 3}, {61, 26, 25, 2}, {64, 15, 0, 2}, {61, 7, 7, 1}, {62, 12, 10, 0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.ram_mode));
    auto op = MakeFpTranspose(4, {1, 2, 16, 8}, {1, 2, 8, 16}, 4);
    op.io.input.ram_mode = r.ram_mode;
    ExpectImage(VeImage(op), r.bits);
  }
}

TEST(TransposeFpImage, RamStartsAndRefusals) {
  struct Row {
    const char* name;
    uint32_t type;
    uint8_t p;
    uint64_t in_offset;  // input in RAM at this offset unless ~0
    uint64_t out_offset; // output in RAM at this offset unless ~0
    std::string text;    // empty: accepted
    BitsAre check;
  };
  // All ones marks an unused offset, because 0 would be a valid one.
  constexpr uint64_t kNone = ~uint64_t{0};
  const Row rows[] = {
      {"one-lane start", 4, 1, 8, kNone, "", WordIs(25, HiLo(0, 2))},
      {"one-lane start past the limit", 4, 1, 0x20000, kNone, "out_name: out, in_ram_offset:0x20000 > 0x7FFF!!!", {}},
      {"one-lane start not whole", 4, 1, 6, kNone, "out_name: out, input from ram, ram_ini must be an integer!!!", {}},
      {"four-lane start", 4, 4, 32, kNone, "", WordIs(25, HiLo(0, 2))},
      {"four-lane start not whole", 4, 4, 8, kNone, "out_name: out, input from ram, ram_ini must be an integer!!!",
       {}},
      // 33 bytes are no whole line of 32 four-byte elements; the four-lane
      // program takes line 0 without the test.
      {"hw output line", 3, 32, kNone, 33, "out_name: out, output store in ram, out_ram_offset must be an integer!!!",
       {}},
      {"four-lane output line", 4, 4, kNone, 33, "", WordIs(60, 0)},
      {"four-lane output line 2", 4, 4, kNone, 256, "", WordIs(60, 2)},
      {"unknown type", 1, 32, kNone, kNone, "out_name: out, not support coeff type:1!!!", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto op = MakeFpTranspose(r.type, {1, 2, 16, 8}, {1, 2, 8, 16}, r.p);
    if (r.in_offset != kNone) {
      op.io.input.valid = false;
      op.io.input.ram_offset = r.in_offset;
    }
    if (r.out_offset != kNone) {
      op.io.output.valid = false;
      op.io.output.ram_mode = 2;
      op.io.output.ram_offset = r.out_offset;
    }
    HxMemory<unsigned char> image;
    const auto res = RunRejectable([&] { image = VeImage(op); });
    // The text is compared for accepted rows too, where it must be empty. The image is looked at
    // only then, as the refused rows carry an empty check.
    EXPECT_EQ(res.text, r.text);
    if (r.text.empty()) ExpectImage(image, {r.check});
  }
}

TEST(TransposeFpImage, InputTypeWithoutSizeIsRefused) {
  auto op = MakeFpTranspose(4, {1, 2, 16, 8}, {1, 2, 8, 16}, 1);
  op.param.input0.dtype = 9;
  op.io.input.valid = false;
  const auto res = RunRejectable([&] { VeImage(op); });
  EXPECT_EQ(res.printed.err, "dtype: 9 is not supported!\n");
  EXPECT_EQ(res.text, "out_name: out, input from ram, element type 9 has no size");
}

// GetSreg gives its image away, so one config object serves one call. The test calls it directly
// because a second call on the same object is needed: it must return length 0 and a null pointer,
// not the earlier buffer.
TEST(TransposeFpImage, SecondCallAfterTheHandOverIsEmpty) {
  auto op = MakeFpTranspose(3, {1, 4, 4, 32}, {1, 4, 4, 32}, 32);
  TransposeFPSregConfig config(std::make_shared<PpeCSR>());
  EXPECT_GT(config.GetSreg(&op.param, &op.engine, op.io).len, 0);
  const auto second = config.GetSreg(&op.param, &op.engine, op.io);
  EXPECT_EQ(second.len, 0);
  EXPECT_EQ(second.data, nullptr);
}

}  // namespace
