// NMS and AllNMS: greedy non-maximum suppression of axis-aligned boxes
// (corner rows x1, y1, x2, y2; centre rows with AllNMS's center_point_box).
// NMS keeps int32 box indices of one list, best first; AllNMS keeps int64
// (batch, class, box) rows for every batch and class. A box is dropped when
// its IoU with a kept box exceeds the threshold (strictly); scores must
// exceed the score threshold (strictly).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cpu_op/nms_select.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

namespace {

// Areas of the first n corner rows, unclamped (a reversed row is negative).
template <typename T>
std::vector<T> ComputeArea(const T* boxes, int64_t n) {
  std::vector<T> areas;
  areas.reserve(static_cast<size_t>(std::max<int64_t>(n, 0)));
  for (int64_t i = 0; i < n; ++i) {
    const T* b = boxes + 4 * i;
    areas.push_back((b[2] - b[0]) * (b[3] - b[1]));
  }
  return areas;
}

// Intersection over union of boxes a and b, from their corners and areas:
// no guard on the denominator, so two empty boxes give NaN, which never
// exceeds a threshold. Written without branches so that a row of pairs
// vectorises.
template <typename T>
inline T IOU(T ax1, T ay1, T ax2, T ay2, T area_a, T bx1, T by1, T bx2, T by2, T area_b) {
  T w = (bx2 < ax2 ? bx2 : ax2) - (ax1 < bx1 ? bx1 : ax1);
  T h = (by2 < ay2 ? by2 : ay2) - (ay1 < by1 ? by1 : ay1);
  w = w > T(0) ? w : T(0);
  h = h > T(0) ? h : T(0);
  const T inter = w * h;
  return inter / (area_a + area_b - inter);
}

// The kept box indices of one list of corner rows (areas: ComputeArea of
// them). The candidates' corners and areas are laid out in score order, one
// array each, so that the IoU of a kept box with every later one runs as one
// vector loop (already dropped boxes are tested again: no result changes).
template <typename T, typename Keep>
std::vector<int64_t> SuppressList(const T* boxes, const std::vector<T>& areas, const T* scores, int64_t n, Keep keep,
                                  T iou_threshold, uint64_t limit) {
  std::vector<Candidate<T>> candidates = ScoredCandidates(scores, n, keep);
  SortCondidate(candidates);
  const size_t m = candidates.size();
  std::vector<T> x1(m), y1(m), x2(m), y2(m), area(m);
  for (size_t k = 0; k < m; ++k) {
    const size_t index = static_cast<size_t>(candidates[k].index);
    const T* b = boxes + 4 * index;
    x1[k] = b[0], y1[k] = b[1], x2[k] = b[2], y2[k] = b[3], area[k] = areas[index];
  }
  return GreedySelect(candidates, limit, [&](size_t i, unsigned char* dropped) {
    const T ax1 = x1[i], ay1 = y1[i], ax2 = x2[i], ay2 = y2[i], aa = area[i];
    for (size_t j = i + 1; j < m; ++j) {
      dropped[j] |= static_cast<unsigned char>(IOU(ax1, ay1, ax2, ay2, aa, x1[j], y1[j], x2[j], y2[j], area[j]) >
                                               iou_threshold);
    }
  });
}

// A bool attribute that may be absent (then false); a present one of
// another kind is refused.
bool ReadOptionalFlag(const std::unordered_map<std::string, Value>& attrs, const char* key, const std::string& name,
                      bool* out) {
  *out = false;
  if (attrs.find(key) == attrs.end() || ReadAttribute(attrs, key, out)) return true;
  std::printf("%s : attribute %s must be a bool (B)!\n", name.c_str(), key);
  return false;
}

}  // namespace

