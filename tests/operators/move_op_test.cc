// AllReduce between two threads standing in for the graph runs of device 0
// and device 1 (repeated exchanges, output slots, refused sizes and
// devices, a peer that never comes), and the strided window copy that the
// join/split/reorder operators share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_op/all_reduce.h"
#include "cpu_op/window_copy.h"
#include "opregister/registry.h"

namespace {

std::shared_ptr<OpPlugin> MakeOp(const std::string& key, const std::string& attr) {
  auto op = CreateOpPlugin(key);
  EXPECT_NE(op, nullptr) << key;
  if (op) {
    EXPECT_TRUE(op->ParserConfig({"layer_" + key, attr}));
  }
  return op;
}

// One device's side of an exchange: its input and two outputs of n floats.
struct Side {
  Side(int device, long n, float base) : in(n), out0(n, -1.0f), out1(n, -1.0f), device(device) {
    std::iota(in.begin(), in.end(), base);
  }
  bool Run(OpPlugin& op) {
    const std::vector<long> shape = {static_cast<long>(in.size())};
    std::vector<Tensor> inputs = {Tensor(in.data(), shape, HX_Float32, device)};
    std::vector<Tensor> outputs = {Tensor(out0.data(), shape, HX_Float32, 0), Tensor(out1.data(), shape, HX_Float32, 0)};
    return op.Run(inputs, outputs);
  }
  std::vector<float> in, out0, out1;
  int device;
};

// Runs one exchange of a and b on two threads; returns both results.
std::pair<bool, bool> Exchange(OpPlugin& op0, Side& a, OpPlugin& op1, Side& b) {
  bool ok0 = false, ok1 = false;
  std::thread t0([&] { ok0 = a.Run(op0); });
  std::thread t1([&] { ok1 = b.Run(op1); });
  t0.join();
  t1.join();
  return {ok0, ok1};
}

TEST(AllReduce, RepeatedExchangesNeverTakeThePreviousData) {
  auto op0 = MakeOp("AllReduce_float", "I:output_index=0");
  auto op1 = MakeOp("AllReduce", "I:output_index=1");
  constexpr int kRounds = 200;
  std::atomic<int> bad{0};
  // Each thread starts its next exchange as soon as its previous one ends,
  // so one device often opens exchange k + 1 while the other is still
  // leaving exchange k.
  auto device = [&](int id, OpPlugin& op) {
    for (int round = 0; round < kRounds; ++round) {
      Side s(id, 64, static_cast<float>(round * 1000 + id * 100));
      if (!s.Run(op)) ++bad;
      const std::vector<float>& mine = id == 0 ? s.out0 : s.out1;
      const std::vector<float>& theirs = id == 0 ? s.out1 : s.out0;
      if (mine != s.in) ++bad;
      if (theirs[0] != static_cast<float>(round * 1000 + (1 - id) * 100) || theirs[63] != theirs[0] + 63) ++bad;
    }
  };
  std::thread t0(device, 0, std::ref(*op0));
  std::thread t1(device, 1, std::ref(*op1));
  t0.join();
  t1.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(AllReduce, OutputIndexChoosesTheOwnSlot) {
  // (output_index of device 0, of device 1): a non-zero index puts the own
  // input into output 1.
  const struct {
    long index0, index1;
  } rows[] = {{0, 1}, {0, 0}, {2, -1}};
  for (const auto& r : rows) {
    auto op0 = MakeOp("AllReduce_float", "I:output_index=" + std::to_string(r.index0));
    auto op1 = MakeOp("AllReduce_float", "I:output_index=" + std::to_string(r.index1));
    Side a(0, 5, 10.0f), b(1, 5, 20.0f);
    const auto ok = Exchange(*op0, a, *op1, b);
    EXPECT_TRUE(ok.first && ok.second);
    EXPECT_EQ(r.index0 != 0 ? a.out1 : a.out0, a.in);
    EXPECT_EQ(r.index0 != 0 ? a.out0 : a.out1, b.in);
    EXPECT_EQ(r.index1 != 0 ? b.out1 : b.out0, b.in);
    EXPECT_EQ(r.index1 != 0 ? b.out0 : b.out1, a.in);
  }
}

TEST(AllReduce, EmptyTensorsStillMeet) {
  auto op0 = MakeOp("AllReduce_int32_t", "I:output_index=0");
  auto op1 = MakeOp("AllReduce_int32_t", "I:output_index=1");
  Side a(0, 0, 0.0f), b(1, 0, 0.0f);
  const auto ok = Exchange(*op0, a, *op1, b);
  EXPECT_TRUE(ok.first && ok.second);
}

TEST(AllReduce, UnequalSizesAreRefusedOnBothDevices) {
  auto op0 = MakeOp("AllReduce_float", "I:output_index=0");
  auto op1 = MakeOp("AllReduce_float", "I:output_index=1");
  Side a(0, 4, 1.0f), b(1, 6, 7.0f);
  testing::internal::CaptureStdout();
  const auto ok = Exchange(*op0, a, *op1, b);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok.first);
  EXPECT_FALSE(ok.second);
  EXPECT_NE(printed.find("device 0 has 16 bytes, device 1 24; nothing was exchanged!"), std::string::npos) << printed;
  EXPECT_EQ(a.out1, std::vector<float>(4, -1.0f));
  EXPECT_EQ(b.out0, std::vector<float>(6, -1.0f));
  // The refused exchange is finished on both sides: the next one works.
  Side c(0, 3, 1.0f), d(1, 3, 5.0f);
  const auto again = Exchange(*op0, c, *op1, d);
  EXPECT_TRUE(again.first && again.second);
  EXPECT_EQ(c.out1, d.in);
  EXPECT_EQ(d.out0, c.in);
}

TEST(AllReduce, APeerThatNeverComesEndsTheWait) {
  const auto old = cpu_op::SetAllReduceWaitLimit(std::chrono::milliseconds(50));
  auto op0 = MakeOp("AllReduce_float", "I:output_index=0");
  auto op1 = MakeOp("AllReduce_float", "I:output_index=1");
  Side alone(0, 4, 1.0f);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(alone.Run(*op0));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("device 0 waited 50 ms for device 1, which did not come!"),
            std::string::npos);
  EXPECT_EQ(alone.out1, std::vector<float>(4, -1.0f));
  // The withdrawn exchange leaves the devices in step.
  cpu_op::SetAllReduceWaitLimit(std::chrono::seconds(30));
  Side a(0, 4, 1.0f), b(1, 4, 9.0f);
  const auto ok = Exchange(*op0, a, *op1, b);
  EXPECT_TRUE(ok.first && ok.second);
  EXPECT_EQ(a.out1, b.in);
  EXPECT_EQ(b.out0, a.in);
  cpu_op::SetAllReduceWaitLimit(old);
}

