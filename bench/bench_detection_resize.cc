// Upsample, NMS and ROIAlign through the registry, the way the graph runtime
// calls them: created and configured once, then every iteration derives the
// output shape and runs. Cases: Upsample_float of [8, 128, 128, 64] to
// 256 x 256 by each method (half-pixel centres); NMS_float of 10,000 boxes;
// ROIAlign_float of 1,000 boxes at 7 x 7 (sampling 2) on [2, 64, 64, 256].
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "op_bench.h"
#include "opregister/registry.h"

namespace {

const std::vector<long> kResizeIn = {8, 128, 128, 64};
constexpr long kResizeOut = 256;
constexpr long kBoxes = 10000;
const std::vector<long> kFeatures = {2, 64, 64, 256};
constexpr long kRois = 1000;
constexpr long kPooled = 7;

long Count(const std::vector<long>& shape) {
  long n = 1;
  for (long d : shape) n *= d;
  return n;
}

void ResizeCase(benchmark::State& state, const std::string& method) {
  std::vector<float> in(static_cast<size_t>(Count(kResizeIn)));
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (float& v : in) v = value(rng);
  std::vector<float> out(static_cast<size_t>(kResizeIn[0] * kResizeOut * kResizeOut * kResizeIn[3]));
  const std::string attr = "S:method=" + method + ";B:align_corners=false;B:half_pixel_center=true;A:output_shape=[" +
                           std::to_string(kResizeOut) + "," + std::to_string(kResizeOut) + "]";
  RunOpLoop(state, "Upsample_float", attr, {Tensor(in.data(), kResizeIn, HX_Float32, 0)}, out.data(), HX_Float32, 0);
}

// Boxes of 10 to 60 pixels scattered over 1,000 x 1,000, distinct scores:
// the same rule as compare_detection_resize.py's peer input.
void NmsCase(benchmark::State& state) {
  std::vector<float> boxes(4 * kBoxes), scores(kBoxes);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> corner(0.0f, 1000.0f), side(10.0f, 60.0f);
  for (long i = 0; i < kBoxes; ++i) {
    const float x = corner(rng), y = corner(rng);
    boxes[4 * i] = x;
    boxes[4 * i + 1] = y;
    boxes[4 * i + 2] = x + side(rng);
    boxes[4 * i + 3] = y + side(rng);
    scores[i] = (static_cast<float>((i * 7919) % kBoxes) + 0.5f) / kBoxes;
  }
  std::vector<int32_t> out(kBoxes);
  RunOpLoop(state, "NMS_float", "I:max_output_size=-1;F:iou_threshold=0.5;F:score_threshold=0.0",
            {Tensor(boxes.data(), {kBoxes, 4}, HX_Float32, 0), Tensor(scores.data(), {kBoxes}, HX_Float32, 0)},
            out.data(), HX_Int32, 0);
}

// Boxes of 16 to 128 image pixels over a 256 x 256 image (scale 1/4).
void RoiAlignCase(benchmark::State& state) {
  std::vector<float> features(static_cast<size_t>(Count(kFeatures))), rois(5 * kRois);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f), corner(0.0f, 200.0f), side(16.0f, 128.0f);
  for (float& v : features) v = value(rng);
  for (long r = 0; r < kRois; ++r) {
    const float x = corner(rng), y = corner(rng);
    rois[5 * r] = static_cast<float>(r % kFeatures[0]);
    rois[5 * r + 1] = x;
    rois[5 * r + 2] = y;
    rois[5 * r + 3] = x + side(rng);
    rois[5 * r + 4] = y + side(rng);
  }
  std::vector<float> out(static_cast<size_t>(kRois * kPooled * kPooled * kFeatures[3]));
  RunOpLoop(state, "ROIAlign_float",
            "A:output_size=[7,7];F:spatial_scale=0.25;I:sampling_ratio=2;B:aligned=false",
            {Tensor(features.data(), kFeatures, HX_Float32, 0), Tensor(rois.data(), {kRois, 5}, HX_Float32, 0)},
            out.data(), HX_Float32, 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* method : {"nearestneighbor", "bilinear", "bicubic"}) {
    const std::string m = method;
    benchmark::RegisterBenchmark(("Upsample_float/" + m).c_str(), [m](benchmark::State& s) { ResizeCase(s, m); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("NMS_float/10000", NmsCase)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ROIAlign_float/1000x7x7", RoiAlignCase)->UseRealTime()->Unit(benchmark::kMillisecond);
  return zn_bench::RunBenchmarkMain(argc, argv);
}
