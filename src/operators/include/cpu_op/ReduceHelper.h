// The reduction families (Sum, Prod, Max, Min, Mean, All): the reduction
// plan, the reducers, the one reduction engine and the operator template.
//
// The plan collapses the input shape into alternating runs of kept and
// reduced dimensions. Every plan of up to three runs is one reduction of a
// [P, A, R, C] block with P and R reduced (A and C kept, P > 1 only when A
// lies between two reduced runs); four to eight runs are first transposed so
// that the kept runs come first, which gives [U, V] with V reduced. The
// engine walks [P, A, R, C] directly in memory order: rows of R contiguous
// elements are reduced in independent lanes (vectorised), columns of C
// elements are accumulated row by row. Outputs, column blocks and, for few
// outputs, segments of the reduced run are the pieces of work; the compute
// pool runs them in contiguous runs, each run on the same core call after
// call (RunSlices).
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/Tensor>

#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/run_helper.h"
#include "cpu_op/shuffle.h"
#include "cpu_op/thread_pool_device.h"
#include "opregister/registry.h"

namespace cpu_op {

// Dimensions a plan can name (one flag each).
constexpr size_t kMaxReduceRank = 64;

// Marks every dimension named in axes (a negative axis counts from the end
// once). Axes are judged as 64-bit values: one outside [-rank, rank-1] prints
// "Invalid reduction dimension (<a>) for input with <rank> dimension(s)" and
// gives false; an input of more than 64 dimensions or with a negative size is
// refused likewise.
bool SimplifyHelper(const std::vector<long>& input_shape, const std::vector<long>& axes,
                    std::bitset<kMaxReduceRank>& reduced);

// The reduction plan (see the file comment).
class ReductionHelper {
 public:
  // Back to the state before any plan.
  void Reset();
  // Builds the plan; false (with SimplifyHelper's line) for a refused axis.
  // input_shape is replaced in every case.
  bool Simplify(const std::vector<long>& input_shape, const std::vector<long>& axes, bool keep_dims);
  // Kept runs in order, then reduced runs in order.
  std::vector<long> permutation() const;
  std::vector<long> shuffled_shape() const;

