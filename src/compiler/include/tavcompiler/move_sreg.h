// Tensor-engine and vector-engine register images of the data-movement ops:
// transpose, tile, slice, cyclic pad, crop and pad. Each builder writes the
// common registers of its engine, its op's data-path program and the
// closing fields of one block image, then hands the image over (an empty
// image once it has been handed over).
#pragma once

#include "tavcompiler/op_param.h"
#include "tavcompiler/sreg_config.h"

namespace vorda {
namespace backend {

// Transposes on the tensor engine: 1 K, 2 V, 3 HW, 4 WC, 5 HWWC.
class TransposeSregCfg : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  HxMemory<unsigned char> GetSreg(const TransposeParam* param, CeVordaParam* engine, const IOData& io);
  void SetSreg(const TransposeParam* param, CeVordaParam* engine, const IOData& io);
  void SetKPbuf(const TransposeParam* param, CeVordaParam* engine, const IOData& io);
  // The V and WC programs derive their lane fields as parallelism / 8 - 1:
  // a parallelism below 8 is refused.
  void SetVPbuf(const TransposeParam* param, CeVordaParam* engine, const IOData& io);
  void SetPbuf0213(const TransposeParam* param, CeVordaParam* engine, const IOData& io);
  void SetPbuf021(const TransposeParam* param, CeVordaParam* engine, const IOData& io);
  // The WC program on the record reshaped to one row, then the input
  // transfer of the block's own extents.
  void SetPbuf210(const TransposeParam* param, CeVordaParam* engine, const IOData& io);
};

// Floating-point HW and WC transposes on the vector engine.
class TransposeFPSregConfig : public PpeSregConfig {
 public:
  using PpeSregConfig::PpeSregConfig;

  HxMemory<unsigned char> GetSreg(const TransposeParam* param, PpeVordaParam* engine, const IOData& io);
  void SetSreg(const TransposeParam* param, PpeVordaParam* engine, const IOData& io);
  void SetPbuf0213(const TransposeParam* param, PpeVordaParam* engine, const IOData& io);
  void SetPbuf021P1(const TransposeParam* param, PpeVordaParam* engine, const IOData& io);
  void SetPbuf021P4(const TransposeParam* param, PpeVordaParam* engine, const IOData& io);
};

// Tile: the input read once and written repeated into the larger output.
class TileSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  HxMemory<unsigned char> GetSreg(const BaseOpParam* param, CeVordaParam* engine, const IOData& io);
  void SetPbuf(const BaseOpParam* param, CeVordaParam* engine, const IOData& io);
};

// Slice: a strided crop.
class SliceSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  HxMemory<unsigned char> GetSreg(const SliceParam* param, CeVordaParam* engine, const IOData& io);
  void SetPbuf(const SliceParam* param, CeVordaParam* engine, const IOData& io);
};

// Cyclic pad: the input walked from its begin offsets with wrap-around.
class CyclePadSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  HxMemory<unsigned char> GetSreg(const SliceParam* param, CeVordaParam* engine, const IOData& io);
  void SetPbuf(const SliceParam* param, CeVordaParam* engine, const IOData& io);
};

class CropSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  HxMemory<unsigned char> GetSreg(const CropParam* param, CeVordaParam* engine, const IOData& io);
  void SetPbuf(const CropParam* param, CeVordaParam* engine, const IOData& io);
};

// Pad: plain, single-group and channel-group forms, and the channel-fill
// form that widens 1 to 3 input channels to 4.
class PadSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  HxMemory<unsigned char> GetSreg(const PadParam* param, CeVordaParam* engine, const IOData& io);
  void SetPbuf(const PadParam* param, CeVordaParam* engine, const IOData& io);
  void SetPvPadPbuf(const PadParam* param, CeVordaParam* engine, const IOData& io);
};

}  // namespace backend
}  // namespace vorda
