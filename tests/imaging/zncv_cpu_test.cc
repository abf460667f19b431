// libzncv on the processor: conversions and scalers against libyuv called
// directly, the reference conversion and numpy, and the picture helpers'
// sizes, texts and comparison.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libyuv.h>
#include <libyuv/scale_rgb.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging_test.h"
#include "zncv/zncv.h"

// Exercises the picture conversions, scalers and helpers by running them over _zn_pic records
// whose planes the tests own. Results are compared with a second answer: direct libyuv calls,
// NV12ToRGBARef, a numpy script or values worked out by hand. Destinations start filled with 0xAB,
// so a refusal shows as -1 together with an unchanged fill. Picture pads its rows to prove that
// strides are used, while GuardedPicture makes planes of exactly stride x rows bytes to catch
// writes past them. The numpy tests exchange data through files in the working directory and skip
// when the interpreter lacks numpy.
extern "C" size_t zncv_c_pic_size(void);
// C linkage matches the definition, which is compiled as C; a mangled C++ name would not link.
extern "C" unsigned zncv_c_fill_pic(_zn_pic* pic, void* data);

namespace {

using zn_test::RandomBytes;

// A picture with its own planes; rows padded to `pad` extra bytes so that the
// strides, not the widths, must be used.
struct Picture {
  // Zeroed first, so fields the constructor leaves alone, such as filter and the second stride of
  // a one-plane format, are 0.
  _zn_pic pic{};
  std::vector<uint8_t> plane[2];

