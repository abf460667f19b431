// Activation-register image: multipliers and shifts per activation type,
// the group layout of a convolution and an elementwise op, refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test/capture.h"
#include "compiler_test/image_words.h"
#include "tavcompiler/freg_config.h"

namespace {

using namespace vorda::backend;
using compiler_test::ImageWord;
using compiler_test::RunRejectable;

struct SlotValues {
  int32_t positive;
  int32_t negative;
  int32_t shift;
};

// Position p of slot 0 or 1 of group 0 of `image`.
SlotValues Slot(const HxMemory<unsigned char>& image, int slot, int p) {
  const int base = slot == 0 ? 0 : 64;
  return {static_cast<int32_t>(ImageWord(image, base + p)), static_cast<int32_t>(ImageWord(image, base + 32 + p)),
          image.data[(slot == 0 ? 512 : 544) + p]};
}

HxMemory<unsigned char> OneGroup() {
  HxMemory<unsigned char> m;
  m.data.reset(new unsigned char[kActvGroupBytes]());
  m.len = kActvGroupBytes;
  return m;
}

TEST(FregConfig, MultipliersPerActivation) {
  const struct {
    const char* what;
    int32_t type;
    bool eltwise;
    SlotValues want;
  } cases[] = {
      {"ReLU of 0.5", 1, false, {8388608, 0, 24}},
      {"identity: both sides", 0, false, {8388608, 8388608, 24}},
      {"type 5: both sides off", 5, false, {0, 0, 63}},
      {"type 5, elementwise", 5, true, {0, 0, 63}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto group = OneGroup();
    ActvParam a;
    a.type = c.type;
    FregConfig::SetActvRegValue(group.data.get(), 3, ActvReg::kSlot1, a, 0.5f, false, 0, c.eltwise);
    const SlotValues got = Slot(group, 1, 3);
    EXPECT_EQ(got.positive, c.want.positive);
    EXPECT_EQ(got.negative, c.want.negative);
    EXPECT_EQ(got.shift, c.want.shift);
  }
}

TEST(FregConfig, SlopesShorterThanTheReadAreRefused) {
  const struct {
    int32_t type;
    std::vector<float> slopes;
    int channel;
    std::string report;
  } cases[] = {
      {3, {}, 0, "activation type 3 reads slope 0 of 0."},
      {4, {0.1f, 0.2f}, 2, "activation type 4 reads slope 2 of 2."},
      {4, {0.1f, 0.2f}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    ActvParam a;
    a.type = c.type;
    a.slopes = c.slopes;
    const auto r = RunRejectable([&] { FregConfig::GetReluxnFactor(a, c.channel); });
    EXPECT_EQ(r.text, c.report);
  }
}

TEST(FregConfig, ConvolutionGroupsPerPass) {
  // Two passes of 2 one-byte channels: pass g takes factors 2g and 2g + 1
  // into slots 0 and 1 of position 0; the other positions are 0 factors.
  ConvParam conv;
  conv.actv.type = 1;
  conv.input0.dtype = 1;
  conv.input0.scale = 1.0f;
  conv.output.scale = 2.0f;
  CeVordaParam hw;
  hw.pass_cnt = 2;
  hw.pf_out = 2;
  const float values[] = {1.0f, 0.5f, 0.25f, 1.0f};
  const auto image = FregConfig::GetActvRegister(&conv, &hw, values, 0);
  ASSERT_EQ(image.len, 2 * 576);
  EXPECT_EQ(Slot(image, 0, 0).positive, 8388608);  // 0.5 << 24
  EXPECT_EQ(Slot(image, 1, 0).positive, 8388608);  // 0.25 << 25
  EXPECT_EQ(Slot(image, 1, 0).shift, 25);
  EXPECT_EQ(Slot(image, 0, 1).positive, 0);
  EXPECT_EQ(ImageWord(image, 144), 8388608u);  // pass 1, slot 0, position 0: 0.125 << 26
  EXPECT_EQ(image.data[576 + 512], 26);

  hw.pass_cnt = 0;
  EXPECT_EQ(FregConfig::GetActvRegister(&conv, &hw, values, 0).len, 0);
}

TEST(FregConfig, ElementwiseFillsSlotOneOnly) {
  EltwiseParam elt;
  elt.actv.type = 1;
  elt.input0.scale = 1.0f;
  elt.input1.scale = 0.5f;
  elt.output.scale = 1.0f;
  CeVordaParam hw;
  hw.pass_cnt = 1;
  hw.pf_out = 32;
  const auto image = FregConfig::GetActvRegister(&elt, &hw);
  // The second input's scale, with the elementwise shift (56 at most, plus 7).
  EXPECT_EQ(Slot(image, 1, 0).positive, 8388608);
  EXPECT_EQ(Slot(image, 1, 0).shift, 31);
  EXPECT_EQ(Slot(image, 0, 0).positive, 0);
  EXPECT_EQ(Slot(image, 0, 0).shift, 0);
}

}  // namespace
