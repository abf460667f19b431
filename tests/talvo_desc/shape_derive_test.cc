// Shape derivation: reshape targets, reshape-like, constants, dynamic hardware
// ops, the empty-shape results for malformed input, and the graph helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "talvo_common/log_space.h"
#include "vesk/shape_derive.h"
#include "capture.h"

namespace zndriver {
namespace {

using Shape = std::vector<int>;

// One call of inferNewShape: the input shape, the requested target, the shape it must return and
// the exact text it must print.
struct InferCase {
  Shape input;
  Shape target;
  Shape expected;
  const char* printed;
};

// The rows fix the special entries: 0 keeps the input dimension, -1 is computed from what remains,
// -2 copies the rest, -3 merges two dimensions and -4 splits one into the next two entries. With
// {6, 4} and {-4, 2, -1, 0}, the 6 splits into 2 and 6 / 2 = 3, and 0 keeps the 4. A message does
// not always mean an empty result: the two rows whose target is out of range or holds two -1
// entries still return dimensions.
TEST(InferNewShapeTest, SpecialValues) {
  const InferCase cases[] = {
      {{2, 3, 4}, {0, -1}, {2, 12}, ""},
      {{2, 3, 4}, {-1, 0}, {8, 3}, ""},
      {{2, 3, 4}, {-3, 0}, {6, 4}, ""},
      {{2, 3, 4}, {-2, -1}, {2, 3, 4, 1}, ""},
      {{2, 3, 4}, {0, -2}, {2, 3, 4}, ""},
      {{2, 3, 4}, {-3, -3}, {6}, ""},  // nothing left to merge
      {{6, 4}, {-4, 2, 3, -1}, {2, 3, 4}, ""},
      {{6, 4}, {-4, -1, 3, 0}, {2, 3, 4}, ""},
      {{6, 4}, {-4, 2, -1, 0}, {2, 3, 4}, ""},
      {{6}, {-4, 2}, {2}, ""},  // too few entries: -4 skipped, 2 read as is
      {{2, 3, 4}, {5, -1}, {5, 4}, ""},  // the inferred size is truncated
      {{-10, 3}, {-1, 3}, {-10, 3}, ""},
      {{-10, 3}, {-3}, {-10}, ""},
      {{-10, 4}, {-4, -1, 2, 0}, {-10, 2, 4}, ""},
      {{-10, 4}, {-4, 2, -1, 0}, {2, -10, 4}, ""},
      {{2, 3}, {0, 0, 0}, {2, 3}, "Out of shape range for conversion\n"},
      {{2, 3}, {-1, -1}, {6}, "One and only one dim can be inferred\n"},
      {{4}, {-4, -1, -1}, {}, "Split dims cannot both be -1.\n"},
      {{4}, {-5}, {}, "Unsupported special value:-5"},
      {{4}, {}, {}, ""},
      {{0, 4}, {-1, 0}, {0, 4}, ""},
      {{6, 4}, {-4, 0, -1, 0}, {0, 0, 4}, ""},  // split by 0 gives 0, not a trap
      {{65536, 65536, 4}, {-1, 4}, {0, 4}, ""},  // products wrap to 32 bits
  };
  for (const auto& c : cases) {
    // Both shapes go into the failure text, because many rows share the same input.
    SCOPED_TRACE(::testing::PrintToString(c.input) + " -> " + ::testing::PrintToString(c.target));
    Shape got;
    EXPECT_EQ(Captured([&] { got = inferNewShape(c.input, c.target); }), c.printed);
    EXPECT_EQ(got, c.expected);
  }
}

// Input layers with their own data, kept alive by the fixture.
class ShapeFixture : public ::testing::Test {
 public:
  // Builds a layer whose bytes belong to the fixture. The byte count follows the values given, not
  // the shape, so a test can make a layer with too little data: shape {4} with two 4-byte values
  // has 8 bytes where 16 are needed. For 64-bit types the caller must pass value_bytes as 8.
  std::shared_ptr<HXLayer> Layer(Shape shape, int type, std::vector<int64_t> values = {}, int value_bytes = 4) {
    auto l = std::make_shared<HXLayer>();
    l->name_ = "in" + std::to_string(store_.size());
    l->tensor_ = HXTensor(shape, type);
    l->dataBuf_ = std::make_shared<DataBuffer>();
    store_.emplace_back(values.size() * value_bytes);
    auto& bytes = store_.back();
    for (size_t i = 0; i < values.size(); ++i) {
      if (value_bytes == 4) {
        // Keeps the low 32 bits, so -1 stays -1 in a 4-byte element.
        int32_t v = static_cast<int32_t>(values[i]);
        std::memcpy(bytes.data() + i * 4, &v, 4);
      } else {
        std::memcpy(bytes.data() + i * 8, &values[i], 8);
      }
    }
    // Without values the address is null while the shape still claims elements. The null data
    // cases rely on this.
    l->dataBuf_->virAddr_ = bytes.empty() ? nullptr : bytes.data();
    l->dataSize_ = static_cast<int32_t>(bytes.size());
    return l;
  }

