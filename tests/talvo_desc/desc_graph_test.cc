// Description graph: op indexes, editing, scheduling, relations, counts,
// copies and static shape propagation.
#include <gtest/gtest.h>

#include <thread>

#include "vesk/desc_graph.h"
#include "capture.h"

namespace zndriver {
namespace {

// The default tensor, shape {1} of SIM_FLOAT, also serves as a marker: the failure tests further
// down compare against it to see that a layer was not touched.
std::shared_ptr<HXLayer> MakeLayer(const std::string& name, std::vector<int> shape = {1}, int type = SIM_FLOAT) {
  auto l = std::make_shared<HXLayer>();
  l->name_ = name;
  l->tensor_ = HXTensor(shape, type);
  return l;
}

// The index becomes the op's key in hxIndexToOpLayerMap and its entry in execOrder. attr_ stays as
// HXOpLayer constructs it, so tests of static shapes must set it themselves.
std::shared_ptr<HXOpLayer> MakeOp(int index, std::vector<std::string> in, std::vector<std::string> out,
                                  int type = 1000) {
  auto op = std::make_shared<HXOpLayer>();
  op->opIndex_ = index;
  op->opType_ = HXOpType(type);
  op->inputNames_ = std::move(in);
  op->outputNames_ = std::move(out);
  return op;
}

// A chain 1 -> 2 -> ... -> n: op i reads l(i-1) and writes l(i).
DAGraph Chain(int n) {
  DAGraph g;
  // l0 is added ahead of the loop because no op writes it. Chain(2) therefore holds layers l0, l1
  // and l2, ops 1 and 2, and execOrder {1, 2}.
  g.AddDataLayer(MakeLayer("l0"));
  for (int i = 1; i <= n; ++i) {
    g.AddDataLayer(MakeLayer("l" + std::to_string(i)));
    g.InsertTailVertex(MakeOp(i, {"l" + std::to_string(i - 1)}, {"l" + std::to_string(i)}));
  }
  return g;
}

TEST(DAGraphTest, OpIndexes) {
  DAGraph g;
  EXPECT_EQ(g.opIdxBitmap, std::vector<bool>(10, true));
  // The ten entries present from the start count as used, so the first generated index is 11 and
  // the next call gives 12.
  EXPECT_EQ(g.GenOpIdx(), 11);
  EXPECT_EQ(g.GenOpIdx(), 12);
  // UptOpIdx sets the last used index in both directions: after 5 the next index is 6, and after
  // 20 it is 21.
  g.UptOpIdx(5);
  EXPECT_EQ(g.GenOpIdx(), 6);
  g.UptOpIdx(20);
  EXPECT_EQ(g.GenOpIdx(), 21);
  // The bitmap holds one entry per index, so its size equals the last used index.
  g.UptOpIdx(21);
  EXPECT_EQ(g.opIdxBitmap.size(), 21u);
}

TEST(DAGraphTest, UsedCounter) {
  DAGraph g;
  // The counter is stored unsigned and read back signed, so -1 is kept as UINT64_MAX and still
  // comes back as -1.
  g.SetGraphUsedCnt(-1);
  EXPECT_EQ(g.graphUsedCnt, UINT64_MAX);
  EXPECT_EQ(g.GetGraphUsedCnt(), -1);
  // One step up from UINT64_MAX wraps to 0, and two steps down from there read as -2.
  g.UsedCntIncreaseOne();
  EXPECT_EQ(g.GetGraphUsedCnt(), 0);
  g.UsedCntDecreaseOne();
  g.UsedCntDecreaseOne();
  EXPECT_EQ(g.GetGraphUsedCnt(), -2);
}

TEST(DAGraphTest, AddRefusesDuplicatesAndNull) {
  DAGraph g;
  auto first = MakeLayer("x");
  EXPECT_TRUE(g.AddDataLayer(first));
  // AddEdge and AddDataLayer fill the same name map, so a name taken through one is refused by the
  // other, and the layer stored first stays.
  EXPECT_EQ(Captured([&] { EXPECT_FALSE(g.AddEdge(MakeLayer("x"))); }), "Data layer: x is already exist!");
  EXPECT_EQ(g.hxNameToLayerMap["x"], first);
  auto op = MakeOp(11, {}, {});
  EXPECT_TRUE(g.AddOpLayer(op));
  EXPECT_EQ(Captured([&] { EXPECT_FALSE(g.AddOpLayer(MakeOp(11, {}, {}))); }), "Op layer: 11 is already exist!");
  EXPECT_EQ(g.hxIndexToOpLayerMap[11], op);
  // AddOpLayer only registers the op. Scheduling is a separate step, which the InsertVertex family
  // does together with the registration.
  EXPECT_TRUE(g.execOrder.empty());
  // A null node is reported and refused; the process goes on.
  EXPECT_FALSE(g.AddDataLayer(nullptr));
  EXPECT_FALSE(g.AddOpLayer(nullptr));
  EXPECT_FALSE(g.InsertTailVertex(nullptr));
}

TEST(DAGraphTest, ExistenceNeedsScheduling) {
  DAGraph g;
  g.AddOpLayer(MakeOp(11, {}, {}));
  // An op counts as existing once its index is in execOrder; an entry in hxIndexToOpLayerMap alone
  // is not enough.
  EXPECT_FALSE(g.IsOpLayerExist(11));
  g.ExecOrderInsert(0, 11);
  EXPECT_TRUE(g.IsOpLayerExist(11));
  // The opposite order is refused: an index must be in the op map before it can be scheduled, and
  // the order stays as it was.
  EXPECT_EQ(Captured([&] { g.ExecOrderInsert(0, 12); }), "Op index: 12 is not exist in hxIndexToOpLayerMap");
  EXPECT_EQ(g.execOrder, std::vector<int32_t>{11});
  // Repeated indexes are accepted, so the same op can stand in the order twice.
  g.ExecOrderInsert(99, 11);  // past the end appends
  EXPECT_EQ(g.execOrder, (std::vector<int32_t>{11, 11}));
}

TEST(DAGraphTest, InsertVertexGoesAfterA) {
  DAGraph g = Chain(6);
  // The new op lands directly after the first index, not before the second: with 1 and 6 given, 20
  // goes between 1 and 2. The second index has to exist but does not set the position.
  EXPECT_TRUE(g.InsertVertex(MakeOp(20, {}, {}), 1, 6));
  EXPECT_EQ(g.execOrder, (std::vector<int32_t>{1, 20, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(g.InsertVertex(MakeOp(20, {}, {}), 1, 6));  // already part of the graph
  // A missing neighbour on either side refuses the insertion before the op is registered, which is
  // why 21 is absent from the map afterwards.
  EXPECT_FALSE(g.InsertVertex(MakeOp(21, {}, {}), 1, 99));
  EXPECT_FALSE(g.InsertVertex(MakeOp(21, {}, {}), 99, 1));
  EXPECT_EQ(g.hxIndexToOpLayerMap.count(21), 0u);
  EXPECT_TRUE(g.InsertHeadVertex(MakeOp(30, {}, {})));
  EXPECT_EQ(g.execOrder.front(), 30);
  EXPECT_FALSE(g.InsertHeadVertex(MakeOp(30, {}, {})));
}

TEST(DAGraphTest, InsertTailKeepsUnscheduledOp) {
  DAGraph g;
  auto old_op = MakeOp(11, {"old"}, {});
  g.AddOpLayer(old_op);
  bool ok = false;
  // The duplicate message comes from the registration step, yet the call still schedules index 11
  // and returns true. The op that runs is the one already in the map, with input "old", not the
  // one passed in.
  EXPECT_EQ(Captured([&] { ok = g.InsertTailVertex(MakeOp(11, {"new"}, {})); }), "Op layer: 11 is already exist!");
  EXPECT_TRUE(ok);
  EXPECT_EQ(g.hxIndexToOpLayerMap[11], old_op);
  EXPECT_EQ(g.execOrder, std::vector<int32_t>{11});
}

TEST(DAGraphTest, RemovalMessages) {
  DAGraph g = Chain(2);
  EXPECT_EQ(Captured([&] { EXPECT_FALSE(g.DelOpIndexFromOrderList(9)); }), "Op index: 9 is not exist in order list!");
  EXPECT_EQ(Captured([&] { EXPECT_FALSE(g.DelOpLayerFromMap(9)); }), "Op index: 9 is not exist in hxIndexToOpLayerMap");
  EXPECT_EQ(Captured([&] { EXPECT_FALSE(g.DelDataLayerFromMap("q")); }), "Data layer: q is not exist in hxNameToLayerMap");
  // Map and order are edited separately. Until the second call below, index 1 is still scheduled
  // although its op is gone, so taking an op out fully needs both calls.
  EXPECT_TRUE(g.DelOpLayerFromMap(1));
  EXPECT_EQ(g.execOrder, (std::vector<int32_t>{1, 2}));  // the order is not touched
  EXPECT_TRUE(g.DelOpIndexFromOrderList(1));
  EXPECT_EQ(g.execOrder, std::vector<int32_t>{2});
}

TEST(DAGraphTest, DelDataLayerFromInputsRemovesEveryEntry) {
  DAGraph g;
  // x stands on both sides of y, so removing just the first match would leave {"y", "x"}. Neither
  // op is scheduled, which shows that the ops are found through the map and not through execOrder.
  g.AddOpLayer(MakeOp(11, {"x", "y", "x"}, {}));
  g.AddOpLayer(MakeOp(12, {"x"}, {}));
  g.DelDataLayerFromInputs("x");
  EXPECT_EQ(g.hxIndexToOpLayerMap[11]->inputNames_, std::vector<std::string>{"y"});
  EXPECT_TRUE(g.hxIndexToOpLayerMap[12]->inputNames_.empty());
}

TEST(DAGraphTest, DelVertexRemovesOutputs) {
  DAGraph g = Chain(3);
  EXPECT_FALSE(g.DelVertex(9));
  EXPECT_TRUE(g.DelVertex(2));
  EXPECT_EQ(g.execOrder, (std::vector<int32_t>{1, 3}));
  EXPECT_FALSE(g.IsDataLayerExist("l2"));
  EXPECT_TRUE(g.IsDataLayerExist("l1"));  // what it read stays
  EXPECT_EQ(g.hxIndexToOpLayerMap.count(2), 0u);
  // The reader still names the deleted layer. It has to be rewired before BuildEdgeOpRelation,
  // which fails on an input that is not in the graph.
  EXPECT_EQ(g.hxIndexToOpLayerMap[3]->inputNames_, std::vector<std::string>{"l2"});
}

TEST(DAGraphTest, ClipDAGraph) {
  struct Case {
    // Both are op indexes and both ends are kept, so 3 and 3 leaves the single op 3.
    int a, b;
    bool result;
    std::vector<int32_t> order;
    std::vector<int> ops_left;
    std::vector<std::string> layers_gone;
  } cases[] = {
      {2, 4, true, {2, 3, 4}, {2, 3, 4}, {"l1", "l5"}},
      {4, 2, false, {4, 5}, {4, 5}, {"l1", "l2", "l3"}},
      {3, 3, true, {3}, {3}, {"l1", "l2", "l4", "l5"}},
      {9, 2, false, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {}},
  };
  // The part before a is cut first, and b is then looked up in what remains. With 4 and 2, ops 1
  // to 3 go, 2 can no longer be found, and the call returns false with {4, 5} left. With 9 and 2,
  // a itself is missing and nothing changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
    DAGraph g = Chain(5);
    g.AddOpLayer(MakeOp(40, {}, {}));  // in the map, never scheduled
    EXPECT_EQ(g.ClipDAGraph(c.a, c.b), c.result);
    EXPECT_EQ(g.execOrder, c.order);
    std::vector<int> left;
    for (int i = 1; i <= 5; ++i) {
      if (g.hxIndexToOpLayerMap.count(i)) left.push_back(i);
    }
    EXPECT_EQ(left, c.ops_left);
    // Op 40 is not in the order, so it survives every clip, whatever the range.
    EXPECT_EQ(g.hxIndexToOpLayerMap.count(40), 1u);
    for (const auto& name : c.layers_gone) EXPECT_FALSE(g.IsDataLayerExist(name)) << name;
    // Removed ops take their output layers with them; l0 is nobody's output and so remains in each
    // case.
    EXPECT_TRUE(g.IsDataLayerExist("l0"));
  }
}

TEST(DAGraphTest, ReplaceVertexInput) {
  DAGraph g = Chain(2);
  auto op = g.hxIndexToOpLayerMap[2];
  op->inputNames_ = {"a", "l1", "l1"};
  // The new name comes before the old one in the arguments. Only the first match changes, so the
  // second "l1" stays.
  EXPECT_TRUE(g.ReplaceVertexInput(op, "z", "l1"));
  EXPECT_EQ(op->inputNames_, (std::vector<std::string>{"a", "z", "l1"}));
  EXPECT_FALSE(g.ReplaceVertexInput(op, "z", "missing"));
  // Op 77 does read l1, but it is not part of this graph, so the call refuses it.
  EXPECT_FALSE(g.ReplaceVertexInput(MakeOp(77, {"l1"}, {}), "z", "l1"));
}

TEST(DAGraphTest, EdgeRelationsAndCounts) {
  DAGraph g = Chain(2);
  // Reading l1 twice separates the two kinds of bookkeeping: consumers_ is a set of op indexes and
  // holds op 2 once, while the use count below counts both reads.
  g.hxIndexToOpLayerMap[2]->inputNames_ = {"l1", "l1", "l0"};
  ASSERT_TRUE(g.BuildEdgeOpRelation());
  // The second run must give the same result as the first, so the relations can be rebuilt after
  // an edit.
  ASSERT_TRUE(g.BuildEdgeOpRelation());
  EXPECT_EQ(g.hxNameToLayerMap["l1"]->consumers_, std::set<int32_t>{2});
  EXPECT_EQ(g.hxNameToLayerMap["l0"]->consumers_, (std::set<int32_t>{1, 2}));
  EXPECT_EQ(g.hxNameToLayerMap["l1"]->producer_, 1);
  EXPECT_EQ(g.hxNameToLayerMap["l2"]->producer_, 2);
  // INT_MIN marks a layer that no op produces.
  EXPECT_EQ(g.hxNameToLayerMap["l0"]->producer_, INT_MIN);

  g.StatisUsedCnt();
  EXPECT_EQ(g.layerUsedCntMap["l1"], 2);
  // One read by op 1 and one by op 2 make 2. A layer that is never read, such as l2, gets no entry
  // at all.
  EXPECT_EQ(g.layerUsedCntMap["l0"], 2);
  EXPECT_EQ(g.layerUsedCntMap.count("l2"), 0u);

  int n = 0;
  // Consumer counts live in layerConsumerMap, which stays unfilled until ResetLayerUsedCnt loads
  // it from the use counts. Asked earlier, the lookup prints a message and returns -1.
  EXPECT_NE(Captured([&] { n = g.GetLayerConsumersNum("l1"); }).find("Layer : l1 is not exist !"), std::string::npos);
  EXPECT_EQ(n, -1);
  g.ResetLayerUsedCnt();
  EXPECT_EQ(g.GetLayerConsumersNum("l1"), 2);
  g.DecOneLayerConsumer("l1");
  g.DecOneLayerConsumer("l1");
  // Counts are not held at zero: three decreases from 2 give -1, the same value that an unknown
  // layer returns.
  g.DecOneLayerConsumer("l1");
  EXPECT_EQ(g.GetLayerConsumersNum("l1"), -1);
  g.IncreaseOneLayerConsumer("l1");
  EXPECT_EQ(g.GetLayerConsumersNum("l1"), 0);
  EXPECT_NE(Captured([&] { g.IncreaseOneLayerConsumer("zz"); }).find("Layer : zz is not exist !"), std::string::npos);
  EXPECT_EQ(g.layerConsumerMap.count("zz"), 0u);
}

TEST(DAGraphTest, ConsumerCountsAcrossThreads) {
  DAGraph g = Chain(1);
  g.StatisUsedCnt();
  // The order matters: StatisUsedCnt counts the one read of l0 by op 1, and this call makes it the
  // starting value of the consumer count.
  g.ResetLayerUsedCnt();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&g] {
      // Four threads of 500 increments on one entry, on top of the starting 1, must give 2001. A
      // lost update would make the total smaller.
      for (int i = 0; i < 500; ++i) g.IncreaseOneLayerConsumer("l0");
    });
  }
  // The threads hold g by reference, so they must all end before the count is read and g goes out
  // of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(g.GetLayerConsumersNum("l0"), 2001);
}

TEST(DAGraphTest, RelationFailures) {
  struct Case {
    const char* what;
    // Breaks a Chain(2) that is otherwise complete in one place, so the expected message can be
    // tied to that edit.
    std::function<void(DAGraph&)> edit;
    const char* printed;
  } cases[] = {
      {"op not in map", [](DAGraph& g) { g.execOrder.push_back(9); }, "DAGraph not include op(9).!"},
      {"input missing", [](DAGraph& g) { g.hxIndexToOpLayerMap[2]->inputNames_.push_back("q"); },
       "DAGraph op(2) not include input layer(q).!"},
      {"output missing", [](DAGraph& g) { g.hxIndexToOpLayerMap[1]->outputNames_.push_back("q"); },
       "DAGraph op(1) not include output layer(q).!"},
      {"sub-graph fails", [](DAGraph& g) {
         auto sub = std::make_shared<DAGraph>();
         // The outer graph stays complete; the failure comes from the body, which schedules 5
         // without owning such an op. This shows that the relations are built for sub-graphs too.
         sub->execOrder.push_back(5);
         g.subGraphMap["s"] = sub;
       }, "DAGraph not include op(5).!"},
  };
  for (const auto& c : cases) {
    DAGraph g = Chain(2);
    c.edit(g);
    // Starts as true so that a false result can only come from the call.
    bool ok = true;
    std::string text = Captured([&] { ok = g.BuildEdgeOpRelation(); });
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(text.find(c.printed), std::string::npos) << c.what << ": " << text;
  }
}

TEST(DAGraphTest, UseCountOfMissingLayerIsReportedNotFatal) {
  DAGraph g = Chain(2);
  g.hxIndexToOpLayerMap[2]->inputNames_.push_back("ghost");
  g.execOrder.push_back(77);  // not in the map: skipped
  // Counting goes on where BuildEdgeOpRelation would give up: the unknown input is reported and
  // gets no entry, and l1 is still counted.
  std::string text = Captured([&] { g.StatisUsedCnt(); });
  EXPECT_NE(text.find("Layer name: ghost is not exist !"), std::string::npos);
  EXPECT_EQ(g.layerUsedCntMap["l1"], 1);
  EXPECT_EQ(g.layerUsedCntMap.count("ghost"), 0u);
}

TEST(DAGraphTest, CopyIsDeepAndUncounted) {
  DAGraph g = Chain(2);
  g.graphName = "main";
  g.libs.push_back(HXLib{});
  g.extStringMap["k"] = "v";
  g.hxNameToLayerMap["l1"]->dataBuf_ = std::make_shared<DataBuffer>();
  g.hxNameToLayerMap["l1"]->dataSize_ = 4;
  auto sub = std::make_shared<DAGraph>(Chain(1));
  g.subGraphMap["body"] = sub;
  g.BuildEdgeOpRelation();
  g.StatisUsedCnt();
  g.ResetLayerUsedCnt();

  // Copy construction makes new layer, op and sub-graph objects but shares the data buffers and op
  // attributes. Use counts, consumers and data sizes start afresh, so the copy needs its own
  // BuildEdgeOpRelation and StatisUsedCnt.
  DAGraph copy(g);
  EXPECT_EQ(copy.graphName, "main");
  EXPECT_EQ(copy.execOrder, g.execOrder);
  EXPECT_TRUE(copy.layerUsedCntMap.empty());
  EXPECT_TRUE(copy.layerConsumerMap.empty());
  EXPECT_EQ(copy.libs.size(), 1u);
  EXPECT_EQ(copy.extStringMap, g.extStringMap);
  auto& l1 = copy.hxNameToLayerMap["l1"];
  EXPECT_NE(l1, g.hxNameToLayerMap["l1"]);
  EXPECT_EQ(l1->dataBuf_, g.hxNameToLayerMap["l1"]->dataBuf_);
  EXPECT_EQ(l1->dataSize_, 0);
  EXPECT_TRUE(l1->consumers_.empty());
  EXPECT_NE(copy.hxIndexToOpLayerMap[1], g.hxIndexToOpLayerMap[1]);
  // Both ops point at one attribute object, so a change made through the copy's attr_ shows in the
  // source as well.
  EXPECT_EQ(copy.hxIndexToOpLayerMap[1]->attr_, g.hxIndexToOpLayerMap[1]->attr_);
  EXPECT_NE(copy.subGraphMap["body"], sub);
  EXPECT_EQ(copy.subGraphMap["body"]->execOrder, sub->execOrder);

  // The extra read makes l0 count 2 in the copy, while the source keeps 1 and its consumer set
  // {1}.
  copy.hxIndexToOpLayerMap[2]->inputNames_.push_back("l0");
  ASSERT_TRUE(copy.BuildEdgeOpRelation());
  copy.StatisUsedCnt();
  EXPECT_EQ(copy.layerUsedCntMap["l0"], 2);
  EXPECT_EQ(g.layerUsedCntMap["l0"], 1);
  EXPECT_EQ(g.hxNameToLayerMap["l0"]->consumers_, std::set<int32_t>{1});
}

TEST(DAGraphTest, StructuralCopiesShareNodes) {
  DAGraph g = Chain(2);
  g.graphName = "src";
  g.isSubGraph = true;
  // Unlike the copy above, moving shares the layer and op objects, so an edit to a node shows in
  // both graphs. The graph name and index bitmap are not carried over; isSubGraph is.
  DAGraph moved(std::move(g));
  EXPECT_TRUE(moved.opIdxBitmap.empty());
  EXPECT_TRUE(moved.graphName.empty());
  EXPECT_TRUE(moved.isSubGraph);
  EXPECT_EQ(moved.hxNameToLayerMap["l1"], g.hxNameToLayerMap["l1"]);
  EXPECT_EQ(g.execOrder.size(), 2u);  // the source is unchanged

  DAGraph target;
  target.graphName = "mine";
  // Assignment shares the nodes too, but the target keeps its own name and its ten-entry bitmap.
  target = g;
  EXPECT_EQ(target.graphName, "mine");
  EXPECT_EQ(target.opIdxBitmap.size(), 10u);
  EXPECT_EQ(target.hxIndexToOpLayerMap[1], g.hxIndexToOpLayerMap[1]);
  target = std::move(g);
  EXPECT_EQ(target.execOrder, g.execOrder);
  // Self-assignment must not empty the order before copying it.
  target = target;
  EXPECT_EQ(target.execOrder.size(), 2u);
}

// The infos match the op's outputs by position, and their number must equal the number of output
// names.
std::shared_ptr<HXCommonAttr> StaticOutputs(std::vector<HXLayerInfo> infos) {
  auto a = std::make_shared<HXCommonAttr>();
  a->outputLayerInfos_ = std::move(infos);
  return a;
}

TEST(DAGraphTest, StaticShapesFromAttributes) {
  DAGraph g = Chain(2);
  g.hxIndexToOpLayerMap[1]->attr_ = StaticOutputs({HXLayerInfo{1, HXTensor({2, 4}, SIM_INT)}});
  g.hxIndexToOpLayerMap[2]->attr_ = StaticOutputs({HXLayerInfo{2, HXTensor({3}, SIM_INT)}});
  // A marker value: sizing the shape {3} of SIM_INT would give 12, so a remaining 5 proves that
  // the size was not computed.
  g.hxNameToLayerMap["l2"]->dataSize_ = 5;
  g.shapeDerivedForEachLayer();
  EXPECT_EQ(g.hxNameToLayerMap["l1"]->tensor_, HXTensor({2, 4}, SIM_INT));
  // 2 * 4 elements of 4 bytes each.
  EXPECT_EQ(g.hxNameToLayerMap["l1"]->dataSize_, 32);
  EXPECT_EQ(g.hxNameToLayerMap["l2"]->layerType_, 2);
  EXPECT_EQ(g.hxNameToLayerMap["l2"]->dataSize_, 5);  // only type 1 is sized
}

TEST(DAGraphTest, StaticShapeFailuresStopWithoutEndingTheProcess) {
  struct Case {
    const char* what;
    std::function<void(DAGraph&)> edit;
    const char* report;
  } cases[] = {
      {"attribute count differs", [](DAGraph&) {},
       "DAGraph:663] Error\n Condition failed: (shape_size)==(outputlist_size): Check failed: shape_size == "
       "outputlist_size \n[COMPILE]Failed to inherit static shape from ZNRT"},
      {"output layer missing",
       [](DAGraph& g) {
         g.hxIndexToOpLayerMap[1]->attr_ = StaticOutputs({HXLayerInfo{1, HXTensor({9}, SIM_INT)}});
         g.hxIndexToOpLayerMap[1]->outputNames_ = {"gone"};
       },
       "DAGraph:667] Error\n Condition failed: (outputLayer) != nullptr: Check notnull: outputLayer \n"},
      {"no attribute", [](DAGraph& g) { g.hxIndexToOpLayerMap[1]->attr_.reset(); },
       "Condition failed: (shape_size)==(outputlist_size)"},
  };
  for (const auto& c : cases) {
    DAGraph g = Chain(2);
    c.edit(g);
    // Op 2 gets a valid attribute in every case, so its output would become {7} if the walk went
    // past the failure at op 1.
    g.hxIndexToOpLayerMap[2]->attr_ = StaticOutputs({HXLayerInfo{1, HXTensor({7}, SIM_INT)}});
    testing::internal::CaptureStderr();
    g.shapeDerivedForEachLayer();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find(c.report), std::string::npos) << c.what << ": " << report;
    // The walk stops at op 1: op 2's output keeps its shape.
    EXPECT_EQ(g.hxNameToLayerMap["l2"]->tensor_, HXTensor({1}, SIM_FLOAT)) << c.what;
  }
}

