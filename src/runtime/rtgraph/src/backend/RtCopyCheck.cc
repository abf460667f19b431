// The load check of memory-to-memory layers: each copy writes one of the
// layer's own outputs, and the copies together write every byte of each
// output exactly once. A copy's rows form arithmetic progressions (rows of a
// plane, planes of a copy), so the check walks progressions, not rows, where
// their rows tile the output period by period.
#include <algorithm>
#include <limits>
#include <vector>

#include "common/element_count.h"
#include "common/logging.h"
#include "rtgraph/rt_hw_layers.h"

namespace rt_graph {

using namespace runtime::log;

namespace {

// The output's byte count known at load: its static slot, else its static
// shape. False when its size is known only at run time.
bool OutputBytesAtLoad(const RtOpAttr& attr, const std::string& name, uint64_t* bytes) {
  auto it = attr.io_property.find(name);
  if (it == attr.io_property.end()) return false;
  const RtIOInfo& info = it->second;
  if (info.static_bytes != 0) {
    *bytes = info.static_bytes;
    return true;
  }
  const int64_t element = RtIOTensorHelper::GetElementSize(info.data_type);
  int64_t n = 0;
  if (info.static_shape.empty() || element <= 0 || !zn::CheckedShapeBytes(info.static_shape, element, &n)) return false;
  *bytes = static_cast<uint64_t>(n);
  return true;
}

// The memory a descriptor's data flag places it in, for refusals.
const char* RegionOf(int32_t data_flag) {
  switch (data_flag) {
    case VORDADmaDesc::FROM_CONST:
      return "the constant data";
    case VORDADmaDesc::FROM_OUTSIDE:
      return "a tensor the layer reads";
    case VORDADmaDesc::FROM_SPM:
    case VORDADmaDesc::TO_SPM:
      return "the scratch pad";
    default:
      return "the hardware temporary memory";
  }
}

// `count` rows of `len` bytes, the first at byte `start` of the output and
// each next one `stride` bytes further.
struct RowRun {
  uint64_t start;
  uint64_t len;
  uint64_t count;
  uint64_t stride;
};

// Min-heap order: by first byte, then the shorter row first.
bool Later(const RowRun& a, const RowRun& b) { return a.start != b.start ? a.start > b.start : a.len > b.len; }

// Why the walk of one output's rows stopped early.
enum class Fault { kNone, kGap, kTwice, kBudget };

// Walks the rows of all copies into one output in address order and keeps
// [0, written) as the bytes written exactly once so far. Each progression
// added and each row taken off the queue costs one unit of the model's
// budget, and every other step of the walk is paid by those units: a row
// taken is put back at most once (its progression's next row), and a skip
// of whole periods (below) touches only the rows of the one period just
// walked. So the walk of n units takes O(n log n) time, whatever the copies.
class RowWalk {
 public:
  explicit RowWalk(uint64_t& budget) : budget_(budget) {}

  bool Add(const RowRun& r) {
    if (!Charge(1)) return false;
    // Rows that follow each other are one run.
    if (r.count > 1 && r.stride == r.len) {
      runs_.push_back({r.start, r.len * r.count, 1, 0});
    } else {
      runs_.push_back(r);
    }
    return true;
  }

  // Adds the rows one copy writes: `bytes` bytes from its first row on, as
  // the engine scatters them (planes outer, rows inner, the last row maybe
  // cut short). The descriptor's span fits after `first` (checked by the
  // caller), so no offset below overflows.
  bool AddCopy(const VORDADmaDesc& d, uint64_t first, uint64_t bytes) {
    const uint64_t len = d.len_, rows = uint64_t{d.loop_} + 1;
    const uint64_t full = bytes / len, tail = bytes % len;
    const uint64_t planes = full / rows, rest = full % rows;
    if (planes > 0 && !AddPlanes(d, first, planes)) return false;
    const uint64_t at = first + planes * d.stride3d_;
    if (rest > 0 && !Add({at, len, rest, d.stride_})) return false;
    if (tail > 0 && !Add({at + rest * d.stride_, tail, 1, 0})) return false;
    return true;
  }