  // Runs one op from its input layers to the derived infos. The infos are built from the layers,
  // so both lists have equal length and order; a test that needs them to disagree has to construct
  // the adapter itself.
  static std::vector<HXLayerInfo> Derive(int op, std::shared_ptr<HXCommonAttr> attr,
                                         const std::vector<std::shared_ptr<HXLayer>>& layers) {
    std::vector<HXLayerInfo> infos;
    for (const auto& l : layers) infos.push_back(HXLayerInfo{l->layerType_, l->tensor_});
    SimSDAdapter adapter(op, std::move(attr), infos, layers);
    return adapter.GetOutputInfo();
  }

  static std::shared_ptr<HXReshapeAttr> Target(Shape target) {
    auto a = std::make_shared<HXReshapeAttr>();
    a->targetShape_ = std::move(target);
    return a;
  }

  // Owns the bytes that the layers point to by raw address. Adding to the end of a deque does not
  // move earlier elements, so those addresses hold until the fixture is destroyed. A layer must
  // not be used after that.
  std::deque<std::vector<unsigned char>> store_;
};

using ReshapeTest = ShapeFixture;

// The 0 keeps the 2, and -1 becomes 24 / 2 = 12. The element type is taken from the input.
TEST_F(ReshapeTest, TargetFromAttribute) {
  auto out = Derive(OP_RESHAPE, Target({0, -1}), {Layer({2, 3, 4}, SIM_FLOAT)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].layerType_, 1);
  EXPECT_EQ(out[0].tensor_.shape_, Shape({2, 12}));
  EXPECT_EQ(out[0].tensor_.dataType_, SIM_FLOAT);
}

// Without an attribute the target is read from the data of the second input, in 4-byte or 8-byte
// elements according to its type. 0x100000004 is cut to 4, and -1 then becomes 24 / 4 = 6.
TEST_F(ReshapeTest, TargetFromSecondInput) {
  struct Case {
    int type;
    std::vector<int64_t> values;
    int width;
    Shape expected;
  } cases[] = {
      {SIM_LONG, {1, -1}, 8, {1, 24}},
      {SIM_UNSIGNED_LONG, {0x100000004LL, -1}, 8, {4, 6}},  // low 32 bits of each value
      {SIM_INT, {4, 0, -1}, 4, {4, 3, 2}},
      {SIM_UNSIGNED_INT, {-1}, 4, {24}},
  };
  for (const auto& c : cases) {
    // A one-dimensional tensor with one element per entry of the target shape.
    auto shape_in = Layer({static_cast<int>(c.values.size())}, c.type, c.values, c.width);
    auto out = Derive(OP_RESHAPE, nullptr, {Layer({2, 3, 4}, SIM_CHAR), shape_in});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tensor_.shape_, c.expected);
    EXPECT_EQ(out[0].tensor_.dataType_, SIM_CHAR);
  }
}

// Refused inputs still yield exactly one info, with an empty shape, so callers can index the first
// result. An empty input list gets the same message as three inputs.
TEST_F(ReshapeTest, WrongInputsGiveEmptyShape) {
  std::vector<HXLayerInfo> out;
  EXPECT_EQ(Captured([&] {
              out = Derive(OP_RESHAPE, nullptr, {Layer({2, 3, 4}, SIM_CHAR), Layer({2}, SIM_FLOAT, {1, -1})});
            }),
            "Dynamic Reshape supports only INT32 or INT64 Tensor types !");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tensor_.shape_.empty());

  EXPECT_EQ(Captured([&] {
              out = Derive(OP_RESHAPE, Target({-1}),
                           {Layer({2}, SIM_CHAR), Layer({1}, SIM_INT, {2}), Layer({1}, SIM_INT, {2})});
            }),
            "Reshape operators do not support more than two inputs");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tensor_.shape_.empty());
  EXPECT_EQ(out[0].tensor_.dataType_, 0);

  EXPECT_EQ(Captured([&] { out = Derive(OP_RESHAPE, Target({-1}), {}); }),
            "Reshape operators do not support more than two inputs");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tensor_.shape_.empty());
}

