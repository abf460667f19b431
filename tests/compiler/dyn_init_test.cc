// DynInit of the dynamic ops: folding, element types, each op's fields, and
// the refusals of malformed layer lists and layer data.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "compiler_test/capture.h"
#include "compiler_test/host_layers.h"
#include "tavcompiler/dyn_init.h"

namespace {

using namespace vorda::backend;
using compiler_test::MakeHostLayer;
using compiler_test::MakeValueLayer;
using compiler_test::RunRejectable;
using zndriver::VORDADynamicParam;

void ExpectShape(const HxShape& s, int32_t d, int32_t h, int32_t w, int32_t c, const std::string& what) {
  EXPECT_EQ(s.depth, d) << what;
  EXPECT_EQ(s.height, h) << what;
  EXPECT_EQ(s.width, w) << what;
  EXPECT_EQ(s.channel, c) << what;
}

LayerList One(std::vector<int32_t> shape, zndriver::HXSimType type = zndriver::SIM_FLOAT, const char* name = "t") {
  return {MakeHostLayer(name, std::move(shape), type, 0x1000)};
}

TEST(DynInit, AluFoldsEveryTensorAndTakesItsFields) {
  VORDADynamicParam param;
  param.shape_derive_data_.layer = 7;
  param.shape_derive_data_.alu_mode = 3;
  param.shape_derive_data_.fix_mul_en = 2;
  param.shape_derive_data_.fix_mul_data = 0.5f;
  LayerList inputs{MakeHostLayer("a", {2, 3, 4, 5, 6}, zndriver::SIM_FLOAT, 0x1000),
                   MakeHostLayer("b", {7, 9}, zndriver::SIM_FLOAT, 0x2000)};
  AluParam p;
  DynInit(p, param, inputs, One({5}, zndriver::SIM_FLOAT, "y"));
  EXPECT_EQ(p.kind, OP_KIND_ALU);
  EXPECT_EQ(p.layer_value, 7u);
  EXPECT_EQ(p.input0.name, "a");
  EXPECT_EQ(p.input1.name, "b");
  EXPECT_EQ(p.output.name, "y");
  ExpectShape(p.input0.shape, 6, 4, 5, 6, "5-D");
  ExpectShape(p.input1.shape, 1, 1, 7, 9, "2-D");
  ExpectShape(p.output.shape, 1, 1, 1, 5, "1-D");
  EXPECT_EQ(p.input0.dtype, 3u);
  EXPECT_EQ(p.input1.dtype, 3u);
  EXPECT_EQ(p.output.dtype, 3u);
  EXPECT_EQ(p.alu_mode, 3);
  EXPECT_TRUE(p.fix_mul_en);
  EXPECT_FALSE(p.fix_add_en);
  EXPECT_EQ(p.fix_mul_data, 0.5f);

  AluParam single;
  DynInit(single, param, One({}), One({4, 4}));
  ExpectShape(single.input0.shape, 1, 1, 1, 1, "empty shape");
  EXPECT_TRUE(single.input1.name.empty());
}

TEST(DynInit, CastCodes) {
  const struct {
    int32_t code;
    uint32_t in, out;
    int32_t type, mode;
  } cases[] = {{4, 1, 3, 1, 0}, {5, 3, 1, 2, 4}, {6, 2, 3, 1, 0}, {7, 3, 2, 2, 4}};
  for (const auto& c : cases) {
    VORDADynamicParam param;
    param.shape_derive_type_ = c.code;
    CastParam p;
    DynInit(p, param, One({1, 2, 3}), One({1, 2, 3}));
    EXPECT_EQ(p.kind, OP_KIND_CAST);
    EXPECT_EQ(p.input0.dtype, c.in) << c.code;
    EXPECT_EQ(p.output.dtype, c.out) << c.code;
    EXPECT_EQ(p.cast_type, c.type) << c.code;
    EXPECT_EQ(p.cast_mode, c.mode) << c.code;
  }
  for (int32_t code : {3, 8}) {
    VORDADynamicParam param;
    param.shape_derive_type_ = code;
    CastParam p;
    const auto r = RunRejectable([&] { DynInit(p, param, One({4}), One({4}, zndriver::SIM_FLOAT, "out")); });
    EXPECT_TRUE(r.rejected);
    EXPECT_EQ(r.text, "out_name: out, shape_derive_type error:" + std::to_string(code) + ", please check");
  }
}

TEST(DynInit, ConvolutionPoolingAndLookupTable) {
  VORDADynamicParam param;
  auto& d = param.shape_derive_data_;
  d.kh = 3, d.kw = 5, d.sh = 1, d.sw = 2, d.dh = 1, d.dw = 1;
  d.pt = 1, d.pb = 2, d.pl = 3, d.pr = 4;
  d.input_zp_ = -3, d.output_zp_ = 4, d.weight_zp_ = 5, d.weight_scale_ = 0.25f;
  d.actv_type_ = 2, d.pool_mode_ = 1;
  for (int32_t group : {1, 4}) {
    d.group_ = group;
    ConvParam p;
    DynInit(p, param, One({1, 8, 8, 16}, zndriver::SIM_UNSIGNED_SHORT), One({1, 8, 8, 16}));
    EXPECT_EQ(p.kind, group == 1 ? OP_KIND_CONV : OP_KIND_GROUP_CONV);
    EXPECT_EQ(p.groups, group);
    EXPECT_EQ(p.input0.dtype, 2u);
    EXPECT_EQ(p.output.dtype, 2u);
    EXPECT_EQ(p.input0.zero_point, -3);
    EXPECT_EQ(p.output.zero_point, 4);
    EXPECT_EQ(p.weight_zp, 5);
    EXPECT_EQ(p.weight_scale, 0.25f);
    ExpectShape(p.kernel, 1, 3, 5, 1, "kernel");
    ExpectShape(p.stride, 1, 1, 2, 1, "stride");
    EXPECT_EQ(p.actv.type, 2);
    EXPECT_EQ(p.pad.h_before, 1);
    EXPECT_EQ(p.pad.w_after, 4);
  }
  PoolParam pool;
  pool.ceil_mode = pool.pad_zp = true;
  DynInit(pool, param, One({1, 8, 8, 16}, zndriver::SIM_UNSIGNED_CHAR), One({1, 4, 4, 16}));
  EXPECT_EQ(pool.kind, OP_KIND_POOL);
  EXPECT_EQ(pool.input0.dtype, 1u);
  EXPECT_EQ(pool.input0.zero_point, -3);
  ExpectShape(pool.kernel, 1, 3, 5, 1, "pool kernel");
  EXPECT_FALSE(pool.ceil_mode);
  EXPECT_FALSE(pool.pad_zp);
  EXPECT_EQ(pool.pool_mode, 1);
  EXPECT_EQ(pool.pad.h_after, 2);
  LutParam lut;
  DynInit(lut, param, One({2, 3}, zndriver::SIM_FLOAT), One({2, 3}));
  EXPECT_EQ(lut.kind, OP_KIND_LUT);
  EXPECT_EQ(lut.input0.dtype, 1u);  // any type but 16-bit unsigned is one byte
}

TEST(DynInit, ReductionPutsTheReducedExtentInW) {
  const struct {
    int32_t dir_code;
    std::vector<int32_t> in, out;
    HxShape want_in, want_out;
    int32_t dir, len;
  } cases[] = {
      {-1, {1, 8, 8, 16}, {1, 8, 8, 1}, {1, 64, 16, 1}, {1, 64, 1, 1}, 1, 16},
      {1, {1, 8, 4, 16}, {1, 1, 4, 16}, {1, 1, 8, 64}, {1, 1, 1, 64}, 3, 8},
      {2, {2, 8, 4, 16}, {2, 8, 1, 16}, {1, 16, 4, 16}, {1, 16, 1, 16}, 2, 4},
  };
  for (const auto& c : cases) {
    VORDADynamicParam param;
    param.shape_derive_data_.const0_len_ = c.dir_code;
    ReduceFPParam p;
    p.reduce_start = 9;
    DynInit(p, param, One(c.in), One(c.out));
    const std::string what = std::to_string(c.dir_code);
    EXPECT_EQ(p.kind, OP_KIND_REDUCE_FP);
    EXPECT_EQ(p.reduce_dir, c.dir) << what;
    EXPECT_EQ(p.reduce_len, c.len) << what;
    EXPECT_EQ(p.reduce_start, 0) << what;
    ExpectShape(p.input0.shape, c.want_in.depth, c.want_in.height, c.want_in.width, c.want_in.channel, what);
    ExpectShape(p.output.shape, c.want_out.depth, c.want_out.height, c.want_out.width, c.want_out.channel, what);
  }
}

TEST(DynInit, SoftmaxDirection) {
  const struct {
    int32_t code, dir;
  } cases[] = {{-1, 1}, {1, 3}, {2, 2}, {0, 0}};
  for (const auto& c : cases) {
    VORDADynamicParam param;
    param.shape_derive_data_.const0_len_ = c.code;
    param.shape_derive_data_.const1_len_ = 12;
    SoftMaxParam p;
    DynInit(p, param, One({1, 2, 3, 4}), One({1, 2, 3, 4}));
    EXPECT_EQ(p.kind, OP_KIND_SOFTMAX);
    EXPECT_EQ(p.reduce_dir, c.dir) << c.code;
    EXPECT_EQ(p.reduce_len, 12);
    ExpectShape(p.input0.shape, 1, 2, 3, 4, "softmax keeps its shape");
  }
}

TEST(DynInit, BilinearTakesExtentsOneToThree) {
  VORDADynamicParam param;
  param.shape_derive_data_.align_corners = 5;
  BilinearFPParam p;
  DynInit(p, param, One({2, 4, 6, 8}), One({2, 8, 12, 8}));
  EXPECT_EQ(p.kind, OP_KIND_BILINEAR_FP);
  ExpectShape(p.input0.shape, 1, 4, 6, 8, "bilinear in");
  ExpectShape(p.output.shape, 1, 8, 12, 8, "bilinear out");
  EXPECT_TRUE(p.align_corners);
  EXPECT_FALSE(p.half_pixel);
  const auto r = RunRejectable([&] { DynInit(p, param, One({4, 6, 8}), One({2, 8, 12, 8})); });
  EXPECT_TRUE(r.rejected);
}

LayerList RoiInputs(std::vector<float> box) {
  return {MakeHostLayer("x", {1, 32, 64, 8}, zndriver::SIM_UNSIGNED_CHAR, 0x1000),
          MakeValueLayer<float>("box", {4}, zndriver::SIM_FLOAT, 0x2000, box)};
}

TEST(DynInit, RoiBoxIsClampedAndChecked) {
  VORDADynamicParam param;
  RoiBilinearParam p;
  DynInit(p, param, RoiInputs({-1, 2, 100, 50}), One({1, 4, 4, 8}));
  EXPECT_EQ(p.kind, OP_KIND_ROI_BILINEAR);
  EXPECT_EQ(p.start_w, 0.0f);
  EXPECT_EQ(p.start_h, 2.0f);
  EXPECT_EQ(p.end_w, 64.0f);
  EXPECT_EQ(p.end_h, 32.0f);
  ExpectShape(p.kernel, 1, 2, 2, 1, "roi kernel");
  ExpectShape(p.out_shape, 1, 4, 4, 8, "roi output copy");

  const auto inverted = RunRejectable([&] { DynInit(p, param, RoiInputs({10, 2, 5, 50}), One({1, 4, 4, 8})); });
  EXPECT_TRUE(inverted.rejected);
  EXPECT_EQ(inverted.text,
            "start_w:10.000000 is greater than end_w:5.000000 or start_h:2.000000 is greater than end_h:32.000000!!!");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(RunRejectable([&] { DynInit(p, param, RoiInputs({0, 0, nan, 4}), One({1, 4, 4, 8})); }).rejected);

  // Six inputs: 32-bit and 64-bit output extents replace H and W.
  LayerList six = RoiInputs({0, 0, 8, 8});
  six.push_back(MakeHostLayer("u2", {1}, zndriver::SIM_FLOAT, 0));
  six.push_back(MakeHostLayer("u3", {1}, zndriver::SIM_FLOAT, 0));
  six.push_back(MakeValueLayer<int32_t>("oh", {1}, zndriver::SIM_INT, 0, {6}));
  six.push_back(MakeValueLayer<int64_t>("ow", {1}, zndriver::SIM_LONG, 0, {(int64_t{1} << 32) + 7}));
  DynInit(p, param, six, One({1, 4, 4, 8}));
  ExpectShape(p.out_shape, 1, 6, 7, 8, "replaced extents");
}

TEST(DynInit, MalformedLayersAreRefused) {
  VORDADynamicParam param;
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  auto box_without_data = [] {
    auto layer = MakeHostLayer("box", {4}, zndriver::SIM_FLOAT, 0x2000);
    layer->dataSize_ = 12;  // fewer bytes than the four floats
    return layer;
  };
  const Case cases[] = {
      {"empty inputs", [&] { AluParam p; DynInit(p, param, {}, One({4})); }},
      {"empty outputs", [&] { AluParam p; DynInit(p, param, One({4}), {}); }},
      {"zero extent", [&] { AluParam p; DynInit(p, param, One({2, 0, 4}), One({4})); }},
      {"negative extent", [&] { LutParam p; DynInit(p, param, One({-1, 2, 3, 4}), One({4})); }},
      {"count above 2^31-1", [&] { AluParam p; DynInit(p, param, One({65536, 65536}), One({4})); }},
      {"ROI without box", [&] { RoiBilinearParam p; DynInit(p, param, One({1, 4, 4, 8}), One({1, 2, 2, 8})); }},
      {"ROI box short", [&] {
         RoiBilinearParam p;
         DynInit(p, param, {MakeHostLayer("x", {1, 4, 4, 8}, zndriver::SIM_UNSIGNED_CHAR, 0), box_without_data()},
                 One({1, 2, 2, 8}));
       }},
      {"ROI box no host data", [&] {
         RoiBilinearParam p;
         auto box = MakeValueLayer<float>("box", {4}, zndriver::SIM_FLOAT, 0, {0, 0, 1, 1});
         box->dataBuf_.reset();
         DynInit(p, param, {MakeHostLayer("x", {1, 4, 4, 8}, zndriver::SIM_UNSIGNED_CHAR, 0), box},
                 One({1, 2, 2, 8}));
       }},
  };
  for (const auto& c : cases) EXPECT_TRUE(RunRejectable(c.run).rejected) << c.what;
}

}  // namespace
