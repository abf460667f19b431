// What the crypto library round-trip checks share: the fixed test key and IV,
// the request record filled the checks' way, their compare and dump, and
// the command line of those that take no arguments.
#ifndef ZN_CRYPTO_CHECKS_ROUNDTRIP_COMMON_H_
#define ZN_CRYPTO_CHECKS_ROUNDTRIP_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "zncrypto.h"

namespace roundtrip {

// Test vectors, not secrets: they protect nothing and only make a round trip
// reproducible. The file tools never use them.
inline constexpr unsigned char kTestKey[32] = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
inline constexpr unsigned char kTestIv[16] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10,
                                              0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// Ends the compare-fail lines of the checks (aes_process_check has its own,
// shorter one).
inline constexpr char kFailMarks[] = "!!!!!!!!!!!!!!!!!!!!!!";

// The record with every field the checks set: mode, data, key (null for an
// efuse key, whose length is still given), the test IV, direction and key
// source; reserved fields 0.
zncrypto_request MakeRequest(uint32_t mode, const void* input, uint64_t input_len, void* output,
                             const unsigned char* key, uint64_t key_len, uint32_t encrypt, uint32_t key_source,
                             uint32_t key_group);

// 0 when the first n bytes are equal; otherwise the first differing index and
// at most 16 bytes of each from there, and -1 (recorded for the exit status,
// AnyCompareFailed).
int compare_data(const unsigned char* a, const unsigned char* b, size_t n);

// The long AES-128-CBC check of aes_process_check and of each thread of
// aes_thread_check: 16 MiB of fill, a first encryption as reference, then 100
// passes of encrypt, compare, decrypt, compare. Every line starts with
// prefix and a blank; fail_marks ends the compare-fail lines. 0, or -1 after
// an allocation or library failure (the line printed). A failed comparison
// does not stop the passes; it is recorded for the exit status
// (AnyCompareFailed).
int LongCheck(const std::string& prefix, unsigned char fill, const char* fail_marks);

// The command line of a check that takes no arguments: -h or --help prints
// usage (what the check does) and gives 0; any other argument, a word
// after -h included, is refused with one line and gives 2; -1 when there is
// none and the check goes on.
inline int NoArguments(int argc, char** argv, const char* what) {
  if (argc < 2) return -1;
  const bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
  if (help && argc == 2) {
    std::printf("Usage: %s\n%s\n", argv[0], what);
    return 0;
  }
  std::fprintf(stderr, "%s: unexpected argument \"%s\" (it takes none; -h for help)\n", argv[0], argv[help ? 2 : 1]);
  return 2;
}

}  // namespace roundtrip

#endif  // ZN_CRYPTO_CHECKS_ROUNDTRIP_COMMON_H_