  // Seed 0 makes a destination filled with 0xAB, which Untouched relies on; another seed makes a
  // source of repeatable random bytes. The UV plane takes seed + 1 so that it does not repeat the
  // luma bytes.
  Picture(int w, int h, _zn_pic_format format, uint32_t seed = 0, int pad = 8) {
    pic.width = w;
    pic.height = h;
    pic.format = format;
    const bool yuv = format == ZN_FORMAT_YUV420SP_NV12 || format == ZN_FORMAT_YUV420SP_NV21;
    // A 16-pixel RGBA row is 64 bytes, so the default padding gives a stride of 72.
    pic.stride[0] = get_stride(w, format) + pad;
    plane[0] = seed != 0 ? RandomBytes(pic.stride[0] * h, seed) : std::vector<uint8_t>(pic.stride[0] * h, 0xAB);
    if (yuv) {
      // An odd width needs w + 1 bytes for its UV row, so here it is the padding that makes room
      // for the last pair.
      pic.stride[1] = static_cast<uint32_t>(w) + pad;
      // Chroma rows round up: a height of 3 has 2 of them.
      const size_t n = pic.stride[1] * ((h + 1) / 2);
      plane[1] = seed != 0 ? RandomBytes(n, seed + 1) : std::vector<uint8_t>(n, 0xAB);
    }
    // Taken only after both planes have their final storage, since assigning a vector may replace
    // its buffer. Copying a Picture copies these pointers too, so the copy still refers to the
    // planes of the original until they are set again.
    for (int k = 0; k < 2; ++k) pic.vir_addr[k] = plane[k].empty() ? nullptr : plane[k].data();
    // The size counts tight rows, not the padding: 16 x 8 RGBA gives 512 here although the plane
    // holds 72 x 8 = 576 bytes.
    pic.size = getSize(w, h, format);
  }
  // Plane k without the row padding.
  std::vector<uint8_t> Tight(int k, int row_bytes, int rows) const {
    std::vector<uint8_t> out;
    for (int r = 0; r < rows; ++r) {
      const uint8_t* row = plane[k].data() + r * pic.stride[k];
      out.insert(out.end(), row, row + row_bytes);
    }
    return out;
  }
  // Looks at the row padding as well as the pixels, and is meaningful only for a picture built
  // with seed 0. The empty second plane of a one-plane format passes.
  bool Untouched() const {
    for (const auto& p : plane) {
      for (uint8_t b : p) {
        if (b != 0xAB) return false;
      }
    }
    return true;
  }
};

TEST(ZncvConvert, RefusesOtherStandardsAndPairsWithoutWriting) {
  struct Case {
    int standard;
    _zn_pic_format from, to;
  };
  // The first three pairs are ones that standard 2 converts, so only the standard can cause their
  // refusal. The remaining rows use standard 2, which leaves the pair of formats as the reason.
  const Case cases[] = {
      {1, ZN_FORMAT_YUV420SP_NV12, ZN_FORMAT_RGBA},  // supported pair, other standard
      {0, ZN_FORMAT_RGBA, ZN_FORMAT_RGB},
      {3, ZN_FORMAT_RGBA, ZN_FORMAT_YUV420SP_NV12},
      {2, ZN_FORMAT_YUV420SP_NV21, ZN_FORMAT_RGB},
      {2, ZN_FORMAT_RGB, ZN_FORMAT_RGBA},
      {2, ZN_FORMAT_YUV420SP_NV12, ZN_FORMAT_YUV420SP_NV12},
      {2, ZN_FORMAT_RGBA, ZN_FORMAT_YUV420SP_NV21},
      {2, ZN_FORMAT_RGB, ZN_FORMAT_YUV420SP_NV12},
      {2, static_cast<_zn_pic_format>(7), ZN_FORMAT_RGBA},
  };
  for (const Case& c : cases) {
    Picture src(16, 8, c.from, 1), dst(16, 8, c.to);
    EXPECT_EQ(zncv_convert_to(c.standard, &src.pic, &dst.pic), -1) << c.standard << " " << c.from << "->" << c.to;
    EXPECT_TRUE(dst.Untouched()) << c.standard << " " << c.from << "->" << c.to;
  }
  // A destination larger than the source would be filled from beyond it.
  for (const auto& [w, h] : {std::pair{18, 8}, std::pair{16, 10}}) {
    // Each size exceeds the source in one dimension only, so width and height must both be
    // checked.
    Picture src(16, 8, ZN_FORMAT_YUV420SP_NV12, 1), dst(w, h, ZN_FORMAT_RGBA);
    EXPECT_EQ(zncv_convert_to(2, &src.pic, &dst.pic), -1) << w << " x " << h;
    EXPECT_TRUE(dst.Untouched());
  }
  // The picture passed beside the null is a valid one, so the null pointer itself must cause the
  // refusal on either side.
  Picture pic(16, 8, ZN_FORMAT_RGBA, 1);
  EXPECT_EQ(zncv_convert_to(2, nullptr, &pic.pic), -1);
  EXPECT_EQ(zncv_convert_to(2, &pic.pic, nullptr), -1);
}

TEST(ZncvConvert, NV12ToRGBAAgreesWithTheReference) {
  constexpr int kW = 64, kH = 32;
  Picture src(kW, kH, ZN_FORMAT_YUV420SP_NV12, 11), dst(kW, kH, ZN_FORMAT_RGBA);
  ASSERT_EQ(zncv_convert_to(2, &src.pic, &dst.pic), 0);
  // The reference takes no strides, so its input must be packed. A UV row is kW bytes long because
  // it holds kW / 2 pairs of two bytes.
  const std::vector<uint8_t> y = src.Tight(0, kW, kH), uv = src.Tight(1, kW, kH / 2);
  std::vector<uint8_t> ref(kW * kH * 4);
  NV12ToRGBARef(y.data(), uv.data(), ref.data(), kW, kH);
  // libyuv works in fixed point with 6 fraction bits: within 3 of the
  // reference's double arithmetic; alpha is exactly 255.
  const std::vector<uint8_t> got = dst.Tight(0, kW * 4, kH);
  EXPECT_LE(zn_test::MaxAbsDiff(got, ref), 3);
  // The tolerance above would let an alpha of 252 pass, so the fourth byte of every pixel is
  // checked exactly.
  for (size_t i = 3; i < got.size(); i += 4) ASSERT_EQ(got[i], 255) << "alpha of pixel " << i / 4;
}

TEST(ZncvConvert, NV21AndRGBFormsMatchTheNV12ToRGBAResult) {
  constexpr int kW = 32, kH = 16;
  Picture nv12(kW, kH, ZN_FORMAT_YUV420SP_NV12, 21), rgba(kW, kH, ZN_FORMAT_RGBA);
  ASSERT_EQ(zncv_convert_to(2, &nv12.pic, &rgba.pic), 0);
  const std::vector<uint8_t> rgba_px = rgba.Tight(0, kW * 4, kH);
  std::vector<uint8_t> rgb_px;
  // The end pointer is exclusive, so bytes i to i + 2 are copied and the alpha at i + 3 is left
  // out.
  for (size_t i = 0; i < rgba_px.size(); i += 4) rgb_px.insert(rgb_px.end(), &rgba_px[i], &rgba_px[i + 3]);

  // NV21 is NV12 with V before U in each pair.
  Picture nv21 = nv12;
  nv21.pic.format = ZN_FORMAT_YUV420SP_NV21;
  // The swap runs straight through the row padding. That works because the UV stride is even, 32 +
  // 8 = 40, so pairs stay aligned from row to row; an odd stride would swap across pair boundaries
  // in every second row.
  for (size_t i = 0; i + 1 < nv21.plane[1].size(); i += 2) std::swap(nv21.plane[1][i], nv21.plane[1][i + 1]);
  // The copied record still points at nv12's planes. Without these two assignments the conversion
  // would read the unswapped bytes.
  nv21.pic.vir_addr[0] = nv21.plane[0].data();
  nv21.pic.vir_addr[1] = nv21.plane[1].data();
  Picture from_nv21(kW, kH, ZN_FORMAT_RGBA);
  ASSERT_EQ(zncv_convert_to(2, &nv21.pic, &from_nv21.pic), 0);
  EXPECT_EQ(from_nv21.Tight(0, kW * 4, kH), rgba_px);

  Picture rgb(kW, kH, ZN_FORMAT_RGB);
  ASSERT_EQ(zncv_convert_to(2, &nv12.pic, &rgb.pic), 0);
  EXPECT_EQ(rgb.Tight(0, kW * 3, kH), rgb_px) << "NV12 to RGB is NV12 to RGBA without alpha";

  // The source is the padded RGBA picture converted above, so this also checks that the source
  // stride is honoured.
  Picture rgb2(kW, kH, ZN_FORMAT_RGB);
  ASSERT_EQ(zncv_convert_to(2, &rgba.pic, &rgb2.pic), 0);
  EXPECT_EQ(rgb2.Tight(0, kW * 3, kH), rgb_px) << "RGBA to RGB drops the fourth byte";
}

TEST(ZncvConvert, RGBAToNV12AgreesWithNumpy) {
  if (!zn_test::HavePythonNumpy()) GTEST_SKIP() << ZN_PYTHON << " with numpy is not installed";
  constexpr int kW = 32, kH = 16;
  Picture src(kW, kH, ZN_FORMAT_RGBA, 31), dst(kW, kH, ZN_FORMAT_YUV420SP_NV12);
  ASSERT_EQ(zncv_convert_to(2, &src.pic, &dst.pic), 0);
  // The script reshapes the file to h x w x 4, which works only when the row padding is stripped.
  zn_test::WriteBytes("rgba.bin", src.Tight(0, kW * 4, kH));
  // BT.601 limited range; chroma from the mean of each 2 x 2 block.
  const auto run = zn_test::Numpy(R"PY(
h, w = 16, 32
p = np.fromfile('rgba.bin', np.uint8).reshape(h, w, 4).astype(np.float64)
r, g, b = p[..., 0], p[..., 1], p[..., 2]
y = 0.257 * r + 0.504 * g + 0.098 * b + 16
m = lambda c: c.reshape(h // 2, 2, w // 2, 2).mean(axis=(1, 3))
r, g, b = m(r), m(g), m(b)
u = -0.148 * r - 0.291 * g + 0.439 * b + 128
v = 0.439 * r - 0.368 * g - 0.071 * b + 128
uv = np.stack([u, v], -1).reshape(h // 2, w)
np.concatenate([y.ravel(), uv.ravel()]).round().clip(0, 255).astype(np.uint8).tofile('ref.bin')
)PY");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::vector<uint8_t> got = dst.Tight(0, kW, kH), uv = dst.Tight(1, kW, kH / 2);
  // Luma followed by UV is the order in which the script concatenates its planes; a different
  // length would make MaxAbsDiff return at least 256.
  got.insert(got.end(), uv.begin(), uv.end());
  // libyuv's fixed-point coefficients and chroma averaging: within 2 (1 here).
  EXPECT_LE(zn_test::MaxAbsDiff(got, zn_test::ReadBytes("ref.bin")), 2);
}

TEST(ZncvScale, ScalersGiveLibyuvResults) {
  struct Case {
    _zn_pic_format format;
    int filter;
  };
  // The numbers are libyuv's filter modes: 0 none, 1 linear, 2 bilinear. Mode 3, box, has its own
  // test below.
  const Case cases[] = {{ZN_FORMAT_YUV420SP_NV12, 2}, {ZN_FORMAT_RGBA, 1}, {ZN_FORMAT_RGB, 2}, {ZN_FORMAT_RGBA, 0}};
  for (const Case& c : cases) {
    // want has the same strides and fill as dst, so the whole planes can be compared, padding
    // included.
    Picture src(40, 20, c.format, 41), dst(24, 14, c.format), want(24, 14, c.format);
    // The scaler takes its filter from the destination record, not from the source.
    dst.pic.filter = c.filter;
    const auto f = static_cast<libyuv::FilterMode>(c.filter);
    const _zn_pic& s = src.pic;
    _zn_pic& d = want.pic;
    auto* s0 = static_cast<const uint8_t*>(s.vir_addr[0]);
    auto* d0 = static_cast<uint8_t*>(d.vir_addr[0]);
    int expected_rc = 0;
    if (c.format == ZN_FORMAT_YUV420SP_NV12) {
      expected_rc =
          libyuv::NV12Scale(s0, s.stride[0], static_cast<const uint8_t*>(s.vir_addr[1]), s.stride[1], s.width, s.height,
                            d0, d.stride[0], static_cast<uint8_t*>(d.vir_addr[1]), d.stride[1], d.width, d.height, f);
    } else if (c.format == ZN_FORMAT_RGBA) {
      // ARGBScale serves RGBA as well, since scaling treats the four bytes of a pixel alike and
      // their order does not matter.
      expected_rc = libyuv::ARGBScale(s0, s.stride[0], s.width, s.height, d0, d.stride[0], d.width, d.height, f);
    } else {
      expected_rc = libyuv::RGBScale(s0, s.stride[0], s.width, s.height, d0, d.stride[0], d.width, d.height, f);
    }
    // The first argument is 12345 here and 0 in the other scaling tests, and neither value is
    // expected to change the outcome.
    ASSERT_EQ(zncv_scale_to(12345, &src.pic, &dst.pic), expected_rc) << c.format;
    EXPECT_EQ(dst.plane[0], want.plane[0]) << c.format << " filter " << c.filter;
    // For the one-plane formats both vectors are empty and compare equal.
    EXPECT_EQ(dst.plane[1], want.plane[1]) << c.format << " filter " << c.filter;
  }
}

TEST(ZncvScale, BoxFilterHalvesBlocksExactly) {
  // A picture of 2 x 2 blocks of one value each scales by half to the block
  // values, whatever the format's bytes mean.
  for (_zn_pic_format format : {ZN_FORMAT_RGBA, ZN_FORMAT_RGB, ZN_FORMAT_YUV420SP_NV12}) {
    constexpr int kW = 16, kH = 8;
    Picture src(kW, kH, format), dst(kW / 2, kH / 2, format);
    // The stride of a one-pixel row is the bytes per pixel: 4 for RGBA, 3 for RGB and 1 for the
    // luma plane of NV12.
    const int bpp = static_cast<int>(get_stride(1, format));
    // Gives the expected byte of destination plane k. The largest value used is 100 + 16 + 9 + 1 =
    // 126, in the UV plane, so nothing wraps and a misplaced row or plane shows up.
    auto value = [](int k, int row, int col, int ch) {
      return static_cast<uint8_t>(k * 100 + row * 16 + col * 3 + ch);
    };
    for (int k = 0; k < (format == ZN_FORMAT_YUV420SP_NV12 ? 2 : 1); ++k) {
      // UV is a plane of 2-byte pairs at half size, so its blocks are 2 x 2 pairs.
      const int unit = k == 0 ? bpp : 2, cols = k == 0 ? kW : kW / 2, rows = k == 0 ? kH : kH / 2;
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
          // Halving r and c gives source rows 0 and 1 and columns 0 and 1 the same value, which
          // makes every 2 x 2 block uniform.
          for (int ch = 0; ch < unit; ++ch)
            src.plane[k][r * src.pic.stride[k] + c * unit + ch] = value(k, r / 2, c / 2, ch);
        }
      }
    }
    // Mode 3 averages each block; four equal values average to themselves, so no rounding
    // tolerance is needed.
    dst.pic.filter = 3;
    ASSERT_EQ(zncv_scale_to(0, &src.pic, &dst.pic), 0) << format;
    for (int k = 0; k < (format == ZN_FORMAT_YUV420SP_NV12 ? 2 : 1); ++k) {
      // The 16 x 8 source shrinks to 8 x 4 pixels, and its UV plane from 8 x 4 pairs to 4 x 2.
      const int unit = k == 0 ? bpp : 2, cols = k == 0 ? kW / 2 : kW / 4, rows = k == 0 ? kH / 2 : kH / 4;
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
          for (int ch = 0; ch < unit; ++ch) {
            ASSERT_EQ(dst.plane[k][r * dst.pic.stride[k] + c * unit + ch], value(k, r, c, ch))
                << "format " << format << " plane " << k << " at " << r << "," << c << "," << ch;
          }
        }
      }
    }
  }
}