  bool reduce_first_axis = false;
  std::vector<long> collapsed_shape;
  std::vector<long> input_shape;
  std::vector<long> out_shape;
  std::vector<long> kept_shape;
};

// Element count of a shape (1 for rank 0). Shapes here come from tensors,
// whose counts are known not to overflow.
long ShapeElements(const std::vector<long>& shape);

// --- Reducers ---------------------------------------------------------------
// type: the element type in memory; Init(): the accumulator start;
// operator()(acc, x): one step; Fill(): what an output element that receives
// no input element holds; Single(x): the reduction of one element (the
// copy-through); Scale: what turns an accumulated value into the output,
// made from K input and M output elements of the reduction.

template <typename T>
struct NoScale {
  NoScale(long /*K*/, long /*M*/) {}
  T operator()(T v) const { return v; }
  static constexpr bool kIdentity = true;
};

template <typename T, typename Step>
struct StepReducer {
  using type = T;
  template <typename U>
  using Scale = NoScale<U>;
  static T Single(T x) { return x; }
  T operator()(T acc, T x) const { return Step()(acc, x); }
};

template <typename T>
struct AddStep {
  T operator()(T a, T b) const { return WrappingAdd(a, b); }
};
template <typename T>
struct MulStep {
  T operator()(T a, T b) const { return WrappingMul(a, b); }
};

// Sums wrap in T for the integer types.
template <typename T>
struct SumReducer : StepReducer<T, AddStep<T>> {
  static T Init() { return T(0); }
  static T Fill() { return T(0); }
};

// Products wrap in T for the integer types.
template <typename T>
struct ProdReducer : StepReducer<T, MulStep<T>> {
  static T Init() { return T(1); }
  static T Fill() { return T(1); }
};

template <typename T>
T LowestElement() {
  if constexpr (std::is_floating_point_v<T>) return -std::numeric_limits<T>::infinity();
  else return std::numeric_limits<T>::min();
}
template <typename T>
T HighestElement() {
  if constexpr (std::is_floating_point_v<T>) return std::numeric_limits<T>::infinity();
  else return std::numeric_limits<T>::max();
}

// The binary Maximum/Minimum rule: a NaN anywhere makes the result NaN.
// Plain(acc, x) is the step where neither operand is NaN (the accumulator is
// kept on ties, as by the rule): one compare and select instead of two
// compares and a select; the engine uses it on blocks without NaN only.
template <typename T>
struct MaxReducer : StepReducer<T, maximum<T>> {
  static T Init() { return LowestElement<T>(); }
  static T Fill() { return LowestElement<T>(); }
  static T Plain(T acc, T x) { return x > acc ? x : acc; }
};

template <typename T>
struct MinReducer : StepReducer<T, minimum<T>> {
  static T Init() { return HighestElement<T>(); }
  static T Fill() { return HighestElement<T>(); }
  static T Plain(T acc, T x) { return x < acc ? x : acc; }
};

// Reducers of floats with a Plain step for blocks without NaN.
template <typename Rd, typename = void>
struct HasPlainStep : std::false_type {};
template <typename Rd>
struct HasPlainStep<Rd, std::void_t<decltype(Rd::Plain(typename Rd::type(), typename Rd::type()))>>
    : std::is_floating_point<typename Rd::type> {};

// Logical and over bool tensors, read as bytes: every non-zero byte is true,
// and every output byte is 0 or 1, the copy-through included.
struct AndReducer {
  using type = uint8_t;
  template <typename U>
  using Scale = NoScale<U>;
  static uint8_t Init() { return 1; }
  static uint8_t Fill() { return 1; }
  static uint8_t Single(uint8_t x) { return x != 0; }
  uint8_t operator()(uint8_t acc, uint8_t x) const { return static_cast<uint8_t>(acc & (x != 0)); }
};

// The sum, then the mean: floats multiply by c = float(M) / float(K) (1/N on
// a full reduction), integers divide the wrapped sum by R = K / M toward
// zero, R kept as a 64-bit count.
template <typename T>
struct MeanScale {
  MeanScale(long K, long M) {
    if constexpr (std::is_floating_point_v<T>) {
      c = static_cast<T>(M) / static_cast<T>(K);
    } else {
      r = M == 0 ? 1 : K / M;
    }
  }
  T operator()(T s) const {
    if constexpr (std::is_floating_point_v<T>) {
      return s * c;
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(static_cast<int64_t>(s) / r);
    } else {
      return static_cast<T>(static_cast<uint64_t>(s) / static_cast<uint64_t>(r));
    }
  }
  static constexpr bool kIdentity = false;
  T c{};
  int64_t r = 1;
};

template <typename T>
struct MeanReducer : StepReducer<T, AddStep<T>> {
  template <typename U>
  using Scale = MeanScale<U>;
  static T Init() { return T(0); }
  static T Fill() {
    if constexpr (std::is_floating_point_v<T>) return std::numeric_limits<T>::quiet_NaN();
    else return T(0);
  }
};

// The bare "Mean": the float sum divided by the count R, not multiplied by a
// rounded reciprocal, so it may differ from "Mean_float" in the last bit.
struct DivideByCount {
  DivideByCount(long K, long M) : r(static_cast<float>(M == 0 ? 1 : K / M)) {}
  float operator()(float s) const { return s / r; }
  static constexpr bool kIdentity = false;
  float r;
};

struct CountMeanReducer : StepReducer<float, AddStep<float>> {
  template <typename U>
  using Scale = DivideByCount;
  static float Init() { return 0.0f; }
  static float Fill() { return 0.0f; }
};

// --- The engine -------------------------------------------------------------

template <typename Rd>
struct ReduceEngine {
  using T = typename Rd::type;
  using Scale = typename Rd::template Scale<T>;

  // Independent accumulators of a row: two 64-byte vectors' worth.
  static constexpr int kLanes = static_cast<int>(128 / sizeof(T));
  // Rows are reduced in blocks of this many elements whose results are then
  // combined in order, which keeps float sums close to pairwise summation.
  static constexpr int64_t kRowBlock = 4096;
  // Columns are accumulated in blocks of up to 16 KiB (on the stack), over
  // groups of this many rows.
  static constexpr int64_t kColBlock = 16384 / static_cast<int64_t>(sizeof(T));
  static constexpr int64_t kColRows = 64;
  // A piece of work handed to the pool covers at least this many elements.
  static constexpr int64_t kMinPieceElements = int64_t{1} << 14;

