// Helpers of the image conversion tests: pseudo-random pictures and numpy
// references run by the Debian interpreter on files in the test's folder.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace zn_test {

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(byte(gen));
  return v;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string s = ReadFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline bool HavePythonNumpy() {
  return access(ZN_PYTHON, X_OK) == 0 && RunProgram({ZN_PYTHON, "-c", "import numpy"}).exit_code == 0;
}

// Runs a Python snippet (numpy imported as np) with the given arguments.
inline RunResult Numpy(const std::string& code, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {ZN_PYTHON, "-c", "import sys\nimport numpy as np\n" + code};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// A buffer of exactly the size a caller provides, followed by guard bytes
// that no call may change: libyuv is not instrumented, so an address
// sanitizer does not see its writes past a buffer, but the guard does.
class Guarded {
 public:
  static constexpr size_t kGuard = 256;
  static constexpr uint8_t kFill = 0xAB, kGuardByte = 0xE5;
  explicit Guarded(size_t n, uint32_t seed = 0)
      : n_(n), bytes_(seed != 0 ? RandomBytes(n + kGuard, seed) : std::vector<uint8_t>(n + kGuard, kFill)) {
    for (size_t i = n; i < bytes_.size(); ++i) bytes_[i] = kGuardByte;
  }
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return n_; }
  // The first changed guard byte's offset past the end, or -1.
  long Overrun() const {
    for (size_t i = n_; i < bytes_.size(); ++i) {
      if (bytes_[i] != kGuardByte) return static_cast<long>(i - n_);
    }
    return -1;
  }
  // True when no byte of the buffer itself changed from the fill.
  bool Untouched() const {
    for (size_t i = 0; i < n_; ++i) {
      if (bytes_[i] != kFill) return false;
    }
    return true;
  }

 private:
  size_t n_;
  std::vector<uint8_t> bytes_;
};

// Largest absolute difference of two equally long byte vectors.
inline int MaxAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = a.size() == b.size() ? 0 : 256;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

}  // namespace zn_test

namespace zn_test {

// numpy: BT.601 limited-range YUV to RGB with full-size u and v planes, in
// double arithmetic, each channel through float32, truncated and clamped.
constexpr char kNumpyYuvToRgb[] = R"PY(
def to_rgb(y, u, v):
    y, u, v = (p.astype(np.float64) for p in (y, u, v))
    d = (y - 16) * 1.164
    chans = (d + (v - 128) * 1.596, d - (u - 128) * 0.391 - (v - 128) * 0.813, d + (u - 128) * 2.018)
    return np.stack([np.clip(np.trunc(c.astype(np.float32)), 0, 255).astype(np.uint8) for c in chans], -1)
def up(p, h, w):
    return np.repeat(np.repeat(p, 2, 0), 2, 1)[:h, :w]
)PY";

}  // namespace zn_test
