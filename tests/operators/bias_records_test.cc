// The engine's bias records as golden bytes: GenBiasCPU's 8-bit and 16-bit
// bias layouts (the worked pf = 2 example, zero-point cells, bias cells) and
// RearrangeCoefBias's blocks (zero point 4660, biases -1 and 2^40 + 5, the
// c0 = 20 and c0 = 40 blocks), plus the configurations both refuse.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opregister/registry.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs `key` on one input of `values` (shape {n}) into an output of out_bytes
// bytes that starts filled with 0xAA; returns whether Run succeeded.
template <typename T>
bool Pack(const std::string& key, const std::string& attr, std::vector<T> values, HX_DataType code, Bytes* out,
          long out_bytes) {
  auto op = CreateOpPlugin(key);
  EXPECT_NE(op, nullptr) << key;
  EXPECT_TRUE(op->ParserConfig({"bias", attr}));
  // The bytes start as 0xAA so that a test can tell what Run wrote from what it left alone. The
  // output tensor points into this buffer, so it has to reach its full size before the tensor is
  // built.
  out->assign(static_cast<size_t>(out_bytes), 0xAA);
  std::vector<Tensor> inputs = {Tensor(values.data(), {static_cast<long>(values.size())}, code, 0)};
  std::vector<Tensor> outputs = {Tensor(out->data(), {out_bytes}, HX_Uint8, 0)};
  return op->Run(inputs, outputs);
}

// Attr(1000, 2, 2, 0) gives "I:weight_zp=1000;I:pf=2;I:dtype=2;I:flip=0". In these tests dtype 2
// selects the 8-bit layout, 10 output bytes per value, and dtype 3 the 16-bit layout, 20 bytes per
// value.
std::string Attr(long zp, long pf, long dtype, long flip) {
  return "I:weight_zp=" + std::to_string(zp) + ";I:pf=" + std::to_string(pf) + ";I:dtype=" + std::to_string(dtype) +
         ";I:flip=" + std::to_string(flip);
}

TEST(GenBiasCPU, WorkedExampleOfBothLayouts) {
  Bytes out;
  // One group of two takes 2 * 8 bias bytes and then 2 * 2 zero-point bytes, 20 in all. 5.7
  // truncates to 5 and -2.9 to -2, which is 0xFE followed by seven 0xFF bytes; 1000 is 0x03E8, low
  // byte first.
  ASSERT_TRUE(Pack<float>("GenBiasCPU", Attr(1000, 2, 2, 0), {5.7f, -2.9f}, HX_Float32, &out, 20));
  EXPECT_EQ(out, (Bytes{0x05, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xE8, 0x03, 0xE8, 0x03}));
  ASSERT_TRUE(Pack<float>("GenBiasCPU_float", Attr(1000, 2, 3, 0), {5.7f, -2.9f}, HX_Float32, &out, 40));
  // Here a bias takes 16 bytes: its low 40 bits in the first 8-byte word and bits 40 to 55 in the
  // second, so -2 becomes FE FF FF FF FF and then FF FF. The zero point is split into 9 low bits
  // and the rest: 1000 = 1 * 512 + 488, stored as 0x01E8 and 1.
  const Bytes wide = {0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0,
                      0xE8, 0x01, 0x01, 0x00, 0xE8, 0x01, 0x01, 0x00};
  EXPECT_EQ(out, wide);
  // With flip the bias fields change places; the zero-point fields stay.
  ASSERT_TRUE(Pack<float>("GenBiasCPU_float", Attr(1000, 2, 3, 1), {5.7f, -2.9f}, HX_Float32, &out, 40));
  Bytes flipped = wide;
  // Swaps the two 16-byte bias cells. Bytes 32 to 39, the zero-point pairs, keep the values copied
  // from the unflipped result.
  std::memcpy(flipped.data(), wide.data() + 16, 16);
  std::memcpy(flipped.data() + 16, wide.data(), 16);
  EXPECT_EQ(out, flipped);
}

