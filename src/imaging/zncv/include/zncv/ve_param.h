// Vector-engine jobs for picture conversions: the DMA descriptor and job
// records the engine consumes (byte layouts fixed below) and the generators
// that fill them for NV12 to RGBA, RGBA to NV12 and RGBA to RGB. The library
// only builds the records; handing them to the engine is the caller's part.
#ifndef ZN_ZNCV_VE_PARAM_H_
#define ZN_ZNCV_VE_PARAM_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "zncv/zncv.h"

// A band of rows of a picture, as the block forms cut it. The plane offsets
// are byte offsets of the band's first pixel in each kind of plane.
struct _zn_pic_block {
  _zn_pic pic;
  uint32_t block_width;
  uint32_t block_height;
  uint32_t start_x;  // always 0: bands span whole rows
  uint32_t start_y;
  uint32_t y_offset;     // into an NV12 Y plane (pixel offset)
  uint32_t uv_offset;    // into an NV12 UV plane (pixel offset / 2)
  uint32_t rgba_offset;  // into an RGBA plane (pixel offset x 4)
  uint32_t rgb_offset;   // into an RGB plane (pixel offset x 3)
};

namespace zncv {

// One DMA descriptor, 72 bytes little-endian as the engine reads it.
struct ZNDmaDesc {
  uint8_t enable = 0;  // 1 when the descriptor is used
  uint8_t pad0[7] = {};
  uint64_t word8 = 0;
  uint64_t phy_addr = 0;
  uint32_t length = 0;  // bytes; the element size in the memory-to-memory job
  uint32_t count = 0;   // element count minus 1 in the memory-to-memory job
  uint32_t word32 = 0;
  uint32_t pad1 = 0;
  uint64_t word40 = 0;  // 1 in the memory-to-memory job
  uint64_t word48 = 0;
  uint32_t word56 = 0;  // 1 in the UV-plane input of NV12 to RGBA
  uint32_t pad2 = 0;
  uint64_t word64 = 0;
};
static_assert(std::is_standard_layout_v<ZNDmaDesc> && std::is_trivially_copyable_v<ZNDmaDesc>);
static_assert(sizeof(ZNDmaDesc) == 72);
static_assert(offsetof(ZNDmaDesc, word8) == 8 && offsetof(ZNDmaDesc, phy_addr) == 16 &&
              offsetof(ZNDmaDesc, length) == 24 && offsetof(ZNDmaDesc, count) == 28 &&
              offsetof(ZNDmaDesc, word32) == 32 && offsetof(ZNDmaDesc, word40) == 40 &&
              offsetof(ZNDmaDesc, word48) == 48 && offsetof(ZNDmaDesc, word56) == 56 &&
              offsetof(ZNDmaDesc, word64) == 64);

// Descriptor roles within a job.
constexpr int kDescInputPlane0 = 0;
constexpr int kDescOutput = 3;
constexpr int kDescInputPlane1 = 5;

// Job kinds (header word 1).
constexpr uint32_t kJobMemToMem = 0;
constexpr uint32_t kJobColourConvert = 129;  // NV12 to RGBA, RGBA to NV12
constexpr uint32_t kJobRGBAToRGB = 210;

// One engine job, 968 bytes; a new record is all zero.
struct ZNVEParam {
  static constexpr int kDescCount = 6;
  static constexpr int kSregCount = 128;
  ZNDmaDesc desc[kDescCount];
  uint32_t header[3] = {};    // [1] is the job kind; [0] and [2] stay 0
  uint32_t reserved[2] = {};  // 0 in every record handed out
  uint32_t sreg[kSregCount] = {};
};
static_assert(std::is_standard_layout_v<ZNVEParam> && std::is_trivially_copyable_v<ZNVEParam>);
static_assert(sizeof(ZNVEParam) == 968);
static_assert(offsetof(ZNVEParam, header) == 432 && offsetof(ZNVEParam, reserved) == 444 &&
              offsetof(ZNVEParam, sreg) == 452);

// The block forms check their pictures first: a violated condition is
// printed on standard error (its text names it) and yields no jobs.

class NV12ToRGBA {
 public:
  NV12ToRGBA() = default;
  ~NV12ToRGBA() = default;

