// PadByRank: argument checks and the dispatch by element size.
#include "cpu_op/pad.h"

#include "pad_impl.h"

namespace cpu_op {

// paddings holds a before and after pair per dimension, so rank 3 needs 6 entries; further ones
// are ignored. A refused call returns false before anything is written to out.
bool PadByRank(const Eigen::ThreadPoolDevice& device, const void* in, void* out, long elem_size,
               const std::vector<long>& dims, const std::vector<long>& paddings, const void* value) {
  const size_t rank = dims.size();
  if (rank < static_cast<size_t>(kMinPadRank) || rank > static_cast<size_t>(kMaxPadRank)) return false;
  if (paddings.size() < 2 * rank) return false;
  for (size_t i = 0; i < 2 * rank; ++i) {
    if (paddings[i] < 0) return false;
  }
  // The element width alone picks the routine, as padding copies elements without arithmetic.
  // value must point to elem_size readable bytes.
  switch (elem_size) {
    case 1: Pad1(device, in, out, dims, paddings, value); return true;
    case 2: Pad2(device, in, out, dims, paddings, value); return true;
    case 4: Pad4(device, in, out, dims, paddings, value); return true;
    case 8: Pad8(device, in, out, dims, paddings, value); return true;
    default: return false;
  }
}

}  // namespace cpu_op