// In the 16-bit layout the zero point is cut into 9 low bits and 7 bits above them. 70000 = 136 *
// 512 + 368 stores 368 (0x170) and 136 & 0x7F = 8, and -1 fills both fields with ones. The 8-bit
// layout keeps the low 16 bits: 70000 & 0xFFFF = 0x1170.
TEST(GenBiasCPU, ZeroPointFields) {
  const struct {
    long zp;
    long dtype;
    Bytes field;  // the zero-point cell (16-bit layout) or word (8-bit layout)
  } rows[] = {
      {300, 3, {0x2C, 0x01, 0x00, 0x00}}, {511, 3, {0xFF, 0x01, 0x00, 0x00}}, {512, 3, {0x00, 0x00, 0x01, 0x00}},
      {1000, 3, {0xE8, 0x01, 0x01, 0x00}}, {70000, 3, {0x70, 0x01, 0x08, 0x00}}, {-1, 3, {0xFF, 0x01, 0x7F, 0x00}},
      {-1, 2, {0xFF, 0xFF}}, {70000, 2, {0x70, 0x11}},
  };
  for (const auto& r : rows) {
    Bytes out;
    const long bytes = r.dtype == 2 ? 10 : 20;
    ASSERT_TRUE(Pack<int32_t>("GenBiasCPU_int32_t", Attr(r.zp, 1, r.dtype, 0), {7}, HX_Int32, &out, bytes));
    // With a single value the zero-point field comes last, so it is compared from the end of the
    // output: bytes 8 and 9 in the 8-bit layout, 16 to 19 in the 16-bit one.
    EXPECT_EQ(Bytes(out.end() - static_cast<long>(r.field.size()), out.end()), r.field) << r.zp << " " << r.dtype;
  }
}

// The second word keeps 16 bits, so bit 55 is the highest that survives. 2^55 and -2^55 therefore
// give the same cell, and 2^56 leaves nothing but zeros.
TEST(GenBiasCPU, BiasCells) {
  const struct {
    int64_t v;
    uint64_t low, high;
  } rows[] = {
      {-1, 0xFFFFFFFFFFull, 0xFFFF}, {int64_t{1} << 40, 0, 1}, {int64_t{1} << 55, 0, 0x8000},
      {-(int64_t{1} << 55), 0, 0x8000}, {int64_t{1} << 56, 0, 0}, {255, 255, 0}, {-129, 0xFFFFFFFF7Full, 0xFFFF},
  };
  for (const auto& r : rows) {
    Bytes out;
    ASSERT_TRUE(Pack<int64_t>("GenBiasCPU_int64_t", Attr(0, 1, 3, 0), {r.v}, HX_Int64, &out, 20));
    uint64_t low = 0, high = 0;
    // Both words are stored low byte first, so they are rebuilt from byte 7 down to byte 0.
    for (int i = 7; i >= 0; --i) {
      low = (low << 8) | out[i];
      high = (high << 8) | out[8 + i];
    }
    EXPECT_EQ(low, r.low) << r.v;
    EXPECT_EQ(high, r.high) << r.v;
  }
}