// A control-flow op 1 over a body whose output is "bo"; the outer output is "out".
DAGraph ControlFlow(int type, std::vector<int> body_out, std::vector<std::string> inputs) {
  DAGraph g;
  auto body = std::make_shared<DAGraph>();
  body->isSubGraph = true;
  body->AddDataLayer(MakeLayer("bo", body_out, SIM_INT));
  body->graphOutputNames = {"bo"};
  g.subGraphMap["body"] = body;
  g.AddDataLayer(MakeLayer("out", {1, 16}, SIM_FLOAT));
  auto op = MakeOp(1, inputs, {"out"}, type);
  op->subGraphNames_ = {"body"};
  // Outer layer, body output and attribute differ in shape and type, so the final tensor shows its
  // source: {1, 16} SIM_FLOAT is untouched, {4} SIM_CHAR comes from here, and anything in SIM_INT
  // comes from the body.
  op->attr_ = StaticOutputs({HXLayerInfo{1, HXTensor({4}, SIM_CHAR)}});
  g.InsertTailVertex(op);
  return g;
}

TEST(DAGraphTest, ControlFlowOutputsFollowTheBody) {
  for (int type : {OP_LOOP, OP_SUBGRAPH, OP_CONDITION}) {
    DAGraph g = ControlFlow(type, {2, 5}, {});
    g.shapeDerivedForEachLayer();
    EXPECT_EQ(g.hxNameToLayerMap["out"]->tensor_, HXTensor({2, 5}, SIM_INT)) << type;
    EXPECT_EQ(g.hxNameToLayerMap["out"]->dataSize_, 40);
  }
  DAGraph dyn = ControlFlow(OP_LOOP, {2, 5}, {});
  // With the dynamic flag set, the body is not consulted and the op's own attribute decides.
  dyn.hxIndexToOpLayerMap[1]->dynamicFlag_ = true;
  dyn.shapeDerivedForEachLayer();
  EXPECT_EQ(dyn.hxNameToLayerMap["out"]->tensor_, HXTensor({4}, SIM_CHAR));
  DAGraph nameless = ControlFlow(OP_LOOP, {2, 5}, {});
  // Without a sub-graph name neither source is applied, and the outer layer keeps what it had.
  nameless.hxIndexToOpLayerMap[1]->subGraphNames_.clear();
  nameless.shapeDerivedForEachLayer();
  EXPECT_EQ(nameless.hxNameToLayerMap["out"]->tensor_, HXTensor({1, 16}, SIM_FLOAT));
}