template <typename T>
class NMSOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>& out_shapes) override {
    bool pad = false;
    if (!ReadOptionalFlag(attrs_, "has_pad", name_, &pad)) return false;
    if (!pad) {
      PrintNoStaticShapeRule("NMSOpImpl not support ShapeDerived");
      return false;
    }
    long limit = 0;
    if (!ReadLimit(&limit)) return false;
    out_shapes.assign(1, {std::max(0L, limit)});
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() != 2 || inputs[0].CheckEmpty() != inputs[1].CheckEmpty()) return false;
    if (inputs[0].CheckEmpty()) {
      out_shapes.assign(1, {0});
      return true;
    }
    bool pad = false;
    if (!ReadOptionalFlag(attrs_, "has_pad", name_, &pad)) return false;
    if (pad) return ShapeDerived({}, out_shapes);
    out_shapes.assign(1, {inputs[1].Size()});
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    bool pad = false;
    long limit = 0;
    double iou_threshold = 0, score_threshold = 0;
    if (!ReadOptionalFlag(attrs_, "has_pad", name_, &pad) || !ReadLimit(&limit)) return false;
    if (!ReadThresholds(&iou_threshold, &score_threshold)) {
      std::printf("%s : attributes iou_threshold (F) and score_threshold (F) are needed!\n", name_.c_str());
      return false;
    }
    const long n = inputs[1].Size();
    if (!CheckInputData(inputs, 0, sizeof(T), name_) || !CheckInputData(inputs, 1, sizeof(T), name_)) return false;
    if (inputs[0].Size() / 4 < n) {
      std::printf("%s : %ld scores need %ld box values, the boxes hold %ld!\n", name_.c_str(), n, 4 * n,
                  inputs[0].Size());
      return false;
    }
    // With has_pad the output holds max(0, max_output_size) indices, else
    // one per score; at most that many are written.
    const long room = pad ? std::max(0L, limit) : n;
    if (!CheckOutputRoom(outputs, room, sizeof(int32_t), name_)) return false;
    Tensor& out = outputs[0];
    if (pad && out.Bytes() > 0) std::memset(out.VirPtr(), 0, static_cast<size_t>(out.Bytes()));
    const T* boxes = static_cast<const T*>(inputs[0].VirPtr());
    const T* scores = static_cast<const T*>(inputs[1].VirPtr());
    // The IoU threshold is rounded to single precision in both instances;
    // the score threshold is compared in double.
    const T theta = static_cast<T>(static_cast<float>(iou_threshold));
    const std::vector<int64_t> kept = SuppressList(
        boxes, ComputeArea(boxes, n), scores, n, [score_threshold](T s) { return static_cast<double>(s) > score_threshold; }, theta,
        static_cast<uint64_t>(limit));
    const size_t count = std::min(kept.size(), static_cast<size_t>(room));
    if (!pad) out.UpdateShape({static_cast<long>(count)});
    int32_t* dst = static_cast<int32_t*>(out.VirPtr());
    for (size_t i = 0; i < count; ++i) dst[i] = static_cast<int32_t>(kept[i]);
    return true;
  }

  void ReadRunAttributes() const override {
    long limit = 0;
    double iou_threshold = 0, score_threshold = 0;
    static_cast<void>(ReadLimitQuietly(&limit));
    static_cast<void>(ReadThresholds(&iou_threshold, &score_threshold));
  }

 private:
  bool ReadThresholds(double* iou_threshold, double* score_threshold) const {
    return ReadAttribute(attrs_, "iou_threshold", iou_threshold) &&
           ReadAttribute(attrs_, "score_threshold", score_threshold);
  }
  bool ReadLimitQuietly(long* limit) const { return ReadAttribute(attrs_, "max_output_size", limit); }
  bool ReadLimit(long* limit) {
    if (ReadLimitQuietly(limit)) return true;
    std::printf("%s : attribute max_output_size (I) is needed!\n", name_.c_str());
    return false;
  }
};

