// A single-tensor op as the op fronts describe it for tiling: caller tensors
// for the input and the output (whole-tensor transfers of one run) and the
// input's on-chip RAM.
#pragma once

#include <cstdint>

#include "tavcompiler/tiling.h"

namespace compiler_test {

constexpr uint64_t kInputAddr = 0x10000000;
constexpr uint64_t kOutputAddr = 0x40000000;

struct TensorOp {
  vorda::backend::BaseOpParam param;
  vorda::backend::IOData io;
  vorda::backend::CeVordaParam engine;
};

// Bytes of a tensor (0 for an unknown element type, all ones for negative
// extents, which no tensor holds).
inline uint64_t TensorBytes(const vorda::backend::HxShape& s, uint32_t dtype) {
  if (s.depth < 0 || s.height < 0 || s.width < 0 || s.channel < 0) return UINT64_MAX;
  const uint64_t size = dtype == 1 ? 1 : dtype == 2 ? 2 : dtype == 3 || dtype == 4 ? 4 : 0;
  return uint64_t(s.depth) * uint64_t(s.height) * uint64_t(s.width) * uint64_t(s.channel) * size;
}

// A tensor description (four-byte float unless `dtype` says otherwise).
inline vorda::backend::HxInput NamedTensor(const char* name, vorda::backend::HxShape shape, uint32_t dtype = 3) {
  vorda::backend::HxInput t;
  t.name = name;
  t.dtype = dtype;
  t.shape = shape;
  return t;
}

inline vorda::backend::DataInfo CallerTensor(uint64_t addr, uint32_t bytes, uint8_t ram_mode, uint32_t ram_size) {
  vorda::backend::DataInfo d;
  d.data_kind = 4;
  d.valid = true;
  d.addr = addr;
  d.len = bytes;
  d.loop = 1;
  d.ram_mode = ram_mode;
  d.ram_size = ram_size;
  return d;
}

// Output of the same extents; the output has no RAM banks unless given.
inline TensorOp MakeTensorOp(vorda::backend::HxShape shape, uint32_t dtype, uint32_t input_ram, uint8_t pf = 64,
                             uint32_t out_dtype = 0, uint8_t out_ram_mode = 0, uint32_t out_ram = 0) {
  TensorOp op;
  op.param.kind = 16;
  op.param.input0.name = "in";
  op.param.input0.dtype = dtype;
  op.param.input0.shape = shape;
  op.param.output.name = "out";
  op.param.output.dtype = out_dtype == 0 ? dtype : out_dtype;
  op.param.output.shape = shape;
  op.io.input = CallerTensor(kInputAddr, uint32_t(TensorBytes(shape, dtype)), 1, input_ram);
  op.io.output =
      CallerTensor(kOutputAddr, uint32_t(TensorBytes(shape, op.param.output.dtype)), out_ram_mode, out_ram);
  op.engine.pf_in = pf;
  op.engine.pf_out = pf;
  return op;
}

// An op of record class P (a BaseOpParam) from `in` to `out`, built like
// MakeTensorOp; the record's own fields are left to the caller.
template <typename P>
struct RecordOp {
  P param;
  vorda::backend::IOData io;
  vorda::backend::CeVordaParam engine;
};

template <typename P>
RecordOp<P> MakeRecordOp(vorda::backend::HxShape in, vorda::backend::HxShape out, uint32_t dtype, uint32_t input_ram,
                         uint8_t pf = 64, uint32_t out_dtype = 0) {
  auto t = MakeTensorOp(in, dtype, input_ram, pf, out_dtype);
  RecordOp<P> op;
  static_cast<vorda::backend::BaseOpParam&>(op.param) = t.param;
  op.param.output.shape = out;
  op.io = t.io;
  op.io.output.len = uint32_t(TensorBytes(out, t.param.output.dtype));
  op.engine = t.engine;
  return op;
}

}  // namespace compiler_test