// The value packed for each element type: biases widen with their sign,
// floats truncate toward zero with NaN 0 and saturate at the 64-bit limits.
TEST(GenBiasCPU, ValuesOfEveryElementType) {
  // Reads the j-th 8-byte word of the 8-bit layout. This indexing holds because the calls below
  // set pf to the number of values: a second group would put the first group's zero-point bytes
  // between the words.
  auto word = [](const Bytes& out, int j) {
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | out[8 * j + i];
    return static_cast<int64_t>(w);
  };
  Bytes out;
  ASSERT_TRUE(Pack<signed char>("GenBiasCPU_int8_t", Attr(0, 2, 2, 0), {-1, 5}, HX_Int8, &out, 20));
  EXPECT_EQ(word(out, 0), -1);
  // The byte 0xFF has to widen to 255 here, whereas the signed -1 above has to become eight 0xFF
  // bytes.
  ASSERT_TRUE(Pack<unsigned char>("GenBiasCPU_uint8_t", Attr(0, 1, 2, 0), {255}, HX_Uint8, &out, 10));
  EXPECT_EQ(word(out, 0), 255);
  ASSERT_TRUE(Pack<double>("GenBiasCPU_double", Attr(0, 6, 2, 0), {2.9, -2.9, -0.5, NAN, 1e30, -INFINITY},
                           HX_Float64, &out, 60));
  // C++ leaves the conversion of NaN or 1e30 to int64_t undefined, so the expected 0 and the two
  // limits are the operator's own rule and not that of a plain cast.
  const int64_t want[] = {2, -2, 0, 0, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  for (int j = 0; j < 6; ++j) EXPECT_EQ(word(out, j), want[j]) << j;
}

TEST(GenBiasCPU, GroupsFlipAndTrailingBytes) {
  // pf = 3 over 1..6 with flip: group 0 holds 3 2 1, group 1 holds 6 5 4.
  Bytes out;
  ASSERT_TRUE(Pack<int32_t>("GenBiasCPU_int32_t", Attr(0, 3, 2, 1), {1, 2, 3, 4, 5, 6}, HX_Int32, &out, 60));
  const int order[] = {3, 2, 1, 6, 5, 4};
  // A group of three takes 3 * 8 + 3 * 2 = 30 bytes. For k = 4 the index is 30 + 8 = 38, the low
  // byte of the second word in group 1, which must be 5.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(out[(k / 3) * 30 + (k % 3) * 8], order[k]) << k;
  // n = 10, pf = 4: two groups; the values 8 and 9 and the bytes behind the
  // groups stay as they were.
  std::vector<int32_t> ten(10, 1);
  ASSERT_TRUE(Pack<int32_t>("GenBiasCPU_int32_t", Attr(0, 4, 2, 0), ten, HX_Int32, &out, 100));
  // Two groups of 40 bytes end at byte 79, the last zero-point byte of the second group. It is 0
  // and no longer 0xAA, which shows that this group was written to its end.
  EXPECT_EQ(out[79], 0x00);
  EXPECT_EQ(Bytes(out.begin() + 80, out.end()), Bytes(20, 0xAA));
  // pf's low 32 bits count: 2^32 + 3 groups by 3.
  ASSERT_TRUE(Pack<int32_t>("GenBiasCPU_int32_t", Attr(0, (1L << 32) + 3, 2, 0), {1, 2, 3}, HX_Int32, &out, 30));
  // The third bias word starts at byte 16 if the group size came out as 3. The shift in the
  // attribute needs a 64-bit long.
  EXPECT_EQ(out[16], 3);
}

// With pf = 1 each value forms its own 10-byte record. The biases are all different, so a record
// that is missing, repeated or written to another group's place shows up as a wrong word.
TEST(GenBiasCPU, PoolPathPacksEveryGroup) {
  std::vector<int32_t> values(6000);
  for (int i = 0; i < 6000; ++i) values[i] = i - 3000;
  Bytes out;
  ASSERT_TRUE(Pack<int32_t>("GenBiasCPU_int32_t", Attr(5, 1, 2, 0), values, HX_Int32, &out, 60000));
  for (int g = 0; g < 6000; ++g) {
    int64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | out[g * 10 + i];
    ASSERT_EQ(w, g - 3000) << g;
    ASSERT_EQ(out[g * 10 + 8], 5) << g;
  }
}

TEST(GenBiasCPU, Refused) {
  // The four input values need 4 * 10 or 4 * 20 output bytes, so 39 and 79 are one byte short.
  // 2^32 has 32 zero low bits and counts as pf 0. The last two rows, without flip and with pf
  // under F, still get through ParserConfig, and it is Run that fails.
  const struct {
    std::string attr;
    long out_bytes;
    const char* printed;
  } rows[] = {
      {Attr(0, 0, 2, 0), 40, "pf 0 gives no group size"},
      {Attr(0, -2, 2, 0), 40, "pf -2 gives no group size"},
      {Attr(0, 1L << 32, 2, 0), 40, "gives no group size"},
      {Attr(0, 2, 2, 0), 39, "the output must hold 40 bytes"},
      {Attr(0, 2, 3, 0), 79, "the output must hold 80 bytes"},
      {"I:weight_zp=0;I:pf=2;I:dtype=2", 40, ""},
      {"I:weight_zp=0;F:pf=2;I:dtype=2;I:flip=0", 40, ""},
  };
  for (const auto& r : rows) {
    Bytes out;
    // GoogleTest allows one stdout capture at a time, so each pass has to collect the text before
    // the next pass starts a new capture.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Pack<int32_t>("GenBiasCPU_int32_t", r.attr, {1, 2, 3, 4}, HX_Int32, &out, r.out_bytes)) << r.attr;
    EXPECT_NE(testing::internal::GetCapturedStdout().find(r.printed), std::string::npos) << r.attr;
    // A refused run must not have written part of its output before it gave up.
    EXPECT_EQ(out, Bytes(static_cast<size_t>(r.out_bytes), 0xAA)) << r.attr;
  }
}

// RearrangeCoefBias on coefficients [c0, c1, c2, c3] of T and c0 biases.
template <typename T>
struct Rearranged {
  std::vector<T> coef;
  std::vector<int64_t> bias;
  std::vector<std::vector<long>> shapes;
  std::vector<T> out0;
  Bytes out1;
  // Stays false both when shape derivation refuses the input and when Run fails. In the first case
  // out0 and out1 are still empty.
  bool ok = false;
};

template <typename T>
Rearranged<T> Rearrange(const std::string& key, const std::vector<long>& shape, long group, long zp) {
  Rearranged<T> r;
  long n = 1;
  for (long d : shape) n *= d;
  r.coef.resize(static_cast<size_t>(n));
  // The values run from 1 to 250: they fit uint8_t, and because none is 0, a coefficient cannot be
  // mistaken for padding.
  for (long i = 0; i < n; ++i) r.coef[i] = static_cast<T>(i % 250 + 1);
  r.bias.resize(static_cast<size_t>(shape[0]));
  // At most 40 channels are used here, so a bias is at most 139 and fits the lowest byte of its
  // cell.
  for (long i = 0; i < shape[0]; ++i) r.bias[i] = 100 + i;
  auto op = CreateOpPlugin(key);
  EXPECT_TRUE(op->ParserConfig({"coef", "I:group=" + std::to_string(group) + ";I:zp=" + std::to_string(zp)}));
  const HX_DataType code = sizeof(T) == 1 ? HX_Uint8 : HX_Uint16;
  std::vector<Tensor> inputs = {Tensor(r.coef.data(), shape, code, 0),
                                Tensor(r.bias.data(), {shape[0]}, HX_Int64, 0)};
  if (!op->DynamicShapeDerived(inputs, r.shapes)) return r;
  long n0 = 1, n1 = 1;
  for (long d : r.shapes[0]) n0 *= d;
  for (long d : r.shapes[1]) n1 *= d;
  // The outputs take their sizes from the derived shapes, so derivation has to come first. The
  // fill values differ from the zeros that padding must write.
  r.out0.assign(static_cast<size_t>(n0), T(0xEE));
  r.out1.assign(static_cast<size_t>(n1), 0xAA);
  std::vector<Tensor> outputs = {Tensor(r.out0.data(), r.shapes[0], code, 0), Tensor(r.out1.data(), r.shapes[1], HX_Uint8, 0)};
  r.ok = op->Run(inputs, outputs);
  return r;
}

TEST(RearrangeCoefBias, SixteenBitBlockOfTwentyChannels) {
  auto r = Rearrange<uint16_t>("RearrangeCoefBias_uint16_t", {20, 3, 3, 3}, 1, 4660);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.shapes, (std::vector<std::vector<long>>{{1, 3, 3, 1, 32, 32}, {640}}));
  // out0[0][y][x][0][row][i]: row 31 holds channel 0, row 12 channel 19,
  // rows 0 to 11 the zero channels 20 to 31; input channels 3 to 31 are 0.
  auto at = [&](int y, int x, int row, int i) { return r.out0[((y * 3 + x) * 32 + row) * 32 + i]; };
  auto coef = [&](int ch, int y, int x, int i) { return r.coef[((ch * 3 + y) * 3 + x) * 3 + i]; };
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) {
      for (int row = 0; row < 32; ++row) {
        for (int i = 0; i < 32; ++i) {
          // Channels are stored in reverse row order: channel 0 is in row 31 and channel 19 in row
          // 12.
          const int ch = 31 - row;
          const uint16_t want = ch < 20 && i < 3 ? coef(ch, y, x, i) : 0;
          ASSERT_EQ(at(y, x, row, i), want) << y << x << " " << row << " " << i;
        }
      }
    }
  }
  // Channel j's cell: low 40 bits, then bits 40.. masked to 40 bits; 20 to
  // 31 are zero; then every channel's zero-point pair 4660 -> 52, 9.
  for (int j = 0; j < 32; ++j) {
    const uint8_t* cell = r.out1.data() + 16 * j;
    EXPECT_EQ(cell[0], j < 20 ? 100 + j : 0) << j;
    EXPECT_EQ(Bytes(cell + 1, cell + 16), Bytes(15, 0)) << j;
    // The zero-point pairs start behind the 32 cells of 16 bytes, at byte 512. The padding
    // channels 20 to 31 get the pair as well.
    EXPECT_EQ(Bytes(r.out1.begin() + 512 + 4 * j, r.out1.begin() + 516 + 4 * j), (Bytes{52, 0, 9, 0})) << j;
  }
}

