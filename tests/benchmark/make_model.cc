// Writes one of the tests' small model files (test_model.h) to the path given:
// the offset model, or with --all-types the model with an output of every
// element type.
#include <cstdio>
#include <cstring>
#include <string>

#include "test_model.h"

int main(int argc, char** argv) {
  const bool all_types = argc == 3 && std::strcmp(argv[1], "--all-types") == 0;
  if ((argc != 2 && !all_types) || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr,
                 "usage: %s [--all-types] <model.zno>\n"
                 "Writes the test model y = x + c (float32 [1, 4]), or with --all-types y_T = x_T + x_T for\n"
                 "every element type T of a graph document plus a bool output.\n",
                 argv[0]);
    return argc == 2 ? 0 : 1;
  }
  if (all_types) {
    bench_test::WriteAllTypesModel(argv[2]);
  } else {
    bench_test::WriteOffsetModel(argv[1]);
  }
  return 0;
}
