// NMSRotated: greedy non-maximum suppression of rotated boxes (centre x,
// centre y, width, height, angle in radians), float only. The overlap is the
// exact area of the two rectangles' intersection polygon (edge crossings and
// corners inside the other box, ordered into a convex hull); a box is
// dropped when its IoU with a kept box reaches the threshold (inclusive).
// The result is int64 box indices, best first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cpu_op/nms_select.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

template <typename T>
struct RotatedBox {
  T x_ctr, y_ctr, w, h, a;
};

template <typename T>
struct Point {
  T x, y;
  Point operator+(const Point& p) const { return {x + p.x, y + p.y}; }
  Point operator-(const Point& p) const { return {x - p.x, y - p.y}; }
  Point operator*(T s) const { return {x * s, y * s}; }
};

template <typename T>
T Cross(const Point<T>& u, const Point<T>& v) {
  return u.x * v.y - v.x * u.y;
}

template <typename T>
T Dot(const Point<T>& u, const Point<T>& v) {
  return u.x * v.x + u.y * v.y;
}

template <typename T>
void get_rotated_vertices(const RotatedBox<T>& box, Point<T> (&pts)[4]) {
  const T c = static_cast<T>(std::cos(static_cast<double>(box.a))) * T(0.5);
  const T s = static_cast<T>(std::sin(static_cast<double>(box.a))) * T(0.5);
  pts[0] = {box.x_ctr - s * box.h - c * box.w, box.y_ctr + c * box.h - s * box.w};
  pts[1] = {box.x_ctr + s * box.h - c * box.w, box.y_ctr - c * box.h - s * box.w};
  pts[2] = {T(2) * box.x_ctr - pts[0].x, T(2) * box.y_ctr - pts[0].y};
  pts[3] = {T(2) * box.x_ctr - pts[1].x, T(2) * box.y_ctr - pts[1].y};
}

// Corners of p inside the rectangle q (edges inclusive), appended to out.
template <typename T>
int CornersInside(const Point<T> (&p)[4], const Point<T> (&q)[4], Point<T>* out) {
  const Point<T> ab = q[1] - q[0], da = q[0] - q[3];
  const T ab_ab = Dot(ab, ab), da_da = Dot(da, da);
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    const Point<T> ap = p[i] - q[0];
    const T u = Dot(ap, ab), v = -Dot(ap, da);
    if (u >= T(0) && v >= T(0) && u <= ab_ab && v <= da_da) out[n++] = p[i];
  }
  return n;
}

// Edge crossings of the two rectangles, then the corners of each inside the
// other; a point may appear twice (every bound is inclusive).
template <typename T>
int get_intersection_points(const Point<T> (&pts1)[4], const Point<T> (&pts2)[4], Point<T> (&intersections)[24]) {
  Point<T> vec1[4], vec2[4];
  for (int i = 0; i < 4; ++i) {
    vec1[i] = pts1[(i + 1) % 4] - pts1[i];
    vec2[i] = pts2[(i + 1) % 4] - pts2[i];
  }
  int num = 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      const T det = Cross(vec2[j], vec1[i]);
      if (std::fabs(static_cast<double>(det)) <= 1e-14) continue;  // parallel edges
      const Point<T> d = pts2[j] - pts1[i];
      const T t1 = Cross(vec2[j], d) / det;
      const T t2 = Cross(vec1[i], d) / det;
      if (t1 >= T(0) && t1 <= T(1) && t2 >= T(0) && t2 <= T(1)) intersections[num++] = pts1[i] + vec1[i] * t1;
    }
  }
  num += CornersInside(pts1, pts2, intersections + num);
  num += CornersInside(pts2, pts1, intersections + num);
  return num;
}

// Graham scan of q_in[0..num); the hull is written relative to the pivot
// (lowest y, then lowest x). Returns the hull's point count.
template <typename T>
int convex_hull_graham(const Point<T> (&p)[24], const int& num_in, Point<T> (&q)[24], bool shift_to_zero) {
  const int num = num_in;
  int t = 0;
  for (int i = 1; i < num; ++i) {
    if (p[i].y < p[t].y || (p[i].y == p[t].y && p[i].x < p[t].x)) t = i;
  }
  const Point<T> start = p[t];
  for (int i = 0; i < num; ++i) q[i] = p[i] - start;
  std::swap(q[0], q[t]);
  std::sort(q + 1, q + num, [](const Point<T>& a, const Point<T>& b) {
    const T r = Cross(a, b);
    if (std::fabs(static_cast<double>(r)) < 1e-6) return Dot(a, a) < Dot(b, b);
    return r > T(0);
  });
  int k = 1;
  while (k < num && !(static_cast<double>(Dot(q[k], q[k])) > 1e-8)) ++k;
  if (k == num) {
    q[0] = p[t];
    return 1;
  }
  q[1] = q[k];
  int m = 2;
  for (int i = k + 1; i < num; ++i) {
    while (m > 1 && Cross(q[i] - q[m - 2], q[m - 1] - q[m - 2]) >= T(0)) --m;
    q[m++] = q[i];
  }
  if (!shift_to_zero) {
    for (int i = 0; i < m; ++i) q[i] = q[i] + start;
  }
  return m;
}

