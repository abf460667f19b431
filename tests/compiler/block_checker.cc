/*
 * Compares a tiling's blocks with the op they were cut from and returns an empty string when they
 * agree, else a sentence on the first disagreement. A block's transfers must move exactly the
 * bytes its extents hold, fit the RAM where that is checked, and stay inside the op's tensors.
 * ForEachRun unrolls a transfer into its runs: for inputs this only tests the bounds, for the
 * output it also counts writes per byte. Once the blocks are done, a transferred output must show
 * exactly one write for each byte, which catches gaps and overlaps alike.
 */
#include "compiler_test/block_checker.h"

#include <cstdint>
#include <sstream>
#include <vector>

#include "compiler_test/tensor_op.h"

namespace compiler_test {

using vorda::backend::BaseOpParam;
using vorda::backend::DataInfo;
using vorda::backend::HxInput;

namespace {

uint64_t Bytes(const HxInput& t) { return TensorBytes(t.shape, t.dtype); }

// Calls f(offset) for every run of a transfer, offsets relative to `base`;
// false when a run leaves [base, base + limit).
template <typename F>
bool ForEachRun(const DataInfo& d, uint64_t base, uint64_t limit, F f) {
  // A loop3d of 0 means one group, the same as 1.
  const uint64_t groups = d.loop3d <= 1 ? 1 : d.loop3d;
  for (uint64_t g = 0; g < groups; ++g) {
    uint64_t at = d.addr + g * d.stride3d;
    for (uint64_t r = 0; r < d.loop; ++r) {
      // The order of the tests matters in unsigned arithmetic: at - base is formed only once at >=
      // base holds, and limit - (at - base) only once that offset is within the limit, so neither
      // wraps to a huge value.
      if (at < base || at - base > limit || limit - (at - base) < d.len) return false;
      f(at - base);
      // stride is the gap from the end of one run to the next, while stride3d runs from group
      // start to group start.
      at += d.len + d.stride;
    }
  }
  return true;
}

uint64_t TransferBytes(const DataInfo& d) { return uint64_t(d.len) * d.loop * (d.loop3d <= 1 ? 1 : d.loop3d); }

}  // namespace

std::string CheckBlocks(const BaseOpParam& op, const vorda::backend::IOData& io,
                        const vorda::backend::BlockList& blocks) {
  std::ostringstream why;
  if (blocks.empty()) return "empty block list";
  const uint64_t out_total = Bytes(op.output);
  // One counter byte is allocated per output byte, so absurd extents are turned away before the
  // allocation.
  if (out_total > (uint64_t(1) << 32)) return "output extents are not those of a tensor";
  std::vector<uint8_t> written(out_total, 0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = *blocks[i];
    if (!b.param) return "block " + std::to_string(i) + " has no record";
    struct Tensor {
      const char* name;
      const HxInput& op_t;
      const DataInfo& op_d;
      const HxInput& blk_t;
      const DataInfo& blk_d;
      bool check_ram;
    } tensors[] = {
        {"input", op.input0, io.input, b.param->input0, b.io.input, true},
        {"extra input", op.input1, io.extra_input, b.param->input1, b.io.extra_input,
         io.extra_input.ram_mode != 0 && io.extra_input.ram_size != 0},
        {"output", op.output, io.output, b.param->output, b.io.output,
         io.output.ram_mode != 0 && io.output.ram_size != 0},
    };
    // A valid-line convolution block reads its input rows in up to three
    // transfers (top run, tap runs, bottom run), which together hold the
    // block's input extents.
    const bool row_runs = b.dilation_h != 0;
    if (row_runs && io.input.valid) {
      const DataInfo* runs[] = {&b.io.input, &b.io.extra_input, &b.io.third_input};
      uint64_t moved = 0;
      for (size_t k = 0; k < 3; ++k) {
        if (k > 0 && !runs[k]->valid) continue;
        moved += TransferBytes(*runs[k]);
        if (!ForEachRun(*runs[k], io.input.addr, Bytes(op.input0), [](uint64_t) {})) {
          why << "block " << i << " input run " << k << " leaves the tensor";
          return why.str();
        }
      }
      const uint64_t bytes = Bytes(b.param->input0);
      if (moved != bytes || bytes > b.io.input.ram_size) {
        why << "block " << i << " input: runs move " << moved << " bytes, extents hold " << bytes << ", RAM "
            << b.io.input.ram_size;
        return why.str();
      }
    }
    for (const Tensor& t : tensors) {
      if (!t.op_d.valid) continue;
      // op_d refers to io's own members, so comparing addresses tells which tensor this is. Inputs
      // of a row-run block were checked above as a sum.
      if (row_runs && &t.op_d != &io.output) continue;
      const uint64_t bytes = Bytes(t.blk_t);
      if (TransferBytes(t.blk_d) != bytes) {
        why << "block " << i << " " << t.name << ": transfer moves " << TransferBytes(t.blk_d) << " bytes, extents hold "
            << bytes;
        return why.str();
      }
      if (t.check_ram && bytes > t.blk_d.ram_size) {
        why << "block " << i << " " << t.name << ": " << bytes << " bytes exceed RAM " << t.blk_d.ram_size;
        return why.str();
      }
      const bool is_output = &t.op_d == &io.output;
      const bool inside = ForEachRun(t.blk_d, t.op_d.addr, Bytes(t.op_t), [&](uint64_t off) {
        if (!is_output) return;
        for (uint64_t k = 0; k < t.blk_d.len; ++k) {
          // The counter stops at 255; wrapping would let 257 writes pass as one. The index is in
          // range because ForEachRun tests a run before calling back.
          if (written[off + k] < 255) ++written[off + k];
        }
      });
      if (!inside) {
        why << "block " << i << " " << t.name << ": a run leaves the tensor";
        return why.str();
      }
    }
  }
  if (io.output.valid) {
    for (uint64_t k = 0; k < out_total; ++k) {
      if (written[k] != 1) {
        why << "output byte " << k << " written " << int(written[k]) << " times";
        return why.str();
      }
    }
  }
  return "";
}

}  // namespace compiler_test
