// The grid sampler, pooling-mask, unpooling, broadcast, generator and shape
// operators: the broadcast walk and the cubic weights, split runs against
// serial runs of the same data (5000 / 5001 elements, overlapping windows,
// repeated indices), and the failure tables, through plugins made by key.
// Values over many shapes and types are compared with numpy and PyTorch in
// test_image_ops.py and test_broadcast_shape_ops.py.
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_op/ExpandHelper.h"
#include "cpu_op/broadcast_walk.h"
#include "cpu_op/cubic_weights.h"
#include "opregister/registry.h"

namespace {

using Shapes = std::vector<std::vector<long>>;

// An empty shape gives 1, since a tensor of rank 0 holds one element; a dimension of 0 gives 0.
long Count(const std::vector<long>& shape) {
  long n = 1;
  for (long d : shape) n *= d;
  return n;
}

// Types that are not named here, the 64-bit ones among them, count as 8 bytes.
long ElemSize(HX_DataType t) {
  switch (t) {
    case HX_Int8: case HX_Uint8: return 1;
    case HX_Int16: case HX_Uint16: return 2;
    case HX_Int32: case HX_Float32: return 4;
    default: return 8;
  }
}

// A tensor with its own storage; values are given as doubles and stored in
// the element type.
struct Buffer {
  // The storage is zeroed, so elements without a given value are 0; the repeated-index test relies
  // on this for its indices. The 8 spare bytes keep the data pointer non-null for a shape without
  // elements and leave a margin behind the last element that byte comparisons can include.
  Buffer(const std::vector<long>& shape, HX_DataType type, const std::vector<double>& values = {})
      : bytes(static_cast<size_t>(Count(shape) * ElemSize(type) + 8)), tensor(bytes.data(), shape, type, 0) {
    for (size_t i = 0; i < values.size(); ++i) Set(static_cast<long>(i), values[i]);
  }
  // The index counts elements, not bytes, and is not checked against the shape. Integer types drop
  // a fraction, so the tests pass whole numbers that fit the type.
  void Set(long i, double v) {
    switch (tensor.Dtype()) {
      case HX_Int8: reinterpret_cast<int8_t*>(bytes.data())[i] = static_cast<int8_t>(v); break;
      case HX_Uint8: bytes[i] = static_cast<uint8_t>(v); break;
      case HX_Int16: reinterpret_cast<int16_t*>(bytes.data())[i] = static_cast<int16_t>(v); break;
      case HX_Int32: reinterpret_cast<int32_t*>(bytes.data())[i] = static_cast<int32_t>(v); break;
      case HX_Int64: reinterpret_cast<int64_t*>(bytes.data())[i] = static_cast<int64_t>(v); break;
      case HX_Float32: reinterpret_cast<float*>(bytes.data())[i] = static_cast<float>(v); break;
      default: reinterpret_cast<double*>(bytes.data())[i] = v; break;
    }
  }
  // T is the caller's choice and is not checked against the tensor's type, so the two have to be
  // kept in step.
  template <typename T>
  const T* Data() const { return reinterpret_cast<const T*>(bytes.data()); }
  // Members are initialised in declaration order, so bytes must stay above tensor, which is built
  // from bytes.data(). The tensor refers to this object's storage; a copied Buffer would carry a
  // tensor over the bytes of its source, which is why buffers that are handed around sit behind a
  // unique_ptr.
  std::vector<uint8_t> bytes;
  Tensor tensor;
};

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. Null can therefore come back, and DeriveAndRun tests for it.
std::shared_ptr<OpPlugin> Make(const std::string& key, const std::string& attr) {
  auto op = CreateOpPlugin(key);
  EXPECT_NE(op, nullptr) << key;
  if (op) {
    EXPECT_TRUE(op->ParserConfig({"layer", attr})) << attr;
  }
  return op;
}

// Derives the output shape like the graph runtime and runs; out receives
// the output (of out_type). False when either step fails.
bool DeriveAndRun(const std::string& key, const std::string& attr, const std::vector<Tensor>& inputs,
                  HX_DataType out_type, std::unique_ptr<Buffer>* out) {
  // One instance has to serve both steps, since a plugin may keep what it derived for Run:
  // DynRepeat refuses to run without a successful derivation.
  auto op = Make(key, attr);
  Shapes shapes;
  // Leaves before out is assigned, so after a failed derivation the caller's pointer is as it was.
  // After a failed Run it holds the allocated buffer.
  if (!op || !op->DynamicShapeDerived(inputs, shapes)) return false;
  *out = std::make_unique<Buffer>(shapes[0], out_type);
  // The vector gets a copy of the tensor, but that copy refers to the same storage, so what Run
  // writes is found in the caller's buffer.
  std::vector<Tensor> outputs = {(*out)->tensor};
  return op->Run(inputs, outputs);
}

// ---- the broadcast walk --------------------------------------------------

TEST(BroadcastWalk, CursorFollowsTheWalkFromEveryStart) {
  // Input and output have equal rank, and each input dimension divides its output dimension. [2,
  // 1, 3] to [4, 5, 6] mixes the kinds: axis 0 is tiled twice, axis 1 is broadcast five times and
  // axis 2 is tiled twice.
  const struct {
    std::vector<long> in_dims, out;
  } cases[] = {
      {{1, 3, 1}, {2, 3, 4}}, {{2, 3}, {4, 3}}, {{2, 1, 3}, {4, 5, 6}}, {{1}, {7}}, {{3}, {9}},
      {{2, 1, 2, 1, 3}, {2, 2, 4, 3, 6}},
  };
  for (const auto& c : cases) {
    const std::vector<long> in_strides = ComputeStrides(c.in_dims), out_strides = ComputeStrides(c.out);
    const cpu_op::BroadcastWalk walk(static_cast<int64_t>(c.out.size()), c.in_dims.data(), in_strides.data(),
                                     out_strides.data());
    const long n = Count(c.out);
    // Steps of 5 put many starts in the middle of an inner row, where a task of a split fill may
    // also begin. The cursor then has to work out its position on every axis from the start alone.
    for (long start = 0; start < n; start += 5) {
      cpu_op::BroadcastCursor cursor(walk, start);
      for (long i = start; i < n; ++i, cursor.Next()) {
        // The walk finds the source from i directly, while the cursor carries its position from
        // step to step. A wrong carry at the end of an axis would show at the next element.
        ASSERT_EQ(cursor.Source(), walk.Source(i)) << "start " << start << " position " << i;
      }
    }
  }
}

// [3, 1] to [2, 3, 4]: output i takes input (i mod 12) / 4; [2, 3] tiled to
// [4, 3]: rows 0, 1, 0, 1.
TEST(BroadcastWalk, BroadcastAndTileSources) {
  // Traced for output 17: 17 / 12 = 1 wraps to 0 on the first axis of length 1, the remaining 5
  // gives 5 / 4 = 1 on the second, and the last axis wraps to 0. The source is element 1, the same
  // as (17 mod 12) / 4.
  const long dims_b[] = {1, 3, 1}, in_b[] = {3, 1, 1}, out_b[] = {12, 4, 1};
  const cpu_op::BroadcastWalk broadcast(3, dims_b, in_b, out_b);
  for (long i = 0; i < 24; ++i) EXPECT_EQ(broadcast.Source(i), (i % 12) / 4) << i;
  // Output 10 is row 3, column 1. Row 3 wraps to 3 mod 2 = 1, so the source is 1 * 3 + 1 = 4.
  const long dims_t[] = {2, 3}, in_t[] = {3, 1}, out_t[] = {3, 1};
  const cpu_op::BroadcastWalk tile(2, dims_t, in_t, out_t);
  for (long i = 0; i < 12; ++i) EXPECT_EQ(tile.Source(i), (i / 3 % 2) * 3 + i % 3) << i;
}

// Split fills (5000 and more) equal the element-by-element mapping; rank 0
// copies the one element.
TEST(BroadcastWalk, ExpandFillAroundTheSplitEqualsTheMapping) {
  for (long count : {4999L, 5000L, 5001L, 12007L}) {
    const std::vector<long> out_shape = {count};
    for (const std::vector<long>& in_dims : {std::vector<long>{1}, std::vector<long>{count}, std::vector<long>{7}}) {
      if (count % in_dims[0] != 0) continue;
      std::vector<int32_t> in(static_cast<size_t>(in_dims[0]));
      // Input values start at 1, so neither the filler -1 nor a stray 0 can pass for a copied
      // element.
      std::iota(in.begin(), in.end(), 1);
      std::vector<int32_t> out(static_cast<size_t>(count), -1);
      const long in_strides[] = {1}, out_strides[] = {1};
      cpu_op::DoExpandFill<int32_t>(count, in.data(), out.data(), 1, in_dims.data(), in_strides, out_strides, 0);
      // With one input element i % 1 is 0 and the whole output repeats it; with count elements the
      // mapping is the identity.
      for (long i = 0; i < count; ++i) ASSERT_EQ(out[i], in[i % in_dims[0]]) << count << " " << i;
    }
  }
  const int16_t one = 42;
  int16_t out[3] = {0, 0, 0};
  // Rank 0 comes with null dimensions and strides, so the fill must not read them.
  cpu_op::DoExpandFill<int16_t>(3, &one, out, 0, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(out[0] + out[1] + out[2], 3 * 42);
}

TEST(CubicWeights, SumToOneAndSelectTheTapAtZero) {
  for (double t : {0.0, 0.125, 0.5, 0.7, 0.999}) {
    double w[4];
    cpu_op::CubicWeights<double>::Compute(t, w);
    // A sum of 1 means that interpolation leaves a constant image unchanged; the tolerance allows
    // for rounding in the four weights.
    EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0, 1e-12) << t;
  }
  float w[4];
  // Exact comparison is intended here: at 0 the sample lies on the second tap, and the other three
  // must contribute nothing at all.
  cpu_op::CubicWeights<float>::Compute(0.0f, w);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[1], 1.0f);
  EXPECT_EQ(w[2], 0.0f);
  EXPECT_EQ(w[3], 0.0f);
}