// Each case lacks something needed to find the target: a matching attribute, or a second input
// with enough readable bytes. The derivation must notice this before it reads, and answer with an
// empty shape.
TEST_F(ReshapeTest, MalformedInputGivesEmptyShape) {
  auto in0 = [&] { return Layer({2, 3, 4}, SIM_FLOAT); };
  auto null_data = Layer({2}, SIM_INT);  // no bytes behind it
  auto short_data = Layer({4}, SIM_INT, {1, 2});  // 8 bytes for 16
  // Has valid values at first; dropping the buffer on the next line leaves the missing buffer as
  // the one thing wrong.
  auto no_buffer = Layer({2}, SIM_INT, {1, -1});
  no_buffer->dataBuf_.reset();
  struct Case {
    const char* what;
    std::shared_ptr<HXCommonAttr> attr;
    std::vector<std::shared_ptr<HXLayer>> layers;
  } cases[] = {
      {"attribute of another class", std::make_shared<HXCommonAttr>(), {in0()}},
      {"no attribute", nullptr, {in0()}},
      {"null data", nullptr, {in0(), null_data}},
      {"short data", nullptr, {in0(), short_data}},
      {"no data buffer", nullptr, {in0(), no_buffer}},
  };
  for (const auto& c : cases) {
    auto out = Derive(OP_RESHAPE, c.attr, c.layers);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_TRUE(out[0].tensor_.shape_.empty()) << c.what;
  }
  // Two infos but only one layer.
  SimSDAdapter lonely(OP_RESHAPE, nullptr, {HXLayerInfo{1, HXTensor({2, 3}, SIM_INT)}, HXLayerInfo{1, HXTensor({1}, SIM_INT)}},
                      {in0()});
  // The infos promise a second input that the layer list does not have, so the lookup must be
  // bounded by the number of layers and not by the number of infos.
  ASSERT_EQ(lonely.GetOutputInfo().size(), 1u);
  EXPECT_TRUE(lonely.GetOutputInfo()[0].tensor_.shape_.empty());
}

// A reasoner that is not an adapter has no input layers to read.
struct BareReasoner : ShapeReasoner {
  using ShapeReasoner::ShapeReasoner;
  std::vector<HXLayerInfo> GetOutputInfo() const override { return {}; }
};

// Calls the shape functions directly on a reasoner of another class, which they must detect before
// asking for layers. The attribute is null as well, and sd_run_vorda still has to return one info.
TEST_F(ReshapeTest, BareReasonerCannotReadInputData) {
  BareReasoner r(OP_RESHAPE, nullptr, {HXLayerInfo{1, HXTensor({2, 3}, SIM_INT)}, HXLayerInfo{1, HXTensor({1}, SIM_INT)}});
  auto out = sd_reshape_common(&r);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tensor_.shape_.empty());
  auto hw = sd_run_vorda(&r);
  ASSERT_EQ(hw.size(), 1u);
}

using TableTest = ShapeFixture;

// Reshape-like takes the dimensions from the second input and the element type from the first, so
// {6} comes back as SIM_SHORT. With the second input absent, the shape is empty.
TEST_F(TableTest, ReshapeLikeAndConst) {
  auto out = Derive(OP_RESHAPE_LIKE, nullptr, {Layer({1, 2, 3}, SIM_SHORT), Layer({6}, SIM_FLOAT)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tensor_.shape_, Shape({6}));
  EXPECT_EQ(out[0].tensor_.dataType_, SIM_SHORT);
  out = Derive(OP_RESHAPE_LIKE, nullptr, {Layer({1, 2, 3}, SIM_SHORT)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tensor_.shape_.empty());

  auto attr = std::make_shared<HXCommonAttr>();
  // The layer type 3 is there to show that it is not copied: the derived info has type 1 and takes
  // just the tensor from the attribute.
  attr->outputLayerInfos_.push_back(HXLayerInfo{3, HXTensor({4, 5}, SIM_DOUBLE)});
  out = Derive(OP_CONST, attr, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].layerType_, 1);
  EXPECT_EQ(out[0].tensor_, HXTensor({4, 5}, SIM_DOUBLE));
  out = Derive(OP_CONST, std::make_shared<HXCommonAttr>(), {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tensor_.shape_.empty());
}

// An op without a shape function gives an empty list, unlike a failed derivation, which gives one
// info with an empty shape. shapeDerivedFunc relies on this kind of difference when it compares
// results with outputs.
TEST_F(TableTest, OpsWithoutShapeFunction) {
  for (int op : {int(OP_LOOP), int(OP_SUBGRAPH), int(OP_NULL), 0, 12345}) {
    // Starts with one entry, so an empty list afterwards must come from the call.
    std::vector<HXLayerInfo> out = {HXLayerInfo{}};
    EXPECT_EQ(Captured([&] { out = Derive(op, nullptr, {Layer({1}, SIM_INT)}); }), "");
    EXPECT_TRUE(out.empty()) << op;
  }
}

// One dynamic hardware op: node and parameters, input layers, expected result.
struct VordaCase {
  const char* what;
  // Rows with 4 go through the derivation chosen by engine and kind. The row with 1 returns its
  // input shape although it names the pooling kind.
  int node_type;
  int engine;  // 1 tensor engine, 2 vector engine
  // Selects the calculation within an engine. The same number is not interchangeable between the
  // two engines, so read it together with the field above.
  int kind;
  // May be null, which leaves the parameters at their defaults.
  std::function<void(ShapeDeriveData&)> params;
  // Receives the running fixture, because the layers need its storage for their bytes and the
  // table itself is built before any fixture exists.
  std::function<std::vector<std::shared_ptr<HXLayer>>(ShapeFixture&)> inputs;
  Shape expected;  // empty: the derivation fails
  // Also checked when the derivation fails: the type of the first input is kept, and with no
  // inputs it is SIM_BOOLEAN.
  int expected_type;
  Shape static_out = {};  // outputLayerInfos_[0] of the attribute
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const VordaCase& c, std::ostream* os) { *os << c.what; }

// Joins the layer-building fixture with the table, so that every row runs as a separate test with
// its own storage.
class RunVordaTest : public ShapeFixture, public ::testing::WithParamInterface<VordaCase> {};

TEST_P(RunVordaTest, Derives) {
  const VordaCase& c = GetParam();
  auto attr = std::make_shared<HXHardwareAttr>();
  attr->device_node_.type_ = c.node_type;
  attr->device_node_.dym_param_.type_ = c.engine;
  attr->device_node_.dym_param_.shape_derive_type_ = c.kind;
  // Calling an empty std::function throws, so rows without parameters are skipped here.
  if (c.params) c.params(attr->device_node_.dym_param_.shape_derive_data_);
  // Added only when the row supplies it. The convolution rows take their channel count from this
  // shape, and the row without one must fail.
  if (!c.static_out.empty()) attr->outputLayerInfos_.push_back(HXLayerInfo{1, HXTensor(c.static_out, SIM_FLOAT)});
  auto out = Derive(OP_RUN_VORDA, attr, c.inputs(*this));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].layerType_, 1);
  EXPECT_EQ(out[0].tensor_.shape_, c.expected);
  EXPECT_EQ(out[0].tensor_.dataType_, c.expected_type);
}

