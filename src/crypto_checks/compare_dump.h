// The byte comparison of the crypto check programs: the first difference is
// printed with a hex dump of both sides from there. The engine check and the
// library round-trip checks differ only in how many bytes they show. Every
// failed comparison is also remembered for the process: the checks print all
// their results and go on, and the exit status then tells a script that
// something failed.
#ifndef ZN_CRYPTO_CHECKS_COMPARE_DUMP_H_
#define ZN_CRYPTO_CHECKS_COMPARE_DUMP_H_

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

// Set by every failed comparison of this process (threads included).
inline std::atomic<bool>& CompareFailedFlag() {
  static std::atomic<bool> failed{false};
  return failed;
}

// True when any comparison failed since the start (or the last clear).
inline bool AnyCompareFailed() { return CompareFailedFlag().load(); }

// For a check run again within one process.
inline void ClearCompareFailures() { CompareFailedFlag().store(false); }

// Each byte as two hex digits, then a newline.
inline void DumpHexLine(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) std::printf("%02x", p[i]);
  std::printf("\n");
}

// 0 when the first n bytes are equal; otherwise "compare fail begin at
// index:<i>", at most `shown` bytes of a and of b from i, and -1.
inline int CompareAndDump(const unsigned char* a, const unsigned char* b, size_t n, size_t shown) {
  // The long checks compare 16 MiB at a time: the byte walk only finds where.
  if (n == 0 || std::memcmp(a, b, n) == 0) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      std::printf("compare fail begin at index:%d\n", static_cast<int>(i));
      const size_t count = n - i < shown ? n - i : shown;
      DumpHexLine(a + i, count);
      DumpHexLine(b + i, count);
      CompareFailedFlag().store(true);
      return -1;
    }
  }
  return 0;
}

#endif  // ZN_CRYPTO_CHECKS_COMPARE_DUMP_H_