  // Max/Min of floats: a block is first reduced with the Plain step while
  // its elements are checked for NaN; only a block holding a NaN is reduced
  // again with the full rule. Without NaN both give the same bits.
  static constexpr bool kPlainFirst = HasPlainStep<Rd>::value;

  // The lanes combined pairwise, lane k with lane k + W, then k + W / 2 ...
  // (the order of the loop it replaces, so the same bits): every halving has
  // a constant count and is unrolled, which takes the loop control out of
  // the fold that ends every row.
  template <int W, typename Step>
  static T Fold(T* lanes, const Step& step) {
    for (int k = 0; k < W; ++k) lanes[k] = step(lanes[k], lanes[k + W]);
    if constexpr (W > 1) return Fold<W / 2>(lanes, step);
    else return lanes[0];
  }

  // RowBlock with the Plain step; false when the block holds a NaN (*v is
  // then not the reduction). Inlined into each clone that calls it.
  __attribute__((always_inline)) static inline bool PlainRowBlock(const T* x, int64_t n, T* v) {
    T lanes[kLanes];
    for (int k = 0; k < kLanes; ++k) lanes[k] = Rd::Init();
    // NaN flags kept per lane pair (one unordered compare of lanes k and
    // k + kLanes / 2) and combined once at the end: combining them every
    // step would cost more than the step itself.
    using Flag = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;
    Flag flags[kLanes / 2] = {};
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      for (int k = 0; k < kLanes / 2; ++k) {
        const T a = x[i + k], b = x[i + k + kLanes / 2];
        flags[k] |= __builtin_isunordered(a, b);
        lanes[k] = Rd::Plain(lanes[k], a);
        lanes[k + kLanes / 2] = Rd::Plain(lanes[k + kLanes / 2], b);
      }
    }
    Flag nan = 0;
    for (int k = 0; i < n; ++i, ++k) {
      nan |= x[i] != x[i];
      lanes[k] = Rd::Plain(lanes[k], x[i]);
    }
    for (int k = 0; k < kLanes / 2; ++k) nan |= flags[k];
    *v = Fold<kLanes / 2>(lanes, [](T a, T b) { return Rd::Plain(a, b); });
    return nan == 0;
  }

