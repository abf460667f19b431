// Seeded random choices for the property tests of the tilings.
#pragma once

#include <cstdint>
#include <random>

namespace compiler_test {

class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}
  // A value from lo to hi, both included.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937 rng_;
};

}  // namespace compiler_test