// ---- split runs against serial runs --------------------------------------

std::vector<double> Pattern(long n, int mod) {
  // As long as mod shares no factor with 7919, the values run through all residues before they
  // repeat: for mod 13 they go 0, 2, 4 and so on, since 7919 mod 13 is 2. A small mod thus gives
  // many equal elements, while 100003 gives distinct ones for every size used here.
  std::vector<double> v(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) v[i] = static_cast<double>((i * 7919) % mod);
  return v;
}

// The mask of a [1, H, W, C] input computed at once (E = Ho * Wo * C above
// 5000: split) equals the masks of its single channels (serial).
TEST(SplitEqualsSerial, MaxPoolMaskByChannel) {
  for (const std::vector<long>& shape : {std::vector<long>{1, 10, 10, 200}, std::vector<long>{1, 6, 2, 1667},
                                         std::vector<long>{1, 30, 9, 47}}) {
    const std::string attr = "A:kernel_size=[2,2];A:stride=[2,2];A:pad_size=[0,1,0,0];I:round_mode=1";
    Buffer in(shape, HX_Int16, Pattern(Count(shape), 13));
    std::unique_ptr<Buffer> whole;
    ASSERT_TRUE(DeriveAndRun("MaxPoolMask_int16_t", attr, {in.tensor}, HX_Int32, &whole));
    const long c_count = shape[3], pixels = shape[1] * shape[2];
    // Only every 13th channel is run alone, which for 200 channels makes 16 single runs, from
    // channel 0 to channel 195.
    for (long c = 0; c < c_count; c += 13) {
      Buffer one({1, shape[1], shape[2], 1}, HX_Int16);
      // Channels are the innermost dimension, so pixel p of channel c lies at p * c_count + c. The
      // copy turns one channel into a [1, H, W, 1] input.
      for (long p = 0; p < pixels; ++p) one.Set(p, in.Data<int16_t>()[p * c_count + c]);
      std::unique_ptr<Buffer> part;
      ASSERT_TRUE(DeriveAndRun("MaxPoolMask_int16_t", attr, {one.tensor}, HX_Int32, &part));
      const long cells = part->tensor.Size();
      for (long q = 0; q < cells; ++q) {
        // The two runs can agree only if a mask entry is a position within the H x W plane. An
        // index that also counted channels would differ between an input of 200 channels and one
        // of a single channel.
        ASSERT_EQ(whole->Data<int32_t>()[q * c_count + c], part->Data<int32_t>()[q]) << c << " " << q;
      }
    }
  }
}

