// aes_process_check: the long AES-128-CBC round trip of the crypto library,
// meant to run as several processes at once, each with its own label.
#include <cstdio>
#include <cstring>

#include "compare_dump.h"
#include "roundtrip_common.h"

int main(int argc, char** argv) {
  // -h takes nothing after it: a word there is refused, not dropped.
  if (argc > 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fprintf(stderr, "%s: unexpected argument \"%s\" after %s\n", argv[0], argv[2], argv[1]);
    return 2;
  }
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf("%s anothernameofprocess \n", argv[0]);
    std::printf(
        "Runs the long AES-128-CBC round trip of the crypto library (100 passes over 16 MiB).\n"
        "  anothernameofprocess  a label of your choice (a name, not a file) that starts every line\n"
        "                        of this run, so that copies running at once can be told apart\n");
    return 0;
  }
  // Without a label nothing runs: the usage, and a status that says so.
  if (argc < 2) {
    std::fprintf(stderr, "%s: no label given\n", argv[0]);
    std::printf("%s anothernameofprocess \n", argv[0]);
    return 2;
  }
  // A label is a name; a word of option form is a mistyped option.
  if (argv[1][0] == '-') {
    std::fprintf(stderr, "%s: unknown option \"%s\" (it takes one label)\n", argv[0], argv[1]);
    return 2;
  }
  // One label: a second word is no part of it.
  if (argc > 2) {
    std::fprintf(stderr, "%s: unexpected argument \"%s\" (it takes one label)\n", argv[0], argv[2]);
    return 2;
  }
  const int rc = roundtrip::LongCheck(argv[1], 0x5A, "!!!!!");
  std::fflush(stdout);
  // Every pass is printed; any failed comparison fails the run.
  if (rc != 0) return rc;
  return AnyCompareFailed() ? -1 : 0;
}
