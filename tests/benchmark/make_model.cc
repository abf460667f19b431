// Writes the tests' small model file (test_model.h) to the path given.
#include <cstdio>
#include <cstring>

#include "test_model.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: %s <model.zno>\nWrites the test model y = x + c (float32 [1, 4]).\n", argv[0]);
    return argc == 2 ? 0 : 1;
  }
  bench_test::WriteOffsetModel(argv[1]);
  return 0;
}
