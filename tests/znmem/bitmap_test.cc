// The pool's bitmap functions against a naive bit-by-bit model.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "znmem_pool.h"

namespace {

struct Model {
  std::vector<bool> bits;
  bool At(uint64_t i) const { return bits[i]; }
  uint64_t NextSet(uint64_t limit, uint64_t start) const {
    for (uint64_t i = start; i < limit; ++i) if (bits[i]) return i;
    return limit;
  }
  uint64_t NextZero(uint64_t limit, uint64_t start) const {
    for (uint64_t i = start; i < limit; ++i) if (!bits[i]) return i;
    return limit;
  }
  uint64_t FindArea(uint64_t size, uint64_t start, uint32_t count) const {
    for (;;) {
      const uint64_t index = NextZero(size, start);
      const uint64_t end = index + count;
      if (end > size) return end;
      const uint64_t s = NextSet(end, index);
      if (s < end) {
        start = s + 1;
        continue;
      }
      return index;
    }
  }
  uint64_t Zeros(uint64_t size) const {
    uint64_t n = 0;
    for (uint64_t i = 0; i < size; ++i) n += !bits[i];
    return n;
  }
  uint64_t GreedyRuns(uint64_t size, uint32_t n) const {
    uint64_t count = 0, run = 0;
    for (uint64_t i = 0; i < size; ++i) {
      run = bits[i] ? 0 : run + 1;
      if (run == n) {
        ++count;
        run = 0;
      }
    }
    return count;
  }
  uint64_t MaxRun(uint64_t size) const {
    uint64_t best = 0, run = 0;
    for (uint64_t i = 0; i < size; ++i) {
      run = bits[i] ? 0 : run + 1;
      best = std::max(best, run);
    }
    return best;
  }
};

std::vector<uint64_t> Words(const Model& m) {
  std::vector<uint64_t> w((m.bits.size() + 63) / 64 + 1, 0);
  for (size_t i = 0; i < m.bits.size(); ++i) {
    if (m.bits[i]) w[i / 64] |= 1ULL << (i % 64);
  }
  return w;
}

TEST(Bitmap, AgreesWithNaiveModel) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 400; ++round) {
    const uint64_t nbits = 1 + rng() % 300;
    const int density = static_cast<int>(rng() % 100);
    Model m;
    for (uint64_t i = 0; i < nbits; ++i) m.bits.push_back(static_cast<int>(rng() % 100) < density);
    // Stray set bits past the size must not count.
    auto w = Words(m);
    w.back() = ~0ULL;
    if (nbits % 64 != 0) w[nbits / 64] |= ~0ULL << (nbits % 64);
    const uint64_t size = nbits;
    EXPECT_EQ(bitmap_zero_number(w.data(), size), m.Zeros(size)) << round;
    EXPECT_EQ(bitmap_continuous_zero_max_number(w.data(), size), m.MaxRun(size)) << round;
    for (uint32_t n = 1; n <= 6; ++n) {
      EXPECT_EQ(bitmap_continuous_zero_number(w.data(), size, n), m.GreedyRuns(size, n))
          << round << " n=" << n;
    }
    for (int q = 0; q < 10; ++q) {
      const uint64_t start = rng() % (size + 1);
      const uint32_t count = static_cast<uint32_t>(1 + rng() % 70);
      EXPECT_EQ(bitmap_find_next_zero_area_off(w.data(), size, start, count, 0, 0),
                m.FindArea(size, start, count))
          << round << " start=" << start << " count=" << count;
    }
  }
}

TEST(Bitmap, SetAndClearAcrossWords) {
  std::mt19937_64 rng(7);
  Model m;
  m.bits.assign(500, false);
  std::vector<uint64_t> w(8, 0);
  for (int i = 0; i < 300; ++i) {
    const uint32_t start = static_cast<uint32_t>(rng() % 450);
    const int32_t count = static_cast<int32_t>(rng() % 50);
    const bool set = rng() % 2;
    set ? bitmap_set(w.data(), start, count) : bitmap_clear(w.data(), start, count);
    for (int32_t k = 0; k < count; ++k) m.bits[start + k] = set;
    ASSERT_EQ(w, [&] { auto x = Words(m); x.resize(8); return x; }()) << i;
  }
}

TEST(Bitmap, ZeroLengthRunsAreNotCounted) {
  uint64_t w[2] = {0, 0};
  EXPECT_EQ(bitmap_continuous_zero_number(w, 100, 0), 0u);
  EXPECT_EQ(bitmap_continuous_zero_number(w, 100, 4), 25u);
  EXPECT_EQ(bitmap_continuous_zero_max_number(w, 0), 0u);
}

}  // namespace
