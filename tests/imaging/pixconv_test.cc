// libpixconv: crop validation and placement, the two 24-bit conversions'
// byte orders and row distances, and their colours against numpy.
#include "pixconv/pixconv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imaging_test.h"

namespace {

using zn_test::RandomBytes;

// Sizes of a packed I420 picture.
size_t I420Size(int w, int h) { return static_cast<size_t>(w) * h * 3 / 2; }

TEST(PixconvCrop, RefusesBadParametersWithTheirMessages) {
  const std::string kParams = "crop input param not true. ";
  struct Case {
    const char* label;
    int src_w, src_h, x, y, dst_w, dst_h;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"largest picture to itself", 4096, 2160, 0, 0, 4096, 2160, ""},
      {"source too wide", 4098, 2160, 0, 0, 64, 64, kParams},
      {"source too high", 640, 2162, 0, 0, 64, 64, kParams},
      {"empty source", 0, 480, 0, 0, 64, 64, kParams},
      {"empty destination", 640, 480, 0, 0, 0, 64, kParams},
      {"negative x", 640, 480, -2, 0, 64, 64, kParams},
      {"negative y", 640, 480, 0, -2, 64, 64, kParams},
      {"right edge outside", 640, 480, 578, 0, 64, 64, kParams},
      {"bottom edge outside", 640, 480, 0, 418, 64, 64, kParams},
      {"odd destination", 640, 480, 0, 0, 101, 100,
       "crop width or height must be divisible by 2, src:(640, 480). dst:(101, 100) \n"},
      {"odd source", 641, 480, 0, 0, 64, 64,
       "crop width or height must be divisible by 2, src:(641, 480). dst:(64, 64) \n"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> src = RandomBytes(I420Size(std::max(c.src_w, 2), std::max(c.src_h, 2)), 1);
    std::vector<uint8_t> dst(I420Size(std::max(c.dst_w, 2), std::max(c.dst_h, 2)), 0xAB);
    testing::internal::CaptureStdout();
    const int rc = ZnmppPixCvt_I420Crop(src.data(), c.src_w, c.src_h, c.x, c.y, c.dst_w, c.dst_h, dst.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.label;
    if (c.message.empty()) {
      EXPECT_EQ(rc, 0) << c.label;
      EXPECT_EQ(dst, src) << c.label;  // the whole picture at (0, 0) is a copy
    } else {
      EXPECT_EQ(rc, -1) << c.label;
      EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xAB)) << c.label << ": nothing written";
    }
  }
  testing::internal::CaptureStdout();
  std::vector<uint8_t> dst(I420Size(64, 64));
  EXPECT_EQ(ZnmppPixCvt_I420Crop(nullptr, 640, 480, 0, 0, 64, 64, dst.data()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kParams);
}

TEST(PixconvCrop, CutsTheRectangleOfEveryPlane) {
  constexpr int kW = 64, kH = 32, kX = 10, kY = 6, kDw = 20, kDh = 12;
  const std::vector<uint8_t> src = RandomBytes(I420Size(kW, kH), 2);
  std::vector<uint8_t> dst(I420Size(kDw, kDh));
  ASSERT_EQ(ZnmppPixCvt_I420Crop(src.data(), kW, kH, kX, kY, kDw, kDh, dst.data()), 0);
  // Planes Y, U, V of source and destination, with the crop origin in each.
  struct Plane {
    size_t src_offset, dst_offset;
    int src_w, dst_w, dst_h, x, y;
  };
  const Plane planes[] = {
      {0, 0, kW, kDw, kDh, kX, kY},
      {kW * kH, kDw * kDh, kW / 2, kDw / 2, kDh / 2, kX / 2, kY / 2},
      {kW * kH * 5 / 4, kDw * kDh * 5 / 4, kW / 2, kDw / 2, kDh / 2, kX / 2, kY / 2},
  };
  for (const Plane& p : planes) {
    for (int r = 0; r < p.dst_h; ++r) {
      for (int c = 0; c < p.dst_w; ++c) {
        ASSERT_EQ(dst[p.dst_offset + r * p.dst_w + c], src[p.src_offset + (p.y + r) * p.src_w + p.x + c])
            << "plane at " << p.dst_offset << " row " << r << " column " << c;
      }
    }
  }
}

// A 100-pixel-wide picture with a luma stride of 128 (chroma stride 64).
class PixconvRgb : public testing::Test {
 protected:
  static constexpr int kW = 100, kH = 4, kYStride = 128, kCStride = 64;
  std::vector<uint8_t> y_ = RandomBytes(kYStride * kH, 3);
  std::vector<uint8_t> u_ = RandomBytes(kCStride * kH / 2, 4);
  std::vector<uint8_t> v_ = RandomBytes(kCStride * kH / 2, 5);
};

TEST_F(PixconvRgb, RowDistancesAndByteOrders) {
  std::vector<uint8_t> rgb(kH * kYStride * 3, 0xAB), bgr(kH * kYStride * 3, 0xAB);
  ASSERT_EQ(ZnmppPixCvt_I420ToRGB24(y_.data(), kYStride, u_.data(), kCStride, v_.data(), kCStride, kW, kH, rgb.data()),
            0);
  ASSERT_EQ(ZnmppPixCvt_I420ToBGR24(y_.data(), kYStride, u_.data(), kCStride, v_.data(), kCStride, kW, kH, bgr.data()),
            0);
  // RGB24 rows are 300 bytes apart (tight), BGR24 rows 384 (the luma stride).
  constexpr size_t kRgbRow = 300, kBgrRow = 384;
  for (size_t i = kH * kRgbRow; i < rgb.size(); ++i) ASSERT_EQ(rgb[i], 0xAB) << "RGB24 wrote past its rows at " << i;
  for (int r = 0; r < kH; ++r) {
    for (size_t i = kRgbRow; i < kBgrRow; ++i) ASSERT_EQ(bgr[r * kBgrRow + i], 0xAB) << "BGR24 row padding";
    for (int px = 0; px < kW; ++px) {
      const uint8_t* a = &rgb[r * kRgbRow + px * 3];
      const uint8_t* b = &bgr[r * kBgrRow + px * 3];
      ASSERT_TRUE(a[0] == b[2] && a[1] == b[1] && a[2] == b[0]) << "row " << r << " pixel " << px;
    }
  }
}

TEST_F(PixconvRgb, ColoursAgreeWithNumpy) {
  if (!zn_test::HavePythonNumpy()) GTEST_SKIP() << ZN_PYTHON << " with numpy is not installed";
  std::vector<uint8_t> rgb(kH * kW * 3);
  ASSERT_EQ(ZnmppPixCvt_I420ToRGB24(y_.data(), kYStride, u_.data(), kCStride, v_.data(), kCStride, kW, kH, rgb.data()),
            0);
  zn_test::WriteBytes("y.bin", y_);
  zn_test::WriteBytes("u.bin", u_);
  zn_test::WriteBytes("v.bin", v_);
  const auto run = zn_test::Numpy(std::string(zn_test::kNumpyYuvToRgb) + R"PY(
h, w, ys, cs = 4, 100, 128, 64
y = np.fromfile('y.bin', np.uint8).reshape(h, ys)[:, :w]
u, v = (up(np.fromfile(f, np.uint8).reshape(h // 2, cs), h, w) for f in ('u.bin', 'v.bin'))
to_rgb(y, u, v).tofile('ref.bin')
)PY");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // libyuv converts in fixed point; within 3 of the double reference.
  EXPECT_LE(zn_test::MaxAbsDiff(rgb, zn_test::ReadBytes("ref.bin")), 3);
}

// Every plane of a call exactly as large as the header documents (source rows
// stride bytes apart, chroma rows for every two luma rows; destination rows
// width x 3 or y_stride x 3 bytes apart), followed by guard bytes. A stride
// shorter than its plane's row is refused with -1 before anything is read or
// written; a stride that just holds the row converts without touching a
// guard byte.
TEST(PixconvStrides, StridesMustHoldTheirRowsAndNothingIsWrittenPastTheBuffers) {
  using zn_test::Guarded;
  struct Case {
    const char* label;
    int width, height, y_stride, u_stride, v_stride;
    int rc;  // of both conversions
  };
  const Case cases[] = {
      {"exact strides", 64, 4, 64, 32, 32, 0},
      {"odd width, chroma rows of (width + 1) / 2", 5, 3, 5, 3, 3, 0},
      {"padded strides", 6, 2, 16, 8, 9, 0},
      {"luma stride half the width", 64, 4, 32, 32, 32, -1},
      {"luma stride one short", 64, 4, 63, 32, 32, -1},
      {"u stride one short", 5, 3, 5, 2, 3, -1},
      {"v stride one short", 64, 4, 64, 32, 31, -1},
      {"no width", 0, 4, 64, 32, 32, -1},
      {"negative width", -4, 4, 64, 32, 32, -1},
      {"negative stride", 4, 2, -4, 2, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t rows = static_cast<size_t>(std::abs(c.height)), chroma_rows = (rows + 1) / 2;
    auto plane = [](int stride, size_t n, uint32_t seed) {
      return Guarded(stride > 0 ? static_cast<size_t>(stride) * n : 0, seed);
    };
    Guarded y = plane(c.y_stride, rows, 7);
    Guarded u = plane(c.u_stride, chroma_rows, 8), v = plane(c.v_stride, chroma_rows, 9);
    // RGB24 rows are width x 3 bytes apart, BGR24 rows y_stride x 3.
    Guarded rgb(c.width > 0 ? static_cast<size_t>(c.width) * 3 * rows : 0);
    Guarded bgr(c.y_stride > 0 ? static_cast<size_t>(c.y_stride) * 3 * rows : 0);
    EXPECT_EQ(ZnmppPixCvt_I420ToRGB24(y.data(), c.y_stride, u.data(), c.u_stride, v.data(), c.v_stride, c.width,
                                      c.height, rgb.data()),
              c.rc);
    EXPECT_EQ(ZnmppPixCvt_I420ToBGR24(y.data(), c.y_stride, u.data(), c.u_stride, v.data(), c.v_stride, c.width,
                                      c.height, bgr.data()),
              c.rc);
    EXPECT_EQ(rgb.Overrun(), -1) << "RGB24 wrote past its destination";
    EXPECT_EQ(bgr.Overrun(), -1) << "BGR24 wrote past its destination";
    for (const Guarded* p : {&y, &u, &v}) EXPECT_EQ(p->Overrun(), -1) << "a source plane changed";
    if (c.rc != 0) {
      EXPECT_TRUE(rgb.Untouched() && bgr.Untouched()) << "a refused conversion wrote";
    } else {
      EXPECT_FALSE(rgb.Untouched() || bgr.Untouched()) << "an accepted conversion wrote nothing";
    }
  }
}

// Sizes whose destination stride is no int (width x 3, y_stride x 3) are
// refused before libyuv sees them; nothing is read from the small buffers.
TEST(PixconvStrides, DestinationStridesThatOverflowAnIntAreRefused) {
  using zn_test::Guarded;
  constexpr int kBig = INT_MAX / 3 + 1;
  Guarded y(64), u(64), v(64), dst(64);
  EXPECT_EQ(ZnmppPixCvt_I420ToRGB24(y.data(), kBig, u.data(), kBig, v.data(), kBig, kBig, 1, dst.data()), -1);
  EXPECT_EQ(ZnmppPixCvt_I420ToBGR24(y.data(), kBig, u.data(), 32, v.data(), 32, 64, 1, dst.data()), -1);
  EXPECT_EQ(ZnmppPixCvt_I420ToBGR24(y.data(), 64, u.data(), 32, v.data(), 32, 64, INT_MIN, dst.data()), -1);
  EXPECT_TRUE(dst.Untouched());
  EXPECT_EQ(dst.Overrun(), -1);
}

}  // namespace
