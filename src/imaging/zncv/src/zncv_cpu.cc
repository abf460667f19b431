// Conversions and scaling on the processor: thin wrappers over libyuv that
// take the planes, strides and sizes from the picture records.
#include <libyuv.h>
#include <libyuv/scale_rgb.h>

#include <climits>
#include <cstdint>

#include "imaging/plane_rows.h"
#include "zncv/zncv.h"

namespace {

// The limited-range (BT.601) colour matrix, the only one the CPU path offers.
constexpr int kStandardLimitedRange = 2;

const uint8_t* Plane(const _zn_pic* pic, int k) { return static_cast<const uint8_t*>(pic->vir_addr[k]); }
uint8_t* MutablePlane(_zn_pic* pic, int k) { return static_cast<uint8_t*>(pic->vir_addr[k]); }
int Stride(const _zn_pic* pic, int k) { return static_cast<int>(pic->stride[k]); }

bool Is(const _zn_pic* src, const _zn_pic* dst, _zn_pic_format from, _zn_pic_format to) {
  return src->format == from && dst->format == to;
}

// True when the picture's planes hold rows of `width` pixels of its format:
// plane 0 a byte (Y) or 3 or 4 bytes (RGB, RGBA) per pixel, the UV plane of
// NV12 and NV21 a pair for every two pixels. libyuv flips a picture of
// negative height, so only a height whose magnitude is no int is refused.
bool PlanesHold(const _zn_pic* pic, int width) {
  using zn::imaging::RowBytes;
  using zn::imaging::StrideHolds;
  if (width < 1 || pic->height == INT_MIN) return false;
  switch (pic->format) {
    case ZN_FORMAT_YUV420SP_NV12:
    case ZN_FORMAT_YUV420SP_NV21:
      return StrideHolds(pic->stride[0], RowBytes(width, 1)) &&
             StrideHolds(pic->stride[1], zn::imaging::UvRowBytes(width));
    case ZN_FORMAT_RGBA: return StrideHolds(pic->stride[0], RowBytes(width, 4));
    case ZN_FORMAT_RGB: return StrideHolds(pic->stride[0], RowBytes(width, 3));
  }
  return false;
}

int64_t Magnitude(int v) { return v < 0 ? -static_cast<int64_t>(v) : v; }

}  // namespace

extern "C" int zncv_convert_to(int standard, _zn_pic* src, _zn_pic* dst) {
  if (standard != kStandardLimitedRange || src == nullptr || dst == nullptr) return -1;
  // libyuv converts the destination's width x height pixels from the source:
  // a destination larger than the source would be filled from beyond it, and
  // both pictures' strides must hold rows of that width.
  if (Magnitude(dst->width) > Magnitude(src->width) || Magnitude(dst->height) > Magnitude(src->height)) return -1;
  if (!PlanesHold(src, dst->width) || !PlanesHold(dst, dst->width)) return -1;
  // libyuv names packed formats by their 32-bit word order: its ABGR is the
  // byte order R, G, B, A (our RGBA), its RAW is R, G, B (our RGB), and
  // ARGBToRGB24 drops the fourth byte of every pixel.
  if (Is(src, dst, ZN_FORMAT_YUV420SP_NV12, ZN_FORMAT_RGBA)) {
    return libyuv::NV12ToABGR(Plane(src, 0), Stride(src, 0), Plane(src, 1), Stride(src, 1), MutablePlane(dst, 0),
                              Stride(dst, 0), dst->width, dst->height);
  }
  if (Is(src, dst, ZN_FORMAT_YUV420SP_NV21, ZN_FORMAT_RGBA)) {
    return libyuv::NV21ToABGR(Plane(src, 0), Stride(src, 0), Plane(src, 1), Stride(src, 1), MutablePlane(dst, 0),
                              Stride(dst, 0), dst->width, dst->height);
  }
  if (Is(src, dst, ZN_FORMAT_YUV420SP_NV12, ZN_FORMAT_RGB)) {
    return libyuv::NV12ToRAW(Plane(src, 0), Stride(src, 0), Plane(src, 1), Stride(src, 1), MutablePlane(dst, 0),
                             Stride(dst, 0), dst->width, dst->height);
  }
  if (Is(src, dst, ZN_FORMAT_RGBA, ZN_FORMAT_RGB)) {
    return libyuv::ARGBToRGB24(Plane(src, 0), Stride(src, 0), MutablePlane(dst, 0), Stride(dst, 0), dst->width,
                               dst->height);
  }
  if (Is(src, dst, ZN_FORMAT_RGBA, ZN_FORMAT_YUV420SP_NV12)) {
    return libyuv::ABGRToNV12(Plane(src, 0), Stride(src, 0), MutablePlane(dst, 0), Stride(dst, 0), MutablePlane(dst, 1),
                              Stride(dst, 1), dst->width, dst->height);
  }
  return -1;
}

extern "C" int zncv_scale_to(int /*ignored*/, _zn_pic* src, _zn_pic* dst) {
  // libyuv's filter modes are 0 (none) to 3 (box); another value is no mode.
  if (src == nullptr || dst == nullptr || dst->filter < libyuv::kFilterNone || dst->filter > libyuv::kFilterBox) {
    return -1;
  }
  if (!PlanesHold(src, src->width) || !PlanesHold(dst, dst->width)) return -1;
  const auto filter = static_cast<libyuv::FilterMode>(dst->filter);
  if (Is(src, dst, ZN_FORMAT_YUV420SP_NV12, ZN_FORMAT_YUV420SP_NV12)) {
    return libyuv::NV12Scale(Plane(src, 0), Stride(src, 0), Plane(src, 1), Stride(src, 1), src->width, src->height,
                             MutablePlane(dst, 0), Stride(dst, 0), MutablePlane(dst, 1), Stride(dst, 1), dst->width,
                             dst->height, filter);
  }
  if (Is(src, dst, ZN_FORMAT_RGBA, ZN_FORMAT_RGBA)) {
    return libyuv::ARGBScale(Plane(src, 0), Stride(src, 0), src->width, src->height, MutablePlane(dst, 0),
                             Stride(dst, 0), dst->width, dst->height, filter);
  }
  if (Is(src, dst, ZN_FORMAT_RGB, ZN_FORMAT_RGB)) {
    return libyuv::RGBScale(Plane(src, 0), Stride(src, 0), src->width, src->height, MutablePlane(dst, 0),
                            Stride(dst, 0), dst->width, dst->height, filter);
  }
  return -1;
}
