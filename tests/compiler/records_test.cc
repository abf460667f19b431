// Records of the compiler: defaults, CloneFrom between record classes, the
// register-image holder and the engine command records.
#include <gtest/gtest.h>

#include <memory>

#include "compiler_test/capture.h"
#include "talvo_common/engine_records.h"
#include "tavcompiler/tiling.h"

namespace {

using namespace vorda::backend;

// The expected values come in the order of the shape's own braces: depth, height, width, channel.
// A mismatch is reported at these lines and not at the call.
void ExpectShape(const HxShape& s, int32_t d, int32_t h, int32_t w, int32_t c) {
  EXPECT_EQ(s.depth, d);
  EXPECT_EQ(s.height, h);
  EXPECT_EQ(s.width, w);
  EXPECT_EQ(s.channel, c);
}

TEST(OpParamRecords, DefaultsOfNewRecords) {
  const BaseOpParam base;
  EXPECT_EQ(base.kind, 0);
  EXPECT_EQ(base.layer_value, 0u);
  for (const HxInput* t : {&base.input0, &base.input1, &base.output}) {
    EXPECT_TRUE(t->name.empty());
    EXPECT_EQ(t->dtype, 1u);
    EXPECT_EQ(t->zero_point, 0);
    EXPECT_EQ(t->scale, 1.0f);
    // Height and width start at 0, so a shape that nobody filled has no elements, although depth
    // and channel are 1.
    ExpectShape(t->shape, 1, 0, 0, 1);
    EXPECT_EQ(t->data_mode, 0);
  }

  const ConvParam conv;
  EXPECT_EQ(conv.groups, 1);
  EXPECT_EQ(conv.weight_zp, 0);
  EXPECT_EQ(conv.weight_scale, 1.0f);
  ExpectShape(conv.kernel, 1, 0, 0, 1);
  ExpectShape(conv.dilation, 1, 0, 0, 1);
  EXPECT_EQ(conv.actv.type, 0);
  EXPECT_TRUE(conv.actv.slopes.empty());
  EXPECT_EQ(conv.pad.h_before, 0);
  EXPECT_FALSE(conv.module_flag);

  const SliceParam slice;
  EXPECT_EQ(slice.begin_h, 0);
  EXPECT_EQ(slice.step_d, 1);
  EXPECT_EQ(slice.step_c, 1);

  const PoolParam pool;
  ExpectShape(pool.stride, 1, 0, 0, 1);
  // The pooling tests lean on this default: MakePool leaves pool_kind alone and expects the mode
  // of kind 1.
  EXPECT_EQ(pool.pool_kind, 1);
  EXPECT_EQ(pool.mono_dir, 0);
  EXPECT_FALSE(pool.ceil_mode);

  const ReduceFPParam reduce;
  EXPECT_EQ(reduce.reduce_dir, 0);
  EXPECT_FALSE(reduce.fix_mul_en);

  const CeVordaParam ce;
  EXPECT_TRUE(ce.pf_used.empty());
  // An engine record whose mode was not set shows up in the register image as 0xFF in the top byte
  // of word 1.
  EXPECT_EQ(ce.mode, 255);
  EXPECT_EQ(ce.pf_out, 0);
  EXPECT_FALSE(ce.te_flag);
  const CastVordaParam cast;
  EXPECT_EQ(cast.lanes, 32);
  EXPECT_EQ(cast.pf, 1);
  EXPECT_EQ(cast.cast_flag, -1);
  EXPECT_EQ(BilinearFPVordaParam().block_start, 0);
}

TEST(OpParamRecords, DefaultsOfTilingRecords) {
  const DataInfo info;
  EXPECT_FALSE(info.valid);
  EXPECT_EQ(info.addr, 0u);
  EXPECT_EQ(info.ram_mode, 0);
  EXPECT_FALSE(info.keep_offset);
  const BlockOp block;
  EXPECT_FALSE(block.param);
  EXPECT_FALSE(block.row_split);
  EXPECT_EQ(block.start_row, 0);
  EXPECT_EQ(block.coeff_offset, 0);
  EXPECT_EQ(block.coeff_len, 0);
  EXPECT_EQ(block.dilation_h, 0);

  const TeBlock te;
  EXPECT_EQ(te.base_.pf, 64);
  EXPECT_EQ(te.base_.first_dir, kDirNone);
  EXPECT_EQ(te.base_.dir_stride, 1);
  EXPECT_EQ(te.base_.scale_h, 1.0);
  // The three shapes of a block start differently: the capacity has no height or width, the kernel
  // covers a single element and the overlap is zero in each dimension.
  ExpectShape(te.base_.max_cap, 1, 0, 0, 1);
  ExpectShape(te.kernel, 1, 1, 1, 1);
  ExpectShape(te.overlap, 0, 0, 0, 0);
}

// Gives the fields checked after a clone values that differ from the defaults, so a copied field
// can be told from an untouched one. The slopes are filled for the opposite reason: they must be
// missing afterwards.
ConvParam FilledConv() {
  ConvParam c;
  c.kind = 3;
  c.layer_value = 12;
  c.input0.name = "x";
  c.input0.shape = {1, 8, 8, 16};
  c.output.name = "y";
  c.groups = 4;
  c.weight_zp = 7;
  c.kernel = {1, 3, 3, 1};
  c.stride = {1, 2, 2, 1};
  c.dilation = {1, 1, 1, 1};
  c.actv.type = 4;
  c.actv.slopes = {0.5f, 0.25f};
  c.pad.h_before = 1;
  c.module_flag = true;
  return c;
}

TEST(OpParamRecords, CloneFromCopiesWhatBothClassesShare) {
  const ConvParam conv = FilledConv();

  // Into the same class: everything but the activation's slopes.
  ConvParam same;
  // CloneFrom returns 0 when the source has all the levels of the target's class and 1 when only a
  // shared part could be copied. A result of 1 is therefore no failure: the shared fields have
  // been written.
  EXPECT_EQ(same.CloneFrom(&conv), 0);
  EXPECT_EQ(same.kind, 3);
  EXPECT_EQ(same.layer_value, 12u);
  EXPECT_EQ(same.input0.name, "x");
  ExpectShape(same.input0.shape, 1, 8, 8, 16);
  EXPECT_EQ(same.groups, 4);
  ExpectShape(same.kernel, 1, 3, 3, 1);
  EXPECT_EQ(same.actv.type, 4);
  // Whoever needs the slopes after a clone has to copy them separately.
  EXPECT_TRUE(same.actv.slopes.empty());
  EXPECT_EQ(same.pad.h_before, 1);
  EXPECT_TRUE(same.module_flag);

  // A convolution from a plain record: only the common part.
  BaseOpParam plain;
  plain.kind = 16;
  plain.output.name = "lut_out";
  ConvParam from_plain;
  EXPECT_EQ(from_plain.CloneFrom(&plain), 1);
  EXPECT_EQ(from_plain.kind, 16);
  EXPECT_EQ(from_plain.output.name, "lut_out");
  // The convolution's own fields are not in a plain source, so they keep what the target held
  // before, here the defaults.
  ExpectShape(from_plain.kernel, 1, 0, 0, 1);
  ExpectShape(from_plain.stride, 1, 0, 0, 1);
  EXPECT_EQ(from_plain.pad.h_before, 0);

  // The bilinear record takes the convolution part of a convolution source.
  BilinearParam bilinear;
  EXPECT_EQ(bilinear.CloneFrom(&conv), 1);
  EXPECT_EQ(bilinear.groups, 4);
  EXPECT_FALSE(bilinear.align_corners);

  // A plain record keeps the common part of any source.
  BaseOpParam base_copy;
  // Returns 0 although the classes differ, since a convolution contains everything a plain record
  // has.
  EXPECT_EQ(base_copy.CloneFrom(&conv), 0);
  EXPECT_EQ(base_copy.input0.name, "x");
}

TEST(OpParamRecords, CloneFromOfDerivedLevels) {
  MSAConvParam msa;
  msa.msa_kind = 2;
  msa.msa_shape = {1, 2, 3, 4};
  // Source and target are the same object, so the copy must not clear the target before reading
  // the source, or the shape list would be lost.
  EXPECT_EQ(msa.CloneFrom(&msa), 0);
  EXPECT_EQ(msa.msa_shape, (std::vector<int32_t>{1, 2, 3, 4}));

  AluParam alu;
  alu.alu_mode = 2;
  alu.fix_mul_en = true;
  alu.fix_mul_data = 1.5f;
  ReduceFPParam reduce;
  reduce.reduce_dir = 3;
  // The source has the ALU level but not the reduction level. The result is 1, and the fields of
  // the ALU level are still taken over.
  EXPECT_EQ(reduce.CloneFrom(&alu), 1);
  EXPECT_EQ(reduce.alu_mode, 2);
  EXPECT_EQ(reduce.fix_mul_data, 1.5f);
  EXPECT_EQ(reduce.reduce_dir, 3);  // not in the source: kept

  SoftMaxParam softmax;
  reduce.reduce_len = 16;
  // The reduction record fills the whole softmax record, hence 0. The direction of 3 is the one
  // set on reduce itself, which survived the partial copy above.
  EXPECT_EQ(softmax.CloneFrom(&reduce), 0);
  EXPECT_EQ(softmax.reduce_dir, 3);
  EXPECT_EQ(softmax.reduce_len, 16);

  PadParam pad;
  pad.pad.w_after = 3;
  pad.fill_gap = 9;
  pad.fill_group = 2;
  PadParam pad_copy;
  EXPECT_EQ(pad_copy.CloneFrom(&pad), 0);
  EXPECT_EQ(pad_copy.pad.w_after, 3);
  EXPECT_EQ(pad_copy.fill_gap, 9);
  EXPECT_EQ(pad_copy.fill_group, 2);

  BilinearFPParam bilinear_fp;
  bilinear_fp.half_pixel = true;
  EXPECT_EQ(bilinear_fp.CloneFrom(&pad), 1);
  // Padding and bilinear records share no level that holds half_pixel, so the target keeps its own
  // value.
  EXPECT_TRUE(bilinear_fp.half_pixel);

  PoolParam pool;
  pool.kernel = {1, 3, 3, 1};
  pool.pool_mode = 2;
  pool.mono_dir = 4;
  PoolParam pool_copy;
  EXPECT_EQ(pool_copy.CloneFrom(&pool), 0);
  ExpectShape(pool_copy.kernel, 1, 3, 3, 1);
  EXPECT_EQ(pool_copy.pool_mode, 2);
  EXPECT_EQ(pool_copy.mono_dir, 4);

  CastParam cast;
  cast.cast_type = 2;
  cast.cast_mode = 4;
  CastParam cast_copy;
  EXPECT_EQ(cast_copy.CloneFrom(&cast), 0);
  EXPECT_EQ(cast_copy.cast_mode, 4);
  // The same target is cloned into a second time, now from an unrelated class, and the result
  // drops to 1.
  EXPECT_EQ(cast_copy.CloneFrom(&pool), 1);
}

TEST(OpParamRecords, BlockCloneParamMakesTheTargetClass) {
  const ConvParam conv = FilledConv();
  IOData io;
  io.input.addr = 0x1000;
  BlockOp block;
  block.CloneParam(&conv, io);
  ASSERT_TRUE(block.param);
  // The cast succeeds only if the block built a real ConvParam. Had it copied into a plain record,
  // the convolution fields would be cut off and the pointer would be null.
  const auto* copy = dynamic_cast<const ConvParam*>(block.param.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->groups, 4);
  // The block holds its own copy, so later changes to the source do not reach it.
  EXPECT_NE(block.param.get(), &conv);
  EXPECT_EQ(block.io.input.addr, 0x1000u);
}

TEST(TilingRecords, ElementSizesAndTheDataTypeLine) {
  const struct {
    uint32_t dtype;
    int size;
    const char* err;
  } cases[] = {{1, 1, ""}, {2, 2, ""}, {3, 4, ""}, {4, 4, ""}, {0, 0, "dtype: 0 is not supported!\n"},
               {7, 0, "dtype: 7 is not supported!\n"}};
  for (const auto& c : cases) {
    // Starting at -1 keeps a returned 0 apart from a call that did not happen. An unsupported type
    // prints its line to the error stream and returns 0 normally, so a caller that divides by the
    // size has to handle 0 itself.
    int size = -1;
    const auto printed = compiler_test::CapturePrinted([&] { size = SizeofDType(c.dtype); });
    EXPECT_EQ(size, c.size) << c.dtype;
    EXPECT_EQ(printed.err, c.err);
    EXPECT_EQ(printed.out, "");
  }
}

TEST(TilingRecords, MovingMemoryTakesTheArray) {
  HxMemory<unsigned char> a;
  a.data.reset(new unsigned char[8]);
  a.len = 8;
  a.addr = 0x40;
  a.allocated = true;
  // Kept now because a.data is null after the move, and the check is that b holds the very same
  // array and not a copy.
  unsigned char* raw = a.data.get();

  HxMemory<unsigned char> b;
  // The target already owns an array, so the move has to release that one as well as take over the
  // other.
  b.data.reset(new unsigned char[4]);
  b = std::move(a);
  EXPECT_EQ(b.data.get(), raw);
  EXPECT_EQ(b.len, 8);
  EXPECT_EQ(b.addr, 0x40u);
  EXPECT_TRUE(b.allocated);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.len, 0);
  EXPECT_FALSE(a.allocated);
  // A moved-from image still shows its old address. Use allocated or len, not addr, to tell
  // whether it holds anything.
  EXPECT_EQ(a.addr, 0x40u);  // kept
}