// Makes an inputs function for a single layer without data. Shape and type are captured by value,
// since the function runs long after the arguments are gone.
auto One(Shape s, int type = SIM_CHAR) {
  return [s, type](ShapeFixture& f) { return std::vector<std::shared_ptr<HXLayer>>{f.Layer(s, type)}; };
}

// A 2x2 window moved by 2. On a side of 7 the division (7 - 2) / 2 gives 2 rounded down, so 3
// outputs; with roundMode it gives 3, so 4 outputs.
void Pool2x2(ShapeDeriveData& d) { d.kh = d.kw = 2, d.sh = d.sw = 2; }

// Padding adds to the side before the kernel is taken off: the convolution on 224 gives (224 + 2 -
// 3) / 2 + 1 = 112. Dilation 2 stretches a kernel of 3 to span 5, so a side of 9 gives 9 - 5 + 1 =
// 5. Channels come from the input for pooling and from static_out for convolution. Rows whose
// expected shape is empty check that bad strides, ranks or data are caught.
const VordaCase kVordaCases[] = {
    {"static node", 1, 1, 8, nullptr, One({1, 7, 7, 64}), {1, 7, 7, 64}, SIM_CHAR},
    {"pool", 4, 1, 8, Pool2x2, One({1, 7, 7, 64}), {1, 3, 3, 64}, SIM_CHAR},
    {"pool round up", 4, 1, 8, [](ShapeDeriveData& d) { Pool2x2(d), d.roundMode = true; }, One({1, 7, 7, 64}),
     {1, 4, 4, 64}, SIM_CHAR},
    {"pool padded", 4, 1, 8, [](ShapeDeriveData& d) { d.kh = d.kw = 3, d.sh = d.sw = 1, d.pt = d.pb = d.pl = d.pr = 1; },
     One({1, 5, 6, 2}), {1, 5, 6, 2}, SIM_CHAR},
    {"conv", 4, 1, 13,
     [](ShapeDeriveData& d) { d.kh = d.kw = 3, d.dh = d.dw = 1, d.sh = d.sw = 2, d.pt = d.pb = d.pl = d.pr = 1; },
     One({1, 224, 224, 3}), {1, 112, 112, 32}, SIM_CHAR, {1, 112, 112, 32}},
    {"conv dilated", 4, 1, 13, [](ShapeDeriveData& d) { d.kh = d.kw = 3, d.dh = d.dw = 2, d.sh = d.sw = 1; },
     One({1, 9, 9, 3}), {1, 5, 5, 8}, SIM_CHAR, {1, 1, 1, 8}},
    {"kernel sized 9", 4, 1, 9, [](ShapeDeriveData& d) { d.kh = 5, d.kw = 6; }, One({1, 2, 2, 4}), {1, 5, 6, 4},
     SIM_CHAR},
    {"kernel sized 10", 4, 1, 10, [](ShapeDeriveData& d) { d.kh = 7, d.kw = 1; }, One({1, 2, 2, 4}), {1, 7, 1, 4},
     SIM_CHAR},
    {"roi few inputs", 4, 1, 11, [](ShapeDeriveData& d) { d.kh = 7, d.kw = 7; }, One({1, 2, 2, 4}), {1, 7, 7, 4},
     SIM_CHAR},
    {"roi sizes from inputs", 4, 1, 11, [](ShapeDeriveData& d) { d.kh = 7, d.kw = 7; },
     [](ShapeFixture& f) {
       // With six inputs the output size is read from inputs 4 and 5, here 14 and 15, and
       // overrides the 7x7 of the parameters. The row before it has one input and so keeps 7x7.
       return std::vector<std::shared_ptr<HXLayer>>{f.Layer({1, 2, 2, 4}, SIM_CHAR), f.Layer({1}, SIM_INT),
                                                    f.Layer({1}, SIM_INT), f.Layer({1}, SIM_INT),
                                                    f.Layer({1}, SIM_INT, {14}), f.Layer({1}, SIM_INT, {15})};
     },
     {1, 14, 15, 4}, SIM_CHAR},
    {"unknown tensor-engine kind keeps dims", 4, 1, 99, nullptr, One({1, 2, 3, 4}), {1, 2, 3, 4}, SIM_CHAR},
    {"sized from parameters", 4, 1, 12,
     [](ShapeDeriveData& d) { d.const0_len_ = 10, d.const1_len_ = 20, d.const2_len_ = 30; }, One({5, 6, 7}, SIM_FLOAT),
     {1, 10, 20, 30}, SIM_FLOAT},
    {"sized from inputs", 4, 1, 12,
     [](ShapeDeriveData& d) { d.const0_len_ = 10, d.const1_len_ = 20, d.const2_len_ = 30; },
     [](ShapeFixture& f) {
       // Integer inputs can replace the sizes given as parameters. Input 7 replaces 10 with 5 and
       // input 2 replaces 30 with 3, while the 20 stays. The 4 of the constant input must not
       // appear in the result.
       std::vector<std::shared_ptr<HXLayer>> in;
       for (int i = 0; i < 8; ++i) in.push_back(f.Layer({1}, SIM_FLOAT));
       in[2] = f.Layer({1}, SIM_LONG, {3}, 8);
       in[4] = f.Layer({1}, SIM_INT, {4});
       in[4]->ownerOpType_ = OP_CONST;  // a constant input does not count
       in[7] = f.Layer({1}, SIM_UNSIGNED_INT, {5});
       return in;
     },
     {1, 5, 20, 3}, SIM_FLOAT},
    {"ve cast to float", 4, 2, 4, nullptr, One({1, 2}), {1, 2}, SIM_FLOAT},
    {"ve cast to u8", 4, 2, 5, nullptr, One({1, 2}, SIM_FLOAT), {1, 2}, SIM_UNSIGNED_CHAR},
    {"ve cast to float 6", 4, 2, 6, nullptr, One({1, 2}), {1, 2}, SIM_FLOAT},
    {"ve cast to u16", 4, 2, 7, nullptr, One({1, 2}), {1, 2}, SIM_UNSIGNED_SHORT},
    {"ve eltwise broadcast", 4, 2, 3, [](ShapeDeriveData& d) { d.alu_op = 4; },
     [](ShapeFixture& f) {
       // With alu_op 4 the dimension of 1 in the first input stretches to the 6 of the second. The
       // next row uses another alu_op, and its single input passes through unchanged.
       return std::vector<std::shared_ptr<HXLayer>>{f.Layer({1, 4, 1, 8}, SIM_CHAR), f.Layer({1, 4, 6, 8}, SIM_CHAR)};
     },
     {1, 4, 6, 8}, SIM_CHAR},
    {"ve eltwise other op", 4, 2, 3, [](ShapeDeriveData& d) { d.alu_op = 1; }, One({1, 4, 1, 8}), {1, 4, 1, 8},
     SIM_CHAR},
    {"ve reduce last", 4, 2, 15, [](ShapeDeriveData& d) { d.const0_len_ = -1; }, One({2, 8, 8, 16}), {2, 8, 8, 1},
     SIM_CHAR},
    {"ve reduce 1", 4, 2, 15, [](ShapeDeriveData& d) { d.const0_len_ = 1; }, One({2, 8, 8, 16}), {2, 1, 8, 16},
     SIM_CHAR},
    {"ve reduce 2", 4, 2, 15, [](ShapeDeriveData& d) { d.const0_len_ = 2; }, One({2, 8, 8, 16}), {2, 8, 1, 16},
     SIM_CHAR},
    {"ve reduce other", 4, 2, 15, [](ShapeDeriveData& d) { d.const0_len_ = 0; }, One({2, 8, 8, 16}), {1, 8, 8, 16},
     SIM_CHAR},
    {"ve bilinear sizes", 4, 2, 2, nullptr,
     [](ShapeFixture& f) {
       // Height and width come from inputs 3 and 4, once as a 32-bit and once as a 64-bit element,
       // while batch and channels stay those of the first input.
       return std::vector<std::shared_ptr<HXLayer>>{f.Layer({1, 4, 4, 3}, SIM_CHAR), f.Layer({1}, SIM_INT),
                                                    f.Layer({1}, SIM_INT), f.Layer({1}, SIM_INT, {17}),
                                                    f.Layer({1}, SIM_LONG, {23}, 8)};
     },
     {1, 17, 23, 3}, SIM_CHAR},
    {"ve bilinear few inputs", 4, 2, 2, nullptr, One({1, 4, 4, 3}), {1, 4, 4, 3}, SIM_CHAR},
    {"ve other kind", 4, 2, 77, nullptr, One({9}), {9}, SIM_CHAR},

    // Malformed input: an empty shape, never a trap or a wild read.
    {"pool zero stride", 4, 1, 8, [](ShapeDeriveData& d) { d.kh = d.kw = 2; }, One({1, 7, 7, 64}), {}, SIM_CHAR},
    {"conv zero stride", 4, 1, 13, [](ShapeDeriveData& d) { d.kh = d.kw = 3, d.sh = 1; }, One({1, 7, 7, 4}), {},
     SIM_CHAR, {1, 1, 1, 8}},
    {"conv without static output", 4, 1, 13, [](ShapeDeriveData& d) { d.kh = d.kw = 1, d.sh = d.sw = 1; },
     One({1, 7, 7, 4}), {}, SIM_CHAR},
    {"pool rank 3", 4, 1, 8, Pool2x2, One({7, 7, 64}), {}, SIM_CHAR},
    {"kernel sized rank 2", 4, 1, 9, nullptr, One({7, 7}), {}, SIM_CHAR},
    {"ve bilinear rank 3", 4, 2, 2, nullptr, One({4, 4, 3}), {}, SIM_CHAR},
    {"ve bilinear null data", 4, 2, 2, nullptr,
     [](ShapeFixture& f) {
       // Five inputs are enough to choose the path that reads sizes from data, but none has bytes
       // behind it, so the read has to be refused.
       std::vector<std::shared_ptr<HXLayer>> in;
       for (int i = 0; i < 5; ++i) in.push_back(f.Layer({1, 4, 4, 3}, SIM_INT));
       return in;
     },
     {}, SIM_INT},
    {"ve reduce 1 on rank 2", 4, 2, 15, [](ShapeDeriveData& d) { d.const0_len_ = 1; }, One({8, 16}), {}, SIM_CHAR},
    {"ve eltwise broadcast one input", 4, 2, 3, [](ShapeDeriveData& d) { d.alu_op = 4; }, One({1, 4, 1, 8}), {},
     SIM_CHAR},
    {"roi short data", 4, 1, 11, nullptr,
     [](ShapeFixture& f) {
       // The count of six selects the reading of sizes from inputs. As those have no data, the
       // result is an empty shape.
       std::vector<std::shared_ptr<HXLayer>> in;
       for (int i = 0; i < 6; ++i) in.push_back(f.Layer({1, 2, 2, 4}, SIM_INT));
       return in;
     },
     {}, SIM_INT},
    {"sized from short 64-bit input", 4, 1, 12, nullptr,
     [](ShapeFixture& f) {
       std::vector<std::shared_ptr<HXLayer>> in;
       for (int i = 0; i < 8; ++i) in.push_back(f.Layer({1}, SIM_FLOAT));
       in[2] = f.Layer({1}, SIM_LONG, {3});  // 4 bytes behind an 8-byte element
       return in;
     },
     {}, SIM_FLOAT},
    {"no inputs", 4, 1, 8, Pool2x2, [](ShapeFixture&) { return std::vector<std::shared_ptr<HXLayer>>{}; }, {},
     SIM_BOOLEAN},
};

