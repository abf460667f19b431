// The fused loop of an elementwise chain: y = g(f(a, b), c) over float
// elements in one pass, for f and g among Add, Sub, Mul, RealDiv, Maximum and
// Minimum. The intermediate f(a, b) stays in a register: the pass reads a, b
// and c and writes y, nothing else, where the chunked chain also writes and
// reads the intermediate through the cache. Each element is computed by the
// operators' own functors, in their order, so results are bit for bit those
// of the two operators run one after the other.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include "cpu_op/BinaryHelper.h"
#include "cpu_op/elementwise_arith.h"
#include "cpu_op/elementwise_ranges.h"
#include "cpu_op/thread_pool_device.h"

namespace cpu_op {
namespace {

using FusedSpan = void (*)(const float* a, const float* b, const float* c, float* y, int64_t n);

// One loop per pair of functions and side of g that f's result is on: every
// operand as a vector (a broadcast one comes as a buffer of its value), so
// that 72 loops cover every broadcast, not 576.
template <typename F, typename G, bool kIntermediateFirst>
ZN_SPAN_CLONES void Fused(const float* a, const float* b, const float* c, float* y, int64_t n) {
  const F f;
  const G g;
  for (int64_t i = 0; i < n; ++i) {
    const float x = f(a[i], b[i]);
    y[i] = kIntermediateFirst ? g(x, c[i]) : g(c[i], x);
  }
}

static_assert(static_cast<int>(FusableElement::kMinimum) == kFusableElements, "a loop for each element function");

struct SpanTable {
  FusedSpan span[kFusableElements][kFusableElements][2];
};

template <int... I>
SpanTable MakeTable(std::integer_sequence<int, I...>) {
  constexpr int n = kFusableElements;
  SpanTable t{};
  ((t.span[I / (2 * n)][I / 2 % n][I % 2] =
        &Fused<std::tuple_element_t<I / (2 * n), FusableFunctors>, std::tuple_element_t<I / 2 % n, FusableFunctors>,
               I % 2 == 0>),
   ...);
  return t;
}

const SpanTable& Table() {
  static const SpanTable table = MakeTable(std::make_integer_sequence<int, 2 * kFusableElements * kFusableElements>{});
  return table;
}

// Elements per call of a span: a broadcast operand's buffer (4 KiB) stays in
// the first-level cache.
constexpr int64_t kBlock = 1024;
// Shorter rows go to the chunked chain, whose walk handles them better (a
// span call and up to three buffer refills per row would dominate here).
constexpr int64_t kMinRow = 64;

// A buffer holding one value repeated, refilled only when the value changes.
// One per operand and thread, kept across calls: pieces of a call and calls
// after it mostly find the value they need there already.
struct Repeated {
  alignas(64) float v[kBlock];
  uint32_t bits = 0;
  int64_t filled = 0;

  const float* Of(float value, int64_t n) {
    uint32_t b;
    std::memcpy(&b, &value, sizeof b);
    if (b != bits) {
      bits = b;
      filled = 0;
    }
    if (filled < n) {
      std::fill(v + filled, v + n, value);
      filled = n;
    }
    return v;
  }
};

// The three operands' walk over the output: a and b are f's, c is g's
// other operand. Strides count elements; the innermost ones are 0 or 1.
struct FusedWalk {
  int rank = 0;
  int64_t total = 0;
  int64_t dims[kMaxBinaryRank];
  int64_t strides[3][kMaxBinaryRank];
  const float* operand[3];
  float* out = nullptr;
  FusedSpan span = nullptr;

  // Output elements [first, last).
  void Range(int64_t first, int64_t last) const {
    const int r = rank;
    const int64_t inner = dims[r - 1];
    bool vector[3];
    for (int k = 0; k < 3; ++k) vector[k] = strides[k][r - 1] != 0;
    int64_t idx[kMaxBinaryRank] = {};
    int64_t row[3] = {0, 0, 0};  // element offsets of the current row's start
    int64_t col = first % inner;
    int64_t rest = first / inner;
    for (int d = r - 2; d >= 0; --d) {
      idx[d] = rest % dims[d];
      rest /= dims[d];
      for (int k = 0; k < 3; ++k) row[k] += idx[d] * strides[k][d];
    }
    thread_local Repeated repeated[3];
    for (int64_t pos = first; pos < last;) {
      const int64_t n = std::min(inner - col, last - pos);
      for (int64_t done = 0; done < n;) {
        const int64_t m = std::min(kBlock, n - done);
        const float* p[3];
        for (int k = 0; k < 3; ++k) {
          p[k] = vector[k] ? operand[k] + row[k] + col + done : repeated[k].Of(operand[k][row[k]], m);
        }
        span(p[0], p[1], p[2], out + pos + done, m);
        done += m;
      }
      pos += n;
      col = 0;
      for (int d = r - 2; d >= 0; --d) {
        for (int k = 0; k < 3; ++k) row[k] += strides[k][d];
        if (++idx[d] < dims[d]) break;
        for (int k = 0; k < 3; ++k) row[k] -= strides[k][d] * dims[d];
        idx[d] = 0;
      }
    }
  }
};

}  // namespace

bool RunFusedChain(const ElementwiseRanges& first, const ElementwiseRanges& second, int operand) {
  if (first.element == FusableElement::kNone || second.element == FusableElement::kNone) return false;
  const BroadcastWalk& f = first.walk;
  const BroadcastWalk& g = second.walk;
  if (f.rank != g.rank || f.total != g.total || f.rank < 1 || f.dims[f.rank - 1] < kMinRow) return false;
  for (int d = 0; d < f.rank; ++d) {
    if (f.dims[d] != g.dims[d]) return false;
  }
  FusedWalk w;
  w.rank = f.rank;
  w.total = f.total;
  std::copy(f.dims, f.dims + f.rank, w.dims);
  std::copy(f.lhs_strides, f.lhs_strides + f.rank, w.strides[0]);
  std::copy(f.rhs_strides, f.rhs_strides + f.rank, w.strides[1]);
  const int64_t* c_strides = operand == 0 ? g.rhs_strides : g.lhs_strides;
  std::copy(c_strides, c_strides + f.rank, w.strides[2]);
  w.operand[0] = static_cast<const float*>(first.lhs);
  w.operand[1] = static_cast<const float*>(first.rhs);
  w.operand[2] = static_cast<const float*>(operand == 0 ? second.rhs : second.lhs);
  w.out = static_cast<float*>(second.out);
  w.span = Table().span[static_cast<int>(first.element) - 1][static_cast<int>(second.element) - 1][operand == 0 ? 0 : 1];

  // The bytes the pass moves: both walks but the intermediate elements.
  const int64_t bytes =
      WalkBytes(f, sizeof(float), 0) + WalkBytes(g, sizeof(float), sizeof(float)) - w.total * int64_t{sizeof(float)};
  const int threads = ThreadsForBytes(bytes, second.device->numThreads());
  if (threads > 1) {
    // Units of 64-byte lines of the output: no two threads write one line.
    constexpr int64_t line = 64 / sizeof(float);
    RunSlices(*second.device, (w.total + line - 1) / line, threads, [&](int64_t a, int64_t b) {
      w.Range(a * line, std::min(w.total, b * line));
    });
    return true;
  }
  w.Range(0, w.total);
  return true;
}

}  // namespace cpu_op