TEST(DAGraphTest, BatchLoopTakesBatchFromFifthInput) {
  struct Case {
    // The first dimension of this shape replaces the leading 1 of the body's {1, 16}: {8, 3} gives
    // {8, 16}. An empty shape has no first dimension, so the body's 1 stays.
    std::vector<int> fifth;
    std::vector<int> expected;
  } cases[] = {{{8, 3}, {8, 16}}, {{1, 3}, {1, 16}}, {{}, {1, 16}}};
  for (const auto& c : cases) {
    DAGraph g = ControlFlow(OP_BATCHLOOP, {1, 16}, {"i0", "i1", "i2", "i3", "i4"});
    for (int i = 0; i < 5; ++i) g.AddDataLayer(MakeLayer("i" + std::to_string(i)));
    g.hxNameToLayerMap["i4"]->tensor_.shape_ = c.fifth;
    g.shapeDerivedForEachLayer();
    EXPECT_EQ(g.hxNameToLayerMap["out"]->tensor_.shape_, c.expected);
  }
  // One input leaves no fifth to read the batch from; the call prints a message instead of reading
  // past the list.
  DAGraph few = ControlFlow(OP_BATCHLOOP, {1, 16}, {"i0"});
  std::string text = Captured([&] { few.shapeDerivedForEachLayer(); });
  EXPECT_NE(text.find("Batch loop subgraph input is less than 5 input"), std::string::npos);
}

}  // namespace
}  // namespace zndriver
