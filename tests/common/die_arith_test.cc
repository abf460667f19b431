// The die's arithmetic helpers give aarch64 results on every machine.
#include "common/die_arith.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <unistd.h>

namespace {

TEST(DieArith, IntegerDivisionTable) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case { int32_t a, b, quot, rem; };
  const Case cases[] = {
      {7, 2, 3, 1}, {-7, 2, -3, -1}, {7, -2, -3, 1}, {-7, -2, 3, -1}, {7, 0, 0, 0}, {-7, 0, 0, 0},
      {0, 0, 0, 0}, {kMin, -1, kMin, 0}, {kMin, 1, kMin, 0}, {-1, -1, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zn::DieDiv(c.a, c.b), c.quot) << c.a << "/" << c.b;
    EXPECT_EQ(zn::DieRem(c.a, c.b), c.rem) << c.a << "%" << c.b;
  }
  EXPECT_EQ(zn::DieDiv<uint8_t>(200, 0), 0);
  EXPECT_EQ(zn::DieRem<uint8_t>(200, 0), 0);
  EXPECT_EQ(zn::DieRem<int8_t>(-128, -1), 0);
  EXPECT_EQ(zn::DieRem<int64_t>(std::numeric_limits<int64_t>::min(), -1), 0);
  EXPECT_EQ(zn::DieDiv<int64_t>(std::numeric_limits<int64_t>::min(), -1), std::numeric_limits<int64_t>::min());
}

TEST(DieArith, FloatToIntegerTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(zn::SaturatingCast<int32_t>(nan), 0);
  EXPECT_EQ(zn::SaturatingCast<int32_t>(inf), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(zn::SaturatingCast<int32_t>(-inf), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(zn::SaturatingCast<int32_t>(3e9f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(zn::SaturatingCast<int8_t>(300.0f), 127);
  EXPECT_EQ(zn::SaturatingCast<uint8_t>(-5.0f), 0);
  EXPECT_EQ(zn::SaturatingCast<int64_t>(1e30), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(zn::SaturatingCast<uint64_t>(-1.0), 0u);
  EXPECT_EQ(zn::SaturatingCast<int32_t>(-2.9f), -2);
  // The die's plain C cast: 32-bit saturation, then the low bits.
  EXPECT_EQ(zn::DieCast<int8_t>(300.0f), static_cast<int8_t>(44));
  EXPECT_EQ(zn::DieCast<int8_t>(1e10f), static_cast<int8_t>(-1));
  EXPECT_EQ(zn::DieCast<uint8_t>(-1.0f), 0);
  EXPECT_EQ(zn::DieCast<int32_t>(nan), 0);
  EXPECT_EQ(zn::DieCast<int16_t>(2.5), 2);
}

TEST(DieArith, PlainCharIsUnsigned) {
  EXPECT_FALSE(std::numeric_limits<char>::is_signed);
}

// The run's own folder holds the emulator root; a test works there (one test
// a process, as ctest runs them) or in a folder of its own inside it (a
// binary started by hand runs each test so).
TEST(TestHarness, RunsInOwnDirectoryWithOwnEmulatorRoot) {
  const char* root = std::getenv("ZN_EMU_ROOT");
  const char* dir = std::getenv("ZN_TEST_DIR");
  ASSERT_NE(root, nullptr);
  ASSERT_NE(dir, nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(root), std::string(dir) + "/emu");
  const std::string here(cwd);
  EXPECT_TRUE(here == dir || here.rfind(std::string(dir) + "/", 0) == 0) << here << " is outside " << dir;
  EXPECT_NE(std::string(dir).find("zntest."), std::string::npos);
}

}  // namespace