TEST(AllReduce, RefusedBeforeAnyExchange) {
  const auto old = cpu_op::SetAllReduceWaitLimit(std::chrono::milliseconds(50));
  std::vector<float> in(4, 1.0f), out0(4), out1(4);
  const std::vector<long> shape = {4};
  auto op = MakeOp("AllReduce_float", "I:output_index=0");
  const struct {
    int device;
    int outputs;
    long second_elems;
    const char* printed;
  } rows[] = {
      {2, 2, 4, "device id 2 has no peer"},
      {-1, 2, 4, "device id -1 has no peer"},
      {0, 1, 4, "should take at least 2 output tensors"},
      {1, 2, 2, "output 1 holds 8 bytes, 16 are needed"},
  };
  for (const auto& r : rows) {
    std::vector<Tensor> inputs = {Tensor(in.data(), shape, HX_Float32, r.device)};
    std::vector<Tensor> outputs = {Tensor(out0.data(), shape, HX_Float32, 0)};
    if (r.outputs == 2) outputs.emplace_back(out1.data(), std::vector<long>{r.second_elems}, HX_Float32, 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(op->Run(inputs, outputs)) << r.printed;
    EXPECT_NE(testing::internal::GetCapturedStdout().find(r.printed), std::string::npos) << r.printed;
  }
  auto absent = MakeOp("AllReduce_float", "");
  std::vector<Tensor> inputs = {Tensor(in.data(), shape, HX_Float32, 0)};
  std::vector<Tensor> outputs = {Tensor(out0.data(), shape, HX_Float32, 0), Tensor(out0.data(), shape, HX_Float32, 0)};
  EXPECT_FALSE(absent->Run(inputs, outputs));
  std::vector<std::vector<long>> shapes;
  EXPECT_TRUE(absent->DynamicShapeDerived(inputs, shapes));
  EXPECT_EQ(shapes, (std::vector<std::vector<long>>{{4}, {4}}));
  cpu_op::SetAllReduceWaitLimit(old);
}

// Run checks its tensors against what shape derivation gave: Split and
// Chunk against the input shape their pieces were derived for, every
// operator against the derived output shapes.
TEST(MoveOps, RunChecksAgainstDerivedShapes) {
  std::vector<float> a(36), b(36), c(36), d(36);
  auto t = [](std::vector<float>& v, std::vector<long> shape) { return Tensor(v.data(), shape, HX_Float32, 0); };
  const struct {
    const char* key;
    const char* attr;
    std::vector<long> derive_from;  // empty: no shape derivation before Run
    std::vector<std::vector<long>> in, out;
    const char* printed;
  } rows[] = {
      {"Split_float", "I:axis=1;I:num=3", {2, 6}, {{3, 6}}, {{3, 2}, {3, 2}, {3, 2}}, "not the one the pieces were"},
      {"Chunk_float", "I:axis=1;I:num=3", {}, {{2, 6}}, {{2, 2}, {2, 2}, {2, 2}}, "not the one the pieces were"},
      {"Split_float", "I:axis=1;I:num=3", {2, 6}, {{2, 6}}, {{2, 2}, {2, 2}, {2, 2}, {2, 2}}, "4 outputs for 3 pieces"},
      {"Chunk_float", "I:axis=1;I:num=2", {2, 6}, {{2, 6}}, {{2, 3}, {2, 4}}, "output 0 has shape [2, 4],"},
      {"Concat_float", "I:axis=1", {}, {{2, 3}, {2, 3}}, {{2, 7}}, "the inputs give 6 along axis 1"},
      {"Crop_float", "A:axes=[1];A:crop_size=[1,1]", {}, {{2, 6}}, {{2, 5}}, "output 0 has shape [2, 5],"},
      {"Flip_float", "A:axes=[0]", {}, {{2, 6}}, {{6, 2}}, "output 0 has shape [6, 2],"},
      {"Roll_float", "A:shifts=[1];A:dims=[0]", {}, {{2, 6}}, {{12}}, "output 0 has shape [12],"},
  };
  for (const auto& r : rows) {
    auto op = MakeOp(r.key, r.attr);
    std::vector<std::vector<long>> shapes;
    if (!r.derive_from.empty()) {
      ASSERT_TRUE(op->ShapeDerived({r.derive_from}, shapes)) << r.key;
    }
    std::vector<float>* buffers[] = {&a, &b, &c, &d};
    std::vector<Tensor> inputs, outputs;
    for (size_t i = 0; i < r.in.size(); ++i) inputs.push_back(t(*buffers[i], r.in[i]));
    for (size_t i = 0; i < r.out.size(); ++i) outputs.push_back(t(*buffers[3 - i % 2], r.out[i]));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(op->Run(inputs, outputs)) << r.key;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(r.printed), std::string::npos) << r.key << ": " << printed;
  }
}

