// Tensor-engine register images of the convolution, pooling and ROI bilinear
// ops: each builder writes its op's fields over the common ones of one block
// image (CeSregConfig) and hands the image over.
#pragma once

#include <cstdint>
#include <memory>

#include "tavcompiler/op_param.h"
#include "tavcompiler/sreg_config.h"

namespace vorda {
namespace backend {

// Coefficient-buffer bounds of a convolution (both 0 on the dynamic road; a
// null pointer counts as both 0).
struct CbufParam {
  int32_t cbuf_lo = 0;
  int32_t cbuf_hi = 0;
};

class ConvSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  static uint32_t GetModuleConfig(const ConvParam* p);
  // Common fields, the convolution's fields and (with `concat_out`) the
  // concatenation rewrite, then the hand-over; empty once handed over.
  HxMemory<unsigned char> GetSreg(const ConvParam* p, ConvVordaParam* v, const IOData& io, const CbufParam* cbuf,
                                  int weight_zp, bool cbuf_shared, long concat_offset, HxInput* concat_out);
  void SetSreg(const ConvParam* p, ConvVordaParam* v, const IOData& io, const CbufParam* cbuf, int weight_zp,
               bool cbuf_shared);
  // Data-buffer program (words 30 to 73) of the op's work mode.
  void SetConvPbuf(const ConvParam* p, ConvVordaParam* v, const IOData& io);
  // Coefficient-buffer program (words 78, 81 to 103).
  void SetConvCbuf(const ConvParam* p, const ConvVordaParam* v, const IOData& io, const CbufParam* cbuf);
  // Depthwise rewrite of the group transposed convolution (op kind 5); a
  // three-dimensional one is refused.
  void SetGDeConvPbuf(const ConvParam* p, const ConvVordaParam* v, const IOData& io);
  // Half-width walk of a plain convolution (mode 0 only).
  void SetLowPower(const ConvParam* p, const ConvVordaParam* v, const IOData& io);
  // The output as channels of a wider tensor `concat_out`, `concat_offset`
  // bytes into it.
  void ConcatFuse(const ConvParam* p, const ConvVordaParam* v, const IOData& io, long concat_offset,
                  const HxInput* concat_out);
};

// The query-key-value layout: the data program walks H outermost.
class QKVConvSregCfg : public ConvSregConfig {
 public:
  using ConvSregConfig::ConvSregConfig;
  HxMemory<unsigned char> GetSreg(const ConvParam* p, ConvVordaParam* v, const IOData& io, const CbufParam* cbuf,
                                  int weight_zp, bool cbuf_shared);
};

// The attention output rewrite of an MSA convolution (kind 2).
class MSAConvSregCfg : public ConvSregConfig {
 public:
  using ConvSregConfig::ConvSregConfig;
  HxMemory<unsigned char> GetSreg(const MSAConvParam* p, ConvVordaParam* v, const IOData& io, const CbufParam* cbuf,
                                  int weight_zp, bool cbuf_shared);
};

class PoolSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  static uint32_t GetModuleConfig() { return 0x40100002u; }
  HxMemory<unsigned char> GetSreg(const PoolParam* p, CeVordaParam* engine, const IOData& io, long concat_offset,
                                  const HxInput* concat_target);
  void SetSreg(const PoolParam* p, CeVordaParam* engine, const IOData& io);
  // 0 common, 1 stream (the window meets the stream unit's limits), 2 monotonic.
  static int GetPoolType(const PoolParam* p);
  void SetPoolModule(const PoolParam* p, const CeVordaParam* engine);
  void SetStreamPoolPbuf(const PoolParam* p, CeVordaParam* engine, const IOData& io);
  void SetCommonPoolPbuf(const PoolParam* p, CeVordaParam* engine, const IOData& io);
  void SetMonotonicPoolPbuf(const PoolParam* p, CeVordaParam* engine, const IOData& io);
  void SetMonotonicWidth(const PoolParam* p, CeVordaParam* engine, const IOData& io);
  void SetMonotonicHeight(const PoolParam* p, CeVordaParam* engine, const IOData& io);
  void ConcatFuse(const PoolParam* p, const CeVordaParam* engine, const IOData& io, long concat_offset,
                  const HxInput* concat_target);

 private:
  // Words shared by the stream and common data paths.
  void SetPoolPbufShared(const PoolParam* p, CeVordaParam* engine, const IOData& io, int32_t out_points);
};

class RoiBilinearSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  static uint32_t GetModuleConfig(const RoiBilinearParam* p);
  HxMemory<unsigned char> GetSreg(const RoiBilinearParam* p, RoiBilinearVordaParam* engine, const IOData& io);
  void SetPbuf(const RoiBilinearParam* p, RoiBilinearVordaParam* engine, const IOData& io);
  void SetCbuf(const RoiBilinearParam* p, const RoiBilinearVordaParam* engine, const IOData& io);
  void SetActv(const RoiBilinearParam* p);
};

// Elementwise op of two quantised inputs: requantisation of one input into
// the other's scale, the clamp, and the programs of both inputs (the second
// broadcast along rows, columns or as one value) and of the output.
class EltwiseSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  static uint32_t GetModuleConfig(const EltwiseParam* e) { return e->actv.type == 4 ? 0x40028000u : 0x40020000u; }
  HxMemory<unsigned char> GetSreg(const EltwiseParam* e, CeVordaParam* hw, const IOData& io, bool bcast_simple);
  void SetSreg(const EltwiseParam* e, CeVordaParam* hw, const IOData& io, bool bcast_simple);
  void SetPbuf(const EltwiseParam* e, CeVordaParam* hw, const IOData& io, bool bcast_simple, bool keep_in0_program);
  void SetActv(const EltwiseParam* e);
};

}  // namespace backend
}  // namespace vorda