TEST(ZncvScale, RefusesOtherPairsAndFilters) {
  // NV21 to itself is refused although NV12 to itself is scaled. The filter stays 0 for these
  // pairs, a value accepted elsewhere, so the formats are what is refused.
  const std::pair<_zn_pic_format, _zn_pic_format> pairs[] = {
      {ZN_FORMAT_YUV420SP_NV12, ZN_FORMAT_RGBA},
      {ZN_FORMAT_YUV420SP_NV21, ZN_FORMAT_YUV420SP_NV21},
      {ZN_FORMAT_RGBA, ZN_FORMAT_RGB},
  };
  for (const auto& [from, to] : pairs) {
    Picture src(16, 8, from, 1), dst(8, 4, to);
    EXPECT_EQ(zncv_scale_to(0, &src.pic, &dst.pic), -1) << from << "->" << to;
    EXPECT_TRUE(dst.Untouched());
  }
  // These values lie just outside the accepted modes 0 to 3, on a pair of formats that does scale.
  for (int filter : {-1, 4}) {
    Picture src(16, 8, ZN_FORMAT_RGBA, 1), dst(8, 4, ZN_FORMAT_RGBA);
    dst.pic.filter = filter;
    EXPECT_EQ(zncv_scale_to(0, &src.pic, &dst.pic), -1) << "filter " << filter;
    EXPECT_TRUE(dst.Untouched());
  }
  EXPECT_EQ(zncv_scale_to(0, nullptr, nullptr), -1);
}

