// Bitmap searches of the memory pool: bit i lives in word i / 64 at position
// i % 64, least significant first; 1 means in use.
#include <cstdint>

#include "znmem_pool.h"

namespace {

constexpr uint64_t kBits = 64;

// Index of the lowest set bit of a non-zero word, found by halving.
uint64_t LowestSetBit(uint64_t w) {
  uint64_t n = 0;
  if ((w & 0xffffffffULL) == 0) { n += 32; w >>= 32; }
  if ((w & 0xffffULL) == 0) { n += 16; w >>= 16; }
  if ((w & 0xffULL) == 0) { n += 8; w >>= 8; }
  if ((w & 0xfULL) == 0) { n += 4; w >>= 4; }
  if ((w & 0x3ULL) == 0) { n += 2; w >>= 2; }
  if ((w & 0x1ULL) == 0) { n += 1; }
  return n;
}

// First bit at or after start below limit that is set (invert == 0) or clear
// (invert == ~0); limit when there is none. Word by word.
uint64_t FindNext(const uint64_t* map, uint64_t limit, uint64_t start, uint64_t invert) {
  if (start >= limit) return limit;
  uint64_t word = (map[start / kBits] ^ invert) & (~0ULL << (start % kBits));
  uint64_t base = start - start % kBits;
  for (;;) {
    if (word != 0) {
      const uint64_t i = base + LowestSetBit(word);
      return i < limit ? i : limit;
    }
    base += kBits;
    if (base >= limit) return limit;
    word = map[base / kBits] ^ invert;
  }
}

uint64_t FindNextBit(const uint64_t* map, uint64_t limit, uint64_t start) {
  return FindNext(map, limit, start, 0);
}

uint64_t FindNextZeroBit(const uint64_t* map, uint64_t limit, uint64_t start) {
  return FindNext(map, limit, start, ~0ULL);
}

}  // namespace

extern "C" {

uint64_t bitmap_find_next_zero_area_off(uint64_t* map, uint64_t size, uint64_t start,
                                        uint32_t count, uint64_t /*align_mask*/,
                                        uint64_t /*align_offset*/) {
  for (;;) {
    const uint64_t index = FindNextZeroBit(map, size, start);
    const uint64_t end = index + count;
    if (end > size) return end;
    const uint64_t s = FindNextBit(map, end, index);
    if (s < end) {
      start = s + 1;
      continue;
    }
    return index;
  }
}

void bitmap_set(uint64_t* map, uint32_t start, int32_t count) {
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t b = static_cast<uint64_t>(start) + static_cast<uint64_t>(i);
    map[b / kBits] |= 1ULL << (b % kBits);
  }
}

void bitmap_clear(uint64_t* map, uint32_t start, int32_t count) {
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t b = static_cast<uint64_t>(start) + static_cast<uint64_t>(i);
    map[b / kBits] &= ~(1ULL << (b % kBits));
  }
}

uint64_t bitmap_zero_number(uint64_t* map, uint64_t size) {
  uint64_t zeros = 0;
  for (uint64_t i = 0; i < size; i += kBits) {
    uint64_t w = ~map[i / kBits];
    if (size - i < kBits) w &= (1ULL << (size - i)) - 1;
    zeros += static_cast<uint64_t>(__builtin_popcountll(w));
  }
  return zeros;
}

uint64_t bitmap_continuous_zero_number(uint64_t* map, uint64_t size, uint32_t n) {
  // A run of zero length would never advance the search.
  if (n == 0) return 0;
  uint64_t start = 0;
  uint64_t count = 0;
  while (start <= size) {
    const uint64_t z = FindNextZeroBit(map, size, start);
    const uint64_t end = z + n;
    if (end > size) break;
    const uint64_t s = FindNextBit(map, end, z);
    if (s < end) {
      start = s + 1;
    } else {
      ++count;
      start = end;
    }
  }
  return count;
}

uint64_t bitmap_continuous_zero_max_number(uint64_t* map, uint64_t size) {
  uint64_t best = 0;
  uint64_t start = 0;
  while (start < size) {
    const uint64_t z = FindNextZeroBit(map, size, start);
    if (z >= size) break;
    const uint64_t s = FindNextBit(map, size, z);
    if (s - z > best) best = s - z;
    start = s + 1;
  }
  return best;
}

}  // extern "C"
