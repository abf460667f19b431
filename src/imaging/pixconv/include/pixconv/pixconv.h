/* libpixconv: converts planar I420 pictures to packed 24-bit colour and crops
 * packed I420 pictures. C interface; every function returns 0 on success and
 * -1 (or the conversion routine's own non-zero result) on failure. */
#ifndef ZN_PIXCONV_PIXCONV_H_
#define ZN_PIXCONV_PIXCONV_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Strides of the source planes hold a row: y_stride >= width, u_stride and
 * v_stride >= (width + 1) / 2; -1 otherwise, and for width < 1 or a height
 * of INT_MIN (a negative height flips the picture, as libyuv does). */

/* Bytes R, G, B in memory order; destination rows are width * 3 bytes apart. */
int ZnmppPixCvt_I420ToRGB24(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                            const uint8_t* src_v, int v_stride, int width, int height, uint8_t* dst);

/* Bytes B, G, R in memory order; destination rows are y_stride * 3 bytes apart,
 * so the destination holds height * y_stride * 3 bytes (y_stride * 3 must fit
 * an int). */
int ZnmppPixCvt_I420ToBGR24(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                            const uint8_t* src_v, int v_stride, int width, int height, uint8_t* dst);

/* Cuts dst_width x dst_height pixels at (crop_x, crop_y) out of a packed I420
 * picture of at most 4096 x 2160 pixels; all four sizes must be even. The
 * destination is a packed I420 picture. */
int ZnmppPixCvt_I420Crop(const uint8_t* src, int src_width, int src_height, int crop_x, int crop_y, int dst_width,
                         int dst_height, uint8_t* dst);

#ifdef __cplusplus
}
#endif

#endif /* ZN_PIXCONV_PIXCONV_H_ */