TEST(RearrangeCoefBias, SixteenBitBiasWords) {
  auto op = CreateOpPlugin("RearrangeCoefBias_uint16_t");
  ASSERT_TRUE(op->ParserConfig({"coef", "I:group=1;I:zp=0"}));
  std::vector<uint16_t> coef(2 * 32, 1);
  std::vector<int64_t> bias = {-1, (int64_t{1} << 40) + 5};
  std::vector<uint16_t> out0(32 * 32);
  Bytes out1(640, 0xAA);
  std::vector<Tensor> inputs = {Tensor(coef.data(), {2, 1, 1, 32}, HX_Uint16, 0), Tensor(bias.data(), {2}, HX_Int64, 0)};
  std::vector<Tensor> outputs = {Tensor(out0.data(), {1, 1, 1, 1, 32, 32}, HX_Uint16, 0),
                                 Tensor(out1.data(), {40}, HX_Uint8, 0)};
  // The bias record shape is n x 20 bytes: 32 channels give 640.
  std::vector<std::vector<long>> shapes;
  ASSERT_TRUE(op->DynamicShapeDerived(inputs, shapes));
  EXPECT_EQ(shapes[1], std::vector<long>{640});
  // Two channels would need 2 * 20 = 40 bytes, but the record covers the padded block of 32, so
  // the derived shape has to replace the first one before Run.
  outputs[1] = Tensor(out1.data(), shapes[1], HX_Uint8, 0);
  ASSERT_TRUE(op->Run(inputs, outputs));
  // The second word holds 40 bits here, so -1 sets five bytes in both words; in GenBiasCPU's
  // 16-bit layout it sets two bytes of the second word.
  const Bytes ones40 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
  EXPECT_EQ(Bytes(out1.begin(), out1.begin() + 8), ones40);
  EXPECT_EQ(Bytes(out1.begin() + 8, out1.begin() + 16), ones40);
  EXPECT_EQ(Bytes(out1.begin() + 16, out1.begin() + 24), (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(out1.begin() + 24, out1.begin() + 32), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RearrangeCoefBias, EightBitBlockOfFortyChannels) {
  auto r = Rearrange<uint8_t>("RearrangeCoefBias", {40, 1, 1, 3}, 1, 1000);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.shapes, (std::vector<std::vector<long>>{{1, 1, 1, 1, 64, 64}, {640}}));
  for (int row = 0; row < 64; ++row) {
    const int ch = 63 - row;
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(r.out0[row * 64 + i], ch < 40 && i < 3 ? r.coef[ch * 3 + i] : 0) << row << " " << i;
    }
  }
  // 40 biases, 24 zero words, then 64 copies of 1000 & 0x1ff = 488.
  for (int j = 0; j < 64; ++j) {
    EXPECT_EQ(Bytes(r.out1.begin() + 8 * j, r.out1.begin() + 8 * j + 8),
              (Bytes{static_cast<uint8_t>(j < 40 ? 100 + j : 0), 0, 0, 0, 0, 0, 0, 0})) << j;
    // The zero point is cut to 9 bits here, unlike GenBiasCPU's 8-bit layout, where 1000 is stored
    // whole as E8 03.
    EXPECT_EQ(Bytes(r.out1.begin() + 512 + 2 * j, r.out1.begin() + 514 + 2 * j), (Bytes{0xE8, 0x01})) << j;
  }
}

