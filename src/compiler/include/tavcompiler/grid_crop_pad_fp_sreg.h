// Vector-engine register images of three floating-point ops that no code
// generator of the library drives: grid sampling (the input resampled at the
// positions a second tensor gives), cropping and padding. Each builds on the
// common registers of PpeSregConfig.
#pragma once

#include <cstdint>

#include "tavcompiler/op_param.h"
#include "tavcompiler/sreg_config.h"

namespace vorda {
namespace backend {

class GridSampleFPSregConfig : public PpeSregConfig {
 public:
  using PpeSregConfig::PpeSregConfig;

  static uint32_t GetModuleConfig() { return 164u; }
  // input0 the sampled tensor, input1 the grid.
  HxMemory<unsigned char> GetSreg(const BaseOpParam* op, PpeVordaParam* engine, const IOData& io);
  // SetPbuf, then the resampler's data path.
  void SetSreg(const BaseOpParam* op, PpeVordaParam* engine, const IOData& io);
  void SetPbuf(const BaseOpParam* op, PpeVordaParam* engine, const IOData& io);
};

// Crop and pad walk the same program; the margins are cut away (crop) or
// added (pad). An output kept in on-chip RAM must start on a whole RAM line
// and have a sized element type.
class CropFPSregConfig : public PpeSregConfig {
 public:
  using PpeSregConfig::PpeSregConfig;

  HxMemory<unsigned char> GetSreg(const CropParam* op, PpeVordaParam* engine, const IOData& io);
  void SetSreg(const CropParam* op, PpeVordaParam* engine, const IOData& io);
};

class PadFPSregConfig : public PpeSregConfig {
 public:
  using PpeSregConfig::PpeSregConfig;

  HxMemory<unsigned char> GetSreg(const PadParam* op, PpeVordaParam* engine, const IOData& io);
  // The program, then the input bank's lane field.
  void SetSreg(const PadParam* op, PpeVordaParam* engine, const IOData& io);
};

}  // namespace backend
}  // namespace vorda
