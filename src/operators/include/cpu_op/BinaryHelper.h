// The frame of every two-input elementwise operator (Add, Sub, Mul, ...,
// EQ, GT, And) and its one broadcasting engine. A family is only its element
// functor: a type with in_type, out_type and out_type operator()(in, in).
//
// The engine collapses the broadcast into at most seven strided dimensions,
// merges neighbours that walk memory the same way, and then walks the output
// once in row order, calling one of three span loops per row: vector with
// vector, scalar with vector, vector with scalar. A walk that moves enough
// bytes (ThreadsForBytes) is shared out over the Eigen compute pool of the
// first input's device by RunSlices, in ranges of whole 64-byte lines of the
// output.
//
// Two such operators back to back, the second reading the first's output
// element by element (y = g(f(a, b), c)), can run as one pass: the graph
// runtime plans both (PlanRanges) and RunElementwiseChain computes them in
// one fused loop (float Add, Sub, Mul, RealDiv, Maximum, Minimum over alike
// walks: fused_chain.cc), or else f into a small buffer that stays in the
// cache, a chunk at a time, and g from it. The elements and their rounding
// are those of the two separate runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <tuple>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/Tensor>

#include "cpu_op/elementwise_arith.h"
#include "cpu_op/elements_in_place.h"
#include "cpu_op/elementwise_ranges.h"
#include "cpu_op/run_helper.h"
#include "cpu_op/shape_helper.h"
#include "cpu_op/thread_pool_device.h"
#include "opregister/registry.h"

namespace cpu_op {

// The span loops get wider vector clones where the machine has them; the
// element results are the same in every clone. Sanitizer builds keep one
// version (ifunc resolvers run before the sanitizer runtime is ready).
#if defined(__x86_64__) && !defined(ZN_SANITIZED)
#define ZN_SPAN_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ZN_SPAN_CLONES
#endif


// out must be the broadcast shape of lhs and rhs, of rank 1 to kMaxBinaryRank.
BroadcastWalk PlanBroadcastWalk(const std::vector<long>& lhs, const std::vector<long>& rhs,
                                const std::vector<long>& out);

// The bytes the walk moves: the output written once and each operand's
// distinct elements read once (a broadcast operand is read from the cache).
int64_t WalkBytes(const BroadcastWalk& w, int64_t in_size, int64_t out_size);

// The shape derivation of every binary operator: false when lhs and rhs
// cannot be broadcast (output_shapes untouched), else output_shapes holds
// their broadcast shape alone. Storage that output_shapes already has is
// reused, so that a caller keeping it across runs derives without a heap
// allocation.
bool DeriveBroadcastShape(const std::vector<long>& lhs, const std::vector<long>& rhs,
                          std::vector<std::vector<long>>& output_shapes);


// The checks of Run shared by every binary operator: two inputs, an output;
// then the first input, then the second: one without elements ends the run
// with true, one with elements but no data with false (whatever the other
// input is); broadcast-compatible inputs, the output shaped as their
// broadcast, element sizes of in_size and out_size bytes, and a rank the
// engine takes. Once the output's rank is that of an input, the compute pool
// of the first input's device is drawn into *device, whatever follows, so the
// pools' alternation advances once per such call (one-element outputs and
// later failures included).
BinaryRunStep CheckBinaryRun(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                             const std::string& name, long in_size, long out_size, Eigen::ThreadPoolDevice** device);


template <typename F>
struct BinarySpans {
  using In = typename F::in_type;
  using Out = typename F::out_type;

  ZN_SPAN_CLONES static void VV(const In* a, const In* b, Out* o, int64_t n) {
    const F f;
    for (int64_t i = 0; i < n; ++i) o[i] = f(a[i], b[i]);
  }
  ZN_SPAN_CLONES static void SV(const In a, const In* b, Out* o, int64_t n) {
    const F f;
    for (int64_t i = 0; i < n; ++i) o[i] = f(a, b[i]);
  }
  ZN_SPAN_CLONES static void VS(const In* a, const In b, Out* o, int64_t n) {
    const F f;
    for (int64_t i = 0; i < n; ++i) o[i] = f(a[i], b);
  }