// Overlapping windows (kernel 3, stride 1): the unpooling of four images at
// once (split) equals that of each image alone (serial), where the later
// window wins.
TEST(SplitEqualsSerial, IndexMaxUnpoolOverlappingWindowsByImage) {
  // With kernel 3, stride 1 and padding 1 the pooled size is (24 + 2 - 3) / 1 + 1 = 24, so the
  // pooled values have the same shape as the source. The output plane of 26 x 27 is larger than
  // the source plane.
  const std::string attr =
      "A:kernel_size=[3,3];A:stride=[1,1];A:pad_size=[1,1,1,1];A:index_kernel_size=[3,3];A:index_stride=[1,1];"
      "A:index_pad_size=[1,1,1,1];I:zp=-1;A:output_size=[26,27]";
  const std::vector<long> src_shape = {4, 24, 24, 8}, pooled_shape = {4, 24, 24, 8};
  // Only five different values occur, so a full window of nine cells must contain equal ones. Both
  // runs therefore have to settle ties in the same way.
  Buffer source(src_shape, HX_Float32, Pattern(Count(src_shape), 5));
  Buffer values(pooled_shape, HX_Float32, Pattern(Count(pooled_shape), 1009));
  std::unique_ptr<Buffer> whole;
  // The pooled values are input 0, and the source in which the maxima are searched is input 1.
  ASSERT_TRUE(DeriveAndRun("IndexMaxUnPool2D_float", attr, {values.tensor, source.tensor}, HX_Float32, &whole));
  // One image has 24 * 24 * 8 = 4608 input elements and four have 18432. An output image has 5616,
  // so input and output need different offsets for image n.
  const long src_image = Count(src_shape) / 4, val_image = Count(pooled_shape) / 4, out_image = 26 * 27 * 8;
  for (long n = 0; n < 4; ++n) {
    Buffer s({1, 24, 24, 8}, HX_Float32), v({1, 24, 24, 8}, HX_Float32);
    std::memcpy(s.bytes.data(), source.Data<float>() + n * src_image, src_image * sizeof(float));
    std::memcpy(v.bytes.data(), values.Data<float>() + n * val_image, val_image * sizeof(float));
    std::unique_ptr<Buffer> part;
    ASSERT_TRUE(DeriveAndRun("IndexMaxUnPool2D_float", attr, {v.tensor, s.tensor}, HX_Float32, &part));
    // The whole image is compared as bytes, so cells that no window reached are covered too.
    ASSERT_EQ(0, std::memcmp(part->bytes.data(), whole->Data<float>() + n * out_image, out_image * sizeof(float))) << n;
  }
}