// Chunk's count is bounded by the most outputs a layer can take (65536)
// before any piece or shape is made: up to the bound the pieces past the
// extent are empty, above it the derivation is refused and the output
// shapes stay as they were.
TEST(MoveOps, ChunkCountIsBoundedBeforeAnyShape) {
  const struct {
    long num;
    bool ok;
    const char* printed;
  } rows[] = {
      {65536, true, ""},
      {65537, false, "layer_Chunk_float : chunk count 65537 is above 65536, the most outputs one layer can take!\n"},
      {3000000, false, "chunk count 3000000 is above 65536"},
      {100000000000, false, "chunk count 100000000000 is above 65536"},
  };
  for (const auto& r : rows) {
    auto op = MakeOp("Chunk_float", "I:axis=-1;I:num=" + std::to_string(r.num));
    std::vector<std::vector<long>> shapes = {{99}};
    testing::internal::CaptureStdout();
    const bool ok = op->ShapeDerived({{2, 3}}, shapes);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, r.ok) << r.num;
    EXPECT_NE(printed.find(r.printed), std::string::npos) << r.num << ": " << printed;
    if (!r.ok) {
      EXPECT_EQ(shapes, (std::vector<std::vector<long>>{{99}})) << r.num;
      continue;
    }
    ASSERT_EQ(shapes.size(), static_cast<size_t>(r.num));
    for (size_t i = 0; i < shapes.size(); ++i) {
      ASSERT_EQ(shapes[i], (std::vector<long>{2, i < 3 ? 1L : 0L})) << i;
    }
  }
}

// A 3 x 4 window with a reversed row dimension, of every element width, on
// both sides of the split threshold: the same elements arrive.
TEST(WindowCopy, StridedWindowsOnAndOffThePool) {
  for (int64_t size : {1, 2, 4, 8}) {
    for (int64_t threshold : {cpu_op::kNeverSplit, int64_t{1}}) {
      std::vector<uint8_t> src(static_cast<size_t>(5 * 6 * size));
      std::iota(src.begin(), src.end(), uint8_t{0});
      std::vector<uint8_t> dst(static_cast<size_t>(12 * size), 0);
      // Rows 3, 2, 1 of a [5, 6] source, columns 1 to 4.
      cpu_op::CopyWindow w{src.data() + (3 * 6 + 1) * size, dst.data(), {3, 4}, {-6, 1}, {4, 1}};
      cpu_op::CopyWindows(0, size, {w}, threshold);
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
          EXPECT_EQ(0, std::memcmp(&dst[(r * 4 + c) * size], &src[((3 - r) * 6 + 1 + c) * size], size))
              << size << " " << r << " " << c;
        }
      }
    }
  }
}

}  // namespace
