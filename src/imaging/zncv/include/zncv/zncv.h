/* libzncv: the picture record, conversions and scaling on the processor
 * (over libyuv), picture file helpers, picture comparison and the reference
 * YUV-to-RGB conversion. C interface; the vector-engine job generators are in
 * zncv/ve_param.h and the register descriptor files in zncv/csr_desc.h. */
#ifndef ZN_ZNCV_ZNCV_H_
#define ZN_ZNCV_ZNCV_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _zn_pic_format {
  ZN_FORMAT_YUV420SP_NV12 = 1,
  ZN_FORMAT_YUV420SP_NV21 = 2,
  ZN_FORMAT_RGBA = 20, /* bytes R, G, B, A */
  ZN_FORMAT_RGB = 21,  /* bytes R, G, B */
} _zn_pic_format;

typedef enum _zn_pic_data_type {
  ZN_DATA_TYPE_U8 = 0,
} _zn_pic_data_type;

/* One picture. Plane 0 is Y or the packed pixels, plane 1 the interleaved UV
 * plane of NV12/NV21; plane 2 is not used by this library. */
typedef struct _zn_pic {
  int32_t width;        /* pixels */
  int32_t height;       /* pixels */
  uint64_t phy_addr[3]; /* device-visible address of each plane */
  void* vir_addr[3];    /* the same planes in the caller's address space */
  uint32_t stride[3];   /* bytes per row of each plane */
  uint32_t reserved0;
  _zn_pic_format format;
  _zn_pic_data_type data_type;
  uint32_t reserved1;
  int32_t filter; /* libyuv filter mode of the scalers: 0 none, 1 linear, 2 bilinear, 3 box */
  uint32_t size;  /* bytes of the whole picture (all planes) */
} _zn_pic;

/* The record's layout is part of the interface (64-bit targets). */
#ifdef __cplusplus
#define ZNCV_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define ZNCV_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif
ZNCV_STATIC_ASSERT(sizeof(void*) == 8, "_zn_pic is laid out for 64-bit targets");
ZNCV_STATIC_ASSERT(offsetof(_zn_pic, width) == 0 && offsetof(_zn_pic, height) == 4 &&
                       offsetof(_zn_pic, phy_addr) == 8 && offsetof(_zn_pic, vir_addr) == 32 &&
                       offsetof(_zn_pic, stride) == 56 && offsetof(_zn_pic, reserved0) == 68 &&
                       offsetof(_zn_pic, format) == 72 && offsetof(_zn_pic, data_type) == 76 &&
                       offsetof(_zn_pic, reserved1) == 80 && offsetof(_zn_pic, filter) == 84 &&
                       offsetof(_zn_pic, size) == 88 && sizeof(_zn_pic) == 96,
                   "_zn_pic field order");

/* Converts on the processor. standard must be 2 (the limited-range colour
 * matrix). Pairs: NV12 or NV21 to RGBA, NV12 to RGB, RGBA to RGB, RGBA to
 * NV12. The destination's width x height pixels are converted, so it may not
 * be larger than the source, and the strides of both must hold rows of the
 * destination's width (plane 0: width x 1, 3 or 4 bytes; the UV plane of
 * NV12/NV21: 2 x ((width + 1) / 2) bytes; at most INT_MAX). Returns -1 for any
 * other standard or pair, a larger destination or a short stride, else
 * libyuv's result. */
int zncv_convert_to(int standard, _zn_pic* src, _zn_pic* dst);

/* Scales NV12 to NV12, RGBA to RGBA or RGB to RGB with the destination's
 * filter; -1 for any other pair, a filter outside 0..3, or a stride that does
 * not hold a row of its picture's width (as for zncv_convert_to). The first
 * argument is ignored. */
int zncv_scale_to(int ignored, _zn_pic* src, _zn_pic* dst);

/* Prints the picture's sizes, plane-0 addresses, format and data type. */
void dump_zn_pic(_zn_pic* pic);

const char* format2str(int format); /* "nv12" for unknown values */
int str2format(const char* text);   /* 0 for unknown texts */
const char* format2ext(int format); /* "bin" for unknown values */
const char* datatype2str(int data_type);

/* Longest picture path (directory and file name) the file helpers accept. */
#define ZNCV_MAX_PIC_PATH 127

/* Writes "<w>_<h>/<w>_<h>_<type>_<format>.<ext>" into name (size bytes).
 * Returns its length, or -1 when it does not fit. */
int filename_from_pic(const _zn_pic* pic, char* name, size_t size);

/* The directory text is joined to the file name without a separator (end it
 * with "/"). 0 on success; -1 when the path is longer than ZNCV_MAX_PIC_PATH,
 * or the file cannot be opened, read or written whole. load refuses a file
 * longer than the picture's size. Files are written without following a
 * symbolic link at the last path component. */
int load_pic_from_file(const char* directory, _zn_pic* pic);
int save_pic_to_file(const char* directory, _zn_pic* pic);
/* Writes result under "<src w>_<src h>/<src w>_<src h>_<src format>_to_<w>_<h>_
 * <result format>_<third format>_scale.<ext>". */
int save_pic_to_file_by_moreinfo(const char* directory, _zn_pic* src, _zn_pic* result, _zn_pic* third);

/* 0 when plane 0 of both pictures holds the same size bytes, else -1. In
 * tolerant mode (non-zero third argument) bytes may differ by 1. */
int check_pic_the_same(_zn_pic* a, _zn_pic* b, int tolerant);

/* Byte counts, or -1. Files longer than INT_MAX bytes are refused. */
int read_file_to_buf(const char* path, char* buffer, int buffer_size);
int write_buf_to_file(const char* path, char* data, int length);
int get_file_len(const char* path);

/* Hex dump on standard output, 16 bytes per line. */
void dumpbytes(char* data, unsigned long length);

uint32_t getYUVSize(int width, int height, int format); /* NV12/NV21, else 0 */
uint32_t getRGBASize(int width, int height);
uint32_t getSize(int width, int height, int format);
uint32_t get_stride(int width, int format);
uint32_t getUVOffset(int width, int height);

/* Reference conversion in double arithmetic (BT.601 limited range for
 * YUVToRGBReference, full range for YUVJToRGBReference). */
int RoundToByte(double value);
void YUVToRGBReference(int y, int u, int v, int* r, int* g, int* b);
void YUVJToRGBReference(int y, int u, int v, int* r, int* g, int* b);
/* Tightly packed NV12 (UV rows width bytes apart) to tightly packed RGBA
 * bytes R, G, B, 255. */
void NV12ToRGBARef(const uint8_t* y_plane, const uint8_t* uv_plane, uint8_t* out, int width, int height);

#ifdef __cplusplus
}
#endif

#endif /* ZN_ZNCV_ZNCV_H_ */
