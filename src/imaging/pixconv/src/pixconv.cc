// I420 conversions and crop over libyuv.
#include "pixconv/pixconv.h"

#include <libyuv.h>

#include <climits>
#include <cstdio>

#include "imaging/plane_rows.h"

namespace {

using zn::imaging::HalfRowBytes;
using zn::imaging::RowBytes;
using zn::imaging::StrideHolds;

// Largest source picture the crop accepts.
constexpr int kMaxCropWidth = 4096;
constexpr int kMaxCropHeight = 2160;

// The source planes hold rows of `width` pixels: Y a byte each, U and V a
// byte for every two. libyuv flips a picture of negative height, so only the
// height whose magnitude is no int is refused here.
bool SourceHolds(int y_stride, int u_stride, int v_stride, int width, int height) {
  return width > 0 && height != INT_MIN && StrideHolds(y_stride, RowBytes(width, 1)) &&
         StrideHolds(u_stride, HalfRowBytes(width)) && StrideHolds(v_stride, HalfRowBytes(width));
}

}  // namespace

extern "C" int ZnmppPixCvt_I420ToRGB24(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                                       const uint8_t* src_v, int v_stride, int width, int height, uint8_t* dst) {
  if (!SourceHolds(y_stride, u_stride, v_stride, width, height)) return -1;
  const int64_t dst_stride = RowBytes(width, 3);
  if (!StrideHolds(dst_stride, dst_stride)) return -1;
  // libyuv's RAW is the byte order R, G, B.
  return libyuv::I420ToRAW(src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, static_cast<int>(dst_stride),
                           width, height);
}

extern "C" int ZnmppPixCvt_I420ToBGR24(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                                       const uint8_t* src_v, int v_stride, int width, int height, uint8_t* dst) {
  // libyuv's RGB24 is the byte order B, G, R. The rows keep the luma stride,
  // which therefore must hold a whole row of the destination's 3-byte pixels
  // as well (y_stride >= width, checked with the source).
  if (!SourceHolds(y_stride, u_stride, v_stride, width, height)) return -1;
  const int64_t dst_stride = RowBytes(y_stride, 3);
  if (!StrideHolds(dst_stride, RowBytes(width, 3))) return -1;
  return libyuv::I420ToRGB24(src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, static_cast<int>(dst_stride),
                             width, height);
}

extern "C" int ZnmppPixCvt_I420Crop(const uint8_t* src, int src_width, int src_height, int crop_x, int crop_y,
                                    int dst_width, int dst_height, uint8_t* dst) {
  // Sizes are bounded first, so the sums and products below stay within int.
  if (src == nullptr || dst == nullptr || src_width < 1 || src_width > kMaxCropWidth || src_height < 1 ||
      src_height > kMaxCropHeight || dst_width <= 0 || dst_height <= 0 || crop_x < 0 || crop_y < 0 ||
      crop_x > src_width - dst_width || crop_y > src_height - dst_height) {
    printf("crop input param not true. ");
    return -1;
  }
  if (src_width % 2 != 0 || src_height % 2 != 0 || dst_width % 2 != 0 || dst_height % 2 != 0) {
    printf("crop width or height must be divisible by 2, src:(%d, %d). dst:(%d, %d) \n", src_width, src_height,
           dst_width, dst_height);
    return -1;
  }
  const int luma = dst_width * dst_height;
  uint8_t* const dst_u = dst + luma;
  uint8_t* const dst_v = dst_u + luma / 4;
  const size_t sample_size = static_cast<size_t>(src_width) * src_height * 3 / 2;
  return libyuv::ConvertToI420(src, sample_size, dst, dst_width, dst_u, dst_width / 2, dst_v, dst_width / 2, crop_x,
                               crop_y, src_width, src_height, dst_width, dst_height, libyuv::kRotate0,
                               libyuv::FOURCC_I420);
}
