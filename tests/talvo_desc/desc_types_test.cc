// Tensor accessors, layer and op copy semantics.
#include <gtest/gtest.h>

#include <climits>

#include "talvo_common/log_space.h"
#include "vesk/desc_types.h"

namespace zndriver {
namespace {

// One row of the accessor table: the shape to build and the value expected from each getter, where
// -1 means that a tensor of this rank has no such dimension.
struct AccessorCase {
  std::vector<int> shape;
  int b, l, h, w, ch;
};

// Rank decides how the dimensions are read. Rank 3 is read as B, L, CH, while ranks 4 and 5 give
// B, H, W and CH. For {1, 6, 32, 30, 8} the 6 at index 1 is reported by none of the five getters.
// Ranks 0, 1, 2 and 6 answer -1 throughout.
TEST(HXTensorTest, DimensionAccessorsByRank) {
  const AccessorCase cases[] = {
      {{}, -1, -1, -1, -1, -1},
      {{7}, -1, -1, -1, -1, -1},
      {{2, 3}, -1, -1, -1, -1, -1},
      {{2, 5, 9}, 2, 5, -1, -1, 9},
      {{1, 224, 220, 3}, 1, -1, 224, 220, 3},
      {{1, 6, 32, 30, 8}, 1, -1, 32, 30, 8},
      {{1, 2, 3, 4, 5, 6}, -1, -1, -1, -1, -1},
  };
  for (const auto& c : cases) {
    HXTensor t(c.shape, SIM_FLOAT);
    // Puts the shape into the failure text, since the five expectations alone would not tell which
    // row broke.
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    EXPECT_EQ(t.get_B(), c.b);
    EXPECT_EQ(t.get_L(), c.l);
    EXPECT_EQ(t.get_H(), c.h);
    EXPECT_EQ(t.get_W(), c.w);
    EXPECT_EQ(t.get_CH(), c.ch);
  }
}

// {1, 2} and {1, 2, 1} hold the same number of elements and still compare unequal, so equality
// goes by the dimensions and not by the element count.
TEST(HXTensorTest, EqualityNeedsSameShapeAndType) {
  EXPECT_TRUE(HXTensor({1, 2}, SIM_INT) == HXTensor({1, 2}, SIM_INT));
  EXPECT_FALSE(HXTensor({1, 2}, SIM_INT) == HXTensor({1, 2}, SIM_FLOAT));
  EXPECT_FALSE(HXTensor({1, 2}, SIM_INT) == HXTensor({1, 2, 1}, SIM_INT));
  EXPECT_TRUE(HXTensor::Create({4}, SIM_LONG) == HXTensor({4}, SIM_LONG));
}

TEST(HXTensorTest, TensorPrint) {
  // The expected text is matched whole and has no newline at its end. For the unlisted code 7 the
  // name is replaced by a message that begins with a space, which explains the two spaces after
  // "data type:".
  struct Case {
    HXTensor t;
    const char* text;
  } cases[] = {
      {HXTensor({1, 3, 224, 224}, SIM_FLOAT), "tensor shape: [1,3,224,224], data type: SIM_FLOAT"},
      {HXTensor({}, SIM_CHAR), "tensor shape: [], data type: SIM_CHAR"},
      {HXTensor({2}, 7), "tensor shape: [2], data type:  This data type:7 is not supported !"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    c.t.TensorPrint();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
  }
}

// Gives the fields values that differ from the defaults checked in DefaultValues, for example
// layerType_ 2 against 1 and producer_ 3 against INT_MIN, so a field that a copy drops or resets
// shows up in the comparison.
std::shared_ptr<HXLayer> FilledLayer() {
  auto l = std::make_shared<HXLayer>();
  l->name_ = "x";
  l->layerType_ = 2;
  l->tensor_ = HXTensor({1, 8}, SIM_INT);
  l->dataBuf_ = std::make_shared<DataBuffer>();
  l->extFlag_ = true;
  l->extValues_ = {5, -6};
  l->extWord_ = 77;
  // The null second entry makes a deep copy prove that it can step over a missing nested layer.
  l->subLayers_ = {std::make_shared<HXLayer>(), nullptr};
  l->subLayers_[0]->name_ = "inner";
  l->deviceAddr_ = 0x1000;
  l->extNumber_ = 3;
  l->dataSize_ = 4096;
  l->extWord2_ = 9;
  l->extBytes_[0] = 1;
  l->extBytes_[1] = 2;
  l->consumers_ = {4, 5};
  l->producer_ = 3;
  l->ownerOpType_ = OP_RUN_VORDA;
  return l;
}

// Compares just the fields that behave alike in the copy and move forms tested below. Size, nested
// layers, data buffer and edges are left to the callers, because what happens to most of these
// depends on the form. A new field that all forms carry belongs here and in FilledLayer.
void ExpectCarriedEqual(const HXLayer& a, const HXLayer& b) {
  EXPECT_EQ(a.name_, b.name_);
  EXPECT_EQ(a.layerType_, b.layerType_);
  EXPECT_TRUE(a.tensor_ == b.tensor_);
  EXPECT_EQ(a.extFlag_, b.extFlag_);
  EXPECT_EQ(a.extValues_, b.extValues_);
  EXPECT_EQ(a.extWord_, b.extWord_);
  EXPECT_EQ(a.deviceAddr_, b.deviceAddr_);
  EXPECT_EQ(a.extNumber_, b.extNumber_);
  EXPECT_EQ(a.extWord2_, b.extWord2_);
  EXPECT_EQ(a.extBytes_[0], b.extBytes_[0]);
  EXPECT_EQ(a.extBytes_[1], b.extBytes_[1]);
  EXPECT_EQ(a.ownerOpType_, b.ownerOpType_);
}

TEST(HXLayerTest, DefaultValues) {
  HXLayer l;
  EXPECT_EQ(l.layerType_, 1);
  EXPECT_TRUE(l.tensor_.shape_.empty());
  EXPECT_EQ(l.dataBuf_, nullptr);
  EXPECT_EQ(l.deviceAddr_, 0u);
  EXPECT_EQ(l.extNumber_, 1);
  // INT_MIN is also what the constructor tests below look for to show that the producer edge was
  // not taken over.
  EXPECT_EQ(l.producer_, INT_MIN);
  EXPECT_TRUE(l.consumers_.empty());
}

// The copy constructor mixes three behaviours: nested layers are cloned, the data buffer is
// shared, and size and edges go back to their defaults. The source has dataSize_ 4096 and the copy
// has 0.
TEST(HXLayerTest, CopyConstructorDeepCopiesNestedLayersAndResetsSize) {
  auto src = FilledLayer();
  HXLayer copy(*src);
  ExpectCarriedEqual(copy, *src);
  EXPECT_EQ(copy.dataSize_, 0);
  EXPECT_EQ(copy.dataBuf_, src->dataBuf_);
  ASSERT_EQ(copy.subLayers_.size(), 2u);
  // Different pointers with the same name inside show that the nested layer is a new object, not a
  // second reference to the old one.
  EXPECT_NE(copy.subLayers_[0], src->subLayers_[0]);
  EXPECT_EQ(copy.subLayers_[0]->name_, "inner");
  EXPECT_EQ(copy.subLayers_[1], nullptr);
  EXPECT_TRUE(copy.consumers_.empty());
  EXPECT_EQ(copy.producer_, INT_MIN);
}

TEST(HXLayerTest, AssignmentSharesAndKeepsEdges) {
  auto src = FilledLayer();
  // Form 0 assigns by copy and form 1 by move, with the same expectations for both. The one source
  // serves both rounds and is compared after the move, so this works only while moving leaves it
  // whole.
  for (int form = 0; form < 2; ++form) {
    HXLayer target;
    // The target gets edges of its own, different from the source's {4, 5} and 3, so the checks
    // below can tell kept edges from copied ones.
    target.consumers_ = {9};
    target.producer_ = 8;
    if (form == 0) {
      target = *src;
    } else {
      target = std::move(*src);
    }
    ExpectCarriedEqual(target, *src);
    EXPECT_EQ(target.dataSize_, 4096);
    // Comparing vectors of shared pointers compares the pointers, so equality here means that the
    // nested layers are shared, in contrast to the copy constructor.
    EXPECT_EQ(target.subLayers_, src->subLayers_);
    EXPECT_EQ(target.dataBuf_, src->dataBuf_);
    EXPECT_EQ(target.consumers_, std::set<int32_t>{9});
    EXPECT_EQ(target.producer_, 8);
    // The source of a move is unchanged.
    EXPECT_EQ(src->name_, "x");
    EXPECT_EQ(src->subLayers_.size(), 2u);
  }
}

// The move constructor lies between the other forms: it keeps the size of 4096 and shares the
// nested layers as assignment does, but starts with default edges as the copy constructor does.
TEST(HXLayerTest, MoveConstructorLeavesSourceUnchanged) {
  auto src = FilledLayer();
  HXLayer moved(std::move(*src));
  ExpectCarriedEqual(moved, *src);
  EXPECT_EQ(moved.dataSize_, 4096);
  EXPECT_EQ(moved.subLayers_, src->subLayers_);
  EXPECT_TRUE(moved.consumers_.empty());
  EXPECT_EQ(moved.producer_, INT_MIN);
  // Two owners, the source and the new layer. Had the pointer really been moved out, the source
  // would be null and its count 0.
  EXPECT_EQ(src->dataBuf_.use_count(), 2);
  EXPECT_EQ(src->consumers_.size(), 2u);
}

// An assignment that clears its target before reading the source would lose the name and the
// nested layers here.
TEST(HXLayerTest, SelfAssignmentChangesNothing) {
  auto src = FilledLayer();
  HXLayer& ref = *src;
  *src = ref;
  EXPECT_EQ(src->name_, "x");
  EXPECT_EQ(src->subLayers_.size(), 2u);
}

TEST(HXLayerTest, AddressAccessorsUseTheDataBuffer) {
  HXLayer l;
  EXPECT_EQ(l.GetVirAddr(), nullptr);
  EXPECT_EQ(l.GetPhyAddr(), 0u);
  l.SetPhyAddr(5);  // no buffer: nothing to write
  EXPECT_EQ(l.GetDataBufSmartPtr(), nullptr);
  l.dataBuf_ = std::make_shared<DataBuffer>();
  int word = 0;
  l.SetVirAddr(&word);
  l.SetPhyAddr(0xABC);
  // A third value, different from the one put into the buffer, proves that GetPhyAddr reads the
  // data buffer and not this field.
  l.deviceAddr_ = 0x999;
  EXPECT_EQ(l.GetVirAddr(), &word);
  EXPECT_EQ(l.GetPhyAddr(), 0xABCu);
  EXPECT_EQ(l.GetDataBufSmartPtr(), l.dataBuf_);
}

// Three SIM_INT elements take 12 bytes, so InitAddr must clear bytes 0 to 11 and leave the last 4
// of the 16 at the fill pattern. Those 4 bytes catch a write past the tensor's end.
TEST(HXLayerTest, InitAddrZeroFillsTensorBytes) {
  unsigned char bytes[16];
  memset(bytes, 0x5A, sizeof bytes);
  HXLayer l;
  l.dataBuf_ = std::make_shared<DataBuffer>();
  l.dataBuf_->virAddr_ = bytes;
  l.tensor_ = HXTensor({3}, SIM_INT);
  l.InitAddr();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(bytes[i], 0) << i;
  for (int i = 12; i < 16; ++i) EXPECT_EQ(bytes[i], 0x5A) << i;
  // An empty tensor writes nothing.
  l.tensor_ = HXTensor({0}, SIM_INT);
  bytes[0] = 7;
  l.InitAddr();
  EXPECT_EQ(bytes[0], 7);
}

// The shape {0, 3} has no elements, and the layer has no data buffer either, so InitAddr has to
// take its empty path before it touches memory. Level 3 hides the INFO line and level 2 lets it
// through.
TEST(HXLayerTest, InitAddrOfEmptyTensorLogsAtInfo) {
  HXLayer l;
  l.name_ = "hollow";
  l.tensor_ = HXTensor({0, 3}, SIM_FLOAT);
  auto& logger = log_space::Logger::GetInstance();
  // The logger is one shared instance, so the level is saved here and put back below. Otherwise
  // later tests would run with the changed level.
  const int saved = logger.GetLogLevel();
  logger.SetLogLevel(3);
  testing::internal::CaptureStdout();
  l.InitAddr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  logger.SetLogLevel(2);
  testing::internal::CaptureStdout();
  l.InitAddr();
  const std::string text = testing::internal::GetCapturedStdout();
  logger.SetLogLevel(saved);
  EXPECT_NE(text.find("[INFO]"), std::string::npos) << text;
  EXPECT_NE(text.find("DAGraph:105: [Can be ignored]Layer : hollow id empty !\n"), std::string::npos) << text;
}

TEST(HXOpLayerTest, DefaultHasPlainAttribute) {
  HXOpLayer op;
  ASSERT_NE(op.attr_, nullptr);
  EXPECT_EQ(typeid(*op.attr_), typeid(HXCommonAttr));
  EXPECT_TRUE(op.attr_->outputLayerInfos_.empty());
  EXPECT_TRUE(op.attr_->maxOutputLayerInfos_.empty());
  HXOpLayer copy(op);
  // A copied op shares its attribute object with the source, so a change made through one is seen
  // through the other.
  EXPECT_EQ(copy.attr_, op.attr_);
}

// dynamicFlag_ does not follow the other fields. The copy constructor carries it, while move
// construction and copy assignment from a source with the flag set leave it false. fusedFlag_,
// opIndex_ and the attribute do come across in a move.
TEST(HXOpLayerTest, DynamicFlagByCopyForm) {
  HXOpLayer src;
  src.opIndex_ = 12;
  src.dynamicFlag_ = true;
  src.fusedFlag_ = true;
  src.inputNames_ = {"a"};

  HXOpLayer copied(src);
  EXPECT_TRUE(copied.dynamicFlag_);

  HXOpLayer moved(std::move(src));
  EXPECT_FALSE(moved.dynamicFlag_);
  EXPECT_TRUE(moved.fusedFlag_);
  EXPECT_EQ(moved.opIndex_, 12);
  EXPECT_EQ(moved.attr_, src.attr_);
  EXPECT_EQ(src.inputNames_, std::vector<std::string>{"a"});  // source unchanged

  HXOpLayer assigned;
  assigned = src;
  EXPECT_FALSE(assigned.dynamicFlag_);
  EXPECT_EQ(assigned.inputNames_, src.inputNames_);
  HXOpLayer target;
  // The flag is set beforehand, so the check after the assignment rules out a move assignment that
  // resets it.
  target.dynamicFlag_ = true;
  target = std::move(src);
  EXPECT_TRUE(target.dynamicFlag_);
  EXPECT_EQ(src.opIndex_, 12);
}

// Moving must act as copying for both strings. A memberwise move would normally empty them in the
// source, and the checks on a would fail.
TEST(HXLibTest, MoveFormsCopy) {
  HXLib a;
  a.first_ = "f";
  a.second_ = "s";
  HXLib b(std::move(a));
  EXPECT_EQ(b.first_, "f");
  EXPECT_EQ(a.first_, "f");
  HXLib c;
  c = std::move(a);
  EXPECT_EQ(c.second_, "s");
  EXPECT_EQ(a.second_, "s");
}

}  // namespace
}  // namespace zndriver