// Each row becomes a test named after its text, so the texts must stay unique even after the
// replacement of characters below.
INSTANTIATE_TEST_SUITE_P(Cases, RunVordaTest, ::testing::ValuesIn(kVordaCases),
                         [](const ::testing::TestParamInfo<VordaCase>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "pool round up" becomes "pool_round_up". The cast matters
                             // because isalnum is undefined for negative char values.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Level 2 hides the DEBUG lines and level 1 shows them. The pooling line reports the derived size,
// (7 - 2) / 2 + 1 = 3, and the bilinear op with its single input reports the unchanged 4 by 5. The
// expected text includes the number and function name in front, so a change to either breaks the
// test.
TEST_F(TableTest, RunVordaDebugLines) {
  auto pool = std::make_shared<HXHardwareAttr>();
  pool->device_node_.type_ = 4;
  pool->device_node_.dym_param_.type_ = 1;
  pool->device_node_.dym_param_.shape_derive_type_ = 8;
  Pool2x2(pool->device_node_.dym_param_.shape_derive_data_);
  auto bilinear = std::make_shared<HXHardwareAttr>();
  bilinear->device_node_.type_ = 4;
  bilinear->device_node_.dym_param_.type_ = 2;
  bilinear->device_node_.dym_param_.shape_derive_type_ = 2;

  auto& logger = log_space::Logger::GetInstance();
  const int saved = logger.GetLogLevel();
  logger.SetLogLevel(2);
  EXPECT_EQ(Captured([&] { Derive(OP_RUN_VORDA, pool, {Layer({1, 7, 7, 64}, SIM_CHAR)}); }), "");
  logger.SetLogLevel(1);
  const std::string te = Captured([&] { Derive(OP_RUN_VORDA, pool, {Layer({1, 7, 7, 64}, SIM_CHAR)}); });
  const std::string ve = Captured([&] { Derive(OP_RUN_VORDA, bilinear, {Layer({1, 4, 5, 3}, SIM_CHAR)}); });
  // Restored before the expectations, since the logger is shared with the other tests.
  logger.SetLogLevel(saved);
  EXPECT_NE(te.find("[DEBUG]"), std::string::npos) << te;
  EXPECT_NE(te.find(":165(sd_run_vorda): shape: oh:3 ow:3 oc:64\n"), std::string::npos) << te;
  EXPECT_NE(ve.find(":36(sd_run_vorda): shape: oh 4 ow 5 oc 3\n"), std::string::npos) << ve;
}

// The attribute exists but is of the wrong class, so a null check is not enough to catch this
// case.
TEST_F(TableTest, RunVordaNeedsHardwareAttribute) {
  auto attr = std::make_shared<HXReshapeAttr>();
  auto out = Derive(OP_RUN_VORDA, attr, {Layer({1, 7, 7, 3}, SIM_CHAR)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tensor_.shape_.empty());
}

// Adds the name-to-layer map that the graph helpers work on, on top of the layers with their own
// data.
class ShapeDerivedFuncTest : public ShapeFixture {
 protected:
  // Replaces the generated name, so that the map key and the layer's own name agree. The returned
  // pointer is the one in the map, which lets a test watch what the helpers write.
  std::shared_ptr<HXLayer> Add(const std::string& name, Shape shape, int type) {
    auto l = Layer(shape, type);
    l->name_ = name;
    layers_[name] = l;
    return l;
  }
  LayerMap layers_;
  OpLayerMap ops_;
};

TEST_F(ShapeDerivedFuncTest, StoresDerivedOutput) {
  Add("a", {1, 2, 3}, SIM_SHORT);
  Add("b", {6}, SIM_FLOAT);
  auto c = Add("c", {}, SIM_BOOLEAN);
  // A wrong size beforehand, so the check for 12 proves that it is recomputed: 6 elements of
  // SIM_SHORT at 2 bytes.
  c->dataSize_ = 99;
  HXOpLayer op;
  op.opType_ = OP_RESHAPE_LIKE;
  op.inputNames_ = {"a", "b"};
  op.outputNames_ = {"c"};
  EXPECT_TRUE(shapeDerivedFunc(&ops_, &layers_, &op));
  EXPECT_EQ(c->tensor_, HXTensor({6}, SIM_SHORT));
  EXPECT_EQ(c->layerType_, 1);
  EXPECT_EQ(c->dataSize_, 12);
}

// A failed derivation returns false and leaves the output layers as they were, whether the result
// count is wrong, a name is missing or a dimension is negative. In the negative case, -30 / 3
// gives -10, which is a valid result for inferNewShape and is refused only at this stage.
TEST_F(ShapeDerivedFuncTest, FailuresLeaveOutputs) {
  Add("a", {2, 3}, SIM_INT);
  Add("neg", {-10, 3}, SIM_INT);
  auto c = Add("c", {5}, SIM_INT);
  auto d = Add("d", {7}, SIM_INT);
  struct Case {
    const char* what;
    int type;
    std::shared_ptr<HXCommonAttr> attr;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    const char* printed;  // part of what is printed
  } cases[] = {
      {"one result for two outputs", OP_RESHAPE, Target({-1}), {"a"}, {"c", "d"}, "op output layer shape derived is error!"},
      {"no shape function", OP_LOOP, nullptr, {"a"}, {"c"}, "op output layer shape derived is error!"},
      {"negative dimension", OP_RESHAPE, Target({-1, 3}), {"neg"}, {"c"}, ""},
      {"missing input", OP_RESHAPE, Target({-1}), {"nope"}, {"c"}, "nope"},
      {"missing output", OP_RESHAPE, Target({-1}), {"a"}, {"nope"}, "nope"},
  };
  for (const auto& cs : cases) {
    HXOpLayer op;
    op.opType_ = HXOpType(cs.type);
    op.attr_ = cs.attr;
    op.inputNames_ = cs.inputs;
    op.outputNames_ = cs.outputs;
    bool ok = true;
    std::string text = Captured([&] { ok = shapeDerivedFunc(&ops_, &layers_, &op); });
    EXPECT_FALSE(ok) << cs.what;
    EXPECT_NE(text.find(cs.printed), std::string::npos) << cs.what << ": " << text;
    // The same two output layers serve all cases, so they are checked after each one; a stray
    // write is then blamed on the case that made it.
    EXPECT_EQ(c->tensor_, HXTensor({5}, SIM_INT)) << cs.what;
    EXPECT_EQ(d->tensor_, HXTensor({7}, SIM_INT)) << cs.what;
  }
}

// An empty target gives an empty shape, which shapeDerivedFunc refuses without touching the
// output. It returns false at both logger levels, so the result does not depend on whether the
// warning is shown.
TEST_F(ShapeDerivedFuncTest, EmptyShapeFailsAfterEarlierOutputs) {
  Add("a", {2, 3}, SIM_INT);
  auto c = Add("c", {5}, SIM_INT);
  HXOpLayer op;
  op.opType_ = OP_RESHAPE;
  op.attr_ = Target({});
  op.inputNames_ = {"a"};
  op.outputNames_ = {"c"};
  auto& logger = log_space::Logger::GetInstance();
  const int saved = logger.GetLogLevel();
  for (int level : {4, 3}) {
    logger.SetLogLevel(level);
    bool ok = true;
    const std::string text = Captured([&] { ok = shapeDerivedFunc(&ops_, &layers_, &op); });
    EXPECT_FALSE(ok);
    // The warning shows only when the logger's level lets WARN through.
    if (level == 3) {
      EXPECT_NE(text.find("[WARN]"), std::string::npos) << text;
      EXPECT_NE(text.find("Shape derived output layers: c shape value is [].\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }
  // Puts the shared logger's level back after both rounds.
  logger.SetLogLevel(saved);
  EXPECT_EQ(c->tensor_, HXTensor({5}, SIM_INT));
}

// Covers a small graph in which op1 makes b from a, and op2 makes c from a and b. A layer that
// exists but has no producer or consumer gives null or an empty set, while an unknown layer name
// is also reported in print.
TEST_F(ShapeDerivedFuncTest, Lookups) {
  auto a = Add("a", {2}, SIM_INT);
  Add("b", {2}, SIM_INT);
  Add("c", {2}, SIM_INT);
  auto op1 = std::make_shared<HXOpLayer>();
  // Lists the same input twice, and op1 must still appear once in the set of readers of a.
  op1->inputNames_ = {"a", "a"};
  op1->outputNames_ = {"b"};
  auto op2 = std::make_shared<HXOpLayer>();
  op2->inputNames_ = {"a", "b"};
  op2->outputNames_ = {"c"};
  ops_ = {{11, op1}, {12, op2}};

  EXPECT_EQ(getLayer(&layers_, "a"), a.get());
  EXPECT_EQ(getLayer(&layers_, "x"), nullptr);
  EXPECT_EQ(getLayerSmart(&layers_, "a"), a);
  EXPECT_EQ(getLayerSmart(&layers_, "x"), nullptr);
  // The address of the tensor inside the layer, not of a copy, so writes through it change the
  // layer.
  EXPECT_EQ(getLayerTensor(&layers_, "a"), &a->tensor_);
  EXPECT_EQ(getLayerTensor(&layers_, "x"), nullptr);

  EXPECT_EQ(findOpLayerByOutputLayerName(ops_, layers_, "c"), op2.get());
  EXPECT_EQ(findOpLayerByOutputLayerName(ops_, layers_, "a"), nullptr);
  EXPECT_EQ(findOpLayerByInputLayerName(ops_, layers_, "a"),
            (std::unordered_set<HXOpLayer*>{op1.get(), op2.get()}));
  EXPECT_EQ(findOpLayerByInputLayerName(ops_, layers_, "c").size(), 0u);

  // Starts as a valid op, so the null result must come from the failed lookup.
  HXOpLayer* found = op1.get();
  EXPECT_EQ(Captured([&] { found = findOpLayerByOutputLayerName(ops_, layers_, "zz"); }),
            "[error] This layer: zz is not exist !");
  EXPECT_EQ(found, nullptr);
  std::unordered_set<HXOpLayer*> set = {op1.get()};
  EXPECT_EQ(Captured([&] { set = findOpLayerByInputLayerName(ops_, layers_, "zz"); }),
            "[error] This layer: zz is not exist !");
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace zndriver
