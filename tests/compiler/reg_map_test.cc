// Register images of both engines: the field tables, the one packer with its
// range report, the hand-over, and the common registers of each engine.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "compiler_test/capture.h"
#include "tavcompiler/reg_map.h"
#include "tavcompiler/sreg_config.h"

namespace {

using namespace vorda::backend;

// Copies the bytes out, so the image needs no particular alignment. There is no bounds check, and
// an image that was given away has no data at all, so check the length before reading.
uint32_t WordOf(const HxMemory<unsigned char>& image, int word) {
  uint32_t v = 0;
  std::memcpy(&v, image.data.get() + word * 4, 4);
  return v;
}

// The totals catch a field that was dropped from or added to a table. Fewer words are registered
// than exist, 111 of 208 and 112 of 128, so a word number alone does not prove that a field is
// there.
TEST(RegLayout, TablesHoldEveryFieldWithItsMaximum) {
  EXPECT_EQ(CeLayout().nwords(), 208);
  EXPECT_EQ(CeLayout().RegisteredWords(), 111u);
  EXPECT_EQ(CeLayout().fields().size(), 236u);
  EXPECT_EQ(PpeLayout().nwords(), 128);
  EXPECT_EQ(PpeLayout().RegisteredWords(), 112u);
  EXPECT_EQ(PpeLayout().fields().size(), 252u);
  // Up to 29 bits the maximum is the full range of the width, such as 7 for 3 bits. The 31 and
  // 32-bit entries stop at 0x7FFFFFFE, one below the largest int32_t, so it cannot be derived from
  // the width.
  const struct {
    const RegLayout& layout;
    RegRef ref;
    int32_t width, max;
  } cases[] = {
      {CeLayout(), {75, 9}, 3, 7},          {CeLayout(), {0, 8}, 16, 65535},
      {CeLayout(), {29, 0}, 32, 0x7FFFFFFE}, {CeLayout(), {125, 0}, 32, 0x7FFFFFFE},
      {CeLayout(), {114, 0}, 25, 0x1FFFFFF}, {CeLayout(), {79, 0}, 29, 0x1FFFFFFF},
      {PpeLayout(), {2, 1}, 31, 0x7FFFFFFE}, {PpeLayout(), {69, 0}, 24, 0xFFFFFF},
      {PpeLayout(), {62, 29}, 2, 3},         {PpeLayout(), {106, 0}, 32, 0x7FFFFFFE},
  };
  for (const auto& c : cases) {
    const RegField* f = c.layout.Find(c.ref);
    ASSERT_NE(f, nullptr) << c.ref.word << ":" << c.ref.bit;
    EXPECT_EQ(f->width, c.width) << c.ref.word << ":" << c.ref.bit;
    EXPECT_EQ(f->max, c.max) << c.ref.word << ":" << c.ref.bit;
  }
  // Fieldless words and bits have no entry.
  EXPECT_EQ(CeLayout().Find({14, 0}), nullptr);
  // Word 1 has fields, but none starts at bit 3: a lookup needs the exact start bit.
  EXPECT_EQ(CeLayout().Find({1, 3}), nullptr);
  EXPECT_EQ(PpeLayout().Find({109, 0}), nullptr);
}

TEST(RegMap, PackerWritesFieldsAndRefusesValuesAboveTheMaximum) {
  CeCSR m;
  // Filling the word with ones first shows that Set clears the field before writing. A plain OR
  // would leave bits 11:9 at 111.
  m.SetWord(75, 0xFFFFFFFFu);
  m.Set({75, 9}, 4);
  EXPECT_EQ(m.Word(75), 0xFFFFF9FFu);  // bits 11:9 = 100, the rest untouched
  const auto r = compiler_test::RunRejectable([&] { m.Set({75, 9}, 8); });
  EXPECT_TRUE(r.rejected);
  EXPECT_EQ(r.text, "the value:0x8 for bit 9 is out of register range(max:7)");
  // The range is checked before anything is written, so a refused value leaves the word as it was.
  EXPECT_EQ(m.Word(75), 0xFFFFF9FFu);

  m.Set({29, 0}, 0x7FFFFFFE);
  EXPECT_EQ(m.Word(29), 0x7FFFFFFEu);
  EXPECT_TRUE(compiler_test::RunRejectable([&] { m.Set({29, 0}, 0x7FFFFFFF); }).rejected);
  m.Set({29, 0}, static_cast<int32_t>(0x80000000u));  // a negative takes the whole word
  EXPECT_EQ(m.Word(29), 0x80000000u);

  // Top field of its word: sign bits from the field's offset up.
  m.Set({114, 0}, -2);
  EXPECT_EQ(m.Word(114), 0xFFFFFFFEu);
  // Below a neighbour: the field's own bits only.
  m.Set({12, 16}, 7);
  m.Set({12, 0}, -3);
  EXPECT_EQ(m.Word(12), 0x0007FFFDu);
  // Negative values have a lower limit as well; this one needs more than 16 bits.
  EXPECT_TRUE(compiler_test::RunRejectable([&] { m.Set({12, 0}, -32769); }).rejected);
  EXPECT_EQ(m.Word(12), 0x0007FFFDu);
  // The 31-bit field at bit 1 clears all its own bits.
  PpeCSR p;
  // Shifted to bit 1, the value sets bits 31:2. Any bit that the second Set failed to clear would
  // still be there in the final word.
  p.Set({2, 1}, 0x7FFFFFFE);
  p.Set({2, 1}, 0);
  p.Set({2, 0}, 1);
  EXPECT_EQ(p.Word(2), 1u);

  // A reference without a table entry is refused and not silently ignored.
  const auto unknown = compiler_test::RunRejectable([&] { m.Set({14, 0}, 1); });
  EXPECT_TRUE(unknown.rejected);
}

// Sets only the output parallelism; the mode stays at its default of 255, which the image checks
// below expect.
CeVordaParam Hw(int32_t pf_out) {
  CeVordaParam hw;
  hw.pf_out = pf_out;
  return hw;
}

TEST(CeSregConfig, CommonStepAndSingleHandOver) {
  BaseOpParam op;
  op.input0.shape = {1, 4, 6, 64};
  op.output.shape = {1, 4, 6, 64};
  op.input0.zero_point = -5;
  IOData io;
  io.input.valid = true;
  io.input.ram_mode = 1;
  io.output.valid = true;
  io.output.ram_mode = 2;
  CeVordaParam hw = Hw(64);
  hw.out_resident = 1;
  CeSregConfig cfg(std::make_shared<CeCSR>());
  const auto image = cfg.GetSreg(&op, io, &hw);
  // 208 words of 4 bytes. At this point the bytes belong to image.data; addr and allocated stay
  // empty until HandOverImage.
  ASSERT_EQ(image.len, 832);
  EXPECT_EQ(image.addr, 0u);
  EXPECT_FALSE(image.allocated);
  EXPECT_EQ(WordOf(image, 0), 0u);            // out_pass_m1 0
  EXPECT_EQ(WordOf(image, 1), 0xFF000000u);   // mode 255
  // Sizes are stored less one: width 6 gives 5 in the high half and height 4 gives 3 in the low
  // half. Word 5 holds 64 channels as 63 in both halves.
  EXPECT_EQ(WordOf(image, 3), 0x00050003u);
  EXPECT_EQ(WordOf(image, 5), 0x003F003Fu);
  EXPECT_EQ(WordOf(image, 12), 0xFFFB0000u);  // in_zp -5 on top of its word
  EXPECT_EQ(WordOf(image, 74), 0x01020210u);
  EXPECT_EQ(WordOf(image, 75), 4u << 9);
  EXPECT_EQ(WordOf(image, 76), 15u << 12);
  EXPECT_EQ(WordOf(image, 14), 0u);
  // The map gave its image away: a second call is empty.
  const auto again = cfg.GetSreg(&op, io, &hw);
  EXPECT_EQ(again.len, 0);
  EXPECT_EQ(again.data, nullptr);
}

TEST(CeSregConfig, LastGroupLanes) {
  const struct {
    int32_t channels, pf_out;
    uint32_t dtype;
    int32_t pass_m1, lane_m1;
  } cases[] = {
      {64, 64, 1, 0, 15}, {8, 64, 1, 0, 1}, {8, 64, 2, 0, 3}, {8, 64, 3, 0, 7},
      {2, 64, 1, 0, 15},  // fewer than 4 channels: -1 in the field's bits
      {130, 64, 1, 2, 15}, {8, 64, 9, 0, 15},
  };
  for (const auto& c : cases) {
    BaseOpParam op;
    op.input0.dtype = c.dtype;
    op.input0.shape = {1, 1, 1, c.channels};
    op.output.shape = {1, 1, 1, c.channels};
    CeVordaParam hw = Hw(c.pf_out);
    CeSregConfig cfg(std::make_shared<CeCSR>());
    const auto printed = compiler_test::CapturePrinted([&] { cfg.SetCommonSreg(&op, IOData(), &hw); });
    EXPECT_EQ(cfg.csr().Get(ce_reg::kOutPassM1), static_cast<uint32_t>(c.pass_m1)) << c.channels;
    EXPECT_EQ(cfg.csr().Get(ce_reg::kOutLaneM1), static_cast<uint32_t>(c.lane_m1)) << c.channels << "/" << c.dtype;
    // The -1 must be cut to the field's four bits, or its sign would fill the upper half of the
    // word.
    EXPECT_EQ(cfg.csr().Word(76) & 0xFFFF0000u, 0u);  // the neighbour above keeps its zero
    if (c.dtype == 9) {
      EXPECT_EQ(printed.err, "dtype: 9 is not supported!\n");
    }
  }
}

TEST(PpeSregConfig, CommonStepByParallelism) {
  const struct {
    uint8_t pf;
    HxShape out;
    uint32_t group_last, word65, lane_mode, bank_lane;
  } cases[] = {
      {1, {1, 2, 3, 4}, 23, 0x200001, 0, 2},
      {32, {1, 2, 3, 4}, 0, 0x10001, 4, 4},
      {32, {1, 0, 3, 4}, 0, 0x10001, 4, 4},
      {4, {1, 2, 3, 4}, 5, 0x80001, 1, 3},
      {5, {1, 2, 3, 4}, 4, 0x10001, 4, 0},
  };
  for (const auto& c : cases) {
    BaseOpParam op;
    op.kind = OP_KIND_ALU;
    op.output.shape = c.out;
    PpeVordaParam engine;
    engine.pf = c.pf;
    PpeSregConfig cfg(std::make_shared<PpeCSR>());
    const auto image = cfg.GetSreg(&op, &engine, IOData());
    ASSERT_EQ(image.len, 512);
    // The cast prints pf as a number; a uint8_t would come out as a character.
    EXPECT_EQ(WordOf(image, 69) & 0xFFFFFF, c.group_last) << int(c.pf);
    EXPECT_EQ(WordOf(image, 69) >> 24, 0x9u);  // both group configs 1
    EXPECT_EQ(WordOf(image, 65), c.word65) << int(c.pf);
    EXPECT_EQ((WordOf(image, 62) >> 24) & 7, c.lane_mode);
    EXPECT_EQ((WordOf(image, 61) >> 8) & 7, c.bank_lane);
    EXPECT_EQ((WordOf(image, 61) >> 11) & 7, c.bank_lane);
    EXPECT_EQ(WordOf(image, 124), 0x10000u);
    EXPECT_EQ(WordOf(image, 125), 0x10000u);
    EXPECT_EQ(cfg.GetSreg(&op, &engine, IOData()).len, 0);
  }
}

TEST(PpeSregConfig, BankFields) {
  struct Case {
    uint8_t in_mode;
    bool in_valid;
    uint8_t out_mode;
    bool out_valid;
    uint32_t in_bank1_only, in_both, bank0_read, bank1_read, bank0_free, bank1_free, bank0_use, bank1_use, route;
  };
  const Case cases[] = {
      // input in bank 1 only, not moved by DMA
      {2, false, 0, true, 3, 0, 0, 1, 0, 0, 0, 1, 0},
      // input in both banks: bank 1 reads and frees stay 0
      {3, false, 0, true, 0, 1, 1, 0, 0, 0, 1, 0, 0},
      // output in both banks: the bank-0 output rule only
      {0, true, 3, true, 0, 0, 0, 0, 1, 1, 1, 0, 2},
      {0, true, 3, false, 0, 0, 0, 0, 1, 1, 0, 0, 2},
      // input bank 0 by DMA, output bank 1
      {1, true, 2, true, 0, 0, 0, 0, 1, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    BaseOpParam op;
    op.kind = OP_KIND_ALU;
    op.output.shape = {1, 1, 1, 1};
    IOData io;
    io.input.ram_mode = c.in_mode;
    io.input.valid = c.in_valid;
    io.output.ram_mode = c.out_mode;
    io.output.valid = c.out_valid;
    PpeVordaParam engine;
    PpeSregConfig cfg(std::make_shared<PpeCSR>());
    // Called directly instead of GetSreg, so the map stays in the configuration and its fields can
    // be read by name.
    cfg.SetCommonSreg(&op, &engine, io);
    const PpeCSR& m = cfg.csr();
    const int in = c.in_mode, out = c.out_mode;
    EXPECT_EQ(m.Get(ppe_reg::kInBank1Only), c.in_bank1_only) << in << "/" << out;
    EXPECT_EQ(m.Get(ppe_reg::kInBothBanks), c.in_both) << in << "/" << out;
    EXPECT_EQ(m.Get(ppe_reg::kBank0Read), c.bank0_read) << in << "/" << out;
    EXPECT_EQ(m.Get(ppe_reg::kBank1Read), c.bank1_read) << in << "/" << out;
    EXPECT_EQ(m.Get(ppe_reg::kBank0Free), c.bank0_free) << in << "/" << out;
    EXPECT_EQ(m.Get(ppe_reg::kBank1Free), c.bank1_free) << in << "/" << out;
    EXPECT_EQ(m.Get(ppe_reg::kBank0Use), c.bank0_use) << in << "/" << out;
    EXPECT_EQ(m.Get(ppe_reg::kBank1Use), c.bank1_use) << in << "/" << out;
    EXPECT_EQ(m.Get(ppe_reg::kOutRoute), c.route) << in << "/" << out;
  }
}

TEST(PpeSregConfig, GroupCountAbove24BitsIsReported) {
  BaseOpParam op;
  // 4096 x 8192 is 2^25 elements, beyond the 24-bit field even before the rounding explained
  // below.
  op.output.shape = {1, 1, 4096, 8192};
  PpeVordaParam engine;
  PpeSregConfig cfg(std::make_shared<PpeCSR>());
  const auto r = compiler_test::RunRejectable([&] { cfg.SetCommonSreg(&op, &engine, IOData()); });
  EXPECT_TRUE(r.rejected);
  // 2^25 - 1 in single precision is 2^25.
  EXPECT_EQ(r.text, "the value:0x2000000 for bit 0 is out of register range(max:16777215)");
}

// Behaves like malloc without memory, including errno, so the failure path can be run on demand.
void* FailingAlloc(size_t) {
  errno = ENOMEM;
  return nullptr;
}

TEST(HandOverImage, CopiesIntoMallocOrReports) {
  CeSregConfig cfg(std::make_shared<CeCSR>());
  BaseOpParam op;
  op.output.shape = {1, 1, 1, 8};
  CeVordaParam hw = Hw(8);
  auto image = cfg.GetSreg(&op, IOData(), &hw);
  // Ownership changes form here: the bytes move to a malloc block whose address is kept as an
  // integer in addr, and data becomes null.
  HandOverImage(image);
  ASSERT_TRUE(image.allocated);
  EXPECT_EQ(image.data, nullptr);
  EXPECT_EQ(image.len, 832);
  auto* words = reinterpret_cast<uint32_t*>(image.addr);
  EXPECT_EQ(words[1], 0xFF000000u);
  // Nothing in the image releases this block, so whoever takes addr has to free it, with free and
  // not delete.
  std::free(words);

  CeSregConfig second(std::make_shared<CeCSR>());
  auto failing = second.GetSreg(&op, IOData(), &hw);
  SetImageAllocatorForTest(&FailingAlloc);
  const auto r = compiler_test::RunRejectable([&] { HandOverImage(failing); });
  // The override applies beyond this call, so it is removed before the checks; otherwise later
  // hand-overs would fail too.
  SetImageAllocatorForTest(nullptr);
  EXPECT_TRUE(r.rejected);
  EXPECT_EQ(r.text.rfind("Error: malloc failed - ", 0), 0u);
  // After a failed hand-over the image claims no block, so there is no address that someone could
  // free by mistake.
  EXPECT_FALSE(failing.allocated);
  EXPECT_EQ(failing.addr, 0u);
}

}  // namespace
