// Checked element and byte counts of shapes: one row per shape, the count
// and bytes it has or that it has none.
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/element_count.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct Row {
  std::vector<int64_t> shape;
  int64_t element;
  bool counted;  // the element count exists
  int64_t count;
  bool sized;  // the byte count exists
  int64_t bytes;
};

TEST(ElementCount, Table) {
  const Row rows[] = {
      {{}, 4, true, 1, true, 4},                      // rank 0: one element
      {{2, 3}, 4, true, 6, true, 24},
      {{4, 0}, 8, true, 0, true, 0},
      {{0, int64_t{1} << 62, 4}, 1, true, 0, true, 0},  // a zero first: no step overflows
      {{2, -1}, 4, false, 0, false, 0},                 // a wildcard is no count
      {{kMax}, 1, true, kMax, true, kMax},
      {{kMax}, 2, true, kMax, false, 0},                // elements fit, bytes do not
      {{int64_t{1} << 62, 4}, 1, false, 0, false, 0},   // 2^64 would wrap to 0
      {{int64_t{1} << 32, int64_t{1} << 32}, 1, false, 0, false, 0},
      {{int64_t{1} << 61}, 4, true, int64_t{1} << 61, false, 0},
      {{int64_t{1} << 59}, 8, true, int64_t{1} << 59, true, int64_t{1} << 62},
      {{3}, -1, true, 3, false, 0},                     // no element has negative bytes
      {{3}, 0, true, 3, true, 0},
  };
  for (const Row& r : rows) {
    int64_t count = -7, bytes = -7;
    EXPECT_EQ(zn::CheckedElementCount(r.shape, &count), r.counted) << ::testing::PrintToString(r.shape);
    EXPECT_EQ(count, r.counted ? r.count : -7) << ::testing::PrintToString(r.shape);
    EXPECT_EQ(zn::CheckedShapeBytes(r.shape, r.element, &bytes), r.sized) << ::testing::PrintToString(r.shape);
    EXPECT_EQ(bytes, r.sized ? r.bytes : -7) << ::testing::PrintToString(r.shape);
  }
  // The operators' dimensions are long, the runtime's int64_t, the server's int.
  int64_t n = 0;
  EXPECT_TRUE(zn::CheckedShapeBytes(std::vector<long>{2, 5}, 2, &n));
  EXPECT_EQ(n, 20);
  EXPECT_FALSE(zn::CheckedElementCount(std::vector<int>{65536, 65536, 65536, 65536}, &n));
  EXPECT_EQ(n, 20);
}

}  // namespace
