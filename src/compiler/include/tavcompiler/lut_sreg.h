// Register image of the tensor engine's lookup-table activation: the common
// registers, the data-buffer program of its two work modes (5: 8-bit data
// with the table in the table memory; 15: 2-byte data with the table read
// as a second input) and the activation module word.
#pragma once

#include <cstdint>

#include "tavcompiler/sreg_config.h"

namespace vorda {
namespace backend {

class LutSregConfig : public CeSregConfig {
 public:
  using CeSregConfig::CeSregConfig;

  // 0x40002081 for 8-bit input, else 0x40000001.
  static uint32_t GetModuleConfig(const BaseOpParam* param);
  // Common registers, SetPbuf, SetActvModule and the mode-15 fields, then
  // the hand-over; empty once handed over.
  HxMemory<unsigned char> GetSreg(const BaseOpParam* param, CeVordaParam* engine, const IOData& io);
  void SetPbuf(const BaseOpParam* param, CeVordaParam* engine, const IOData& io);
  void SetActvModule(const CeVordaParam* engine);
};

}  // namespace backend
}  // namespace vorda