template <typename T>
T PolygonArea(const Point<T>* q, int m) {
  if (m <= 2) return T(0);
  T area = T(0);
  for (int i = 1; i < m - 1; ++i) area += std::fabs(Cross(q[i] - q[0], q[i + 1] - q[0]));
  return area / T(2);
}

template <typename T>
T rotated_boxes_intersection(const RotatedBox<T>& box1, const RotatedBox<T>& box2) {
  Point<T> pts1[4], pts2[4], intersect[24], hull[24];
  get_rotated_vertices(box1, pts1);
  get_rotated_vertices(box2, pts2);
  const int num = get_intersection_points(pts1, pts2, intersect);
  if (num <= 2) return T(0);
  const int m = convex_hull_graham(intersect, num, hull, true);
  return PolygonArea(hull, m);
}

namespace {

// IoU of rows a and b with both centres moved by their mean (so that the
// polygon arithmetic works near the origin). Boxes under 1e-14 give 0.
float RotatedIoU(const float* a, const float* b) {
  const double sx = static_cast<double>(a[0] + b[0]) / 2.0;
  const double sy = static_cast<double>(a[1] + b[1]) / 2.0;
  const RotatedBox<float> ba{static_cast<float>(a[0] - sx), static_cast<float>(a[1] - sy), a[2], a[3], a[4]};
  const RotatedBox<float> bb{static_cast<float>(b[0] - sx), static_cast<float>(b[1] - sy), b[2], b[3], b[4]};
  const float area1 = ba.w * ba.h, area2 = bb.w * bb.h;
  if (static_cast<double>(area1) < 1e-14 || static_cast<double>(area2) < 1e-14) return 0.0f;
  const float inter = rotated_boxes_intersection(ba, bb);
  return inter / (area1 + area2 - inter);
}

}  // namespace

// The kept indices of n rows of five floats, best first.
std::vector<int64_t> nms_rotated_cpu_kernel(const float* boxes, const float* scores, int64_t n, float iou_threshold,
                                            float score_threshold) {
  std::vector<Candidate<float>> candidates =
      ScoredCandidates(scores, n, [score_threshold](float s) { return s > score_threshold; });
  SortCondidate(candidates);
  // The polygon of a pair is built only for boxes not yet dropped.
  return GreedySelect(candidates, UINT64_MAX, [&](size_t i, unsigned char* dropped) {
    const float* a = boxes + 5 * static_cast<int64_t>(candidates[i].index);
    for (size_t j = i + 1; j < candidates.size(); ++j) {
      if (!dropped[j] && RotatedIoU(a, boxes + 5 * static_cast<int64_t>(candidates[j].index)) >= iou_threshold) {
        dropped[j] = 1;
      }
    }
  });
}

template <typename T>
class NMSRotatedOpPlugin : public AttributedOpPlugin {
  bool ReadThresholds(double* iou_threshold, double* score_threshold) const {
    return ReadAttribute(attrs_, "iou_threshold", iou_threshold) &&
           ReadAttribute(attrs_, "score_threshold", score_threshold);
  }

 public:
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override {
    PrintNoStaticShapeRule("NMSRotatedOpPlugin not support ShapeDerived");
    return false;
  }

  void ReadRunAttributes() const override {
    double iou_threshold = 0, score_threshold = 0;
    static_cast<void>(ReadThresholds(&iou_threshold, &score_threshold));
  }

  // [element count of the scores]: room for every box, since a run needs
  // at least one score per box (n, the boxes' dimension 0) and keeps at most
  // n. A model's static slot holds this bound, so the derivation must not
  // exceed it.
  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() != 2 || inputs[0].CheckEmpty() != inputs[1].CheckEmpty()) return false;
    out_shapes.assign(1, {inputs[0].CheckEmpty() ? 0L : inputs[1].Size()});
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    double iou_threshold = 0, score_threshold = 0;
    if (!ReadThresholds(&iou_threshold, &score_threshold)) {
      std::printf("%s : attributes iou_threshold (F) and score_threshold (F) are needed!\n", name_.c_str());
      return false;
    }
    if (!CheckInputData(inputs, 0, sizeof(float), name_) || !CheckInputData(inputs, 1, sizeof(float), name_)) {
      return false;
    }
    const std::vector<long>& bs = inputs[0].Shape();
    const long n = inputs[0].Size() == 0 ? 0 : (bs.empty() ? -1 : bs[0]);
    if (n < 0 || inputs[0].Size() / 5 < n || inputs[1].Size() < n) {
      std::printf("%s : boxes %s and %ld scores do not make rows of five values with one score each!\n",
                  name_.c_str(), ShapeText(bs).c_str(), inputs[1].Size());
      return false;
    }
    if (!CheckOutputRoom(outputs, n, sizeof(int64_t), name_)) return false;
    const std::vector<int64_t> kept =
        nms_rotated_cpu_kernel(static_cast<const float*>(inputs[0].VirPtr()),
                               static_cast<const float*>(inputs[1].VirPtr()), n, static_cast<float>(iou_threshold),
                               static_cast<float>(score_threshold));
    Tensor& out = outputs[0];
    out.UpdateShape({static_cast<long>(kept.size())});
    if (!kept.empty()) std::memcpy(out.VirPtr(), kept.data(), kept.size() * sizeof(int64_t));
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(NMSRotated, NMSRotatedOpPlugin, ZN_TYPES_FLOAT_ONLY, float)
