// The per-dimension index walk of broadcasting and tiling. Output position i
// of a row-major output maps to the input element whose coordinate in every
// dimension k is the output coordinate modulo the input size of that
// dimension (the input shape padded in front with 1s to the output rank): a
// size of 1 broadcasts, an equal size copies, a divisor of the output size
// tiles. BroadcastWalk holds the geometry; BroadcastCursor moves through the
// output in order and yields source positions without a division per element.
#pragma once

#include <cstdint>
#include <vector>

namespace cpu_op {

class BroadcastWalk {
 public:
  // rank entries each. Contract: every in_dims[k] and out_strides[k] is
  // positive (callers return before a walk over an empty input or output).
  BroadcastWalk(int64_t rank, const int64_t* in_dims, const int64_t* in_strides, const int64_t* out_strides)
      : in_dims_(in_dims, in_dims + (rank > 0 ? rank : 0)),
        in_strides_(in_strides, in_strides + (rank > 0 ? rank : 0)),
        out_strides_(out_strides, out_strides + (rank > 0 ? rank : 0)) {}

  int64_t Rank() const { return static_cast<int64_t>(in_dims_.size()); }
  int64_t InDim(int64_t k) const { return in_dims_[k]; }
  int64_t InStride(int64_t k) const { return in_strides_[k]; }
  int64_t OutStride(int64_t k) const { return out_strides_[k]; }
  // Output size of dimension k >= 1 (the first has no bound in the strides).
  int64_t OutDim(int64_t k) const { return out_strides_[k - 1] / out_strides_[k]; }

  // The source of output position i, dimension by dimension (two divisions
  // per dimension); rank 0 gives 0.
  int64_t Source(int64_t i) const {
    uint64_t r = static_cast<uint64_t>(i);
    int64_t src = 0;
    for (size_t k = 0; k < in_dims_.size(); ++k) {
      const uint64_t q = r / static_cast<uint64_t>(out_strides_[k]);
      r %= static_cast<uint64_t>(out_strides_[k]);
      src += in_strides_[k] * static_cast<int64_t>(q % static_cast<uint64_t>(in_dims_[k]));
    }
    return src;
  }

 private:
  std::vector<int64_t> in_dims_, in_strides_, out_strides_;
};

// An output position and its source, moved forward along the innermost
// dimension; a row end carries into the outer coordinates once per row.
class BroadcastCursor {
 public:
  BroadcastCursor(const BroadcastWalk& walk, int64_t position) : walk_(walk), out_(walk.Rank()), in_(walk.Rank()) {
    const int64_t rank = walk.Rank();
    uint64_t r = static_cast<uint64_t>(position);
    for (int64_t k = 0; k < rank; ++k) {
      const uint64_t q = r / static_cast<uint64_t>(walk.OutStride(k));
      r %= static_cast<uint64_t>(walk.OutStride(k));
      out_[k] = static_cast<int64_t>(q);
      in_[k] = static_cast<int64_t>(q % static_cast<uint64_t>(walk.InDim(k)));
    }
    inner_out_dim_ = rank > 1 ? walk.OutDim(rank - 1) : INT64_MAX;
    RecomputeRowBase();
  }

  // Source position of the current output position.
  int64_t Source() const {
    const int64_t rank = walk_.Rank();
    return rank == 0 ? 0 : row_base_ + in_[rank - 1] * walk_.InStride(rank - 1);
  }
  // Source of inner coordinate 0 of the current row, and the current inner
  // input coordinate (output coordinate modulo the input size).
  int64_t RowBase() const { return row_base_; }
  int64_t InnerInput() const { return walk_.Rank() == 0 ? 0 : in_[walk_.Rank() - 1]; }
  // Output positions left in the current innermost row (the current one
  // included); unbounded for rank 0 and 1.
  int64_t RowRemaining() const {
    const int64_t rank = walk_.Rank();
    return rank == 0 ? INT64_MAX : inner_out_dim_ - out_[rank - 1];
  }

  // Moves steps positions forward; steps must not exceed RowRemaining().
  void Advance(int64_t steps) {
    const int64_t rank = walk_.Rank();
    if (rank == 0) return;
    const int64_t last = rank - 1;
    out_[last] += steps;
    in_[last] = (in_[last] + steps) % walk_.InDim(last);
    if (rank == 1 || out_[last] < inner_out_dim_) return;
    out_[last] = 0;
    in_[last] = 0;
    for (int64_t k = last - 1; k >= 0; --k) {
      ++out_[k];
      if (++in_[k] == walk_.InDim(k)) in_[k] = 0;
      if (k == 0 || out_[k] < walk_.OutDim(k)) break;
      out_[k] = 0;
      in_[k] = 0;
    }
    RecomputeRowBase();
  }
  void Next() { Advance(1); }

 private:
  void RecomputeRowBase() {
    row_base_ = 0;
    for (int64_t k = 0; k + 1 < walk_.Rank(); ++k) row_base_ += in_[k] * walk_.InStride(k);
  }

  const BroadcastWalk& walk_;
  std::vector<int64_t> out_, in_;
  int64_t inner_out_dim_ = INT64_MAX;
  int64_t row_base_ = 0;
};

}  // namespace cpu_op
