// NumPy .npy files through the benchmark tool's reader, from a file (its
// entry) and from an in-memory stream; a loaded array must hold exactly the
// bytes its header describes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "cnpy.h"
#include "fuzz_util.h"

namespace {

void Check(const cnpy111::NpyArray& arr) {
  uint64_t count = 1;
  for (uint64_t d : arr.shape) count *= d;
  if (count != arr.value_count || arr.num_bytes() != count * arr.word_size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Check(cnpy111::npy_load(zn_fuzz::WriteScratchFile("input.npy", data, size)));
  } catch (const std::exception&) {
  }
  if (size == 0) return 0;
  FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (fp == nullptr) return 0;
  try {
    Check(cnpy111::load_the_npy_file(fp));
  } catch (const std::exception&) {
  }
  std::fclose(fp);
  return 0;
}