// A picture whose planes are exactly stride x rows bytes (rows: the height for
// plane 0, (height + 1) / 2 for the UV plane), each followed by guard bytes.
struct GuardedPicture {
  _zn_pic pic{};
  // Null for the second plane of a one-plane format, so users of this array must test each
  // pointer.
  std::unique_ptr<zn_test::Guarded> plane[2];

  // Strides come straight from the caller and may be too short on purpose. The buffers follow the
  // stride and not the width, so a conversion that wrongly accepts a short stride runs into the
  // guard bytes.
  GuardedPicture(int w, int h, _zn_pic_format format, uint32_t stride0, uint32_t stride1 = 0, uint32_t seed = 0) {
    pic.width = w;
    pic.height = h;
    pic.format = format;
    pic.stride[0] = stride0;
    pic.stride[1] = stride1;
    // std::abs of INT_MIN is undefined because the result does not fit an int, so that height gets
    // one row instead.
    const size_t rows = h == INT_MIN ? 1 : static_cast<size_t>(std::abs(h));
    // A refused stride beyond an int needs no buffer of that size.
    plane[0] = std::make_unique<zn_test::Guarded>(std::min<size_t>(stride0 * rows, 1 << 20), seed);
    const bool yuv = format == ZN_FORMAT_YUV420SP_NV12 || format == ZN_FORMAT_YUV420SP_NV21;
    if (yuv) {
      // A height of 3 gives (3 + 1) / 2 = 2 UV rows. Seed 0 is passed on unchanged, because 0 + 1
      // would select random bytes and break Untouched.
      plane[1] = std::make_unique<zn_test::Guarded>(std::min<size_t>(stride1 * ((rows + 1) / 2), 1 << 20),
                                                    seed != 0 ? seed + 1 : 0);
    }
    for (int k = 0; k < 2; ++k) pic.vir_addr[k] = plane[k] ? plane[k]->data() : nullptr;
  }
  // Covers the guard bytes only; a changed byte inside a plane is not reported, for a source
  // either.
  bool Overrun() const {
    for (const auto& p : plane) {
      if (p && p->Overrun() >= 0) return true;
    }
    return false;
  }
  // Holds only for a picture built with seed 0, whose planes start with the fill that Guarded
  // compares against.
  bool Untouched() const {
    for (const auto& p : plane) {
      if (p && !p->Untouched()) return false;
    }
    return true;
  }
};

