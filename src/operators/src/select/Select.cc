// Select: out = cond != 0 ? x : y element by element, the condition (one byte
// per element, every non-zero byte true) and both value tensors broadcast
// against each other by numpy's rule. Equal shapes and one-element value
// tensors take flat loops; everything else walks the output with the shared
// broadcast walk (broadcast_walk.h). Elements are copied bit for bit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu_op/ThreadPool.h"
#include "cpu_op/broadcast_walk.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/shape_helper.h"

namespace cpu_op {

namespace {

// Output ranks the broadcast path serves once the leading dimensions of
// extent 1 are stripped.
constexpr size_t kMaxSelectRank = 6;

enum class SelectPath {
  kSame,         // all three shapes equal (after padding with leading 1s)
  kScalarOther,  // condition and x equal, y one element
  kScalarValue,  // x one element, condition and y equal
  kBroadcast,
};

// The three input shapes padded in front with 1s to the output rank, with
// the leading dimensions where the output has extent 1 removed from all four.
struct SelectPlan {
  std::vector<long> cond, x, y, out;
  SelectPath path = SelectPath::kBroadcast;
};

std::vector<long> PadFront(const std::vector<long>& shape, size_t rank) {
  std::vector<long> padded(rank - shape.size(), 1);
  padded.insert(padded.end(), shape.begin(), shape.end());
  return padded;
}

long Count(const std::vector<long>& shape) {
  long n = 0;
  return ShapeCount(shape, &n) ? n : -1;
}

// False, with a line, when two dimensions clash, a dimension is negative or
// the broadcast path would need a rank above kMaxSelectRank.
bool PlanSelect(const std::vector<long>& cond, const std::vector<long>& x, const std::vector<long>& y,
                const std::string& name, SelectPlan* plan) {
  if (Count(cond) < 0 || Count(x) < 0 || Count(y) < 0 || !IsBroadcastCompatible(cond, x) ||
      !IsBroadcastCompatible(BroadcastShape(cond, x), y)) {
    std::printf("%s : shapes %s, %s and %s do not broadcast!\n", name.c_str(), ShapeText(cond).c_str(),
                ShapeText(x).c_str(), ShapeText(y).c_str());
    return false;
  }
  const std::vector<long> out = BroadcastShape(BroadcastShape(cond, x), y);
  if (Count(out) < 0) {
    std::printf("%s : output shape %s is too large!\n", name.c_str(), ShapeText(out).c_str());
    return false;
  }
  plan->cond = PadFront(cond, out.size());
  plan->x = PadFront(x, out.size());
  plan->y = PadFront(y, out.size());
  plan->out = out;
  if (plan->cond == plan->x && plan->cond == plan->y) {
    plan->path = SelectPath::kSame;
  } else if (plan->cond == plan->x && Count(y) == 1) {
    plan->path = SelectPath::kScalarOther;
  } else if (Count(x) == 1 && plan->cond == plan->y) {
    plan->path = SelectPath::kScalarValue;
  } else {
    plan->path = SelectPath::kBroadcast;
    size_t strip = 0;
    while (strip < out.size() && out[strip] == 1) ++strip;
    for (auto* shape : {&plan->cond, &plan->x, &plan->y, &plan->out}) shape->erase(shape->begin(), shape->begin() + strip);
    if (plan->out.size() > kMaxSelectRank) {
      std::printf("%s : broadcast rank %zu is not supported (at most %zu)!\n", name.c_str(), plan->out.size(),
                  kMaxSelectRank);
      return false;
    }
  }
  return true;
}

// The broadcast walk of one input over the output.
BroadcastWalk WalkOf(const std::vector<long>& in, const std::vector<long>& in_strides,
                     const std::vector<long>& out_strides) {
  return BroadcastWalk(static_cast<int64_t>(in.size()), in.data(), in_strides.data(), out_strides.data());
}

// Output positions [begin, end) of the broadcast path, one innermost row run
// at a time: along the row an input either repeats one element (extent 1)
// or steps through its own row.
template <typename T>
void SelectBroadcastRange(const BroadcastWalk& wc, const BroadcastWalk& wx, const BroadcastWalk& wy,
                          const unsigned char* cond, const T* x, const T* y, T* out, int64_t begin, int64_t end) {
  const int64_t last = wc.Rank() - 1;
  const int64_t sc = wc.InDim(last) == 1 ? 0 : 1;
  const int64_t sx = wx.InDim(last) == 1 ? 0 : 1;
  const int64_t sy = wy.InDim(last) == 1 ? 0 : 1;
  BroadcastCursor cc(wc, begin);
  BroadcastCursor cx(wx, begin);
  BroadcastCursor cy(wy, begin);
  for (int64_t pos = begin; pos < end;) {
    const int64_t run = std::min(end - pos, cc.RowRemaining());
    const unsigned char* cr = cond + cc.RowBase() + cc.InnerInput();
    const T* xr = x + cx.RowBase() + cx.InnerInput();
    const T* yr = y + cy.RowBase() + cy.InnerInput();
    T* o = out + pos;
    for (int64_t t = 0; t < run; ++t) o[t] = cr[t * sc] != 0 ? xr[t * sx] : yr[t * sy];
    cc.Advance(run);
    cx.Advance(run);
    cy.Advance(run);
    pos += run;
  }
}

}  // namespace

template <typename T>
class SelectOpPlugin : public ShapeRuleOpPlugin {
 public:
  SelectOpPlugin() : ShapeRuleOpPlugin(3) {}

  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes,
                    std::vector<std::vector<long>>& out_shapes) override {
    SelectPlan plan;
    if (in_shapes.size() < 3 || !PlanSelect(in_shapes[0], in_shapes[1], in_shapes[2], name_, &plan)) return false;
    // The unstripped broadcast shape.
    out_shapes.assign(1, BroadcastShape(BroadcastShape(in_shapes[0], in_shapes[1]), in_shapes[2]));
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 3, name_, EXACTLY)) return false;
    for (const Tensor& in : inputs) {
      if (in.CheckEmpty()) return in.Size() == 0;
    }
    const Tensor& cond = inputs[0];
    const Tensor& x = inputs[1];
    const Tensor& y = inputs[2];
    std::vector<std::vector<long>> shapes;
    SelectPlan plan;
    if (!ShapeDerived({cond.Shape(), x.Shape(), y.Shape()}, shapes) ||
        !PlanSelect(cond.Shape(), x.Shape(), y.Shape(), name_, &plan)) {
      return false;
    }
    if (!CheckElementSize(cond, 1) || !CheckElementSize(x, sizeof(T)) || !CheckElementSize(y, sizeof(T)) ||
        !CheckOutputShape(outputs, 0, shapes[0], sizeof(T), name_)) {
      return false;
    }
    const auto* c = static_cast<const unsigned char*>(cond.VirPtr());
    const T* a = static_cast<const T*>(x.VirPtr());
    const T* b = static_cast<const T*>(y.VirPtr());
    T* out = static_cast<T*>(outputs[0].VirPtr());
    const int device = x.DeviceId();
    const int64_t n = outputs[0].Size();
    switch (plan.path) {
      case SelectPath::kSame:
        RunChunks(device, n, [=](int64_t begin, int64_t end) {
          for (int64_t i = begin; i < end; ++i) out[i] = c[i] != 0 ? a[i] : b[i];
        });
        break;
      case SelectPath::kScalarOther:
        RunChunks(device, n, [=](int64_t begin, int64_t end) {
          for (int64_t i = begin; i < end; ++i) out[i] = c[i] != 0 ? a[i] : b[0];
        });
        break;
      case SelectPath::kScalarValue:
        RunChunks(device, n, [=](int64_t begin, int64_t end) {
          for (int64_t i = begin; i < end; ++i) out[i] = c[i] != 0 ? a[0] : b[i];
        });
        break;
      case SelectPath::kBroadcast: {
        const std::vector<long> so = ComputeStrides(plan.out);
        const std::vector<long> sc = ComputeStrides(plan.cond);
        const std::vector<long> sx = ComputeStrides(plan.x);
        const std::vector<long> sy = ComputeStrides(plan.y);
        const BroadcastWalk wc = WalkOf(plan.cond, sc, so);
        const BroadcastWalk wx = WalkOf(plan.x, sx, so);
        const BroadcastWalk wy = WalkOf(plan.y, sy, so);
        RunChunks(device, n, [&](int64_t begin, int64_t end) {
          SelectBroadcastRange(wc, wx, wy, c, a, b, out, begin, end);
        });
        break;
      }
    }
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Select, SelectOpPlugin, ZN_TYPES_EIGHT, float)