  __attribute__((always_inline)) static inline T InlineRowBlock(const T* x, int64_t n) {
    if constexpr (kPlainFirst) {
      T v;
      if (PlainRowBlock(x, n, &v)) return v;
    }
    const Rd r;
    T lanes[kLanes];
    for (int k = 0; k < kLanes; ++k) lanes[k] = Rd::Init();
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      for (int k = 0; k < kLanes; ++k) lanes[k] = r(lanes[k], x[i + k]);
    }
    for (int k = 0; i < n; ++i, ++k) lanes[k] = r(lanes[k], x[i]);
    return Fold<kLanes / 2>(lanes, r);
  }

  ZN_SPAN_CLONES static T RowBlock(const T* x, int64_t n) { return InlineRowBlock(x, n); }

  // out[i] = RowBlock(x + i * n, n) for i < rows: rows of one block each,
  // stored one after another, in one call.
  ZN_SPAN_CLONES static void ShortRows(const T* x, int64_t rows, int64_t n, T* out) {
    for (int64_t i = 0; i < rows; ++i) out[i] = InlineRowBlock(x + i * n, n);
  }

  static T Row(const T* x, int64_t n) {
    const Rd r;
    T acc = Rd::Init();
    for (int64_t b = 0; b < n; b += kRowBlock) acc = r(acc, RowBlock(x + b, std::min(kRowBlock, n - b)));
    return acc;
  }

  ZN_SPAN_CLONES static void Accumulate(T* acc, const T* row, int64_t w) {
    const Rd r;
    for (int64_t j = 0; j < w; ++j) acc[j] = r(acc[j], row[j]);
  }

  // acc[j] = acc[j] combined with rows[0][j], rows[1][j], ... in that order,
  // for kFusedRows rows stride elements apart: the same steps as as many
  // Accumulate calls, with one load and store of acc instead of one per row.
  static constexpr int kFusedRows = 4;
  ZN_SPAN_CLONES static void AccumulateRows(T* acc, const T* rows, int64_t stride, int64_t w) {
    const Rd r;
    const T* r0 = rows;
    const T* r1 = rows + stride;
    const T* r2 = rows + 2 * stride;
    const T* r3 = rows + 3 * stride;
    for (int64_t j = 0; j < w; ++j) acc[j] = r(r(r(r(acc[j], r0[j]), r1[j]), r2[j]), r3[j]);
  }

  // AccumulateRows with the Plain step; false when one of the rows holds a
  // NaN (acc is then not the reduction).
  ZN_SPAN_CLONES static bool PlainAccumulateRows(T* acc, const T* rows, int64_t stride, int64_t w) {
    const T* r0 = rows;
    const T* r1 = rows + stride;
    const T* r2 = rows + 2 * stride;
    const T* r3 = rows + 3 * stride;
    int nan = 0;
    for (int64_t j = 0; j < w; ++j) {
      const T e0 = r0[j], e1 = r1[j], e2 = r2[j], e3 = r3[j];
      nan |= __builtin_isunordered(e0, e1) | __builtin_isunordered(e2, e3);
      acc[j] = Rd::Plain(Rd::Plain(Rd::Plain(Rd::Plain(acc[j], e0), e1), e2), e3);
    }
    return nan == 0;
  }
  ZN_SPAN_CLONES static bool PlainAccumulate(T* acc, const T* row, int64_t w) {
    int nan = 0;
    for (int64_t j = 0; j < w; ++j) {
      const T e = row[j];
      nan |= e != e;
      acc[j] = Rd::Plain(acc[j], e);
    }
    return nan == 0;
  }

  // part[j] = the reduction over i < n of rows[i * stride + j], j < w, by
  // the Plain step; false when a row holds a NaN.
  static bool PlainGroup(T* part, const T* rows, int64_t n, int64_t stride, int64_t w) {
    bool clean = true;
    std::fill(part, part + w, Rd::Init());
    int64_t i = 0;
    for (; i + kFusedRows <= n; i += kFusedRows) clean &= PlainAccumulateRows(part, rows + i * stride, stride, w);
    for (; i < n; ++i) clean &= PlainAccumulate(part, rows + i * stride, w);
    return clean;
  }

  // The same by the reducer's own step; the first row is a reduction of one
  // element (All turns its bytes into 0/1 here).
  static void Group(T* part, const T* rows, int64_t n, int64_t stride, int64_t w) {
    for (int64_t j = 0; j < w; ++j) part[j] = Rd::Single(rows[j]);
    int64_t i = 1;
    for (; i + kFusedRows <= n; i += kFusedRows) AccumulateRows(part, rows + i * stride, stride, w);
    for (; i < n; ++i) Accumulate(part, rows + i * stride, w);
  }

  // out[j] = reduction over i < rows of x[i * stride + j], for j < cols. Each
  // block of columns walks whole row segments (contiguous, cache resident);
  // groups of kColRows rows are reduced apart and then combined into out.
  static void Columns(const T* x, int64_t rows, int64_t cols, int64_t stride, T* out) {
    T part[kColBlock];
    for (int64_t j0 = 0; j0 < cols; j0 += kColBlock) {
      const int64_t w = std::min(kColBlock, cols - j0);
      for (int64_t i0 = 0; i0 < rows; i0 += kColRows) {
        const int64_t i1 = std::min(rows, i0 + kColRows);
        const T* rows_of_group = x + i0 * stride + j0;
        bool done = false;
        if constexpr (kPlainFirst) done = PlainGroup(part, rows_of_group, i1 - i0, stride, w);
        if (!done) Group(part, rows_of_group, i1 - i0, stride, w);
        if (i0 == 0) std::copy(part, part + w, out + j0);
        else Accumulate(out + j0, part, w);
      }
    }
  }

  static void ScaleRange(const Scale& scale, T* out, int64_t n) {
    if constexpr (!Scale::kIdentity) {
      for (int64_t i = 0; i < n; ++i) out[i] = scale(out[i]);
    } else {
      (void)scale;
      (void)out;
      (void)n;
    }
  }

  // out[a * C + c] = the reduction over p < P and r < R of x[((p * A + a) * R + r) * C + c],
  // scaled. P > 1 only with C == 1.
  static void Run(const Eigen::ThreadPoolDevice& device, const T* x, int64_t P, int64_t A, int64_t R, int64_t C,
                  T* out) {
    const int64_t total = P * A * R * C;
    const Scale scale(total, A * C);
    const int64_t threads = std::max(1, device.numThreads());
    // As many pieces as RunSlices cuts a call into (finer ones balance the
    // end of a call), each of at least kMinPieceElements.
    const int64_t want = std::max<int64_t>(1, std::min(threads * kPiecesPerThread, total / kMinPieceElements));
    // Column blocks (C > 1), aligned to 64-byte lines of the output.
    int64_t cb = C;
    if (C > 1 && A < want) {
      const int64_t align = std::max<int64_t>(1, 64 / static_cast<int64_t>(sizeof(T)));
      const int64_t pieces = (want + A - 1) / A;
      cb = std::max(align, ((C + pieces - 1) / pieces + align - 1) / align * align);
    }
    const int64_t ncb = (C + cb - 1) / cb;
    // Segments of the reduced run when the outputs alone cannot feed the pool.
    int64_t seg = R;
    if (P == 1 && A * ncb < want) {
      const int64_t segments = (want + A * ncb - 1) / (A * ncb);
      const int64_t min_rows = std::max<int64_t>(1, kMinPieceElements / std::max<int64_t>(1, cb));
      seg = std::max(min_rows, (R + segments - 1) / segments);
      if (C == 1) seg = (seg + kRowBlock - 1) / kRowBlock * kRowBlock;
      seg = std::min(seg, R);
    }
    const int64_t S = (R + seg - 1) / seg;
    std::unique_ptr<T[]> partial(S > 1 ? new T[static_cast<size_t>(S * A * C)] : nullptr);
    T* partial_data = partial.get();

    auto piece = [&](int64_t u) {
      const int64_t s = u % S;
      const int64_t rest = u / S;
      const int64_t a = rest / ncb;
      const int64_t c0 = (rest % ncb) * cb;
      const int64_t w = std::min(cb, C - c0);
      const int64_t r0 = s * seg;
      const int64_t rn = std::min(seg, R - r0);
      T* dst = (S > 1 ? partial_data + s * A * C : out) + a * C + c0;
      if (C == 1) {
        const Rd r;
        T acc = Rd::Init();
        for (int64_t p = 0; p < P; ++p) acc = r(acc, Row(x + (p * A + a) * R + r0, rn));
        *dst = acc;
      } else {
        Columns(x + (a * R + r0) * C + c0, rn, w, C, dst);
      }
      if (S == 1) ScaleRange(scale, dst, w);
    };
    // Contiguous runs of pieces, each read by the same core call after call;
    // no more threads than pieces of kMinPieceElements (a small reduction
    // runs on the calling thread alone instead of waking the pool).
    const int64_t units = A * ncb * S;
    if (C == 1 && P == 1 && S == 1 && R <= kRowBlock) {
      // One row of one block per output: runs of rows go to ShortRows.
      RunSlices(device, units, static_cast<int>(std::min(threads, want)), [&](int64_t first, int64_t last) {
        ShortRows(x + first * R, last - first, R, out + first);
        ScaleRange(scale, out + first, last - first);
      });
      return;
    }
    RunSlices(device, units, static_cast<int>(std::min(threads, want)), [&](int64_t first, int64_t last) {
      for (int64_t u = first; u < last; ++u) piece(u);
    });
    if (S > 1) {
      const Rd r;
      const int64_t M = A * C;
      for (int64_t o = 0; o < M; ++o) {
        T v = partial_data[o];
        for (int64_t s = 1; s < S; ++s) v = r(v, partial_data[s * M + o]);
        out[o] = scale(v);
      }
    }
  }
};