// Every 2 x 2 window of a 3 x 3 plane chooses the centre; the value of the
// last window in loop order stays there.
TEST(SplitEqualsSerial, LaterWindowWins) {
  // The 9 is the only non-zero source element and lies in all four windows. The values 1, 2, 3 and
  // 4 go to the centre in turn and 4 remains. The other eight cells are expected to be 0, the
  // value given as zp.
  Buffer source({1, 3, 3, 1}, HX_Int32, {0, 0, 0, 0, 9, 0, 0, 0, 0});
  Buffer values({1, 2, 2, 1}, HX_Int32, {1, 2, 3, 4});
  const std::string attr =
      "A:kernel_size=[2,2];A:stride=[1,1];A:pad_size=[0,0,0,0];A:index_kernel_size=[2,2];A:index_stride=[1,1];"
      "A:index_pad_size=[0,0,0,0];I:zp=0;A:output_size=[3,3]";
  std::unique_ptr<Buffer> out;
  ASSERT_TRUE(DeriveAndRun("IndexMaxUnPool2D_int32_t", attr, {values.tensor, source.tensor}, HX_Int32, &out));
  const std::vector<int32_t> got(out->Data<int32_t>(), out->Data<int32_t>() + 9);
  EXPECT_EQ(got, (std::vector<int32_t>{0, 0, 0, 0, 4, 0, 0, 0, 0}));
}

// Repeated indices: every element of an image names cell 0, so the element
// last in (h, w) order remains, on the serial path (5000 elements) and on
// the split one (7200).
TEST(SplitEqualsSerial, MaxUnpoolRepeatedIndicesKeepTheLater) {
  // Height 50 gives 2 * 50 * 50 = 5000 values and height 60 gives 6000.
  for (long h : {50L, 60L}) {
    const std::vector<long> shape = {2, h, 50, 1};
    // All values differ for this mod, so finding the last element's value in cell 0 proves that
    // this very element was written last.
    Buffer values(shape, HX_Float64, Pattern(Count(shape), 100003));
    Buffer indices(shape, HX_Int32);
    std::unique_ptr<Buffer> out;
    ASSERT_TRUE(DeriveAndRun("MaxUnpool_double", "A:kernel_size=[2,2];A:stride=[2,2];A:pad_size=[0,0,0,0];"
                             "A:output_size=[2,3]",
                             {values.tensor, indices.tensor}, HX_Float64, &out));
    const long image = h * 50;
    for (long n = 0; n < 2; ++n) {
      // Indices count within one image: index 0 of image 1 means output element 6, because each 2
      // x 3 plane has six cells. The last input element of image n is at (n + 1) * image - 1.
      EXPECT_EQ(out->Data<double>()[n * 6], values.Data<double>()[(n + 1) * image - 1]) << h;
      for (long q = 1; q < 6; ++q) EXPECT_EQ(out->Data<double>()[n * 6 + q], 0.0);
    }
  }
}

// A plane of H or W 0 with padding still has pooled windows, all of them
// empty: the shape comes from ShapeDerived (DynamicShapeDerived refuses an
// input without elements) and every mask entry is r0 * W + c0.
TEST(MaxPoolMask, EmptyPlaneWithPaddingWritesEveryEntry) {
  // In the first case H is 0 and the padding 1 + 1 gives 2 - 1 + 1 = 2 rows of windows; r0 is 0,
  // so the entries are the columns 0, 1 in both rows. In the second W is 0 and every entry is 0.
  // The third repeats each column for two channels and then for two images.
  const struct {
    std::vector<long> in, out;
    std::string pad;
    std::vector<int32_t> mask;
  } cases[] = {
      {{1, 0, 2, 1}, {1, 2, 2, 1}, "[1,1,0,0]", {0, 1, 0, 1}},
      {{1, 2, 0, 1}, {1, 2, 2, 1}, "[0,0,1,1]", {0, 0, 0, 0}},
      {{2, 0, 3, 2}, {2, 1, 3, 2}, "[1,0,0,0]", {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2}},
  };
  for (const auto& c : cases) {
    auto op = Make("MaxPoolMask_float", "A:kernel_size=[1,1];A:stride=[1,1];A:pad_size=" + c.pad);
    Shapes shapes;
    ASSERT_TRUE(op->ShapeDerived({c.in}, shapes)) << c.pad;
    ASSERT_EQ(shapes, Shapes{c.out}) << c.pad;
    // This shape has no elements, yet the spare bytes of Buffer still give Run a non-null data
    // pointer.
    Buffer in(c.in, HX_Float32);
    // Prefilled with 77, which no expected mask contains, so a skipped entry shows up.
    Buffer mask(c.out, HX_Int32, std::vector<double>(Count(c.out), 77.0));
    std::vector<Tensor> outputs = {mask.tensor};
    ASSERT_TRUE(op->Run({in.tensor}, outputs)) << c.pad;
    EXPECT_EQ(std::vector<int32_t>(mask.Data<int32_t>(), mask.Data<int32_t>() + Count(c.out)), c.mask) << c.pad;
  }
}