// A stride shorter than its plane's row (width x bytes per pixel; for the UV
// plane 2 x ((width + 1) / 2)) is refused with -1 before libyuv writes
// anything; a stride that just holds the row converts without touching a
// guard byte. Strides beyond an int and sizes whose magnitude is no int are
// refused too.
struct StrideSide {
  int w, h;
  _zn_pic_format format;
  // Bytes from row to row in plane 0 and in the UV plane; the second is 0 for one-plane formats.
  uint32_t stride0, stride1;
};
struct StrideCase {
  const char* label;
  StrideSide src, dst;
  int rc;
};

// Runs call(src, dst) over guarded pictures of each case: the result, no
// byte past either picture, and the destination untouched on a refusal.
template <size_t N, typename Call>
void ExpectStrideCases(const StrideCase (&cases)[N], uint32_t seed, Call call) {
  for (const StrideCase& c : cases) {
    SCOPED_TRACE(c.label);
    GuardedPicture src(c.src.w, c.src.h, c.src.format, c.src.stride0, c.src.stride1, seed);
    // No seed is passed, so the destination starts with the known fill, while the source needs a
    // nonzero seed to hold varied data.
    GuardedPicture dst(c.dst.w, c.dst.h, c.dst.format, c.dst.stride0, c.dst.stride1);
    EXPECT_EQ(call(src.pic, dst.pic), c.rc);
    EXPECT_FALSE(dst.Overrun()) << "wrote past the destination";
    EXPECT_FALSE(src.Overrun()) << "the source changed";
    // Works in both directions: a refusal must leave every byte alone, and a success must change
    // at least one, so a call that returns 0 without converting fails too.
    EXPECT_EQ(dst.Untouched(), c.rc != 0);
  }
}