TEST(EngineRecords, DefaultsAndCopies) {
  const zndriver::VORDAVectorEngineParam ve;
  for (const auto* d : {&ve.input_info_, &ve.coeff_info_, &ve.extra_coeff_info_, &ve.output_info_, &ve.sreg_info_,
                        &ve.extra_input_info_}) {
    EXPECT_FALSE(d->valid_);
    EXPECT_EQ(d->data_flag, 0);
  }
  const zndriver::VORDADeviceNode empty;
  EXPECT_EQ(empty.type_, 0);
  EXPECT_TRUE(empty.te_params_.empty());
  EXPECT_TRUE(empty.ve_params_.empty());

  // A copied node shares the register images (the records do not own them).
  unsigned char images[3][16] = {};
  zndriver::VORDADeviceNode node;
  node.type_ = 1;
  for (int i = 0; i < 3; ++i) {
    zndriver::VORDATensorEngineParam te;
    te.input_tensor_name_ = "in" + std::to_string(i);
    te.sreg_info_.valid_ = true;
    // The address is stored as a plain integer, so the array must outlive each record that refers
    // to it.
    te.sreg_info_.addr_ = reinterpret_cast<uint64_t>(images[i]);
    node.te_params_.push_back(te);
  }
  // The vectors and names are duplicated, but the address is copied as a number. Both nodes then
  // point at one image, and freeing it through each of them would free it twice.
  const zndriver::VORDADeviceNode copy = node;
  ASSERT_EQ(copy.te_params_.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(copy.te_params_[i].input_tensor_name_, node.te_params_[i].input_tensor_name_);
    EXPECT_EQ(copy.te_params_[i].sreg_info_.addr_, reinterpret_cast<uint64_t>(images[i]));
  }
}

}  // namespace