// ---- failure tables ------------------------------------------------------

struct FailRow {
  std::string key;
  std::string attr;
  std::vector<std::vector<long>> shapes;
  // Runs parallel to shapes: types[i] is the element type of input i, so both lists need the same
  // length.
  std::vector<HX_DataType> types;
  std::vector<long> out_shape;  // the output Run is given
  HX_DataType out_type;
  // An empty string is found in any text, so such a row checks only the refusal and the untouched
  // output, not that nothing was printed.
  std::string printed;  // a part of what is printed
};

TEST(FailureTable, RunRefusesAndPrints) {
  const std::string pool = "A:kernel_size=[2,2];A:stride=[2,2];A:pad_size=[0,0,0,0]";
  // The leading semicolon lets this string be appended to the pooling attributes above.
  const std::string index = ";A:index_kernel_size=[2,2];A:index_stride=[2,2];A:index_pad_size=[0,0,0,0];I:zp=0";
  // Two rows traced: kernel 5 over height 2 with stride 2 gives (2 - 5) / 2 = -1 in integer
  // division, plus 1 makes 0 pooled rows. For the unpooling of a 4 x 4 source, (4 - 2) / 2 + 1 = 2
  // per axis asks for four values, while [1, 2, 3, 1] brings six.
  const FailRow rows[] = {
      {"GridSampler_float", "S:mode=cubic;S:padding_mode=zeros;B:align_corners=true", {{1, 4, 4, 2}, {1, 2, 2, 2}},
       {HX_Float32, HX_Float32}, {1, 2, 2, 2}, HX_Float32, "unknown mode"},
      {"GridSampler_float", "S:mode=bilinear;S:padding_mode=zeros", {{1, 4, 4, 2}, {1, 2, 2, 2}},
       {HX_Float32, HX_Float32}, {1, 2, 2, 2}, HX_Float32, ""},
      {"GridSampler_float", "S:mode=bilinear;S:padding_mode=zeros;B:align_corners=true", {{4, 4, 2}, {1, 2, 2, 2}},
       {HX_Float32, HX_Float32}, {1, 2, 2, 2}, HX_Float32, "do not match"},
      {"GridSampler_float", "S:mode=nearest;S:padding_mode=zeros;B:align_corners=true", {{1, 4, 4, 2}, {1, 2, 2, 2}},
       {HX_Float32, HX_Float32}, {1, 2, 2, 3}, HX_Float32, "was derived"},
      {"GridSampler_double", "S:mode=nearest;S:padding_mode=zeros;B:align_corners=true", {{1, 4, 4, 2}, {1, 2, 2, 2}},
       {HX_Float32, HX_Float64}, {1, 2, 2, 2}, HX_Float64, "8-byte elements are needed"},
      {"MaxPoolMask_float", "A:kernel_size=[0,2];A:stride=[2,2];A:pad_size=[0,0,0,0]", {{1, 4, 4, 1}}, {HX_Float32},
       {1, 2, 2, 1}, HX_Int32, "is refused"},
      {"MaxPoolMask_float", "A:kernel_size=[2,2];A:stride=[0,2];A:pad_size=[0,0,0,0]", {{1, 4, 4, 1}}, {HX_Float32},
       {1, 1, 2, 1}, HX_Int32, "is refused"},
      {"MaxPoolMask_float", "A:kernel_size=[2,2];A:stride=[2];A:pad_size=[0,0,0,0]", {{1, 4, 4, 1}}, {HX_Float32},
       {1, 2, 2, 1}, HX_Int32, "stride holds 1 entries"},
      {"MaxPoolMask_float", "A:kernel_size=[2,2];A:stride=[2,2];A:pad_size=[0,0,0]", {{1, 4, 4, 1}}, {HX_Float32},
       {1, 2, 2, 1}, HX_Int32, "pad_size holds 3 entries"},
      {"MaxPoolMask_float", "A:kernel_size=[5,2];A:stride=[2,2];A:pad_size=[0,0,0,0]", {{1, 2, 4, 1}}, {HX_Float32},
       {1, 1, 2, 1}, HX_Int32, "gives no pooled row"},
      {"MaxPoolMask_float", pool, {{1, 4, 4, 1}}, {HX_Float32}, {1, 2, 2, 1}, HX_Int64, "type checking fail"},
      {"MaxPoolMask_float", "A:kernel_size=[2,2];A:stride=[2,2];A:pad_size=[0,-1,0,0]", {{1, 4, 4, 1}}, {HX_Float32},
       {1, 2, 2, 1}, HX_Int32, "padding -1 is refused"},
      {"MaxPoolMask_float", "A:kernel_size=[2,2];A:pad_size=[0,0,0,0]", {{1, 4, 4, 1}}, {HX_Float32}, {1, 2, 2, 1},
       HX_Int32, "stride is missing"},
      {"IndexMaxUnPool2D_float", "A:kernel_size=[2,2];A:stride=[2,2];A:pad_size=[0,0,0,0];A:index_kernel_size=[3,3];"
       "A:index_stride=[2,2];A:index_pad_size=[0,0,0,0];I:zp=0", {{1, 2, 2, 1}, {1, 4, 4, 1}},
       {HX_Float32, HX_Float32}, {1, 4, 4, 1}, HX_Float32, "IndexMaxUnPool2DOp param error!"},
      {"IndexMaxUnPool2D_float", (pool + ";A:index_kernel_size=[2,2];A:index_stride=[2,2,1];"
       "A:index_pad_size=[0,0,0,0];I:zp=0"), {{1, 2, 2, 1}, {1, 4, 4, 1}}, {HX_Float32, HX_Float32},
       {1, 4, 4, 1}, HX_Float32, "IndexMaxUnPool2DOp param error!"},
      {"IndexMaxUnPool2D_float", (pool + index), {{1, 2, 3, 1}, {1, 4, 4, 1}}, {HX_Float32, HX_Float32},
       {1, 4, 4, 1}, HX_Float32, "the pooled shape [1, 2, 2, 1] needs 4"},
      {"IndexMaxUnPool2D_float", (pool + index + ";A:output_size=[3,4]"), {{1, 2, 2, 1}, {1, 4, 4, 1}},
       {HX_Float32, HX_Float32}, {1, 3, 4, 1}, HX_Float32, "is smaller than input 1's"},
      {"IndexMaxUnPool2D_float", (pool + index + ";A:output_size=[4,4]"), {{1, 2, 2, 1}, {1, 4, 4, 1}},
       {HX_Float32, HX_Float32}, {1, 4, 4, 2}, HX_Float32, "was derived"},
      {"IndexMaxUnPool2D_float", (pool + ";A:output_size=[4,4]"), {{1, 2, 2, 1}, {1, 4, 4, 1}},
       {HX_Float32, HX_Float32}, {1, 4, 4, 1}, HX_Float32, ""},
      {"MaxUnpool_float", (pool + ";A:output_size=[4,4]"), {{1, 2, 2, 1}, {1, 2, 1, 1}},
       {HX_Float32, HX_Int32}, {1, 4, 4, 1}, HX_Float32, "indices must be int32 of shape [1, 2, 2, 1]"},
      {"MaxUnpool_float", (pool + ";A:output_size=[4,4]"), {{1, 2, 2, 1}, {1, 2, 2, 1}},
       {HX_Float32, HX_Int64}, {1, 4, 4, 1}, HX_Float32, "indices must be int32"},
      {"MaxUnpool_float", (pool + ";A:output_size=[4]"), {{1, 2, 2, 1}, {1, 2, 2, 1}},
       {HX_Float32, HX_Int32}, {1, 4, 4, 1}, HX_Float32, "output_size must hold two integers"},
      {"MaxUnpool_float", pool, {{1, 2, 2, 1}, {1, 2, 2, 1}, {2}}, {HX_Float32, HX_Int32, HX_Int32},
       {1, 4, 4, 1}, HX_Float32, "input 2 must hold two int64 values"},
      {"MaxUnpool_float", "A:kernel_size=[2,2];A:pad_size=[0,0,0,0];A:output_size=[4,4]", {{1, 2, 2, 1}, {1, 2, 2, 1}},
       {HX_Float32, HX_Int32}, {1, 4, 4, 1}, HX_Float32, ""},
      {"Expand_float", "A:size=[2,3]", {{3}}, {HX_Float32}, {2, 4}, HX_Float32, "was derived"},
      {"Tile_float", "A:repeats=[2]", {{3}}, {HX_Float32}, {6}, HX_Float64, "type checking fail"},
      {"DynRange_int32_t", "", {{}, {}, {}}, {HX_Int32, HX_Int32, HX_Int32}, {3}, HX_Int32, "was derived"},
      {"Fill_float", "", {{2}, {1}}, {HX_Int32, HX_Float32}, {2, 3}, HX_Float32, "was derived"},
      {"Squeeze", "", {{1, 3}}, {HX_Float32}, {1, 3}, HX_Float32, "was derived"},
      {"DynReshape", "", {{2, 1}, {1}}, {HX_Float32, HX_Int64}, {1, 2}, HX_Float32, "was derived"},
      {"Dim", "I:axis=0", {{2, 3}}, {HX_Float32}, {}, HX_Int32, "type checking fail"},
      {"Shape", "I:dtype=5", {{2, 3}}, {HX_Float32}, {2}, HX_Int32, "type checking fail"},
      {"DynRepeat_float", "I:axis=0", {{2, 3}, {1}}, {HX_Float32, HX_Int32}, {4, 3}, HX_Float32,
       "Run before a successful DynamicShapeDerived"},
  };
  for (const FailRow& r : rows) {
    // Owns the storage that the input tensors refer to, so it has to live until Run returns. With
    // unique_ptr the buffers stay where they are when the vector grows.
    std::vector<std::unique_ptr<Buffer>> keep;
    std::vector<Tensor> inputs;
    for (size_t i = 0; i < r.shapes.size(); ++i) {
      // Every input element is 2, which settles the shapes that are read from data: Fill derives
      // [2, 2] and DynReshape derives [2], and neither matches the output offered. For DynRepeat
      // two repeats would fit [4, 3], so the skipped derivation is what Run refuses.
      keep.push_back(std::make_unique<Buffer>(r.shapes[i], r.types[i], std::vector<double>(Count(r.shapes[i]), 2.0)));
      inputs.push_back(keep.back()->tensor);
    }
    Buffer out(r.out_shape, r.out_type, std::vector<double>(Count(r.out_shape), 77.0));
    // The snapshot includes the spare bytes behind the last element, so a write just past the
    // output is noticed as well as one inside it.
    const std::vector<uint8_t> before = out.bytes;
    std::vector<Tensor> outputs = {out.tensor};
    auto op = Make(r.key, r.attr);
    testing::internal::CaptureStdout();
    const bool ok = op->Run(inputs, outputs);
    // The text is fetched before the expectations run; until then a failure message would land in
    // the capture instead of the test log.
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok) << r.key << " " << r.attr;
    EXPECT_NE(printed.find(r.printed), std::string::npos) << r.key << " " << r.attr << ": " << printed;
    EXPECT_EQ(out.bytes, before) << r.key << " wrote its output";
  }
}

