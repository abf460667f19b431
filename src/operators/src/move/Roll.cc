// Roll: moves element c of dimension dims[i] to (c + shifts[i]) mod extent
// (a dimension listed again keeps its first shift). Along every rolled
// dimension the first extent - shift positions move to the end and the rest
// to the front, so the roll is at most two blocks per kept dimension: the
// kept dimensions' blocks combine into one window each.
#include <cstdio>

#include "cpu_op/move_op.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/shape_helper.h"
#include "cpu_op/window_copy.h"

namespace cpu_op {

// Dimensions after the leading ones of extent 1 that are rolled.
constexpr long kMaxRollRank = 6;

template <typename T>
class RollOpPlugin : public SameShapeOpPlugin {
 public:
  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    const SingleInputStep step = CheckSameShapeRun(inputs, outputs, name_, sizeof(T));
    if (step != SingleInputStep::kRun) return step == SingleInputStep::kNothing;
    const Tensor& in = inputs[0];
    const std::vector<long>& shape = in.Shape();
    std::vector<long> shifts, dims;
    if (!ReadShifts(&shifts, &dims)) return false;
    if (shifts.size() != dims.size()) {
      std::printf("%s : %zu shifts for %zu dims!\n", name_.c_str(), shifts.size(), dims.size());
      return false;
    }
    const long rank = static_cast<long>(shape.size());
    // shift[k]: the shift of dimension k in [0, extent), from its first listing.
    std::vector<long> shift(shape.size(), 0);
    std::vector<bool> listed(shape.size(), false);
    for (size_t i = 0; i < dims.size(); ++i) {
      long d = 0;
      if (!NormalizeAxis(dims[i], rank, name_, &d)) return false;
      if (listed[d]) continue;
      listed[d] = true;
      const long n = shape[d];
      shift[d] = ((shifts[i] % n) + n) % n;
    }
    long dropped = 0;
    while (dropped < rank && shape[dropped] < 2) ++dropped;
    const long kept = rank - dropped;
    if (kept > kMaxRollRank) {
      std::printf("%s : %ld kept dimensions, at most %ld can be rolled!\n", name_.c_str(), kept, kMaxRollRank);
      return false;
    }
    const std::vector<long> strides = ComputeStrides(shape);
    const char* src = static_cast<const char*>(in.VirPtr());
    char* dst = static_cast<char*>(outputs[0].VirPtr());
    const int64_t size = sizeof(T);
    // Window `mask`: bit d picks, for kept dimension d, the block of the last
    // shift positions (moving to the front) instead of the first ones.
    std::vector<CopyWindow> windows;
    for (unsigned mask = 0; mask < (1u << kept); ++mask) {
      CopyWindow w{src, dst, {}, {}, {}};
      bool empty = false;
      for (long d = 0; d < kept; ++d) {
        const long k = dropped + d;
        const long split = shape[k] - shift[k];
        const bool tail = (mask >> d) & 1u;
        const long extent = tail ? shift[k] : split;
        if (extent == 0) empty = true;
        w.src = static_cast<const char*>(w.src) + (tail ? split : 0) * strides[k] * size;
        w.dst = static_cast<char*>(w.dst) + (tail ? 0 : shift[k]) * strides[k] * size;
        w.extents.push_back(extent);
        w.src_strides.push_back(strides[k]);
        w.dst_strides.push_back(strides[k]);
      }
      if (!empty) windows.push_back(std::move(w));
    }
    CopyWindows(in.DeviceId(), sizeof(T), std::move(windows));
    return true;
  }

  void ReadRunAttributes() const override {
    std::vector<long> shifts, dims;
    static_cast<void>(ReadShifts(&shifts, &dims));
  }

 private:
  bool ReadShifts(std::vector<long>* shifts, std::vector<long>* dims) const {
    return ReadAttribute(attrs_, "shifts", shifts) && ReadAttribute(attrs_, "dims", dims);
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Roll, RollOpPlugin, ZN_TYPES_EIGHT, float)
