// Register-image builders of the two engines: the registers every op of an
// engine shares. Op builders derive, run the common step first and write
// their own fields through the same map.
#pragma once

#include <cstdint>
#include <memory>

#include "tavcompiler/op_param.h"
#include "tavcompiler/reg_map.h"

namespace vorda {
namespace backend {

// Named fields of the tensor-engine image.
namespace ce_reg {
constexpr RegRef kW0Clear{0, 24};
constexpr RegRef kOutPassM1{0, 8};
constexpr RegRef kSmallInCh{0, 0};
constexpr RegRef kOpMode{1, 24};
constexpr RegRef kInWide{2, 31};
constexpr RegRef kOutToMem{2, 2};
constexpr RegRef kCoeffReuse{2, 0};
constexpr int32_t kInDimsWord = 3;
constexpr int32_t kOutDimsWord = 4;
constexpr int32_t kChSizeWord = 5;
constexpr int32_t kProcSizeWord = 8;
constexpr RegRef kInZp{12, 16};
constexpr RegRef kWtZp{12, 0};
constexpr RegRef kIn0RamSel{74, 24};
constexpr RegRef kOutRamMode{74, 16};
constexpr RegRef kIn1RamSel{74, 12};
constexpr RegRef kOutRamSel{74, 8};
constexpr RegRef kIn0RamMode{74, 4};
constexpr RegRef kIn1RamMode{74, 0};
constexpr RegRef kOutRamCtrl{75, 9};
constexpr RegRef kOutLaneM1{76, 12};
}  // namespace ce_reg

// Named fields of the vector-engine image.
namespace ppe_reg {
constexpr RegRef kBank0Lane{61, 8};
constexpr RegRef kBank1Lane{61, 11};
constexpr RegRef kBank0Fmt{61, 14};
constexpr RegRef kBank1Fmt{61, 16};
constexpr RegRef kBank0En{61, 18};
constexpr RegRef kBank1En{61, 19};
constexpr RegRef kBlLane1{61, 25};
constexpr RegRef kInBothBanks{61, 29};
constexpr RegRef kBlLane0{62, 0};
constexpr RegRef kOutRoute{62, 8};
constexpr RegRef kSrcMode{62, 10};
constexpr RegRef kOutDmaEn{62, 13};
constexpr RegRef kOutInRam{62, 14};
constexpr RegRef kBank0Free{62, 15};
constexpr RegRef kBank0Use{62, 16};
constexpr RegRef kBank1Free{62, 17};
constexpr RegRef kBank1Use{62, 18};
constexpr RegRef kTwoInputs{62, 19};
constexpr RegRef kLaneMode{62, 24};
constexpr RegRef kBank0Read{62, 27};
constexpr RegRef kBank1Read{62, 28};
constexpr RegRef kInBank1Only{62, 29};
constexpr int32_t kLaneWord = 65;
constexpr RegRef kGroupLast{69, 0};
constexpr RegRef kGroupCfg0{69, 24};
constexpr RegRef kGroupCfg1{69, 27};
constexpr int32_t kTailWord0 = 124;
constexpr int32_t kTailWord1 = 125;
}  // namespace ppe_reg

// A whole program word of two 16-bit halves, [hi, lo]: each half keeps its
// low 16 bits.
constexpr uint32_t Halves(int64_t hi, int64_t lo) {
  return (static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFFu);
}

// Lanes (4 bytes each) that `channels` elements of `dtype` fill, minus 1;
// an unknown type gives the data-type line and 15 (the lane field's -1).
int32_t LaneCountM1(uint32_t dtype, int32_t channels);

// Tensor-engine image of one block: 208 words.
class CeCSR : public RegMap {
 public:
  CeCSR() : RegMap(CeLayout()) {}
};

// Vector-engine image of one block: 128 words.
class PpeCSR : public RegMap {
 public:
  PpeCSR() : RegMap(PpeLayout()) {}
};

class CeSregConfig {
 public:
  explicit CeSregConfig(std::shared_ptr<CeCSR> csr) : csr_(std::move(csr)) {}
  virtual ~CeSregConfig() = default;

  static uint32_t GetModuleConfig() { return 0x40000000u; }
  // The registers every tensor-engine op shares.
  void SetCommonSreg(const BaseOpParam* op, const IOData& io, const CeVordaParam* hw);
  // Common step and hand-over of the image; empty once handed over.
  HxMemory<unsigned char> GetSreg(const BaseOpParam* op, const IOData& io, const CeVordaParam* hw);

  void SetCsr(std::shared_ptr<CeCSR> csr) { csr_ = std::move(csr); }
  CeCSR& csr() { return *csr_; }

 protected:
  std::shared_ptr<CeCSR> csr_;
};

class PpeSregConfig {
 public:
  explicit PpeSregConfig(std::shared_ptr<PpeCSR> csr) : csr_(std::move(csr)) {}
  virtual ~PpeSregConfig() = default;

  static uint32_t GetModuleConfig() { return 0x80u; }
  void SetCommonSreg(const BaseOpParam* op, const PpeVordaParam* engine, const IOData& io);
  HxMemory<unsigned char> GetSreg(const BaseOpParam* op, const PpeVordaParam* engine, const IOData& io);

  void SetCsr(std::shared_ptr<PpeCSR> csr) { csr_ = std::move(csr); }
  PpeCSR& csr() { return *csr_; }

 protected:
  std::shared_ptr<PpeCSR> csr_;
};

}  // namespace backend
}  // namespace vorda
