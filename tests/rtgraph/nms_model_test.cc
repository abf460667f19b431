// Model files whose AllNMS layer writes a graph output through a static slot
// sized as a compiler sizes it: the operator's bound [B * C * N, 3] of int64
// rows (B batches, C classes, N boxes). Each file is written with the model
// container, read back, loaded into a runner and run on the emulated die; the
// kept (batch, class, box) rows equal a table worked out by hand, ONNX's
// NonMaxSuppression cases among them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emu.h"
#include "rtgraph/rt_graph.h"
#include "rtgraph/rt_mem_pool.h"
#include "serialize/config.h"
#include "serialize/inline_container.h"
#include "zn_test/caller_mem.h"
#include "zn_test/device_mem.h"
#include "zn_test/json_text.h"
#include "zn_test/sample_model_file.h"

namespace {

using nlohmann::json;
using rt_graph::RtGraph;
using zn_test::CallerMem;

constexpr int kFloat = 3, kLong = 40;  // the document's element codes

// One model: AllNMS over B batches of N boxes with C classes of scores, and
// the kept (batch, class, box) rows worked out by hand.
struct Case {
  const char* what;
  int64_t b, c, n;
  std::vector<float> boxes, scores;
  float iou, score;
  int64_t limit;
  bool centre;  // centre rows (center_point_box)
  std::vector<int64_t> kept;
  int64_t Rows() const { return b * c * n; }  // the operator's row bound
  int64_t SlotBytes() const { return Rows() * 3 * 8; }
};

// Boxes of ONNX's NonMaxSuppression cases: 0 to 2 overlap (IoU 0.9 / 1.1
// with box 0), 3 and 4 overlap, 5 lies apart.
const std::vector<float> kOnnxBoxes = {0, 0, 1, 1, 0, 0.1f, 1, 1.1f, 0, -0.1f, 1, 0.9f,
                                       0, 10, 1, 11, 0, 10.1f, 1, 11.1f, 0, 100, 1, 101};
const std::vector<float> kOnnxCentres = {0.5f, 0.5f, 1, 1, 0.5f, 0.6f, 1, 1, 0.5f, 0.4f, 1, 1,
                                         0.5f, 10.5f, 1, 1, 0.5f, 10.6f, 1, 1, 0.5f, 100.5f, 1, 1};
const std::vector<float> kOnnxScores = {0.9f, 0.75f, 0.6f, 0.95f, 0.5f, 0.3f};

std::vector<float> Twice(const std::vector<float>& v) {
  std::vector<float> out = v;
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

std::vector<Case> Cases() {
  return {
      // Batch 0: boxes 0 and 1 overlap with IoU 12/16 = 0.75, box 2 lies
      // apart. Batch 1: boxes 0 and 2 overlap with IoU 2/4 = 0.5 (equal to
      // the threshold: no suppression), box 1 lies apart. Score 0.05 is below
      // the score threshold. b0 c0 drops box 1, b0 c1 never takes box 1,
      // batch 1 keeps all, best first.
      {"two batches of two classes",
       2, 2, 3,
       {0, 0, 4, 4, 0, 0, 4, 3, 10, 10, 12, 12, 0, 0, 2, 2, 5, 5, 6, 6, 0, 0, 2, 1},
       {0.9f, 0.8f, 0.7f, 0.6f, 0.05f, 0.4f, 0.3f, 0.2f, 0.95f, 0.85f, 0.75f, 0.65f},
       0.5f, 0.1f, -1, false,
       {0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 1, 2, 1, 0, 2, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 2}},
      // ONNX's cases that this operator's rule agrees with (it does not
      // reorder flipped corners, and leaves open which of equal scores wins).
      {"suppress by IoU", 1, 1, 6, kOnnxBoxes, kOnnxScores, 0.5f, 0.0f, 3, false, {0, 0, 3, 0, 0, 0, 0, 0, 5}},
      {"suppress by IoU and scores", 1, 1, 6, kOnnxBoxes, kOnnxScores, 0.5f, 0.4f, 3, false, {0, 0, 3, 0, 0, 0}},
      {"centre point boxes", 1, 1, 6, kOnnxCentres, kOnnxScores, 0.5f, 0.0f, 3, true, {0, 0, 3, 0, 0, 0, 0, 0, 5}},
      {"limit output size", 1, 1, 6, kOnnxBoxes, kOnnxScores, 0.5f, 0.0f, 2, false, {0, 0, 3, 0, 0, 0}},
      {"single box", 1, 1, 1, {0, 0, 1, 1}, {0.9f}, 0.5f, 0.0f, 3, false, {0, 0, 0}},
      {"two batches", 2, 1, 6, Twice(kOnnxBoxes), Twice(kOnnxScores), 0.5f, 0.0f, 2, false,
       {0, 0, 3, 0, 0, 0, 1, 0, 3, 1, 0, 0}},
      {"two classes", 1, 2, 6, kOnnxBoxes, Twice(kOnnxScores), 0.5f, 0.0f, 2, false,
       {0, 0, 3, 0, 0, 0, 0, 1, 3, 0, 1, 0}},
  };
}

json Io(int type, std::vector<int64_t> shape, int64_t bytes) {
  return {{"data_type", type}, {"shape", shape}, {"bytes", bytes}};
}

// kept = AllNMS(boxes, scores, iou, score, limit), a graph output in its
// static slot of the case's row bound.
std::string ModelFile(const Case& c) {
  json doc = zn_test::ParseJson(R"({"order_list": [1], "const_data_len": 0,
    "input_names": ["boxes", "scores", "iou", "score", "limit"], "output_names": ["kept"],
    "input_property": {"boxes": {"data_type": 3}, "scores": {"data_type": 3}, "iou": {"data_type": 3},
                       "score": {"data_type": 3}, "limit": {"data_type": 40}}})");
  doc["model_version_info_map"] = {{"static_mem_pool_size", "4096"}, {"Size_DATA", "0"},
                                   {"hw_params_need_tcm_memory_size", "0"}};
  json layer = zn_test::ParseJson(R"({"layer_index": 1, "op_type": 238,
    "input_names": ["boxes", "scores", "iou", "score", "limit"], "output_names": ["kept"],
    "attr": {"func_name": "AllNMS"}})");
  layer["attr"]["lib_name"] = c.centre ? "B:center_point_box=true" : "";
  layer["output_property"]["kept"] = {{"data_type", kLong},  {"is_static_data", true},
                                      {"static_offset", 0},  {"data_offset", 0},
                                      {"static_bytes", c.SlotBytes()}, {"static_shape", {c.Rows(), 3}}};
  doc["layer_list"] = json::array({layer});
  json config = {{"const_data_len", 0}, {"static_mem_pool_size", 4096}, {"Size_DATA", 0},
                 {"input_names", doc["input_names"]}, {"output_names", doc["output_names"]}};
  config["graph_io"] = {{"boxes", Io(kFloat, {c.b, c.n, 4}, c.b * c.n * 16)},
                        {"scores", Io(kFloat, {c.b, c.c, c.n}, c.Rows() * 4)},
                        {"iou", Io(kFloat, {1}, 4)},
                        {"score", Io(kFloat, {1}, 4)},
                        {"limit", Io(kLong, {1}, 8)},
                        {"kept", Io(kLong, {c.Rows(), 3}, c.SlotBytes())}};
  zn_test::SampleModelFile file;
  file.graph = zn_test::Msgpack(doc);
  file.graph_config = config.dump();
  file.const_data = std::string();
  return file.Bytes();
}

