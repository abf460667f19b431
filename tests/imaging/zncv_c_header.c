/* The public headers compile as C, and the C compiler lays out the picture
 * record as the library does. */
#include <string.h>

#include "pixconv/pixconv.h"
#include "zncv/zncv.h"

size_t zncv_c_pic_size(void) { return sizeof(_zn_pic); }

/* Fills a 16 x 8 NV12 picture record from C; returns its getYUVSize. */
unsigned zncv_c_fill_pic(_zn_pic* pic, void* data) {
  memset(pic, 0, sizeof(*pic));
  pic->width = 16;
  pic->height = 8;
  pic->format = ZN_FORMAT_YUV420SP_NV12;
  pic->data_type = ZN_DATA_TYPE_U8;
  pic->vir_addr[0] = data;
  pic->size = getYUVSize(pic->width, pic->height, pic->format);
  return pic->size;
}
