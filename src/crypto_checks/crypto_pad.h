// Block rounding shared by the crypto programs: the padding a length needs to
// reach a multiple of a power-of-two block, and the padded length.
#ifndef ZN_CRYPTO_CHECKS_CRYPTO_PAD_H_
#define ZN_CRYPTO_CHECKS_CRYPTO_PAD_H_

#include <cstddef>

// block - (n mod block), or 0 when n is already a multiple of block.
inline size_t needpad(size_t n, size_t block = 16) {
  const size_t rem = n & (block - 1);
  return rem == 0 ? 0 : block - rem;
}

inline size_t padedlen(size_t n, size_t block = 16) { return n + needpad(n, block); }

#endif  // ZN_CRYPTO_CHECKS_CRYPTO_PAD_H_