  // Walks every row added. kNone: [0, written()) is written exactly once and
  // nothing else is; otherwise the first fault in address order.
  //
  // Periods: a row whose progression goes on (stride above its length)
  // opens a period of that stride. While the next rows continue the period
  // without a gap (each inside the period, its progression going on with the
  // same stride) they are set aside after they are walked. When
  // they fill the period exactly, the periods that follow are the same
  // tiling moved on by one stride each, until a progression of the period
  // runs out or a row of another one begins: those are taken at once. Any
  // other row ends the period first and the set-aside progressions go back
  // to the queue; rows are then taken in the same order as without periods,
  // so faults are found and reported as by the plain walk.
  Fault Run() {
    std::make_heap(runs_.begin(), runs_.end(), Later);
    while (!runs_.empty() || !period_rows_.empty()) {
      if (!period_rows_.empty() && (runs_.empty() || !ContinuesPeriod(runs_.front()))) {
        EndPeriod();
        continue;
      }
      std::pop_heap(runs_.begin(), runs_.end(), Later);
      RowRun r = runs_.back();
      runs_.pop_back();
      if (!Charge(1)) return Fault::kBudget;
      if (r.start > written_) {
        fault_begin_ = written_;
        fault_end_ = r.start;
        return Fault::kGap;
      }
      if (r.start < written_) {
        fault_begin_ = r.start;
        fault_end_ = std::min(r.start + r.len, written_);
        return Fault::kTwice;
      }
      written_ = r.start + r.len;
      // Rows that follow each other were made one run when added, so a
      // progression that goes on has a stride above its row length (or
      // below it, writing its own rows twice, which the walk finds).
      const bool opens = period_rows_.empty() && r.count > 1 && r.stride > r.len;
      if (opens) {
        period_start_ = r.start;
        period_ = r.stride;
      }
      const bool in_period = opens || !period_rows_.empty();
      if (--r.count > 0) r.start += r.stride;
      if (!in_period) {
        if (r.count > 0) {
          runs_.push_back(r);
          std::push_heap(runs_.begin(), runs_.end(), Later);
        }
        continue;
      }
      period_rows_.push_back(r);
      if (written_ - period_start_ == period_) SkipPeriods();
    }
    return Fault::kNone;
  }

  bool empty() const { return runs_.empty(); }
  uint64_t written() const { return written_; }
  uint64_t fault_begin() const { return fault_begin_; }
  uint64_t fault_end() const { return fault_end_; }

 private:
  bool Charge(uint64_t units) {
    if (units > budget_) return false;
    budget_ -= units;
    return true;
  }

  // Full planes of `rows` rows each: one progression where rows or planes
  // line up, else one per plane or one per row position, whichever is fewer.
  bool AddPlanes(const VORDADmaDesc& d, uint64_t first, uint64_t planes) {
    const uint64_t len = d.len_, rows = uint64_t{d.loop_} + 1;
    const uint64_t s = d.stride_, s3 = d.stride3d_;
    uint64_t plane_rows = 0;
    if (planes == 1) return Add({first, len, rows, s});
    if (rows == 1) return Add({first, len, planes, s3});
    if (s == len) return Add({first, len * rows, planes, s3});
    if (!__builtin_mul_overflow(rows, s, &plane_rows) && plane_rows == s3) {
      return Add({first, len, planes * rows, s});
    }
    const uint64_t n = std::min(planes, rows);
    if (n > budget_) return false;
    for (uint64_t i = 0; i < n; ++i) {
      const RowRun r = planes <= rows ? RowRun{first + i * s3, len, rows, s} : RowRun{first + i * s, len, planes, s3};
      if (!Add(r)) return false;
    }
    return true;
  }