TEST(RearrangeCoefBias, GroupsShareABlock) {
  // 16-bit, g = 4, [32, 1, 1, 8]: e' = 8, n = 32, one block; only the input
  // channels are padded.
  auto r = Rearrange<uint16_t>("RearrangeCoefBias_uint16_t", {32, 1, 1, 8}, 4, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.shapes[0], (std::vector<long>{1, 1, 1, 1, 32, 32}));
  // Row 31 is output channel 0, and its 8 inputs fill columns 0 to 7. Row 0 is channel 31, whose
  // first coefficient is number 31 * 8 = 248; column 8 is the first padded one.
  EXPECT_EQ(r.out0[31 * 32 + 7], r.coef[7]);
  EXPECT_EQ(r.out0[0 * 32 + 0], r.coef[31 * 8]);
  EXPECT_EQ(r.out0[31 * 32 + 8], 0);
  // 16 channels of 16-bit coefficients fill no block of 32: nothing written.
  auto none = Rearrange<uint16_t>("RearrangeCoefBias_uint16_t", {16, 1, 1, 3}, 1, 0);
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.shapes[0][0], 0);
  // Run succeeds and leaves the 16 * 20 = 320 derived bytes as they were, so a caller cannot take
  // success as proof that the record was filled.
  EXPECT_EQ(none.out1, Bytes(320, 0xAA));
}

