// Printouts of a description graph.
#include <gtest/gtest.h>

#include "vesk/desc_graph.h"
#include "capture.h"

namespace zndriver {
namespace {

// Each fragment occurs in the text after the one before it.
template <size_t N>
void ExpectInOrder(const std::string& text, const char* const (&fragments)[N]) {
  // The search resumes behind the previous match, so fragments cannot overlap and a text listed
  // twice must occur twice.
  size_t pos = 0;
  for (const char* fragment : fragments) {
    const size_t at = text.find(fragment, pos);
    // A failed ASSERT leaves only this helper, and the calling test runs on. The whole text is
    // printed because the missing fragment alone says little about what went wrong.
    ASSERT_NE(at, std::string::npos) << fragment << "\n" << text;
    pos = at + strlen(fragment);
  }
}

// The shape has no default because the printouts depend on it; an empty one prints as empty
// brackets.
std::shared_ptr<HXLayer> MakeLayer(const std::string& name, std::vector<int> shape, int type = SIM_FLOAT) {
  auto l = std::make_shared<HXLayer>();
  l->name_ = name;
  l->tensor_ = HXTensor(shape, type);
  return l;
}

// The type must be given here, since the printed lines show its name.
std::shared_ptr<HXOpLayer> MakeOp(int index, int type, std::vector<std::string> in, std::vector<std::string> out) {
  auto op = std::make_shared<HXOpLayer>();
  op->opIndex_ = index;
  op->opType_ = HXOpType(type);
  op->inputNames_ = std::move(in);
  op->outputNames_ = std::move(out);
  return op;
}

TEST(PrintGraphInfoTest, InputsAndOutputs) {
  DAGraph g;
  g.graphName = "net";
  g.AddDataLayer(MakeLayer("in", {1, 3}, SIM_CHAR));
  // 5 has no name in the printout and an empty shape has no dimensions, so this layer covers both
  // fallbacks.
  g.AddDataLayer(MakeLayer("out", {}, 5));
  g.graphInputNames = {"in"};
  g.graphOutputNames = {"out"};
  EXPECT_EQ(Captured([&] { g.PrintGraphInfo(); }),
            "main graph name: net\n"
            "============= main graph input layer info ======================\n"
            "name: in\nsim dtype: SIM_CHAR\nshape: [ 1 3 ] \n"
            "============= main graph output layer info ======================\n"
            "name: out\nsim dtype: SIM_UNKOWN_DATA_TYPE\nshape: [ ] \n");

  g.isSubGraph = true;
  // The unknown name stands first, and printing ends there: neither the valid "in" nor the output
  // section follows.
  g.graphInputNames = {"ghost", "in"};
  EXPECT_EQ(Captured([&] { g.PrintGraphInfo(); }),
            "subgraph name: net\n"
            "============= subgraph input layer info ======================\n"
            "[ERROR] graph in_layer_name: ghost not exist in hxNameToLayerMap!!!\n");
  // An empty input list still prints its heading, which lets the run reach the unknown output
  // name.
  g.graphInputNames = {};
  g.graphOutputNames = {"ghost"};
  EXPECT_EQ(Captured([&] { g.PrintGraphInfo(); }),
            "subgraph name: net\n"
            "============= subgraph input layer info ======================\n"
            "============= subgraph output layer info ======================\n"
            "[ERROR] graph out_layer_name: ghost not exist in hxNameToLayerMap!!!\n");
}

TEST(PrintGraphStructTest, OpLines) {
  DAGraph g;
  g.AddDataLayer(MakeLayer("a", {1, 3}));
  g.AddDataLayer(MakeLayer("c", {}));
  // b is never added to the graph. Its error line is printed ahead of the op line, and the list
  // then holds a alone.
  g.InsertTailVertex(MakeOp(11, OP_RESHAPE, {"a", "b"}, {"c"}));
  // The comma belongs to the position, not to what was printed before it: a stands second here, so
  // it appears as ",a" although b was skipped. Type 999 is printed as OP_NULL.
  g.InsertTailVertex(MakeOp(12, 999, {"b", "a"}, {}));
  g.hxIndexToOpLayerMap[12]->dynamicFlag_ = true;
  g.AddOpLayer(MakeOp(13, OP_CONST, {}, {}));  // not scheduled: not printed
  const std::string expected =
      "The graph structure for running is : \n"
      "|------------------- main graph begin -------------------|\n"
      "[ERROR] hwop in_layer_name: b not exist in hxNameToLayerMap!!!\n"
      "op_index: 11; dynamic_flag: 0; optype: OP_RESHAPE     ; input_layer_list: a([1,3]); output_layer_list: c([]) ;\n"
      "[ERROR] hwop in_layer_name: b not exist in hxNameToLayerMap!!!\n"
      "op_index: 12; dynamic_flag: 1; optype: OP_NULL        ; input_layer_list: ,a([1,3]); output_layer_list:  ;\n"
      "|------------------- main graph  end  -------------------|\n";
  EXPECT_EQ(Captured([&] { g.PrintGraphStruct(false); }), expected);
  // Asking for hardware details changes nothing here, because neither op carries a hardware
  // attribute.
  EXPECT_EQ(Captured([&] { g.PrintGraphStruct(true); }), expected);
  g.isSubGraph = true;
  const std::string sub = Captured([&] { g.PrintGraphStruct(false); });
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this heading.
  EXPECT_EQ(sub.rfind("The subgraph structure for running is : \n"
                      "|------------------- subgraph begin -------------------|\n",
                      0),
            0u);
  EXPECT_NE(sub.find("|------------------- subgraph  end  -------------------|\n"), std::string::npos);
}

// Setting valid_ is what makes a record appear in the printout; slots left as constructed are
// skipped.
VORDADmaDesc Valid(uint32_t len, int32_t flag) {
  VORDADmaDesc d;
  d.valid_ = true;
  d.len_ = len;
  d.data_flag = flag;
  return d;
}

TEST(PrintGraphStructTest, HardwareRecords) {
  DAGraph g;
  auto ve_attr = std::make_shared<HXHardwareAttr>();
  // type_ selects the section that is printed: 2 gives the ve block for this op, and 5 gives the
  // m2m block for op 12.
  ve_attr->device_node_.type_ = 2;
  VORDAVectorEngineParam ve;
  ve.layer_num_ = 3;
  ve.block_num_ = 1;
  // The length is printed in hexadecimal, so 0x10 appears as "len = 0x10", and the flag appears by
  // name.
  ve.input_info_ = Valid(0x10, VORDADmaDesc::FROM_DATA);
  ve.input_tensor_name_ = "x";
  ve.output_info_ = Valid(0x20, VORDADmaDesc::TO_OUTPUT);
  ve.output_tensor_name_ = "y";
  ve_attr->device_node_.ve_params_ = {ve};
  auto op = MakeOp(11, OP_RUN_VORDA, {}, {});
  op->attr_ = ve_attr;
  g.InsertTailVertex(op);

  auto m2m_attr = std::make_shared<HXHardwareAttr>();
  m2m_attr->device_node_.type_ = 5;
  // These names are printed on a line of their own, before the m2m block starts.
  m2m_attr->device_node_.m2m_param_.optimization_input_name_list["o"] = {"i1", "i2"};
  VORDAMem2MemParam copy;
  // Only the input slot is made valid, so the m2m block is expected to show an "in" record.
  copy.input_info_ = Valid(4, VORDADmaDesc::FROM_CONST);
  copy.input_tensor_name_ = "i1";
  m2m_attr->device_node_.m2m_param_.m2m_params_ = {copy};
  auto op2 = MakeOp(12, OP_RUN_VORDA, {}, {});
  op2->attr_ = m2m_attr;
  g.InsertTailVertex(op2);
  auto op3 = MakeOp(13, OP_RUN_VORDA, {}, {});  // a plain attribute: nothing more
  g.InsertTailVertex(op3);

  const std::string text = Captured([&] { g.PrintGraphStruct(true); });
  const char* const in_order[] = {
      "op_index: 11; dynamic_flag: 0; optype: OP_RUN_VORDA   ;",
      " --------------------------- ve start -------------------- \n",
      " --layer_num:3, block_num:1--\n",
      " [ in: x ] : { valid = 1,",
      "len = 0x10,",
      "data_flag = FROM_DATA }\n",
      " [ output: y ] : {",
      " --------------------------------------------------------- \n",
      " ---------------------------- ve end --------------------- \n",
      "op_index: 12;",
      "optimization out_name: o, in_names: i1, i2, \n",
      " --------------------------- m2m start -------------------- \n",
      " [ in: i1 ] : {",
      "data_flag = FROM_CONST }\n",
      " ----------------------------m2m end ---------------------- \n",
      "op_index: 13;",
      "|------------------- main graph  end  -------------------|\n",
  };
  ExpectInOrder(text, in_order);
  EXPECT_EQ(text.find("elmw:"), std::string::npos);  // invalid slots print nothing
  // The hardware attributes are still attached; without the flag their blocks are left out.
  EXPECT_EQ(Captured([&] { g.PrintGraphStruct(false); }).find("ve start"), std::string::npos);
}

TEST(DAGraphPrintTest, EmptyMainGraph) {
  DAGraph g;
  // The heading says "graph" where PrintGraphStruct says "main graph", and both layer headings
  // appear even with nothing to list.
  EXPECT_EQ(Captured([&] { g.DAGraphPrint(); }),
            "\nThe graph structure for running is : \n"
            "|------------------- graph begin -------------------|\n"
            "Graph input layers:\n"
            "Graph output layers:\n"
            "\n"
            "|------------------- graph  end  -------------------|\n"
            "\n");
}

TEST(DAGraphPrintTest, NameListsAndMissingName) {
  DAGraph g;
  g.AddDataLayer(MakeLayer("in", {1, 224, 224, 3}, SIM_UNSIGNED_CHAR));
  g.AddDataLayer(MakeLayer("out", {}, SIM_LONG));
  g.graphInputNames = {"in"};
  g.graphOutputNames = {"out"};
  const std::string text = Captured([&] { g.DAGraphPrint(); });
  // Dimensions in these layer lists are joined by commas without spaces, unlike the "[ 2 ]" form
  // that this printer uses on op lines.
  EXPECT_NE(text.find("Graph input layers:\n      layer_name: in, shape: [1,224,224,3], dtype: SIM_UNSIGNED_CHAR\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Graph output layers:\n      layer_name: out, shape: [], dtype: SIM_LONG\n"), std::string::npos);

  g.graphOutputNames = {"ghost"};
  // The exception has to pass through to EXPECT_THROW, so the output is captured directly around
  // it and read afterwards.
  testing::internal::CaptureStdout();
  // An unknown name throws here, whereas PrintGraphInfo prints an error and returns. The section
  // heading is already out by then, as the check on the partial text shows.
  EXPECT_THROW(g.DAGraphPrint(), std::out_of_range);
  const std::string partial = testing::internal::GetCapturedStdout();
  EXPECT_NE(partial.find("Graph output layers:\n"), std::string::npos);
}

TEST(DAGraphPrintTest, NestedSubGraphs) {
  DAGraph g;
  g.AddDataLayer(MakeLayer("x", {2}));
  auto body = std::make_shared<DAGraph>();
  body->isSubGraph = true;
  body->graphName = "body";
  // Both ops below name this one body, so it is printed once under each of them.
  g.subGraphMap["body"] = body;
  auto loop = MakeOp(11, OP_LOOP, {"x"}, {"x"});
  loop->subGraphNames_ = {"body"};
  g.InsertTailVertex(loop);
  auto cond = MakeOp(12, OP_CONDITION, {"x"}, {"x"});
  // The heading for the second branch is expected even though no sub-graph is named for it.
  cond->subGraphNames_ = {"body"};  // only one branch named
  g.InsertTailVertex(cond);
  const std::string text = Captured([&] { g.DAGraphPrint(); });
  // The order carries the nesting: the body of the loop must open and close before the line of op
  // 12 appears.
  const char* const in_order[] = {
      "|------------------- graph begin -------------------|\n",
      "op_index : 11; fused_flag : 0; optype : OP_LOOP                  ; input_layer_list: x([ 2 ]); "
      "output_layer_list: x([ 2 ]) ;\n",
      "|------------------- subgraph begin -------------------|\n",
      "|------------------- subgraph  end  -------------------|\n",
      "op_index : 12; fused_flag : 0; optype : OP_CONDITION",
      "output_layer_list: x([ 2 ])\n",
      "---------------------------- CONDITON SUBGRAPH 1 -------------------------------\n",
      "|------------------- subgraph begin -------------------|\n",
      "---------------------------- CONDITON SUBGRAPH 2 -------------------------------\n",
      "|------------------- graph  end  -------------------|\n\n",
  };
  ExpectInOrder(text, in_order);
}

}  // namespace
}  // namespace zndriver