  // Whether the queue's next row goes on with the open period: it starts
  // where the bytes written so far end (inside the period, which is not yet
  // full), ends inside the period, and its progression goes on with the
  // period's stride.
  bool ContinuesPeriod(const RowRun& r) const {
    return r.start == written_ && r.len <= period_start_ + period_ - r.start && r.count > 1 && r.stride == period_;
  }

  // The open period is written exactly once by the rows set aside, whose
  // progressions all go on with the period's stride. The next periods
  // hold the same rows moved on, as long as each progression lasts and no
  // queued row starts among them.
  void SkipPeriods() {
    uint64_t periods = std::numeric_limits<uint64_t>::max();
    for (const RowRun& r : period_rows_) periods = std::min(periods, r.count);
    if (!runs_.empty()) {
      const uint64_t next = runs_.front().start;
      periods = next < written_ ? 0 : std::min(periods, (next - written_) / period_);
    }
    if (periods > 0) {
      const uint64_t advance = periods * period_;
      for (RowRun& r : period_rows_) {
        r.count -= periods;
        r.start += advance;
      }
      written_ += advance;
    }
    EndPeriod();
  }

  // Puts the progressions set aside back in the queue.
  void EndPeriod() {
    for (const RowRun& r : period_rows_) {
      if (r.count == 0) continue;
      runs_.push_back(r);
      std::push_heap(runs_.begin(), runs_.end(), Later);
    }
    period_rows_.clear();
  }