// Transposes a tensor of rank 2 to 8 by perm on the device; other ranks print
// "no suppert dim: <rank>" and write nothing.
template <typename Device, typename T, bool Conjugate>
struct RD_Transpose {
  static bool run(const Device& device, const T* in, const std::vector<long>& dims, T* out,
                  const std::vector<long>& perm) {
    if (!ShuffleByRank(device, in, out, sizeof(T), dims, perm)) {
      std::printf("no suppert dim: %lu\n", static_cast<unsigned long>(dims.size()));
      return false;
    }
    return true;
  }
};

// The reduction kernel: the path is chosen by the number of collapsed runs
// and whether the first run is reduced. The output holds at least the plan's
// output count; false (with the transposition's line) for nine or more runs.
template <typename Rd>
bool ReduceByPlan(const Eigen::ThreadPoolDevice& device, const Tensor& input, Tensor& output,
                  const ReductionHelper& plan) {
  using T = typename Rd::type;
  using Engine = ReduceEngine<Rd>;
  const std::vector<long>& c = plan.collapsed_shape;
  const size_t n = c.size();
  const bool f = plan.reduce_first_axis;
  const T* x = static_cast<const T*>(input.VirPtr());
  T* out = static_cast<T*>(output.VirPtr());
  // Nothing is reduced: every reduced dimension has size 1.
  if (n == 0 || (n == 1 && !f)) {
    const long count = input.Size();
    if (count == 0) return true;
    if constexpr (std::is_same_v<Rd, AndReducer>) {
      for (long i = 0; i < count; ++i) out[i] = Rd::Single(x[i]);
    } else {
      std::memcpy(out, x, static_cast<size_t>(count) * sizeof(T));
    }
    return true;
  }
  const long out_count = ShapeElements(plan.out_shape);
  if (out_count == 0) return true;
  if (ShapeElements(plan.input_shape) == 0) {
    std::fill(out, out + out_count, Rd::Fill());
    return true;
  }
  switch (n) {
    case 1: Engine::Run(device, x, 1, 1, c[0], 1, out); return true;
    case 2:
      if (f) Engine::Run(device, x, 1, 1, c[0], c[1], out);
      else Engine::Run(device, x, 1, c[0], c[1], 1, out);
      return true;
    case 3:
      if (f) Engine::Run(device, x, c[0], c[1], c[2], 1, out);
      else Engine::Run(device, x, 1, c[0], c[1], c[2], out);
      return true;
    default: break;
  }
  const long count = input.Size();
  std::unique_ptr<T[]> shuffled(new T[static_cast<size_t>(count)]);
  if (!RD_Transpose<Eigen::ThreadPoolDevice, T, false>::run(device, x, c, shuffled.get(), plan.permutation())) {
    return false;
  }
  Engine::Run(device, shuffled.get(), 1, out_count, count / out_count, 1, out);
  return true;
}