// c1 or c2 of 0: the coefficient blocks hold nothing, yet each block of
// channels still gets its 640-byte bias record. The shapes come from
// ShapeDerived (DynamicShapeDerived refuses inputs without elements).
TEST(RearrangeCoefBias, EmptyKernelPlaneStillWritesTheBiasRecords) {
  const struct {
    const char* key;
    std::vector<long> coef;
    long block;  // B
    long cell;   // bytes per channel in the first area
  } cases[] = {
      {"RearrangeCoefBias", {40, 0, 1, 3}, 64, 8},
      {"RearrangeCoefBias_uint8_t", {40, 1, 0, 3}, 64, 8},
      {"RearrangeCoefBias_uint16_t", {20, 0, 3, 3}, 32, 16},
      {"RearrangeCoefBias_uint16_t", {20, 3, 0, 3}, 32, 16},
  };
  for (const auto& c : cases) {
    auto op = CreateOpPlugin(c.key);
    ASSERT_TRUE(op->ParserConfig({"coef", "I:group=1;I:zp=1000"}));
    const long c0 = c.coef[0];
    std::vector<int64_t> bias(static_cast<size_t>(c0));
    for (long i = 0; i < c0; ++i) bias[i] = 100 + i;
    std::vector<std::vector<long>> shapes;
    ASSERT_TRUE(op->ShapeDerived({c.coef, {c0}}, shapes)) << c.key;
    ASSERT_EQ(shapes[1], std::vector<long>{640}) << c.key;
    // A single element gives both tensors a non-null pointer, although their shapes hold no
    // elements.
    std::vector<uint64_t> coef(1), out0(1);
    Bytes out1(640, 0xAA);
    const HX_DataType code = c.block == 64 ? HX_Uint8 : HX_Uint16;
    std::vector<Tensor> inputs = {Tensor(coef.data(), c.coef, code, 0), Tensor(bias.data(), {c0}, HX_Int64, 0)};
    std::vector<Tensor> outputs = {Tensor(out0.data(), shapes[0], code, 0), Tensor(out1.data(), shapes[1], HX_Uint8, 0)};
    ASSERT_TRUE(op->Run(inputs, outputs)) << c.key;
    // Biases in channel order, zero past c0; 1000 & 0x1ff = 488 and, for
    // 16-bit coefficients, 1000 >> 9 = 1 in the second area.
    for (long j = 0; j < c.block; ++j) {
      EXPECT_EQ(out1[j * c.cell], j < c0 ? 100 + j : 0) << c.key << " " << j;
      EXPECT_EQ(Bytes(out1.begin() + j * c.cell + 1, out1.begin() + (j + 1) * c.cell),
                Bytes(static_cast<size_t>(c.cell - 1), 0)) << c.key << " " << j;
      const Bytes zp = c.block == 64 ? Bytes{0xE8, 0x01} : Bytes{0xE8, 0x01, 0x01, 0x00};
      // The second area starts at byte 512 for both element sizes: 64 * 8 = 32 * 16.
      const long at = 512 + j * static_cast<long>(zp.size());
      EXPECT_EQ(Bytes(out1.begin() + at, out1.begin() + at + static_cast<long>(zp.size())), zp) << c.key << " " << j;
    }
  }
}