  uint64_t& budget_;
  std::vector<RowRun> runs_;  // a heap in Later order
  // The rows walked in the open period, each with its progression's next row.
  std::vector<RowRun> period_rows_;
  uint64_t period_start_ = 0;
  uint64_t period_ = 0;
  uint64_t written_ = 0;
  uint64_t fault_begin_ = 0;
  uint64_t fault_end_ = 0;
};

}  // namespace

bool CopiesWriteOutputsOnce(const RtOpAttr& base, const std::string& layer, uint64_t& budget) {
  const auto* attr = dynamic_cast<const RtM2MOpAttr*>(&base);
  if (attr == nullptr) return true;
  const auto& copies = attr->device_node_.m2m_param_.m2m_params_;
  // A copy writes only its layer's outputs: the constant data is shared by
  // every runner and every run of the model, graph inputs are the caller's,
  // and another layer's tensor or a scratch area would be changed behind the
  // back of whatever reads it. Each such write turns later runs wrong while
  // they report success. The engines refuse a copy without a valid source
  // and destination, so every run of a layer with one would fail.
  for (size_t i = 0; i < copies.size(); ++i) {
    const VORDADmaDesc& in = copies[i].input_info_;
    const VORDADmaDesc& out = copies[i].output_info_;
    if (!in.valid_ || !out.valid_) {
      cerror("%s: its copy %zu has no valid %s descriptor, which the engines refuse!", layer.c_str(), i,
             out.valid_ ? "input" : "output");
      return false;
    }
    const std::string& name = copies[i].output_tensor_name_;
    if (out.data_flag != VORDADmaDesc::TO_OUTPUT) {
      cerror("%s: its copy %zu writes into %s (data flag %d), not into an output of the layer!", layer.c_str(), i,
             RegionOf(out.data_flag), static_cast<int>(out.data_flag));
      return false;
    }
    if (std::find(attr->output_names.begin(), attr->output_names.end(), name) == attr->output_names.end()) {
      cerror("%s: its copy %zu writes into %s, not into an output of the layer!", layer.c_str(), i,
             name.empty() ? "a tensor without a name" : name.c_str());
      return false;
    }
  }
  for (const auto& name : attr->output_names) {
    auto refuse = [&](const char* verb, uint64_t begin, uint64_t end, const char* how) {
      cerror("%s: its copies %s bytes [%lu, %lu) of output %s %s!", layer.c_str(), verb,
             static_cast<unsigned long>(begin), static_cast<unsigned long>(end), name.c_str(), how);
      return false;
    };
    auto over_budget = [&] {
      cerror("%s: checking the copies into output %s takes the model past %lu rows of copies!", layer.c_str(),
             name.c_str(), static_cast<unsigned long>(kMaxCheckedCopyRows));
      return false;
    };
    uint64_t bytes = 0;
    const bool known = OutputBytesAtLoad(*attr, name, &bytes);
    RowWalk walk(budget);
    for (const auto& c : copies) {
      const VORDADmaDesc& out = c.output_info_;
      if (c.output_tensor_name_ != name) continue;
      const uint64_t n = zndriver::wire::CopyBytes(c.input_info_, out);
      if (n == 0) continue;
      uint64_t span = 0, end = 0;
      if (out.addr_ < kHwAddrBase || !zndriver::wire::DescSpan(out, &span) ||
          __builtin_add_overflow(out.addr_ - kHwAddrBase, span, &end)) {
        cerror("%s: a copy into output %s at 0x%lx lies outside any tensor!", layer.c_str(), name.c_str(),
               static_cast<unsigned long>(out.addr_));
        return false;
      }
      if (!walk.AddCopy(out, out.addr_ - kHwAddrBase, n)) return over_budget();
    }
    const bool none = walk.empty();
    switch (walk.Run()) {
      case Fault::kGap:
        return refuse("leave", walk.fault_begin(), walk.fault_end(), "unwritten");
      case Fault::kTwice:
        return refuse("write", walk.fault_begin(), walk.fault_end(), "twice");
      case Fault::kBudget:
        return over_budget();
      case Fault::kNone:
        break;
    }
    const uint64_t written = walk.written();
    if (known && written < bytes) return refuse("leave", written, bytes, "unwritten");
    if (known && written > bytes) return refuse("write", bytes, written, "past its end");
    if (!known && none) {
      cerror("%s: its copies write no byte of output %s!", layer.c_str(), name.c_str());
      return false;
    }
  }
  return true;
}

bool CopiesInPlace(const RtOpAttr& base, const std::string& input, const std::string& output) {
  const auto* attr = dynamic_cast<const RtM2MOpAttr*>(&base);
  if (attr == nullptr) return false;
  // The bytes, relative to the start of the tensors, that copies read from
  // the input and that copies change in the output (a byte copied to its own
  // place keeps its value).
  std::vector<std::pair<uint64_t, uint64_t>> reads, changes;
  auto range = [](const VORDADmaDesc& d, std::vector<std::pair<uint64_t, uint64_t>>& into) {
    uint64_t span = 0, end = 0;
    if (d.addr_ < kHwAddrBase || !zndriver::wire::DescSpan(d, &span) ||
        __builtin_add_overflow(d.addr_ - kHwAddrBase, span, &end)) {
      return false;
    }
    into.emplace_back(d.addr_ - kHwAddrBase, end);
    return true;
  };
  for (const auto& c : attr->device_node_.m2m_param_.m2m_params_) {
    const VORDADmaDesc& in = c.input_info_;
    const VORDADmaDesc& out = c.output_info_;
    const bool from_input = c.input_tensor_name_ == input && in.data_flag == VORDADmaDesc::FROM_OUTSIDE;
    if (from_input && !range(in, reads)) return false;
    if (c.output_tensor_name_ != output) continue;
    const bool own_place = from_input && in.addr_ == out.addr_ && in.len_ == out.len_ && in.loop_ == out.loop_ &&
                           in.loop3d_ == out.loop3d_ && in.stride_ == out.stride_ && in.stride3d_ == out.stride3d_;
    if (!own_place && !range(out, changes)) return false;
  }
  // No copy reads a byte that another copy changes, whatever their order.
  std::sort(reads.begin(), reads.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : reads) {
    if (r.first >= r.second) continue;
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  for (const auto& w : changes) {
    if (w.first >= w.second) continue;
    auto it = std::upper_bound(merged.begin(), merged.end(), std::make_pair(w.first, std::numeric_limits<uint64_t>::max()));
    if (it != merged.begin() && std::prev(it)->second > w.first) return false;
    if (it != merged.end() && it->first < w.second) return false;
  }
  return true;
}

}  // namespace rt_graph