  // Rows of at most kRepeatRowMax elements whose one operand repeats row
  // after row (a per-channel operand of channel-last data: [..., W, C]
  // with [C]) go kRepeatElements at a time to the vector-vector loop, the
  // repeating row copied side by side into a local buffer: one span call
  // per few hundred elements instead of one per row of C.
  static constexpr int64_t kRepeatElements = 512;
  static constexpr int64_t kRepeatRowMax = kRepeatElements / 4;

  // Output elements [first, last) of the walk. Each pointer stands for
  // element `origin` of its operand (0: the operand's start), so that a
  // chunk of an operand or of the output may live in a buffer of its own.
  static void Range(const BroadcastWalk& w, const In* lhs, const In* rhs, Out* out, int64_t first, int64_t last,
                    int64_t lhs_origin = 0, int64_t rhs_origin = 0, int64_t out_origin = 0) {
    const int r = w.rank;
    const int64_t inner = w.dims[r - 1];
    const bool lv = w.lhs_strides[r - 1] != 0;
    const bool rv = w.rhs_strides[r - 1] != 0;
    // Which operand repeats its innermost row along the next dimension
    // while the other runs on contiguously: 1 the first, 2 the second.
    int repeat = 0;
    if (r >= 2 && lv && rv && inner <= kRepeatRowMax) {
      if (w.lhs_strides[r - 2] == 0 && w.rhs_strides[r - 2] == inner) repeat = 1;
      if (w.rhs_strides[r - 2] == 0 && w.lhs_strides[r - 2] == inner) repeat = 2;
    }
    In rows_buffer[kRepeatElements];
    const In* rows_of = nullptr;  // the row rows_buffer repeats
    int64_t rows_filled = 0;
    int64_t idx[kMaxBinaryRank] = {};
    int64_t col = first % inner;
    int64_t rest = first / inner;
    // Element offsets of the current row's start (relative to the
    // origins; a row start before a chunk's origin is negative, and is only
    // ever used with a column that brings it back inside).
    int64_t lo = -lhs_origin;
    int64_t ro = -rhs_origin;
    for (int d = r - 2; d >= 0; --d) {
      idx[d] = rest % w.dims[d];
      rest /= w.dims[d];
      lo += idx[d] * w.lhs_strides[d];
      ro += idx[d] * w.rhs_strides[d];
    }
    // Moves the outer index on by `rows` rows (that many are left in
    // dimension r - 2), carrying into the dimensions outside it.
    auto next_rows = [&](int64_t rows) {
      for (int d = r - 2; d >= 0; --d) {
        lo += rows * w.lhs_strides[d];
        ro += rows * w.rhs_strides[d];
        idx[d] += rows;
        if (idx[d] < w.dims[d]) break;
        lo -= w.lhs_strides[d] * w.dims[d];
        ro -= w.rhs_strides[d] * w.dims[d];
        idx[d] = 0;
        rows = 1;
      }
    };
    int64_t pos = first;
    while (pos < last) {
      if (repeat != 0 && col == 0) {
        const int64_t rows =
            std::min({kRepeatElements / inner, w.dims[r - 2] - idx[r - 2], (last - pos) / inner});
        if (rows >= 2) {
          const In* row = repeat == 1 ? lhs + lo : rhs + ro;  // col is 0: a row start inside
          if (row != rows_of) {
            rows_of = row;
            rows_filled = 0;
          }
          for (; rows_filled < rows; ++rows_filled) std::copy(row, row + inner, rows_buffer + rows_filled * inner);
          const int64_t n = rows * inner;
          if (repeat == 1) {
            VV(rows_buffer, rhs + ro, out + (pos - out_origin), n);
          } else {
            VV(lhs + lo, rows_buffer, out + (pos - out_origin), n);
          }
          pos += n;
          next_rows(rows);
          continue;
        }
      }
      const int64_t n = std::min(inner - col, last - pos);
      Out* o = out + (pos - out_origin);
      if (lv && rv) {
        VV(lhs + (lo + col), rhs + (ro + col), o, n);
      } else if (rv) {
        SV(lhs[lo], rhs + (ro + col), o, n);
      } else if (lv) {
        VS(lhs + (lo + col), rhs[ro], o, n);
      } else {
        const Out v = F()(lhs[lo], rhs[ro]);
        std::fill(o, o + n, v);
      }
      pos += n;
      col = 0;
      next_rows(1);
    }
  }