TEST(ZncvStrides, ConversionsRefuseStridesShorterThanTheRow) {
  constexpr auto kNV12 = ZN_FORMAT_YUV420SP_NV12, kNV21 = ZN_FORMAT_YUV420SP_NV21, kRGBA = ZN_FORMAT_RGBA,
                 kRGB = ZN_FORMAT_RGB;
  // A 4-pixel row needs 16 bytes in RGBA, 12 in RGB and 4 in each NV12 plane. At width 5 the UV
  // row needs 2 x ((5 + 1) / 2) = 6 bytes, so a UV stride equal to the width is one byte short.
  // Each refused row breaks one value and keeps the others valid, which ties the refusal to that
  // value.
  const StrideCase cases[] = {
      {"NV12 to RGBA, exact strides", {4, 2, kNV12, 4, 4}, {4, 2, kRGBA, 16, 0}, 0},
      {"NV12 to RGBA, odd width", {5, 3, kNV12, 5, 6}, {5, 3, kRGBA, 20, 0}, 0},
      {"NV12 to RGBA, destination stride of one pixel", {4, 2, kNV12, 4, 4}, {4, 2, kRGBA, 4, 0}, -1},
      {"NV12 to RGBA, destination stride one short", {4, 2, kNV12, 4, 4}, {4, 2, kRGBA, 15, 0}, -1},
      {"NV12 to RGBA, odd width, UV stride of the width", {5, 3, kNV12, 5, 5}, {5, 3, kRGBA, 20, 0}, -1},
      {"NV12 to RGBA, source Y stride short", {4, 2, kNV12, 3, 4}, {4, 2, kRGBA, 16, 0}, -1},
      {"NV21 to RGBA, source UV stride short", {4, 2, kNV21, 4, 2}, {4, 2, kRGBA, 16, 0}, -1},
      {"NV12 to RGB, destination stride short", {4, 2, kNV12, 4, 4}, {4, 2, kRGB, 11, 0}, -1},
      {"NV12 to RGB, exact strides", {4, 2, kNV12, 4, 4}, {4, 2, kRGB, 12, 0}, 0},
      {"RGBA to RGB, source stride short", {4, 2, kRGBA, 12, 0}, {4, 2, kRGB, 12, 0}, -1},
      {"RGBA to NV12, exact strides", {4, 2, kRGBA, 16, 0}, {4, 2, kNV12, 4, 4}, 0},
      {"RGBA to NV12, UV stride of 2", {4, 2, kRGBA, 16, 0}, {4, 2, kNV12, 4, 2}, -1},
      {"RGBA to NV12, Y stride short", {4, 2, kRGBA, 16, 0}, {4, 2, kNV12, 3, 4}, -1},
      {"stride beyond an int", {4, 2, kNV12, 4, 4}, {4, 2, kRGBA, 0x80000000u, 0}, -1},
      {"destination width INT_MIN", {4, 2, kNV12, 4, 4}, {INT_MIN, 2, kRGBA, 16, 0}, -1},
      {"destination height INT_MIN", {4, 2, kNV12, 4, 4}, {4, INT_MIN, kRGBA, 16, 0}, -1},
      {"source height INT_MIN", {4, INT_MIN, kNV12, 4, 4}, {4, 2, kRGBA, 16, 0}, -1},
  };
  ExpectStrideCases(cases, 5, [](auto& src, auto& dst) { return zncv_convert_to(2, &src, &dst); });
}

TEST(ZncvStrides, ScalersRefuseStridesShorterThanTheRow) {
  constexpr auto kNV12 = ZN_FORMAT_YUV420SP_NV12, kRGBA = ZN_FORMAT_RGBA, kRGB = ZN_FORMAT_RGB;
  // The odd NV12 widths show the rounding on both sides: width 15 needs 15 luma and 16 UV bytes,
  // width 7 needs 7 and 8. The refused row with a UV stride of 7 is therefore one byte short.
  const StrideCase cases[] = {
      {"RGBA, exact strides", {16, 4, kRGBA, 64, 0}, {8, 2, kRGBA, 32, 0}, 0},
      {"RGBA, destination stride of one pixel", {16, 4, kRGBA, 64, 0}, {8, 2, kRGBA, 4, 0}, -1},
      {"RGBA, source stride short", {16, 4, kRGBA, 60, 0}, {8, 2, kRGBA, 32, 0}, -1},
      {"RGB, exact strides", {16, 4, kRGB, 48, 0}, {8, 2, kRGB, 24, 0}, 0},
      {"RGB, destination stride short", {16, 4, kRGB, 48, 0}, {8, 2, kRGB, 23, 0}, -1},
      {"NV12, odd widths, exact strides", {15, 4, kNV12, 15, 16}, {7, 2, kNV12, 7, 8}, 0},
      {"NV12, destination UV stride of the width", {15, 4, kNV12, 15, 16}, {7, 2, kNV12, 7, 7}, -1},
      {"NV12, source UV stride short", {16, 4, kNV12, 16, 14}, {8, 2, kNV12, 8, 8}, -1},
      {"destination width INT_MIN", {16, 4, kRGBA, 64, 0}, {INT_MIN, 2, kRGBA, 32, 0}, -1},
      {"source height INT_MIN", {16, INT_MIN, kRGBA, 64, 0}, {8, 2, kRGBA, 32, 0}, -1},
  };
  ExpectStrideCases(cases, 6, [](auto& src, auto& dst) {
    // GuardedPicture leaves the filter at 0, so bilinear is chosen here, before each call.
    dst.filter = 2;
    return zncv_scale_to(0, &src, &dst);
  });
}