// ---- shape derivation ----------------------------------------------------

struct DeriveRow {
  std::string key, attr;
  std::vector<std::vector<long>> shapes;
  // For a row marked false the out column is not looked at; the shapes must keep their marker
  // instead.
  bool ok;
  std::vector<long> out;
  std::string printed;
};

// Pooling rows traced: 5 cells with kernel 2 and stride 2 give 3 / 2, which round_mode 1 rounds up
// to 2 and the default cuts to 1; plus 1 that makes 3 and 2. Kernel 3 over 2 cells with stride 2
// still gives one window, as (2 - 3) / 2 is 0 in integer division.
TEST(ShapeDerivation, FromShapesAlone) {
  const std::string geometry = "A:kernel_size=[2,2];A:stride=[2,2];A:pad_size=[0,0,0,0]";
  // In Expand, -1 keeps the input dimension, so [2, -1, 4] on [3, 1] gives [2, 3, 4]; a -1 in
  // front of the input's dimensions has nothing to keep and is refused. SelectShape puts the index
  // count on the chosen axis and 1 elsewhere, with a rank-0 index counting as one. MaxUnpool takes
  // the plane from the first two entries of output_size, so the 9 in [5,7,9] does not appear.
  const DeriveRow rows[] = {
      {"GridSampler", "", {{1, 3, 8, 8}, {1, 5, 6, 2}}, true, {1, 5, 6, 8}, ""},
      {"GridSampler", "", {{3, 8, 8}, {1, 5, 6, 2}}, false, {}, "input shape.size = 3!"},
      {"MaxPoolMask", geometry + ";I:round_mode=1", {{1, 5, 5, 3}}, true, {1, 3, 3, 3}, ""},
      {"MaxPoolMask", geometry, {{1, 5, 5, 3}}, true, {1, 2, 2, 3}, ""},
      {"MaxPoolMask", "A:kernel_size=[3,3];A:stride=[2,2];A:pad_size=[0,0,0,0]", {{1, 2, 2, 1}}, true, {1, 1, 1, 1}, ""},
      {"MaxPoolMask", "A:kernel_size=[3,3];A:stride=[1,1];A:pad_size=[1,1,1,1]", {{1, 4, 4, 1}}, true, {1, 4, 4, 1}, ""},
      {"MaxPoolMask", geometry, {{5, 5, 3}}, false, {}, "should be 4D"},
      {"IndexMaxUnPool2D", "A:output_size=[6,8]", {{1, 3, 4, 16}}, true, {1, 6, 8, 16}, ""},
      {"IndexMaxUnPool2D", "", {{1, 3, 4, 16}}, false, {}, "IndexMaxUnPool2DOp output_size from tensor, can't shape derived!"},
      {"MaxUnpool", "A:output_size=[5,7,9]", {{2, 3, 4, 6}}, true, {2, 5, 7, 6}, ""},
      {"MaxUnpool", "", {{2, 3, 4, 6}}, false, {}, "MaxUnpoolOpImpl output_size from tensor, can't shape derived!"},
      {"MaxUnpool", "A:output_size=[5,7]", {{3, 4, 6}}, false, {}, "4D yet shape.size = 3!"},
      {"Expand", "A:size=[2,-1,4]", {{3, 1}}, true, {2, 3, 4}, ""},
      {"Expand", "A:size=[2]", {{3}}, true, {3}, ""},
      {"Expand", "A:size=[-1,3]", {{1}}, false, {}, "size -1 at 0 is refused"},
      {"ExpandAs", "", {{3, 1}, {2, 3, 4}}, true, {2, 3, 4}, ""},
      {"Tile", "A:repeats=[2,1,1]", {{3}}, true, {2, 1, 3}, ""},
      {"Tile", "A:repeats=[]", {{2, 3}}, true, {2, 3}, ""},
      {"Tile", "A:repeats=[3]", {{}}, true, {3}, ""},
      {"DynExpand", "", {{3}}, false, {}, "DynExpandOpImpl not support ShapeDerived"},
      {"DynTile", "", {{3}}, false, {}, "DynTileOpImpl not support ShapeDerived"},
      {"DynRepeat", "", {{3}}, false, {}, "DynRepeatOpPlugin not support ShapeDerived"},
      {"Fill", "", {{3}}, false, {}, "FillOpImpl not support ShapeDerived"},
      {"DynRange", "", {{}}, false, {}, "DynRangeOpPlugin not support ShapeDerived!"},
      {"DynReshape", "", {{6}, {2}}, false, {}, "DynReshapeOpImpl new_shape from tensor, can't shape derived!"},
      {"Dim", "I:axis=0", {}, true, {}, ""},
      {"Shape", "", {{2, 3, 4}}, true, {3}, ""},
      {"Shape", "", {{}}, true, {0}, ""},
      {"SelectShape", "I:axis=-2", {{2, 5, 3}, {3}}, true, {1, 3, 1}, ""},
      {"SelectShape", "I:axis=1", {{2, 5, 3}, {}}, true, {1, 1, 1}, ""},
      {"SelectShape", "I:axis=3", {{2, 5, 3}, {3}}, false, {}, "out of range"},
      {"SelectShape", "I:axis=0", {{}, {3}}, false, {}, "rank 0"},
      {"Squeeze", "", {{1, 3, 1, 2}}, true, {3, 2}, ""},
      {"Squeeze", "A:axis=[-2]", {{1, 3, 1, 2}}, true, {1, 3, 2}, ""},
      {"Squeeze", "", {{1}}, true, {}, ""},
      {"ExpandDims", "I:axis=-3", {{2, 3}}, true, {1, 2, 3}, ""},
      {"ExpandDims", "I:axis=3", {{2, 3}}, false, {}, "out of range"},
  };
  for (const DeriveRow& r : rows) {
    auto op = Make(r.key, r.attr);
    // The marker serves both outcomes: a successful derivation has to replace it rather than
    // append to it, and a refused one has to leave it in place.
    Shapes shapes = {{99}};
    testing::internal::CaptureStdout();
    // No tensors are passed here, so operators whose output shape depends on input values have to
    // refuse.
    const bool ok = op->ShapeDerived(r.shapes, shapes);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, r.ok) << r.key << " " << r.attr;
    EXPECT_NE(printed.find(r.printed), std::string::npos) << r.key << ": " << printed;
    if (r.ok) {
      EXPECT_EQ(shapes, Shapes{r.out}) << r.key << " " << r.attr;
    } else {
      EXPECT_EQ(shapes, Shapes{{99}}) << r.key << " changed its output shapes";
    }
  }
}