// One reduction operator. RejectEmpty (Max, Min): an input without elements
// is refused by DynamicShapeDerived, and Run fills the output with the
// identity; otherwise (Sum, Prod, Mean, All) Run returns true without writing.
// T is the element type of input and output; Rd the reducer.
template <bool RejectEmpty, typename T, typename Rd>
class ReduceOpPlugin : public OpPlugin {
 public:
  static_assert(sizeof(T) == sizeof(typename Rd::type), "reducer and element type differ in size");

  bool ParserConfig(const std::vector<std::string>& config) override {
    return ParseOpConfig(config, name_, attrs_);
  }

  // "keepdims" (bool) is required; "axis" (list of integers) absent reduces
  // every dimension, empty reduces none. A mistyped attribute gives false.
  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    plan_.Reset();
    planned_ = false;
    if (input_shapes.empty()) return false;
    const std::vector<long>& shape = input_shapes[0];
    std::vector<long> axes;
    if (attrs_.find("axis") != attrs_.end()) {
      if (!ReadAttribute(attrs_, "axis", &axes)) return false;
    } else {
      for (size_t i = 0; i < shape.size(); ++i) axes.push_back(static_cast<long>(i));
    }
    bool keep_dims = false;
    if (!ReadAttribute(attrs_, "keepdims", &keep_dims)) return false;
    if (!plan_.Simplify(shape, axes, keep_dims)) return false;
    planned_ = true;
    output_shapes.assign(1, plan_.out_shape);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 1) return false;
    if (RejectEmpty && inputs[0].CheckEmpty()) return false;
    return ShapeDerived({inputs[0].Shape()}, output_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    const SingleInputStep step = CheckSingleInputRun(inputs, outputs, name_, sizeof(T), sizeof(T), RejectEmpty,
                                                     ShapeElements(plan_.out_shape));
    if (step != SingleInputStep::kRun) return step == SingleInputStep::kNothing;
    if (!planned_ || inputs[0].Shape() != plan_.input_shape) {
      std::printf("%s : no output shape was derived for this input shape!\n", name_.c_str());
      return false;
    }
    Eigen::ThreadPoolDevice* device = GetEngineCPU(inputs[0].DeviceId());
    return ReduceByPlan<Rd>(*device, inputs[0], outputs[0], plan_);
  }

  const ReductionHelper& plan() const { return plan_; }

 private:
  std::string name_;
  std::unordered_map<std::string, Value> attrs_;
  ReductionHelper plan_;
  bool planned_ = false;
};

}  // namespace cpu_op