std::string Record(zn::serialize::StreamReader& reader, const std::string& name) {
  auto [data, size] = reader.getRecord(name);
  std::string out(static_cast<const char*>(data), data ? size : 0);
  std::free(data);
  return out;
}

void RunCase(const Case& c) {
  ASSERT_EQ(static_cast<int64_t>(c.boxes.size()), c.b * c.n * 4);
  ASSERT_EQ(static_cast<int64_t>(c.scores.size()), c.Rows());
  const std::string bytes = ModelFile(c);
  zn::serialize::StreamReader reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.Status());
  const std::string graph = Record(reader, "bins/main_graph");
  zn::serialize::GraphConfig config;
  ASSERT_TRUE(zn::serialize::DecodeGraphConfig(&config, Record(reader, "bins/main_graph_config")));
  ASSERT_EQ(config.output_names, std::vector<std::string>{"kept"});

  auto pool = rt_graph::CreateMemPool(0, 1 << 20);
  ASSERT_TRUE(pool);
  RtGraph g;
  ASSERT_EQ(g.LoadGraph(std::stringstream(graph), zn_test::ConstMem(0), 0, "nms"), HX_SUCCESS);
  ASSERT_EQ(g.LoadGraphLayers(0, std::stringstream(graph), 1), HX_SUCCESS);
  ASSERT_EQ(g.LoadConstData(nullptr, 0), HX_SUCCESS);
  ASSERT_EQ(g.SetRunSource(pool), HX_SUCCESS);

  // Two runs: the second finds the first's slot and records.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CallerMem boxes(4096), scores(4096), iou(4096), score(4096), limit(4096), kept(4096);
    std::memcpy(boxes.vir, c.boxes.data(), c.boxes.size() * sizeof(float));
    std::memcpy(scores.vir, c.scores.data(), c.scores.size() * sizeof(float));
    iou.f()[0] = c.iou;
    score.f()[0] = c.score;
    *static_cast<int64_t*>(limit.vir) = c.limit;
    // Bytes no run writes: after the slot's bytes the caller's block keeps them.
    std::memset(kept.vir, 0xA5, 4096);
    rt_graph::RtLayerIO io;
    rt_graph::RtGraphRunInfo info;
    io.SetIO("boxes", boxes.Tensor(kFloat, {c.b, c.n, 4}, c.b * c.n * 16));
    io.SetIO("scores", scores.Tensor(kFloat, {c.b, c.c, c.n}, c.Rows() * 4));
    io.SetIO("iou", iou.Tensor(kFloat, {1}, 4));
    io.SetIO("score", score.Tensor(kFloat, {1}, 4));
    io.SetIO("limit", limit.Tensor(kLong, {1}, 8));
    io.SetIO("kept", kept.Tensor(kLong, {}, c.SlotBytes()));
    ASSERT_EQ(g.Run(io, info), HX_SUCCESS);
    const int64_t k = static_cast<int64_t>(c.kept.size() / 3);
    EXPECT_EQ(io.GetIO("kept")->shape, (std::vector<int64_t>{k, 3}));
    const int64_t* got = static_cast<const int64_t*>(kept.vir);
    EXPECT_EQ(std::vector<int64_t>(got, got + c.kept.size()), c.kept);
    const uint8_t* after = static_cast<const uint8_t*>(kept.vir) + c.SlotBytes();
    EXPECT_EQ(std::vector<uint8_t>(after, after + 64), std::vector<uint8_t>(64, 0xA5));
  }
}

TEST(NmsModel, AllNmsOutputInTheSlotOfItsRowBoundRunsAndKeepsTheWorkedRows) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    RunCase(c);
  }
}

}  // namespace
