// The op line of the graph printout against golden text.
#include "talvo_common/record_print.h"
#include "zn_test/regex_text.h"


#include <gtest/gtest.h>

#include "child_process.h"

namespace {

using talvo_test::ChildResult;
using talvo_test::RunChild;
using zndriver::HXLayer;
using zndriver::HXOpLayer;
using zndriver::LayerMap;

// Sets only name, shape and element type. Tests that want addresses in the line add a data buffer
// themselves; without one, the printed entry ends after the shape.
std::shared_ptr<HXLayer> Layer(const std::string& name, std::vector<int> shape,
                               zndriver::HXSimType type = zndriver::SIM_FLOAT) {
  auto l = std::make_shared<HXLayer>();
  l->name_ = name;
  l->tensor_ = zndriver::HXTensor(shape, type);
  return l;
}

struct Graph {
  LayerMap layers;
  // The printed op_index is the entry at the given index, not the index itself: 0 prints 4 and 1
  // prints 9. Index 1 is also the last op, whose line ends without " ;".
  std::vector<int> order{4, 9};
  std::shared_ptr<HXOpLayer> op = std::make_shared<HXOpLayer>();
  // The key is the layer's own name, because the op refers to its layers by name. Adding a second
  // layer of the same name replaces the first.
  void Add(std::shared_ptr<HXLayer> l) { layers[l->name_] = l; }
};

// Printing in a child process lets standard output be captured. Standard error must stay empty, so
// the tests that expect a report call RunChild themselves.
std::string PrintLine(Graph& g, int index, zndriver::HXSimStage stage = zndriver::SIM_STAGE_DEFAULT) {
  ChildResult r = RunChild([&] { zndriver::SimPrintOpLayerInfo(index, g.order, g.layers, g.op, stage); });
  EXPECT_TRUE(r.ExitedOk());
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(SimPrintOpLayerInfo, ReshapeLineWithAndWithoutDataBuffer) {
  Graph g;
  g.Add(Layer("data", {1, 224, 224, 3}));
  auto out = Layer("out", {1, 150528});
  out->dataBuf_ = std::make_shared<zndriver::DataBuffer>();
  out->dataBuf_->phyAddr_ = 0x80001000;
  out->dataBuf_->virAddr_ = reinterpret_cast<void*>(0x7f00beef0000);
  // 602112 is 150528 elements of 4 bytes and is printed in hexadecimal as 0x93000.
  out->dataSize_ = 602112;
  g.Add(out);
  g.op->opType_ = zndriver::OP_RESHAPE;
  g.op->fusedFlag_ = true;
  g.op->inputNames_ = {"data"};
  g.op->outputNames_ = {"out"};
  // The op type is padded with blanks to 25 characters: OP_RESHAPE has 10, so 15 blanks follow.
  EXPECT_EQ(PrintLine(g, 0),
            "op_index : 4; fused_flag : 1; optype : OP_RESHAPE               ; input_layer_list: "
            "data([ 1,224,224,3 ]); output_layer_list: out([ 1,150528 ], PhyAddr: 0x80001000, "
            "VirAddr: 0x7f00beef0000, DataSize: 0x93000) ;\n");
}

TEST(SimPrintOpLayerInfo, LastOpHasNoSeparatorAndStageOneShowsTypes) {
  Graph g;
  g.Add(Layer("a", {1, 3}, zndriver::SIM_CHAR));
  // An empty shape leaves just the two blanks inside the brackets, "[  ]".
  g.Add(Layer("b", {}, zndriver::SIM_LONG));
  g.op->opType_ = zndriver::OP_CONST;
  g.op->inputNames_ = {"a"};
  g.op->outputNames_ = {"b"};
  EXPECT_EQ(PrintLine(g, 1, zndriver::SIM_STAGE_WITH_TYPE),
            "op_index : 9; fused_flag : 0; optype : OP_CONST                 ; input_layer_list: "
            "a([ 1,3 ], type: SIM_CHAR); output_layer_list: b([  ], type: SIM_LONG)\n");
}

TEST(SimPrintOpLayerInfo, UnsetPhysicalAddressShowsDeviceAddress) {
  Graph g;
  auto a = Layer("a", {2});
  a->dataBuf_ = std::make_shared<zndriver::DataBuffer>();
  // With this value in phyAddr_ the line shows deviceAddr_ under PhyAddr, so 0x1234 is expected.
  a->dataBuf_->phyAddr_ = 0xAAAAAAAAAAAAAAAAull;
  a->deviceAddr_ = 0x1234;
  a->dataSize_ = 8;
  g.Add(a);
  g.op->opType_ = zndriver::OP_DATA_CPY;
  g.op->inputNames_ = {"a"};
  std::string line = PrintLine(g, 0);
  // The comparison stops before the virtual address, which this test does not set.
  EXPECT_NE(line.find("a([ 2 ], PhyAddr: 0x1234, VirAddr: "), std::string::npos) << line;
  EXPECT_NE(line.find(", DataSize: 0x8); output_layer_list:  ;\n"), std::string::npos) << line;
}

TEST(SimPrintOpLayerInfo, ListLayersEmptyNamesAndCustomOperator) {
  Graph g;
  auto l = Layer("seq", {5, 5});
  // With this layer type the line shows the word "list" in place of the shape 5,5.
  l->layerType_ = 2;
  g.Add(l);
  g.Add(Layer("x", {7}));
  auto attr = std::make_shared<zndriver::HXSelfDefAttr>();
  attr->func_name = "Foo";
  g.op->attr_ = attr;
  g.op->opType_ = zndriver::CUSTOM_OPERATOR;
  // An empty name is not looked up as a layer but keeps its place in the list, which leaves two
  // commas between seq and x. At the end of the output list it leaves one trailing comma.
  g.op->inputNames_ = {"seq", "", "x"};
  g.op->outputNames_ = {"x", ""};
  EXPECT_EQ(PrintLine(g, 0),
            "op_index : 4; fused_flag : 0; optype : CUSTOM_OPERATOR {Foo}    ; input_layer_list: "
            "seq([ list ]),,x([ 7 ]); output_layer_list: x([ 7 ]), ;\n");
}

TEST(SimPrintOpLayerInfo, LongCustomNameIsPrintedWhole) {
  Graph g;
  auto attr = std::make_shared<zndriver::HXSelfDefAttr>();
  attr->func_name = "AVeryLongCustomOperatorFunctionName";
  g.op->attr_ = attr;
  g.op->opType_ = zndriver::CUSTOM_OPERATOR;
  // The width of 25 is a minimum: a longer name is neither cut nor padded.
  EXPECT_EQ(PrintLine(g, 1),
            "op_index : 9; fused_flag : 0; optype : CUSTOM_OPERATOR {AVeryLongCustomOperatorFunctionName}; "
            "input_layer_list: ; output_layer_list: \n");
}

TEST(SimPrintOpLayerInfo, CustomOpWithForeignAttributeShowsNoName) {
  Graph g;
  g.op->opType_ = zndriver::CUSTOM_OPERATOR;  // attr_ is a plain HXCommonAttr
  EXPECT_EQ(PrintLine(g, 1),
            "op_index : 9; fused_flag : 0; optype : CUSTOM_OPERATOR {}       ; input_layer_list: "
            "; output_layer_list: \n");
}

TEST(SimPrintOpLayerInfo, UnnamedOpTypePrintsMessageInPlace) {
  Graph g;
  g.op->opType_ = static_cast<zndriver::HXOpType>(7);
  // The message appears where the name belongs, followed by 25 blanks, which is an empty name
  // padded to the usual width.
  EXPECT_EQ(PrintLine(g, 1), "op_index : 9; fused_flag : 0; optype : optype: 7 not exist !" +
                                 std::string(25, ' ') +
                                 "; input_layer_list: ; output_layer_list: \n");
}

TEST(SimPrintOpLayerInfo, MissingLayerIsReportedAndLineLeftOut) {
  // Runs once with the input missing and once with the output missing; the two reports differ in
  // their line number, 158 and 203.
  for (bool missing_output : {false, true}) {
    Graph g;
    g.Add(Layer("a", {1}));
    g.op->opType_ = zndriver::OP_RESHAPE;
    g.op->inputNames_ = {missing_output ? "a" : "nope"};
    g.op->outputNames_ = {missing_output ? "nope" : "a"};
    ChildResult r = RunChild([&] {
      zndriver::SimPrintOpLayerInfo(0, g.order, g.layers, g.op, zndriver::SIM_STAGE_DEFAULT);
      // Shows that the call returned to its caller. As the only text on standard output, it also
      // proves that no part of the op line was printed.
      printf("went on\n");
    });
    EXPECT_TRUE(r.ExitedOk());
    EXPECT_EQ(r.out, "went on\n");
    const std::string line = missing_output ? "203" : "158";
    EXPECT_TRUE(zn_test::RegexMatch(
        r.err, R"(\[E \|[^|]+\| utilFunc:)" + line +
                   R"(\] Error\n Condition failed: \(t_layer\) != nullptr: Check notnull: t_layer \n\n)"))
        << r.err;
  }
}

TEST(SimPrintOpLayerInfo, IndexOutsideOrderPrintsNoLine) {
  Graph g;
  ChildResult r = RunChild([&] {
    // The order has two entries, so 2 is the first index past the end and -1 lies below the start.
    zndriver::SimPrintOpLayerInfo(2, g.order, g.layers, g.op, zndriver::SIM_STAGE_DEFAULT);
    zndriver::SimPrintOpLayerInfo(-1, g.order, g.layers, g.op, zndriver::SIM_STAGE_DEFAULT);
  });
  EXPECT_TRUE(r.ExitedOk());
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("op line not printed"), std::string::npos);
}

TEST(TransHXOpTypeToStr2, NamesAndCustomOperator) {
  std::shared_ptr<HXOpLayer> none;
  EXPECT_EQ(zndriver::TransHXOpTypeToStr2(270, none), "OP_RUN_VORDA");
  // A null op is accepted for a custom operator and leaves the braces empty.
  EXPECT_EQ(zndriver::TransHXOpTypeToStr2(238, none), "CUSTOM_OPERATOR {}");
  auto op = std::make_shared<HXOpLayer>();
  auto attr = std::make_shared<zndriver::HXSelfDefAttr>();
  attr->func_name = "Foo";
  op->attr_ = attr;
  EXPECT_EQ(zndriver::TransHXOpTypeToStr2(238, op), "CUSTOM_OPERATOR {Foo}");
}

}  // namespace