  // One job for the whole picture (nothing checked).
  std::vector<ZNVEParam> GenVeParam(_zn_pic* src, _zn_pic* dst);
  // One job per band of at most 0x40000 pixels.
  std::vector<ZNVEParam> GenVeParamBlock(_zn_pic* src, _zn_pic* dst);

  void initDefaultSreg(ZNVEParam& param);
  void configSregParam(_zn_pic* src, _zn_pic* dst, ZNVEParam& param);
  void configDMAParam(_zn_pic* src, _zn_pic* dst, ZNVEParam& param);
  void configSregParamBlock(_zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& param);
  void configDMAParamBlock(_zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& param);
  // The twelve stored coefficient words of colour matrix code 0, 1 or 2
  // (empty for other codes), and the same written to sreg 111 to 122.
  std::vector<int> calcCoefMatric(int code);
  void configMatricCoef(int code, ZNVEParam& param);
  // Rows per band for a picture of width x height pixels; 0 when even one
  // group of 4 rows does not fit.
  uint32_t calcIdealBlockHeight(uint32_t width, uint32_t height);
};

class RGBAToNV12 {
 public:
  RGBAToNV12() = default;
  ~RGBAToNV12() = default;

  // Two jobs: pass 1 writes the Y plane, pass 2 the UV plane.
  std::vector<ZNVEParam> GenVeParam(_zn_pic* src, _zn_pic* dst);
  // Pass 1 and pass 2 per band of at most 0x80000 source bytes.
  std::vector<ZNVEParam> GenVeParamBlock(_zn_pic* src, _zn_pic* dst);

  // The building blocks fill the values of the current pass.
  void initDefaultSreg(ZNVEParam& param);
  void configSregParam(_zn_pic* src, _zn_pic* dst, ZNVEParam& param);
  void configDMAParam(_zn_pic* src, _zn_pic* dst, ZNVEParam& param);
  void configSregParamBlock(_zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& param);
  void configDMAParamBlock(_zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& param);
  std::vector<int> calcCoefMatric(int code);  // code 2 only
  void configMatricCoef(int code, ZNVEParam& param);
  uint32_t calcIdealBlockHeight(uint32_t width, uint32_t height);

  int pass = 1;  // 1 or 2, the pass being generated
};

class RGBAToRGB {
 public:
  RGBAToRGB() = default;
  ~RGBAToRGB() = default;

  // Two jobs: pass 1 reads the RGBA picture, pass 2 writes the RGB picture.
  std::vector<ZNVEParam> GenVeParam(_zn_pic* src, _zn_pic* dst);
  // Appends pass 1 and pass 2 per band of at most 8192 pixels to jobs.
  void GenVeParamBlock(_zn_pic* src, _zn_pic* dst, std::vector<ZNVEParam>& jobs);
  // One job copying the source's width x height elements of 3 bytes.
  std::vector<ZNVEParam> GenVeParamMemToMem(_zn_pic* src, _zn_pic* dst);

  void initDefaultSreg(ZNVEParam& param);
  void configSregParam(_zn_pic* src, _zn_pic* dst, ZNVEParam& param);
  void configDMAParam(_zn_pic* src, _zn_pic* dst, ZNVEParam& param);
  void configSregParamBlock(_zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& param);
  void configDMAParamBlock(_zn_pic_block* src, _zn_pic_block* dst, ZNVEParam& param);
  uint32_t calcIdealBlockHeight(uint32_t width, uint32_t height);

  int pass = 1;  // 1 or 2, the pass being generated
};

}  // namespace zncv

#endif  // ZN_ZNCV_VE_PARAM_H_
