// Non-template parts of the binary operators: the checks of Run and the
// planning of the broadcast walk.
#include "cpu_op/BinaryHelper.h"

#include <algorithm>
#include <cstdio>

namespace cpu_op {

BinaryRunStep CheckBinaryRun(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                             const std::string& name, long in_size, long out_size, Eigen::ThreadPoolDevice** device) {
  if (!CheckTensorCount(inputs, 2, name, EXACTLY)) return BinaryRunStep::kFail;
  if (outputs.empty()) {
    std::printf("%s : no output tensor!\n", name.c_str());
    return BinaryRunStep::kFail;
  }
  // The first input decides before the second is looked at: nothing to
  // compute, or a caller fault (elements but no data) that has no message.
  for (const Tensor* in : {&inputs[0], &inputs[1]}) {
    if (in->CheckEmpty()) return in->Size() == 0 ? BinaryRunStep::kNothing : BinaryRunStep::kFail;
  }
  const std::vector<long>& lhs = inputs[0].Shape();
  const std::vector<long>& rhs = inputs[1].Shape();
  const Tensor& out = outputs[0];
  if (out.Shape().size() == lhs.size() || out.Shape().size() == rhs.size()) {
    *device = GetEngineCPU(inputs[0].DeviceId());
  }
  // Operands and output of one shape (most runs) pass both shape checks.
  const bool alike = lhs == rhs && out.Shape() == lhs;
  if (!alike && !IsBroadcastCompatible(lhs, rhs)) {
    BroadcastOpShape plan(lhs, rhs);  // prints the dimensions that differ
    std::printf("%s : inputs shape error!\n", name.c_str());
    return BinaryRunStep::kFail;
  }
  if (!alike && !IsBroadcastShape(lhs, rhs, out.Shape())) {
    if (out.Size() == 1) {
      std::printf("%s : inputs shape error!\n", name.c_str());
    } else {
      std::printf("%s : output shape %s is not the broadcast shape %s!\n", name.c_str(), ShapeText(out.Shape()).c_str(),
                  ShapeText(BroadcastShape(lhs, rhs)).c_str());
    }
    return BinaryRunStep::kFail;
  }
  if (!CheckElementSize(inputs[0], in_size) || !CheckElementSize(inputs[1], in_size) ||
      !CheckElementSize(out, out_size)) {
    return BinaryRunStep::kFail;
  }
  if (out.Size() == 0) return BinaryRunStep::kNothing;
  if (out.VirPtr() == nullptr) {
    std::printf("%s : output has no data!\n", name.c_str());
    return BinaryRunStep::kFail;
  }
  if (out.Size() == 1) return BinaryRunStep::kOne;
  if (out.Shape().size() > static_cast<size_t>(kMaxBinaryRank)) {
    std::printf("%s op no support dims: %lu !\n", name.c_str(), static_cast<unsigned long>(out.Shape().size()));
    return BinaryRunStep::kFail;
  }
  return BinaryRunStep::kWalk;
}

bool DeriveBroadcastShape(const std::vector<long>& lhs, const std::vector<long>& rhs,
                          std::vector<std::vector<long>>& output_shapes) {
  // Operands of one shape, derived as the last run did: nothing changes.
  if (output_shapes.size() == 1 && lhs == rhs && output_shapes[0] == lhs) return true;
  if (!IsBroadcastCompatible(lhs, rhs)) return false;
  // Computed aside first: lhs or rhs may be an element of output_shapes.
  // Ranks up to kStackRank stay on the stack.
  constexpr size_t kStackRank = 8;
  const size_t rank = std::max(lhs.size(), rhs.size());
  long on_stack[kStackRank];
  std::vector<long> on_heap;
  long* shape = on_stack;
  if (rank > kStackRank) {
    on_heap.resize(rank);
    shape = on_heap.data();
  }
  BroadcastShapeTo(lhs, rhs, shape);
  output_shapes.resize(1);
  output_shapes[0].assign(shape, shape + rank);
  return true;
}

BroadcastWalk PlanBroadcastWalk(const std::vector<long>& lhs, const std::vector<long>& rhs,
                                const std::vector<long>& out) {
  const int rank = static_cast<int>(out.size());
  if (rank > 0 && lhs == out && rhs == out) {
    // One shape throughout: the collapse below ends in one contiguous
    // dimension of every element (none of size 1 is left: a walk has two
    // elements or more, so some dimension is not 1).
    int64_t total = 1;
    for (const long d : out) total *= d;
    if (total > 1) {
      BroadcastWalk walk;
      walk.rank = 1;
      walk.total = total;
      walk.dims[0] = total;
      walk.lhs_strides[0] = 1;
      walk.rhs_strides[0] = 1;
      return walk;
    }
  }
  // Operand strides over the output's dimensions, 0 where the operand is
  // broadcast (its padded size is 1 while the output's is not).
  auto strides_of = [&](const std::vector<long>& shape, int64_t* strides) {
    const int pad = rank - static_cast<int>(shape.size());
    int64_t stride = 1;
    for (int i = rank - 1; i >= 0; --i) {
      const long dim = i >= pad ? shape[i - pad] : 1;
      strides[i] = (dim == 1 && out[i] != 1) ? 0 : stride;
      stride *= dim;
    }
  };
  int64_t ls[kMaxBinaryRank];
  int64_t rs[kMaxBinaryRank];
  strides_of(lhs, ls);
  strides_of(rhs, rs);

  // Collapse from the innermost dimension outwards: size-1 dimensions drop
  // out, and a dimension joins the one inside it when both operands step
  // through it as one contiguous run (stride = inner stride * inner size).
  int64_t d_in[kMaxBinaryRank];
  int64_t l_in[kMaxBinaryRank];
  int64_t r_in[kMaxBinaryRank];
  int n = 0;
  for (int i = rank - 1; i >= 0; --i) {
    if (out[i] == 1) continue;
    if (n > 0 && ls[i] == l_in[n - 1] * d_in[n - 1] && rs[i] == r_in[n - 1] * d_in[n - 1]) {
      d_in[n - 1] *= out[i];
      continue;
    }
    d_in[n] = out[i];
    l_in[n] = ls[i];
    r_in[n] = rs[i];
    ++n;
  }
  BroadcastWalk walk;
  if (n == 0) {
    walk.rank = 1;
    walk.total = 1;
    walk.dims[0] = 1;
    walk.lhs_strides[0] = 0;
    walk.rhs_strides[0] = 0;
    return walk;
  }
  walk.rank = n;
  walk.total = 1;
  for (int k = 0; k < n; ++k) {
    walk.dims[k] = d_in[n - 1 - k];
    walk.lhs_strides[k] = l_in[n - 1 - k];
    walk.rhs_strides[k] = r_in[n - 1 - k];
    walk.total *= walk.dims[k];
  }
  return walk;
}

int64_t WalkBytes(const BroadcastWalk& w, int64_t in_size, int64_t out_size) {
  int64_t lhs = 1;
  int64_t rhs = 1;
  for (int d = 0; d < w.rank; ++d) {
    if (w.lhs_strides[d] != 0) lhs *= w.dims[d];
    if (w.rhs_strides[d] != 0) rhs *= w.dims[d];
  }
  return w.total * out_size + (lhs + rhs) * in_size;
}

void ElementwiseRanges::RunAll() const {
  const int threads = ThreadsForBytes(WalkBytes(walk, in_size, out_size), device->numThreads());
  if (threads > 1) {
    // Units of 64-byte lines of the output: no two threads write one line.
    const int64_t line = std::max<int64_t>(1, 64 / out_size);
    RunSlices(*device, (walk.total + line - 1) / line, threads, [&](int64_t first, int64_t last) {
      range(walk, lhs, rhs, out, first * line, std::min(walk.total, last * line), 0, 0, 0);
    });
    return;
  }
  if (IsContiguous()) {
    contiguous(lhs, rhs, out, walk.total);  // what range does for this walk, without its set-up
    return;
  }
  range(walk, lhs, rhs, out, 0, walk.total, 0, 0, 0);
}

void RunElementwiseChain(const ElementwiseRanges& first, const ElementwiseRanges& second, int operand) {
  if (RunFusedChain(first, second, operand)) return;
  const int64_t total = second.walk.total;
  // Whole 64-byte lines of both outputs per chunk, so that threads never
  // share a line of the output.
  const int64_t chunk = kChainChunkBytes / std::max(first.out_size, second.out_size);
  // Element `at` of an operand or output of elements of `size` bytes.
  auto element = [](const void* base, int64_t at, int64_t size) {
    return static_cast<const unsigned char*>(base) + at * size;
  };
  const bool straight = first.IsContiguous() && second.IsContiguous();
  auto chunks = [&](int64_t begin, int64_t end) {
    alignas(64) unsigned char buffer[kChainChunkBytes];
    for (int64_t c = begin; c < end; c += chunk) {
      const int64_t n = std::min(chunk, end - c);
      if (straight) {
        // What the two ranges below do for walks of one contiguous
        // dimension, without their set-up.
        first.contiguous(element(first.lhs, c, first.in_size), element(first.rhs, c, first.in_size), buffer, n);
        void* out = const_cast<unsigned char*>(element(second.out, c, second.out_size));
        if (operand == 0) {
          second.contiguous(buffer, element(second.rhs, c, second.in_size), out, n);
        } else {
          second.contiguous(element(second.lhs, c, second.in_size), buffer, out, n);
        }
        continue;
      }
      first.range(first.walk, first.lhs, first.rhs, buffer, c, c + n, 0, 0, c);
      if (operand == 0) {
        second.range(second.walk, buffer, second.rhs, second.out, c, c + n, c, 0, 0);
      } else {
        second.range(second.walk, second.lhs, buffer, second.out, c, c + n, 0, c, 0);
      }
    }
  };
  // The bytes the pass moves: both walks but the intermediate elements.
  const int64_t bytes = WalkBytes(first.walk, first.in_size, 0) +
                        WalkBytes(second.walk, second.in_size, second.out_size) - total * second.in_size;
  const int threads = ThreadsForBytes(bytes, second.device->numThreads());
  if (threads > 1) {
    RunSlices(*second.device, (total + chunk - 1) / chunk, threads,
              [&](int64_t a, int64_t b) { chunks(a * chunk, std::min(total, b * chunk)); });
    return;
  }
  chunks(0, total);
}

}  // namespace cpu_op