template <typename T>
class AllNMSOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override {
    PrintNoStaticShapeRule("AllNMSOpImpl not support ShapeDerived");
    return false;
  }

  void ReadRunAttributes() const override {
    bool centre = false;
    static_cast<void>(ReadOptionalFlag(attrs_, "center_point_box", name_, &centre));
  }

  // [B * C * N, 3]: room for every box of every batch and class.
  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() != 5 || inputs[2].CheckEmpty() || inputs[3].CheckEmpty() || inputs[4].CheckEmpty() ||
        inputs[0].CheckEmpty() != inputs[1].CheckEmpty()) {
      return false;
    }
    long rows = 0;
    if (!Rows(inputs, &rows)) return false;
    out_shapes.assign(1, {rows, 3});
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 5, name_, EXACTLY)) return false;
    bool centre = false;
    if (!ReadOptionalFlag(attrs_, "center_point_box", name_, &centre)) return false;
    const long elem_sizes[5] = {sizeof(T), sizeof(T), 4, 4, 8};
    for (size_t i = 0; i < 5; ++i) {
      if (!CheckInputData(inputs, i, elem_sizes[i], name_)) return false;
      if (i >= 2 && inputs[i].Size() < 1) {
        std::printf("%s : input %zu holds no element!\n", name_.c_str(), i);
        return false;
      }
    }
    const std::vector<long>& bs = inputs[0].Shape();
    const std::vector<long>& ss = inputs[1].Shape();
    long rows = 0;
    if (!Rows(inputs, &rows) || bs.size() != 3 || bs[2] != 4 || bs[0] != ss[0]) {
      std::printf("%s : boxes %s and scores %s do not match ([B, M, 4] and [B, C, N...])!\n", name_.c_str(),
                  ShapeText(bs).c_str(), ShapeText(ss).c_str());
      return false;
    }
    const long b_count = ss[0], classes = ss[1];
    long n = 0;
    ShapeCount(std::vector<long>(ss.begin() + 2, ss.end()), &n);
    if (b_count * classes > 0 && bs[1] < n) {
      std::printf("%s : %ld scores per class need %ld boxes per batch, the boxes hold %ld!\n", name_.c_str(), n, n,
                  bs[1]);
      return false;
    }
    if (!CheckOutputRoom(outputs, 3 * rows, sizeof(int64_t), name_)) return false;
    const T* boxes = static_cast<const T*>(inputs[0].VirPtr());
    const T* scores = static_cast<const T*>(inputs[1].VirPtr());
    const float theta_f = *static_cast<const float*>(inputs[2].VirPtr());
    const float score_f = *static_cast<const float*>(inputs[3].VirPtr());
    const int64_t limit = *static_cast<const int64_t*>(inputs[4].VirPtr());
    const T theta = static_cast<T>(theta_f), score_threshold = static_cast<T>(score_f);
    std::vector<int64_t> result;
    std::vector<T> corners;
    for (long b = 0; b < b_count; ++b) {
      const T* rows_b = boxes + b * bs[1] * 4;
      if (centre) {
        corners.resize(static_cast<size_t>(4 * n));
        for (long i = 0; i < n; ++i) {
          const T* c = rows_b + 4 * i;
          T* o = corners.data() + 4 * i;
          o[0] = c[0] - T(0.5) * c[2];
          o[1] = c[1] - T(0.5) * c[3];
          o[2] = o[0] + c[2];
          o[3] = o[1] + c[3];
        }
        rows_b = corners.data();
      }
      const std::vector<T> areas = ComputeArea(rows_b, n);  // once per batch for all its classes
      for (long c = 0; c < classes; ++c) {
        const std::vector<int64_t> kept =
            SuppressList(rows_b, areas, scores + (b * classes + c) * n, n,
                         [score_threshold](T s) { return s > score_threshold; }, theta, static_cast<uint64_t>(limit));
        for (int64_t k : kept) result.insert(result.end(), {b, c, k});
      }
    }
    Tensor& out = outputs[0];
    out.UpdateShape({static_cast<long>(result.size() / 3), 3});
    if (!result.empty()) std::memcpy(out.VirPtr(), result.data(), result.size() * sizeof(int64_t));
    return true;
  }

 private:
  // The row bound B * C * N: B the boxes' dimension 0, C the scores'
  // dimension 1, N the scores' stride of dimension 1 (a row count, not the
  // element count 3 * rows of the output). False for scores below rank 2,
  // boxes of rank 0, or a count whose elements (3 per row) leave 63 bits.
  static bool Rows(const std::vector<Tensor>& inputs, long* rows) {
    const std::vector<long>& bs = inputs[0].Shape();
    const std::vector<long>& ss = inputs[1].Shape();
    long n = 0, elements = 0;
    if (ss.size() < 2 || bs.empty() || bs[0] < 0 || ss[1] < 0 ||
        !ShapeCount(std::vector<long>(ss.begin() + 2, ss.end()), &n) ||
        __builtin_mul_overflow(bs[0], ss[1], rows) || __builtin_mul_overflow(*rows, n, rows) ||
        __builtin_mul_overflow(*rows, 3L, &elements)) {
      return false;
    }
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(NMS, NMSOpPlugin, ZN_TYPES_FLOATING, float)
ZN_REGISTER_OP_FAMILY(AllNMS, AllNMSOpPlugin, ZN_TYPES_FLOATING, float)
