// Random convolutions and poolings tile into lists the block checker accepts,
// or end in one of the tiling's reports; never a crash.
#include <gtest/gtest.h>

#include <string>

#include "compiler_test/block_checker.h"
#include "compiler_test/capture.h"
#include "compiler_test/random_pick.h"
#include "compiler_test/tensor_op.h"
#include "tavcompiler/conv_block.h"
#include "tavcompiler/pool_block.h"

namespace {

using namespace vorda::backend;
using compiler_test::CheckBlocks;

// Searching backwards from position 0 can match only at the start, so the rest of a long text is
// not scanned.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The reports a convolution or pooling tiling may end with.
bool IsTilingReport(const std::string& text) {
  // Entries that end in an open bracket stop before the first number, which differs from case to
  // case. The wording has to match the reports letter for letter, and a report that is not listed
  // here fails the random tests.
  const char* prefixes[] = {
      "can not find valid blocking direction, reason mabye: the size of kernel is more than input.",
      "adj block in_size has problem, now in_size = 0.",
      "please check input ram alloc status.",
      "ram is can store channel(",
      "block step is not positive",
      "block in_size(",
      "dltconv can not find valid blocking direction.",
      "dltconv not support h_valid_w blocking.",
      "dltconv h_valid blocking only support stride h 1",
      "dltconv depth(",
      "dltconv tap rows(",
      "conv not support c direction blocking.",
  };
  for (const char* p : prefixes) {
    if (StartsWith(text, p)) return true;
  }
  return false;
}

using compiler_test::Random;

// The op's tensors as the fronts give them: whole-tensor transfers, the input
// RAM from far too small to more than enough (sometimes none).
template <typename P>
void FillTensors(Random& r, P& param, IOData& io, CeVordaParam& engine, HxShape in, HxShape out) {
  // Three cases in four use dtype 1, the rest draw from 2 to 4.
  const uint32_t dtype = r.Pick(0, 3) == 0 ? r.Pick(2, 4) : 1;
  const uint32_t in_bytes = uint32_t(compiler_test::TensorBytes(in, dtype));
  // One case in twenty gets no input RAM. The others get from 1 byte to a quarter more than the
  // input: for 1000 bytes, 1 to 1251. Inputs have at most 2 * 40 * 40 * 70 = 224000 elements, so
  // the product by 5 stays well inside an int.
  const uint32_t ram = r.Pick(0, 19) == 0 ? 0 : r.Pick(1, int(in_bytes) * 5 / 4 + 1);
  const uint8_t pfs[] = {16, 32, 64};
  auto t = compiler_test::MakeRecordOp<P>(in, out, dtype, ram, pfs[r.Pick(0, 2)]);
  // This replaces the whole param, so callers must set kind, kernel, stride and pads after
  // FillTensors, not before.
  param = t.param;
  io = t.io;
  engine = t.engine;
  engine.te_flag = r.Pick(0, 1) == 1;
}

std::string Describe(const BaseOpParam& p, const IOData& io) {
  const HxShape& i = p.input0.shape;
  const HxShape& o = p.output.shape;
  return "in " + std::to_string(i.depth) + "x" + std::to_string(i.height) + "x" + std::to_string(i.width) + "x" +
         std::to_string(i.channel) + " out " + std::to_string(o.depth) + "x" + std::to_string(o.height) + "x" +
         std::to_string(o.width) + "x" + std::to_string(o.channel) + " dtype " + std::to_string(p.input0.dtype) +
         " ram " + std::to_string(io.input.ram_size);
}

TEST(ConvPoolBlocking, RandomConvolutionsTileIntoCheckedListsOrAReport) {
  // The fixed seed repeats the same cases on every run, so a case number in a failure can be found
  // again. Adding, removing or reordering a draw changes all the cases after it.
  Random r(20261217);
  int blocked = 0;
  int valid_lines = 0;
  {
    for (int n = 0; n < 1500; ++n) {
      ConvParam param;
      IOData io;
      CeVordaParam engine;
      // One in five is an up kind (stride - 1 zeros between input lines),
      // never dilated; see the report for the up kinds left out here.
      const int32_t kind = r.Pick(0, 4) == 0 ? (r.Pick(0, 1) == 0 ? OP_KIND_CONV_UP2 : OP_KIND_CONV_UP5) : OP_KIND_CONV;
      const bool up = kind != OP_KIND_CONV;
      const HxShape dilation{1, !up && r.Pick(0, 2) == 0 ? r.Pick(2, 3) : 1, !up && r.Pick(0, 3) == 0 ? r.Pick(2, 3) : 1,
                             1};
      // Half of the ops dilated along H are held to stride 1, because the valid-line mode reports
      // any other H stride as unsupported. Without this few cases would reach that mode.
      HxShape stride{1, dilation.height > 1 && r.Pick(0, 1) == 0 ? 1 : r.Pick(1, 3), r.Pick(1, 3), 1};
      // Draws inside braces are evaluated from left to right, which keeps the cases the same
      // across compilers. As plain function arguments their order would be open.
      HxShape kernel{1, r.Pick(1, 7), r.Pick(1, 7), 1};
      if (up) {
        // Windows that end on a whole stride: kernel - 1 a multiple of it.
        kernel.height = 1 + stride.height * r.Pick(0, 6 / stride.height);
        // Stride 2 allows kernels of 1, 3, 5 and 7, stride 3 allows 1, 4 and 7, so the upper limit
        // of 7 holds here as well.
        kernel.width = 1 + stride.width * r.Pick(0, 6 / stride.width);
      }
      // Up kinds go without pads (see the report on their padded lists).
      const int32_t ph = up ? 0 : kernel.height - 1;
      const int32_t pw = up ? 0 : kernel.width - 1;
      // Each pad stays below the undilated kernel extent, so the front padding alone cannot hold a
      // whole window.
      const PadShape pad{r.Pick(0, ph), r.Pick(0, ph), r.Pick(0, pw), r.Pick(0, pw), 0, 0, 0, 0};
      const HxShape in{r.Pick(0, 5) == 0 ? 2 : 1, r.Pick(1, 40), r.Pick(1, 40), r.Pick(1, 70)};
      // Output extents of the op: whole windows of the dilated kernel.
      const int32_t dkh = kernel.height + (dilation.height - 1) * (kernel.height - 1);
      const int32_t dkw = kernel.width + (dilation.width - 1) * (kernel.width - 1);
      const int32_t pads_h = pad.h_before + pad.h_after;
      const int32_t pads_w = pad.w_before + pad.w_after;
      // An up kind counts a full stride for each input line: 4 lines at stride 2 under a kernel of
      // 3 give 8 - 3 + 1 = 6. The plain kind needs the test for a negative span because division
      // rounds toward zero: -1 / 2 + 1 would claim one window where none fits.
      const int32_t out_h = up ? in.height * stride.height + pads_h - dkh + 1
                               : (in.height + pads_h - dkh < 0 ? 0 : (in.height + pads_h - dkh) / stride.height + 1);
      const int32_t out_w = up ? in.width * stride.width + pads_w - dkw + 1
                               : (in.width + pads_w - dkw < 0 ? 0 : (in.width + pads_w - dkw) / stride.width + 1);
      if (out_h <= 0 || out_w <= 0) continue;
      const HxShape out{in.depth, out_h, out_w, r.Pick(1, 70)};
      FillTensors(r, param, io, engine, in, out);
      if (dkh > kernel.height && r.Pick(0, 1) == 0) {
        // Room for the plain kernel's rows but not the dilated kernel's: the
        // valid-line mode.
        const uint32_t row = uint32_t(in.width) * uint32_t(in.channel < 4 ? 4 : in.channel) *
                             uint32_t(SizeofDType(param.input0.dtype));
        // Replaces the RAM size drawn in FillTensors. A kernel of 3 at dilation 2 spans 5 rows, so
        // there is room for 3 or 4 of them. The range is never empty, as the dilated kernel is the
        // taller one here.
        io.input.ram_size = uint32_t(r.Pick(kernel.height, dkh - 1)) * row;
      }
      param.kind = kind;
      param.kernel = kernel;
      param.stride = stride;
      param.dilation = dilation;
      param.pad = pad;
      SCOPED_TRACE(testing::Message() << "case " << n << ": " << Describe(param, io) << " kind " << kind << " k "
                                      << kernel.height << "x" << kernel.width << " s " << stride.height << "x" << stride.width << " d "
                                      << dilation.height << "x" << dilation.width << " pad " << pad.h_before << ","
                                      << pad.h_after << "," << pad.w_before << "," << pad.w_after);
      ConvBlock block;
      const auto run = compiler_test::RunRejectable([&] { block.BlockingProcess(&param, &engine, io); });
      if (run.rejected) {
        // A refusal is a valid outcome as long as its text is a known report. The block list is
        // not checked in that case.
        EXPECT_TRUE(IsTilingReport(run.text)) << run.text;
        continue;
      }
      // CheckBlocks returns a description of what is wrong, and an empty one means the list is
      // accepted. The assertion ends the test at the first bad list, and the trace above names its
      // case.
      ASSERT_EQ(CheckBlocks(param, io, block.block_list), "");
      if (block.block_list.size() > 1) ++blocked;
      if (block.block_list[0]->dilation_h != 0) ++valid_lines;
    }
  }
  // These counts keep the test from passing on nothing but reports and single-block lists.
  EXPECT_GT(blocked, 0);
  EXPECT_GT(valid_lines, 0) << "no dilated convolution went by valid lines";
}

TEST(ConvPoolBlocking, RandomPoolingsTileIntoCheckedListsOrAReport) {
  Random r(1217);
  int blocked = 0;
  {
    for (int n = 0; n < 1500; ++n) {
      PoolParam param;
      IOData io;
      CeVordaParam engine;
      const HxShape kernel{1, r.Pick(1, 7), r.Pick(1, 7), 1};
      const HxShape stride{1, r.Pick(1, 3), r.Pick(1, 3), 1};
      // Pads reach at most half the kernel, rounded down: none for a kernel of 1, up to 3 for a
      // kernel of 7.
      const PadShape pad{r.Pick(0, kernel.height / 2), r.Pick(0, kernel.height / 2), r.Pick(0, kernel.width / 2),
                         r.Pick(0, kernel.width / 2), 0, 0, 0, 0};
      const HxShape in{r.Pick(0, 5) == 0 ? 2 : 1, r.Pick(1, 40), r.Pick(1, 40), r.Pick(1, 70)};
      const bool ceil_mode = r.Pick(0, 1) == 1;
      // Output extents of the op, rounded as the op says.
      auto extent = [&](int32_t n_in, int32_t k, int32_t s, int32_t p) {
        const int32_t span = n_in + p - k;
        // For 10 lines, kernel 3 and stride 2 the span is 7: rounding down gives 3 + 1 = 4
        // windows, rounding up 4 + 1 = 5. A kernel larger than the padded input gives -1, and the
        // case is skipped below.
        return span < 0 ? -1 : (ceil_mode ? (span + s - 1) / s : span / s) + 1;
      };
      const int32_t oh = extent(in.height, kernel.height, stride.height, pad.h_before + pad.h_after);
      const int32_t ow = extent(in.width, kernel.width, stride.width, pad.w_before + pad.w_after);
      if (oh <= 0 || ow <= 0) continue;
      // A ceil window that starts past the input and its front pad reads nothing.
      if (ceil_mode && ((oh - 1) * stride.height >= in.height + pad.h_before ||
                        (ow - 1) * stride.width >= in.width + pad.w_before)) {
        continue;
      }
      // Pooling keeps the channel count, so the output takes that of the input instead of a draw
      // of its own.
      FillTensors(r, param, io, engine, in, HxShape{in.depth, oh, ow, in.channel});
      param.kind = OP_KIND_POOL;
      param.kernel = kernel;
      param.stride = stride;
      param.pad = pad;
      param.ceil_mode = ceil_mode;
      // Mode 0 is listed three times to be drawn in three cases out of five; 1 and 3 get one each.
      const int32_t modes[] = {0, 0, 0, 1, 3};
      param.mono_dir = modes[r.Pick(0, 4)];
      SCOPED_TRACE(testing::Message() << "case " << n << ": " << Describe(param, io) << " k "
                                      << kernel.height << "x" << kernel.width << " s " << stride.height << "x" << stride.width << " pad "
                                      << pad.h_before << "," << pad.h_after << "," << pad.w_before << ","
                                      << pad.w_after << " ceil " << ceil_mode << " mode " << param.mono_dir);
      PoolBlock block;
      // The block is declared outside the lambda, so its list can still be read once the guarded
      // call has returned.
      const auto run = compiler_test::RunRejectable([&] { block.BlockingProcess(&param, &engine, io); });
      if (run.rejected) {
        EXPECT_TRUE(IsTilingReport(run.text)) << run.text;
        continue;
      }
      ASSERT_EQ(CheckBlocks(param, io, block.block_list), "");
      if (block.block_list.size() > 1) ++blocked;
    }
  }
  EXPECT_GT(blocked, 0);
}

}  // namespace
