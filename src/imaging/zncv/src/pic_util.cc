// Picture comparison, sizes, dumps and the reference YUV-to-RGB conversion.
#include <cstdio>
#include <cstdlib>

#include "zncv/zncv.h"

namespace {

bool IsYUV420SP(int format) { return format == ZN_FORMAT_YUV420SP_NV12 || format == ZN_FORMAT_YUV420SP_NV21; }

// Sizes are unsigned 32-bit like the picture's size field; arithmetic wraps.
uint32_t U(int v) { return static_cast<uint32_t>(v); }

}  // namespace

extern "C" void dump_zn_pic(_zn_pic* pic) {
  if (pic == nullptr) return;
  // Sizes of 2^31 and above print as negative numbers because size is shown as a signed int.
  printf("width=%d, height=%d, size=%d, pa:0x%llx, va:0x%llx, format: %d, data_type:%d.\n", pic->width, pic->height,
         static_cast<int>(pic->size), static_cast<unsigned long long>(pic->phy_addr[0]),
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pic->vir_addr[0])), pic->format, pic->data_type);
}

// Walks size bytes from the plane-0 address, so further planes are compared only where they follow
// plane 0 in memory. Width, height and format are not compared, and two pictures of size 0 count
// as equal.
extern "C" int check_pic_the_same(_zn_pic* a, _zn_pic* b, int tolerant) {
  if (a == nullptr || b == nullptr || a->vir_addr[0] == nullptr || b->vir_addr[0] == nullptr || a->size != b->size) {
    return -1;
  }
  const auto* p0 = static_cast<const uint8_t*>(a->vir_addr[0]);
  const auto* p1 = static_cast<const uint8_t*>(b->vir_addr[0]);
  for (uint32_t i = 0; i < a->size; ++i) {
    // Both bytes are promoted to int, so the difference is signed, from -255 to 255.
    const int diff = p0[i] - p1[i];
    if (diff == 0) continue;
    if (!tolerant) return -1;
    if (abs(diff) > 1) {
      printf("index: %d, diff: %d,  p0: %u, p1: %u.\n", static_cast<int>(i), diff, p0[i], p1[i]);
      return -1;
    }
  }
  return 0;
}

extern "C" void dumpbytes(char* data, unsigned long length) {
  // Read as unsigned so that a byte such as 0xff prints as ff and is not sign-extended to
  // ffffffff.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  for (unsigned long i = 0; i < length; ++i) {
    if (i % 16 == 0) {
      // The break goes before each row except the first, so the final newline alone ends the last
      // row; a length of 0 prints just that newline.
      if (i != 0) printf("\r\n");
      printf("%07lx: ", i);
    }
    printf("%02x ", bytes[i]);
  }
  printf("\n");
}

extern "C" uint32_t getYUVSize(int width, int height, int format) {
  if (!IsYUV420SP(format)) return 0;
  // Chroma is halved in both directions, rounding up so that odd edges keep a sample: 5 x 3 gives
  // 15 + 3 x 2 x 2 = 27 bytes.
  return U(width) * U(height) + ((U(width) + 1) / 2) * ((U(height) + 1) / 2) * 2;
}

extern "C" uint32_t getRGBASize(int width, int height) { return U(width) * U(height) * 4; }

extern "C" uint32_t getSize(int width, int height, int format) {
  if (IsYUV420SP(format)) return getYUVSize(width, height, format);
  if (format == ZN_FORMAT_RGBA) return U(width) * U(height) * 4;
  if (format == ZN_FORMAT_RGB) return U(width) * U(height) * 3;
  return 0;
}

extern "C" uint32_t get_stride(int width, int format) {
  if (format == ZN_FORMAT_RGBA) return U(width) * 4;
  if (format == ZN_FORMAT_RGB) return U(width) * 3;
  // One byte per pixel, the Y row of NV12 and NV21; unknown formats get this too, whereas getSize
  // gives them 0.
  return U(width);
}

// The UV plane starts right after the Y plane, which holds only when Y rows have no padding.
extern "C" uint32_t getUVOffset(int width, int height) { return U(width) * U(height); }

extern "C" int RoundToByte(double value) {
  // Through a 32-bit float, truncated toward zero, clamped to a byte (NaN: 0).
  const float f = static_cast<float>(value);
  // Written as a negated comparison because NaN fails every comparison and so ends up here.
  if (!(f > 0.0f)) return 0;
  // Clamping comes before the cast, since converting a float outside the range of int is
  // undefined.
  if (f >= 255.0f) return 255;
  return static_cast<int>(f);
}

extern "C" void YUVToRGBReference(int y, int u, int v, int* r, int* g, int* b) {
  // Luma 16 is black. Luma 235 gives 219 x 1.164 = 254.916, which RoundToByte truncates to 254;
  // 255 gives 278.196, clamped to 255.
  const double d = (y - 16) * 1.164;
  *r = RoundToByte(d + (v - 128) * 1.596);
  *g = RoundToByte(d - (u - 128) * 0.391 - (v - 128) * 0.813);
  *b = RoundToByte(d + (u - 128) * 2.018);
}

// Luma has no offset or scale here, so neutral chroma (u = v = 128) returns y in all three
// channels.
extern "C" void YUVJToRGBReference(int y, int u, int v, int* r, int* g, int* b) {
  *r = RoundToByte(y + (v - 128) * 1.402);
  *g = RoundToByte(y - (u - 128) * 0.34414 - (v - 128) * 0.71414);
  *b = RoundToByte(y + (u - 128) * 1.772);
}

extern "C" void NV12ToRGBARef(const uint8_t* y_plane, const uint8_t* uv_plane, uint8_t* out, int width, int height) {
  for (int i = 0; i < height; ++i) {
    for (int j = 0; j < width; ++j) {
      // Two rows and two columns share one UV pair, and clearing the low bit of j lands on its U
      // byte. With width 4, pixel (3, 3) uses 4 x 1 + 2 = 6 for U and 7 for V.
      const size_t uv = static_cast<size_t>(width) * (i / 2) + (j & ~1);
      int r, g, b;
      YUVToRGBReference(y_plane[static_cast<size_t>(width) * i + j], uv_plane[uv], uv_plane[uv + 1], &r, &g, &b);
      uint8_t* px = out + (static_cast<size_t>(width) * i + j) * 4;
      px[0] = static_cast<uint8_t>(r);
      px[1] = static_cast<uint8_t>(g);
      px[2] = static_cast<uint8_t>(b);
      px[3] = 255;
    }
  }
}