TEST(ZncvReference, AgreesWithNumpyToTheByte) {
  if (!zn_test::HavePythonNumpy()) GTEST_SKIP() << ZN_PYTHON << " with numpy is not installed";
  constexpr int kW = 64, kH = 32;
  std::vector<uint8_t> y = RandomBytes(kW * kH, 51), uv = RandomBytes(kW * kH / 2, 52);
  // Extremes of every channel in the first pixels.
  for (int i = 0; i < 8; ++i) {
    // Luma alternates 0 and 255 while the UV pairs alternate (0, 0) and (255, 255). One pair spans
    // two pixels, so the first four pixels of the row already combine both luma extremes with both
    // chroma extremes.
    y[i] = i % 2 ? 255 : 0;
    uv[i] = i % 4 < 2 ? 0 : 255;
  }
  std::vector<uint8_t> out(kW * kH * 4);
  NV12ToRGBARef(y.data(), uv.data(), out.data(), kW, kH);
  zn_test::WriteBytes("y.bin", y);
  zn_test::WriteBytes("uv.bin", uv);
  const auto run = zn_test::Numpy(std::string(zn_test::kNumpyYuvToRgb) + R"PY(
h, w = 32, 64
y = np.fromfile('y.bin', np.uint8).reshape(h, w)
uv = np.fromfile('uv.bin', np.uint8).reshape(h // 2, w // 2, 2)
rgb = to_rgb(y, up(uv[..., 0], h, w), up(uv[..., 1], h, w))
np.concatenate([rgb, np.full((h, w, 1), 255, np.uint8)], -1).tofile('ref.bin')
)PY");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // No tolerance here, unlike the libyuv comparisons: the script goes through float32 and
  // truncates, and the reference must give the same bytes.
  EXPECT_EQ(out, zn_test::ReadBytes("ref.bin"));
}

TEST(ZncvReference, RoundingAndFixedPoints) {
  // Despite its name the function truncates: 1.99 becomes 1 and 0.999 becomes 0. Values outside 0
  // to 255 are clamped, and NaN gives 0.
  const std::pair<double, int> rounds[] = {{255.9, 255}, {-0.5, 0}, {1.99, 1}, {300.0, 255}, {NAN, 0}, {0.999, 0}};
  for (const auto& [in, out] : rounds) EXPECT_EQ(RoundToByte(in), out) << in;
  struct Case {
    bool full_range;
    int y, u, v, r, g, b;
  };
  // Limited-range white shows the truncation: (235 - 16) x 1.164 = 254.9 gives 254, not 255. For
  // 81, 90, 240 the red is 75.66 + 112 x 1.596 = 254.4, so 254, while green and blue fall just
  // below zero and clamp to 0. Full range maps luma 255 with neutral chroma to exactly 255.
  const Case cases[] = {
      {false, 16, 128, 128, 0, 0, 0},       {false, 235, 128, 128, 254, 254, 254}, {false, 81, 90, 240, 254, 0, 0},
      {true, 255, 128, 128, 255, 255, 255}, {true, 0, 128, 128, 0, 0, 0},          {true, 128, 0, 255, 255, 81, 0},
  };
  for (const Case& c : cases) {
    int r, g, b;
    (c.full_range ? YUVJToRGBReference : YUVToRGBReference)(c.y, c.u, c.v, &r, &g, &b);
    EXPECT_EQ(std::vector<int>({r, g, b}), std::vector<int>({c.r, c.g, c.b})) << c.y << " " << c.u << " " << c.v;
  }
}

TEST(ZncvPicture, SizesStridesAndTexts) {
  struct SizeCase {
    int w, h, format;
    uint32_t yuv, size, stride, uv_offset;
  };
  // The 5 x 3 picture has 15 luma bytes plus 2 UV rows of 6, which makes 27. The UV offset is
  // width x height whatever the format. The unknown format 99 has size 0, yet its stride falls
  // back to the width.
  const SizeCase sizes[] = {
      {16, 8, ZN_FORMAT_YUV420SP_NV12, 192, 192, 16, 128},
      {5, 3, ZN_FORMAT_YUV420SP_NV21, 27, 27, 5, 15},
      {16, 8, ZN_FORMAT_RGBA, 0, 512, 64, 128},
      {16, 8, ZN_FORMAT_RGB, 0, 384, 48, 128},
      {16, 8, 99, 0, 0, 16, 128},
  };
  for (const SizeCase& c : sizes) {
    EXPECT_EQ(getYUVSize(c.w, c.h, c.format), c.yuv) << c.format;
    EXPECT_EQ(getSize(c.w, c.h, c.format), c.size) << c.format;
    EXPECT_EQ(get_stride(c.w, c.format), c.stride) << c.format;
    EXPECT_EQ(getUVOffset(c.w, c.h), c.uv_offset);
  }
  EXPECT_EQ(getRGBASize(16, 8), 512u);

  struct TextCase {
    int format;
    const char *text, *ext;
    int back;
  };
  // The last number is what str2format returns for the text, not the format passed in. The unknown
  // values 0 and 22 are named nv12 and so read back as 1; only their extension, bin, tells them
  // apart.
  const TextCase texts[] = {
      {ZN_FORMAT_YUV420SP_NV12, "nv12", "yuv", 1},
      {ZN_FORMAT_YUV420SP_NV21, "nv21", "yuv", 2},
      {ZN_FORMAT_RGBA, "rgba", "rgb", 20},
      {ZN_FORMAT_RGB, "rgb", "rgb", 21},
      {0, "nv12", "bin", 1},
      {22, "nv12", "bin", 1},
  };
  for (const TextCase& c : texts) {
    EXPECT_STREQ(format2str(c.format), c.text) << c.format;
    EXPECT_STREQ(format2ext(c.format), c.ext) << c.format;
    EXPECT_EQ(str2format(c.text), c.back) << c.text;
  }
  // Unknown text gives 0, and matching is case-sensitive.
  EXPECT_EQ(str2format("bgr"), 0);
  EXPECT_EQ(str2format("NV12"), 0);
  EXPECT_STREQ(datatype2str(ZN_DATA_TYPE_U8), "u8");

  _zn_pic pic{};
  pic.width = 640;
  pic.height = 480;
  pic.format = ZN_FORMAT_RGB;
  char name[128];
  // The result counts the characters without the terminating zero, so this name needs a buffer of
  // 27. The data type was left at 0, which is written as u8.
  EXPECT_EQ(filename_from_pic(&pic, name, sizeof(name)), 26);
  EXPECT_STREQ(name, "640_480/640_480_u8_rgb.rgb");
  EXPECT_EQ(filename_from_pic(&pic, name, 26), -1) << "no room for the terminating zero";
}

TEST(ZncvPicture, RecordFromC) {
  // Differing sizes would mean that C and C++ callers disagree on where the record's fields lie.
  EXPECT_EQ(zncv_c_pic_size(), sizeof(_zn_pic));
  std::vector<uint8_t> data(192);
  // Left uninitialised on purpose of the call below, which clears the whole record before setting
  // fields.
  _zn_pic pic;
  EXPECT_EQ(zncv_c_fill_pic(&pic, data.data()), 192u);
  EXPECT_EQ(pic.width, 16);
  EXPECT_EQ(pic.format, ZN_FORMAT_YUV420SP_NV12);
  EXPECT_EQ(pic.vir_addr[0], data.data());
}

TEST(ZncvPicture, CompareExactAndTolerant) {
  std::vector<uint8_t> a = {1, 10, 3}, b = {1, 11, 3}, c = {1, 12, 3};
  // Takes the vector by reference because the record keeps the address of its bytes; a by-value
  // parameter would be gone once the lambda returns.
  auto pic = [](std::vector<uint8_t>& bytes) {
    _zn_pic p{};
    p.vir_addr[0] = bytes.data();
    p.size = static_cast<uint32_t>(bytes.size());
    return p;
  };
  _zn_pic pa = pic(a), pb = pic(b), pc = pic(c), pa2 = pic(a);
  struct Case {
    _zn_pic *x, *y;
    int tolerant, rc;
    std::string out;
  };
  // Tolerant mode accepts a difference of 1 and refuses 2, printing the index and the first value
  // minus the second: 10 - 12 = -2. Exact mode refuses without printing.
  const std::vector<Case> cases = {
      {&pa, &pa2, 0, 0, ""},
      {&pa, &pb, 0, -1, ""},
      {&pa, &pb, 1, 0, ""},
      {&pa, &pc, 1, -1, "index: 1, diff: -2,  p0: 10, p1: 12.\n"},
      {&pc, &pa, 1, -1, "index: 1, diff: 2,  p0: 12, p1: 10.\n"},
  };
  for (const Case& k : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_pic_the_same(k.x, k.y, k.tolerant), k.rc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.out);
  }
  // Shares the bytes of pa, so only the size of 2 against 3 can cause the refusal, even in
  // tolerant mode.
  _zn_pic shorter = pa;
  shorter.size = 2;
  _zn_pic no_data = pa;
  no_data.vir_addr[0] = nullptr;
  EXPECT_EQ(check_pic_the_same(&pa, &shorter, 1), -1);
  EXPECT_EQ(check_pic_the_same(&pa, &no_data, 1), -1);
  EXPECT_EQ(check_pic_the_same(nullptr, &pa, 0), -1);
}

TEST(ZncvPicture, Dumps) {
  std::vector<uint8_t> bytes(20);
  // Multiples of 17 repeat a hex digit, 00, 11 up to ff at index 15; then 16 x 17 = 272 wraps to
  // 0x10.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 17);
  testing::internal::CaptureStdout();
  dumpbytes(reinterpret_cast<char*>(bytes.data()), bytes.size());
  // Twenty bytes make one full row of 16 and a rest of 4. The offsets are in hex, and the full row
  // ends in a carriage return and newline while the last line has a newline only.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0000000: 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff \r\n"
            "0000010: 10 21 32 43 \n");

  _zn_pic pic{};
  pic.width = 16;
  pic.height = 8;
  pic.size = 192;
  pic.phy_addr[0] = 0x1234500000ull;
  // The address belongs to no buffer of the test; it is there to be printed, not read.
  pic.vir_addr[0] = reinterpret_cast<void*>(0x7f0012340000ull);
  pic.format = ZN_FORMAT_YUV420SP_NV12;
  testing::internal::CaptureStdout();
  dump_zn_pic(&pic);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "width=16, height=8, size=192, pa:0x1234500000, va:0x7f0012340000, format: 1, data_type:0.\n");
}

}  // namespace