// Input 2 gives the plane only without "output_size"; the attribute wins.
TEST(ShapeDerivation, UnpoolPlaneFromAttributeOrInput2) {
  // Input 2 asks for a plane of 8 x 8, different from the attribute's 4 x 6, so the result tells
  // which of the two was used.
  Buffer values({1, 2, 3, 4}, HX_Float32), indices({1, 2, 3, 4}, HX_Int32), size({2}, HX_Int64, {8, 8});
  for (const std::string key : {"MaxUnpool_float", "IndexMaxUnPool2D_float"}) {
    Shapes shapes;
    ASSERT_TRUE(Make(key, "A:output_size=[4,6]")->DynamicShapeDerived({values.tensor, indices.tensor, size.tensor},
                                                                       shapes));
    EXPECT_EQ(shapes, (Shapes{{1, 4, 6, 4}}));
    // A fresh plugin without attributes: the derivation needs no kernel, stride or padding, only
    // the plane from input 2 and the image and channel counts of input 0.
    ASSERT_TRUE(Make(key, "")->DynamicShapeDerived({values.tensor, indices.tensor, size.tensor}, shapes));
    EXPECT_EQ(shapes, (Shapes{{1, 8, 8, 4}}));
    // With neither the attribute nor a third input there is no source for the plane.
    EXPECT_FALSE(Make(key, "")->DynamicShapeDerived({values.tensor, indices.tensor}, shapes));
  }
}

// The bare keys make the float instance, MaxUnpool's the uint8_t one.
TEST(ShapeDerivation, BareKeysMakeTheirInstance) {
  for (const char* op : {"GridSampler", "IndexMaxUnPool2D", "MaxPoolMask", "Expand", "ExpandAs", "DynExpand", "Tile",
                         "DynTile", "DynRepeat", "Fill", "DynRange"}) {
    auto bare = CreateOpPlugin(op), typed = CreateOpPlugin(std::string(op) + "_float");
    // Both pointers are checked before typeid dereferences them, because an unknown key gives
    // null.
    ASSERT_NE(bare, nullptr);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typeid(*bare), typeid(*typed)) << op;
  }
  // MaxUnpool stands apart from the loop because its bare key belongs to another element type, so
  // comparing it with "_float" would fail.
  auto bare = CreateOpPlugin("MaxUnpool"), typed = CreateOpPlugin("MaxUnpool_uint8_t");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(typeid(*bare), typeid(*typed));
}

}  // namespace
