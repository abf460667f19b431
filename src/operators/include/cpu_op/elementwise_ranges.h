// The plan of a broadcasting binary evaluation as data (its walk over the
// output, its operands and a range function), so that the graph runtime can
// run two such evaluations back to back as one pass over the data
// (RunElementwiseChain). Kept apart from BinaryHelper.h: it needs no Eigen.
#pragma once

#include <cstdint>
#include <vector>

#include "opregister/registry.h"

namespace Eigen {
struct ThreadPoolDevice;
}

namespace cpu_op {

constexpr int kMaxBinaryRank = 7;

// Output walk of one broadcast binary evaluation. Dimensions are outermost
// first; strides count elements of each operand (0 where it is broadcast).
// The innermost operand strides are 0 or 1. Entries from rank on are left
// unset: planning a tiny walk is then not dominated by clearing them.
struct BroadcastWalk {
  int rank = 0;
  int64_t total = 0;
  int64_t dims[kMaxBinaryRank];
  int64_t lhs_strides[kMaxBinaryRank];
  int64_t rhs_strides[kMaxBinaryRank];
};

// What Run does after its checks.
enum class BinaryRunStep {
  kFail,     // false; the message has been printed
  kNothing,  // true; an input or the output has no elements
  kOne,      // one element, computed on the calling thread
  kWalk,     // the broadcast walk
};

// The element functions that a chain of two float evaluations can run as one
// fused loop (RunElementwiseChain): the two functions' results are those of
// the two evaluations, element by element, without the intermediate ever
// leaving a register.
enum class FusableElement : uint8_t { kNone, kAdd, kSub, kMul, kDiv, kMaximum, kMinimum };
constexpr int kFusableElements = 6;

// One planned binary evaluation whose work can be run by ranges of output
// elements (see BinarySpans::Range for the origins).
struct ElementwiseRanges {
  BroadcastWalk walk;
  const void* lhs = nullptr;
  const void* rhs = nullptr;
  void* out = nullptr;
  int64_t in_size = 0;   // bytes per operand element
  int64_t out_size = 0;  // bytes per output element
  Eigen::ThreadPoolDevice* device = nullptr;
  // Its element function when it is one of the fusable float ones.
  FusableElement element = FusableElement::kNone;
  void (*range)(const BroadcastWalk& w, const void* lhs, const void* rhs, void* out, int64_t first, int64_t last,
                int64_t lhs_origin, int64_t rhs_origin, int64_t out_origin) = nullptr;
  // The vector-with-vector loop that range calls for a walk of one
  // contiguous dimension (operands and output of one shape): such a walk
  // on the calling thread goes to it straight.
  void (*contiguous)(const void* lhs, const void* rhs, void* out, int64_t n) = nullptr;
  bool IsContiguous() const {
    return contiguous != nullptr && walk.rank == 1 && walk.lhs_strides[0] == 1 && walk.rhs_strides[0] == 1;
  }

  // The whole walk, shared out over the device's pool as a single Run does.
  void RunAll() const;
};

// An operator that can plan its work as ElementwiseRanges instead of doing
// it. PlanRanges makes the checks of Run and leaves the outputs as Run
// would, except that for kWalk the elements are not computed yet: *plan
// computes them (RunAll, or RunElementwiseChain), before anything else reads
// the output or changes the inputs. kOne and kNothing have done all there
// is; kFail has printed why.
class RangedElementwise {
 public:
  virtual BinaryRunStep PlanRanges(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs,
                                   ElementwiseRanges* plan) = 0;

 protected:
  ~RangedElementwise() = default;
};

// Elements per chunk of a chain: the intermediate chunk (at most this many
// bytes) stays in the first-level cache between the two operators.
constexpr int64_t kChainChunkBytes = 16 * 1024;

// out = second(first's output, ...) in one pass: first's output elements are
// never written to first.out; operand `operand` (0 lhs, 1 rhs) of second is
// that output, which has as many elements as second's output (so element i
// of the one is element i of the other). The caller has checked that
// second's output shares no byte with first's operands or second's other
// operand.
// Two fusable float evaluations whose walks are alike (the same dimensions,
// rows long enough) run as one fused loop; the others a chunk at a time
// through the first-level cache.
void RunElementwiseChain(const ElementwiseRanges& first, const ElementwiseRanges& second, int operand);

// The fused loop of RunElementwiseChain; false (nothing done) when the two
// evaluations are not a fusable pair.
bool RunFusedChain(const ElementwiseRanges& first, const ElementwiseRanges& second, int operand);

}  // namespace cpu_op
