// Engine record dumps against golden text, and the fixed record layouts.
#include <gtest/gtest.h>

#include "child_process.h"
#include "talvo_common/engine_records.h"

namespace {

using talvo_test::RunChild;
using zndriver::VORDADmaDesc;

// The dump functions print to standard output, so the body runs in a child process whose output is
// collected. A child that fails marks the test as failed, but its output is still returned for
// comparison.
std::string Capture(const std::function<void()>& body) {
  talvo_test::ChildResult r = RunChild(body);
  EXPECT_TRUE(r.ExitedOk());
  return r.out;
}

// Returns a valid descriptor whose values show up narrowing and sign errors. The length fills all
// 32 bits, the address has its top bit set, and the 3D stride of 0x100000000 would print as 0x0 if
// cut to 32 bits.
VORDADmaDesc Desc(int32_t flag) {
  VORDADmaDesc d;
  d.valid_ = true;
  d.offset_addr_ = 0x1000;
  d.addr_ = 0xAAAAAAAAAAAAAAAAull;
  d.len_ = 0xffffffffu;
  d.loop_ = 2;
  d.loop3d_ = 0;
  d.stride_ = 0x40;
  d.stride3d_ = 0x100000000ull;
  d.sif_ch_ = 3;
  d.addr_step_ = 0;
  d.data_flag = flag;
  return d;
}

struct FlagCase {
  int32_t flag;
  const char* name;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.flag; }

class DmaDescDumpTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(DmaDescDumpTest, ValidDescriptorPrintsOneLine) {
  const FlagCase c = GetParam();
  // The label is printed exactly as passed. The valid mark is a plain number, while the other
  // numeric fields are lower case hex with a 0x prefix and no padding.
  std::string out = Capture([&] { Desc(c.flag).DumpDmaDescInfo("in: x"); });
  EXPECT_EQ(out, std::string(" [ in: x ] : { valid = 1, offset_addr = 0x1000, addr = "
                             "0xaaaaaaaaaaaaaaaa, len = 0xffffffff, loop = 0x2, loop3d = 0x0, "
                             "stride = 0x40, stride3d = 0x100000000, sif_ch = 0x3, addr_step = "
                             "0x0, data_flag = ") +
                     c.name + " }\n");
}

// Values 0 to 6 have names of their own. Those outside that range, tried here with 7 and -1, print
// as NONE just like 0 and do not index past a table.
INSTANTIATE_TEST_SUITE_P(Flags, DmaDescDumpTest,
                         ::testing::Values(FlagCase{0, "NONE"}, FlagCase{1, "FROM_CONST"},
                                           FlagCase{2, "FROM_DATA"}, FlagCase{3, "FROM_OUTSIDE"},
                                           FlagCase{4, "TO_OUTPUT"}, FlagCase{5, "FROM_SPM"},
                                           FlagCase{6, "TO_SPM"}, FlagCase{7, "NONE"},
                                           FlagCase{-1, "NONE"}));

TEST(DmaDescDump, InvalidDescriptorPrintsNothing) {
  // Every other field stays filled in, so the cleared valid mark alone must suppress the line.
  VORDADmaDesc d = Desc(1);
  d.valid_ = false;
  EXPECT_EQ(Capture([&] { d.DumpDmaDescInfo("in: x"); }), "");
}

// The valid mark decides whether a slot is printed, and the tensor name only labels it. Fields not
// set here must print as 0x0, which also tests their defaults. Layer and block numbers are
// decimal, but the length 16 appears as 0x10.
TEST(TensorEngineDump, OnlyUsedSlotsArePrinted) {
  zndriver::VORDATensorEngineParam te;
  te.layer_num_ = 12;
  te.block_num_ = 3;
  te.input_info_.valid_ = true;
  te.input_info_.addr_ = 0x80;
  te.input_info_.data_flag = VORDADmaDesc::FROM_OUTSIDE;
  te.output_info_.valid_ = true;
  te.output_info_.len_ = 16;
  te.output_info_.data_flag = VORDADmaDesc::TO_OUTPUT;
  te.input_tensor_name_ = "data";
  te.output_tensor_name_ = "conv1";
  te.coeff_tensor_name_ = "w";  // slot not valid: not printed
  EXPECT_EQ(Capture([&] { te.DumpTEParamInfo(); }),
            " --------------------------- te start -------------------- \n"
            " --layer_num:12, block_num:3--\n"
            " [ in: data ] : { valid = 1, offset_addr = 0x0, addr = 0x80, len = 0x0, loop = 0x0, "
            "loop3d = 0x0, stride = 0x0, stride3d = 0x0, sif_ch = 0x0, addr_step = 0x0, "
            "data_flag = FROM_OUTSIDE }\n"
            " [ output: conv1 ] : { valid = 1, offset_addr = 0x0, addr = 0x0, len = 0x10, loop = "
            "0x0, loop3d = 0x0, stride = 0x0, stride3d = 0x0, sif_ch = 0x0, addr_step = 0x0, "
            "data_flag = TO_OUTPUT }\n"
            " --------------------------------------------------------- \n"
            " ---------------------------- te end --------------------- \n");
}

TEST(TensorEngineDump, SlotOrderAndLabels) {
  zndriver::VORDATensorEngineParam te;
  // The array order only hands out the numbers 1 to 10 and is not the print order. The elmw slot
  // is fifth here and so carries 0x5, yet it is printed second, and sreg carries 0x6 but comes
  // last.
  VORDADmaDesc* slots[] = {&te.input_info_,     &te.coeff_info_,      &te.bias_info_,
                           &te.output_info_,    &te.elmw_info_,       &te.sreg_info_,
                           &te.freg_info_,      &te.extra_input_info_, &te.third_input_info_,
                           &te.lut_info_};
  uint32_t n = 1;
  for (VORDADmaDesc* s : slots) {
    s->valid_ = true;
    s->len_ = n++;  // tells the slots apart in the dump
  }
  // Five slots take their label from a tensor name as well as a fixed word. The other five are
  // printed under a fixed label alone.
  te.input_tensor_name_ = "i";
  te.elmw_tensor_name_ = "e";
  te.coeff_tensor_name_ = "c";
  te.bias_tensor_name_ = "b";
  te.output_tensor_name_ = "o";
  std::string out = Capture([&] { te.DumpTEParamInfo(); });
  // label and len of each printed line, in print order
  const char* expected[][2] = {{"in: i", "0x1"},       {"elmw: e", "0x5"},
                               {"coeff: c", "0x2"},    {"bias: b", "0x3"},
                               {"output: o", "0x4"},   {"freg_info", "0x7"},
                               {"extra_input_info", "0x8"}, {"third_input_info", "0x9"},
                               {"lut_info", "0xa"},    {"sreg_info", "0x6"}};
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> dumped;
  while (std::getline(lines, line)) {
    // Keeps only the slot lines. The start, end and layer lines do not begin with " [ ".
    if (line.rfind(" [ ", 0) == 0) dumped.push_back(line);
  }
  ASSERT_EQ(dumped.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    // rfind with position 0 tries only the start of the line, so this is a prefix test. The
    // closing bracket makes sure that the label ends there and is not merely the beginning of a
    // longer one.
    EXPECT_EQ(dumped[i].rfind(std::string(" [ ") + expected[i][0] + " ] ", 0), 0u) << dumped[i];
    // The comma belongs to the search text, otherwise a wanted 0x1 would also be found in 0x10.
    EXPECT_NE(dumped[i].find(std::string("len = ") + expected[i][1] + ","), std::string::npos)
        << dumped[i];
  }
}

// A fresh record must count as empty without any set-up call, since the dump goes by the valid
// mark. An uninitialized mark could make an unused slot appear.
TEST(EngineRecords, DefaultsAreEmpty) {
  zndriver::VORDAVectorEngineParam ve;
  for (const VORDADmaDesc* d : {&ve.input_info_, &ve.coeff_info_, &ve.extra_coeff_info_,
                                &ve.output_info_, &ve.sreg_info_, &ve.extra_input_info_}) {
    EXPECT_FALSE(d->valid_);
    EXPECT_EQ(d->data_flag, 0);
  }
  zndriver::VORDADeviceNode node;
  EXPECT_EQ(node.type_, 0);
  EXPECT_TRUE(node.te_params_.empty());
  EXPECT_TRUE(node.ve_params_.empty());
  EXPECT_TRUE(node.m2m_param_.optimization_input_name_list.empty());
}

TEST(EngineRecords, NodeCopyIsDeepButSharesRegisterImages) {
  zndriver::VORDADeviceNode node;
  node.type_ = 1;
  node.te_params_.resize(3);
  for (auto& te : node.te_params_) {
    te.sreg_info_.addr_ = 0x7f0000001000ull;
    te.input_tensor_name_ = "in";
  }
  zndriver::VORDADeviceNode copy = node;
  // The source is changed after the copy, so the old name in the copy shows that the strings are
  // not shared. The register image address is a plain number that is copied as it is, and both
  // nodes therefore refer to the same memory. Nothing here reads through it.
  node.te_params_[0].input_tensor_name_ = "changed";
  ASSERT_EQ(copy.te_params_.size(), 3u);
  EXPECT_EQ(copy.te_params_[0].input_tensor_name_, "in");
  EXPECT_EQ(copy.te_params_[2].sreg_info_.addr_, 0x7f0000001000ull);
}

}  // namespace