TEST(RearrangeCoefBias, Refused) {
  // 3 does not divide the 20 output channels. -4 does, so that row shows the sign being refused.
  EXPECT_FALSE(Rearrange<uint8_t>("RearrangeCoefBias", {20, 1, 1, 3}, 3, 0).ok);
  EXPECT_FALSE(Rearrange<uint8_t>("RearrangeCoefBias", {20, 1, 1, 3}, 0, 0).ok);
  EXPECT_FALSE(Rearrange<uint8_t>("RearrangeCoefBias", {20, 1, 1, 3}, -4, 0).ok);
  // Fewer biases than output channels, and a coefficient tensor of 3 dimensions.
  auto op = CreateOpPlugin("RearrangeCoefBias");
  ASSERT_TRUE(op->ParserConfig({"coef", "I:group=1;I:zp=0"}));
  std::vector<uint8_t> coef(40 * 3);
  std::vector<int64_t> bias(39);
  std::vector<uint8_t> out0(64 * 64), out1(640);
  // The outputs have the shapes that 40 channels call for, which leaves the bias count as the
  // thing Run objects to.
  std::vector<Tensor> outputs = {Tensor(out0.data(), {1, 1, 1, 1, 64, 64}, HX_Uint8, 0),
                                 Tensor(out1.data(), {640}, HX_Uint8, 0)};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(op->Run({Tensor(coef.data(), {40, 1, 1, 3}, HX_Uint8, 0), Tensor(bias.data(), {39}, HX_Int64, 0)},
                       outputs));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("39 biases for 40 output channels"), std::string::npos);
  std::vector<std::vector<long>> shapes;
  EXPECT_FALSE(op->DynamicShapeDerived({Tensor(coef.data(), {40, 1, 3}, HX_Uint8, 0), Tensor(bias.data(), {39}, HX_Int64, 0)},
                                       shapes));
}

}  // namespace