  // VV over untyped pointers, for ElementwiseRanges::contiguous.
  static void ErasedVV(const void* lhs, const void* rhs, void* out, int64_t n) {
    VV(static_cast<const In*>(lhs), static_cast<const In*>(rhs), static_cast<Out*>(out), n);
  }

  // Range over untyped pointers, for ElementwiseRanges.
  static void ErasedRange(const BroadcastWalk& w, const void* lhs, const void* rhs, void* out, int64_t first,
                          int64_t last, int64_t lhs_origin, int64_t rhs_origin, int64_t out_origin) {
    Range(w, static_cast<const In*>(lhs), static_cast<const In*>(rhs), static_cast<Out*>(out), first, last,
          lhs_origin, rhs_origin, out_origin);
  }
};



// The functors of the fusable element functions, in the order of
// FusableElement (its value minus one is the index here).
using FusableFunctors = std::tuple<add<float>, sub<float>, mul<float>, div<float>, maximum<float>, minimum<float>>;
static_assert(std::tuple_size_v<FusableFunctors> == kFusableElements, "one functor per fusable element function");

// The fusable element function of a functor (kNone for all but the six above).
template <typename F, size_t I = 0>
constexpr FusableElement FusableElementOf() {
  if constexpr (I == std::tuple_size_v<FusableFunctors>) {
    return FusableElement::kNone;
  } else if constexpr (std::is_same_v<F, std::tuple_element_t<I, FusableFunctors>>) {
    return static_cast<FusableElement>(I + 1);
  } else {
    return FusableElementOf<F, I + 1>();
  }
}

template <typename Device, typename F>
class BinaryOpPlugin : public OpPlugin, public RangedElementwise, public ElementsInPlace {
 public:
  using In = typename F::in_type;
  using Out = typename F::out_type;

  bool ParserConfig(const std::vector<std::string>& config) override {
    return ParseOpConfig(config, name_, attrs_);
  }

  // The broadcast shape of the first two shapes; false when there are fewer
  // or they cannot be broadcast.
  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    if (input_shapes.size() < 2) return false;
    return DeriveBroadcastShape(input_shapes[0], input_shapes[1], output_shapes);
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 2) return false;
    return DeriveBroadcastShape(inputs[0].Shape(), inputs[1].Shape(), output_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    ElementwiseRanges plan;
    const BinaryRunStep step = PlanRanges(inputs, outputs, &plan);
    if (step == BinaryRunStep::kWalk) plan.RunAll();
    return step != BinaryRunStep::kFail;
  }

  BinaryRunStep PlanRanges(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs,
                           ElementwiseRanges* plan) override {
    static_assert(std::is_same_v<Device, Eigen::ThreadPoolDevice>, "the walk is shared out over the compute pool");
    Eigen::ThreadPoolDevice* device = nullptr;
    const BinaryRunStep step = CheckBinaryRun(inputs, outputs, name_, sizeof(In), sizeof(Out), &device);
    if (step != BinaryRunStep::kOne && step != BinaryRunStep::kWalk) return step;
    const In* lhs = static_cast<const In*>(inputs[0].VirPtr());
    const In* rhs = static_cast<const In*>(inputs[1].VirPtr());
    Out* out = static_cast<Out*>(outputs[0].VirPtr());
    if (step == BinaryRunStep::kOne) {
      out[0] = F()(lhs[0], rhs[0]);
      return step;
    }
    plan->walk = PlanBroadcastWalk(inputs[0].Shape(), inputs[1].Shape(), outputs[0].Shape());
    plan->lhs = lhs;
    plan->rhs = rhs;
    plan->out = out;
    plan->in_size = sizeof(In);
    plan->out_size = sizeof(Out);
    plan->device = device;
    plan->element = FusableElementOf<F>();
    plan->range = &BinarySpans<F>::ErasedRange;
    plan->contiguous = &BinarySpans<F>::ErasedVV;
    return step;
  }

 private:
  std::string name_;
  std::unordered_map<std::string, Value> attrs_;
};

}  // namespace cpu_op
