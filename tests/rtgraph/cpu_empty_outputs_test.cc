// A CPU layer with an empty output beside outputs that have elements still
// runs its operator: only a layer with nothing to write is skipped, so no
// output with elements reaches the caller unwritten.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emu.h"
#include "rtgraph/rt_graph.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_mem_pool.h"
#include "zn_test/caller_mem.h"
#include "zn_test/device_mem.h"
#include "zn_test/json_text.h"
#include "zn_test/sample_graph.h"

namespace {

using namespace rt_graph;
using zn_test::CallerMem;
using zn_test::ConstMem;

std::stringstream Pack(const json& doc) { return std::stringstream(zn_test::Msgpack(doc)); }

// p, q = Split(a) along axis 1 into the given sizes, both graph outputs.
json Main() {
  return zn_test::ParseJson(R"({"order_list": [1], "model_version_info_map": {"static_mem_pool_size": "4096"},
    "const_data_len": 0, "input_names": ["a"], "output_names": ["p", "q"],
    "input_property": {"a": {"data_type": 3}}})");
}
json Layers(const std::string& sizes) {
  json l = zn_test::ParseJson(R"({"layer_index": 1, "op_type": 238, "input_names": ["a"], "output_names": ["p", "q"],
    "output_property": {"p": {"data_type": 3}, "q": {"data_type": 3}}, "attr": {"func_name": "Split"}})");
  l["attr"]["lib_name"] = "I:axis=1;A:sizes=" + sizes;
  return json{{"layer_list", json::array({l})}};
}

TEST(CpuEmptyOutputs, OutputsWithElementsBesideAnEmptyOneAreWritten) {
  auto pool = CreateMemPool(0, 1 << 20);
  ASSERT_TRUE(pool);
  struct Case {
    const char* sizes;
    std::vector<int64_t> p, q;
  };
  for (const Case& c : std::vector<Case>{{"[0,3]", {2, 0}, {2, 3}}, {"[3,0]", {2, 3}, {2, 0}},
                                         {"[1,2]", {2, 1}, {2, 2}}, {"[0,0]", {2, 0}, {2, 0}}}) {
    SCOPED_TRACE(c.sizes);
    RtGraph g;
    ASSERT_EQ(g.LoadGraph(Pack(Main()), ConstMem(0), 0, "m"), HX_SUCCESS);
    ASSERT_EQ(g.LoadGraphLayers(0, Pack(Layers(c.sizes)), 1), HX_SUCCESS);
    ASSERT_EQ(g.LoadConstData(nullptr, 0), HX_SUCCESS);
    ASSERT_EQ(g.SetRunSource(pool), HX_SUCCESS);
    CallerMem a(4096), p(4096), q(4096);
    for (int i = 0; i < 6; ++i) a.f()[i] = static_cast<float>(i + 1);
    // Bytes no run writes.
    std::memset(p.vir, 0xA5, 4096);
    std::memset(q.vir, 0xA5, 4096);
    RtLayerIO io;
    RtGraphRunInfo info;
    io.SetIO("a", a.Tensor({2, 3}, 24));
    io.SetIO("p", p.Tensor({}, 4096));
    io.SetIO("q", q.Tensor({}, 4096));
    std::string text;
    ASSERT_EQ(g.impl()->Run(io, info, text), HX_SUCCESS) << text;
    EXPECT_EQ(io.GetIO("p")->shape, c.p);
    EXPECT_EQ(io.GetIO("q")->shape, c.q);
    // Row r of a is 1..3 or 4..6; p takes its first c.p[1] columns, q the rest.
    const int64_t first = c.p[1];
    for (int64_t r = 0; r < 2; ++r) {
      for (int64_t k = 0; k < c.p[1]; ++k) EXPECT_EQ(p.f()[r * c.p[1] + k], 3 * r + k + 1) << r << " " << k;
      for (int64_t k = 0; k < c.q[1]; ++k) {
        EXPECT_EQ(q.f()[r * c.q[1] + k], 3 * r + first + k + 1) << r << " " << k;
      }
    }
  }
  zn::emu::ClearFaults();
}

}  // namespace
