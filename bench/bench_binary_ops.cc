// Add, Sub, Mul and Maximum through the registry, the way the graph runtime
// calls them: the plugin is created and configured once, then every
// iteration derives the output shape from the inputs and runs. Cases: float32 and int32; same
// shape, row broadcast and scalar broadcast; 64 Ki, 1 Mi and 16 Mi elements; and a per-channel
// broadcast of an image, [1,3,224,224] with [1,3,1,1] (the preprocess sample model's pattern), and
// the same channel-last, [1,224,224,3] with [3].
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "op_bench.h"
#include "opregister/registry.h"

namespace {

constexpr long kRow = 1024;      // length of the broadcast row
constexpr long kImageSide = 224;  // the channel form's images: [1, 3, side, side]

struct Form {
  const char* name;
  std::vector<long> (*lhs)(long n);
  std::vector<long> (*rhs)(long n);
  bool image;  // run at the one image size only
};

const Form kForms[] = {
    {"same", [](long n) { return std::vector<long>{n / kRow, kRow}; },
     [](long n) { return std::vector<long>{n / kRow, kRow}; }, false},
    {"row", [](long n) { return std::vector<long>{n / kRow, kRow}; }, [](long) { return std::vector<long>{kRow}; },
     false},
    {"scalar", [](long n) { return std::vector<long>{n}; }, [](long) { return std::vector<long>{}; }, false},
    {"channel", [](long n) { return std::vector<long>{1, 3, n / (3 * kImageSide), kImageSide}; },
     [](long) { return std::vector<long>{1, 3, 1, 1}; }, true},
    {"channel_last", [](long n) { return std::vector<long>{1, n / (3 * kImageSide), kImageSide, 3}; },
     [](long) { return std::vector<long>{3}; }, true},
};

long Count(const std::vector<long>& shape) {
  long n = 1;
  for (long d : shape) n *= d;
  return n;
}

// Operator tensors live in the runtime's memory pools, whose blocks are
// 128-byte aligned; the benchmark's buffers are aligned the same way.
template <typename T>
struct AlignedBuffer {
  explicit AlignedBuffer(long n)
      : size(static_cast<size_t>(n)),
        data(static_cast<T*>(std::aligned_alloc(128, (std::max<size_t>(1, size) * sizeof(T) + 127) / 128 * 128))) {}
  ~AlignedBuffer() { std::free(data); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  size_t size;
  T* data;
};

template <typename T>
void RunCase(benchmark::State& state, const std::string& key, const Form& form, HX_DataType dtype) {
  const long n = state.range(0);
  const std::vector<long> ls = form.lhs(n), rs = form.rhs(n);
  AlignedBuffer<T> a(Count(ls)), b(Count(rs)), c(n);
  for (size_t i = 0; i < a.size; ++i) a.data[i] = static_cast<T>(i % 251);
  for (size_t i = 0; i < b.size; ++i) b.data[i] = static_cast<T>(i % 13);
  for (size_t i = 0; i < c.size; ++i) c.data[i] = T(0);
  // Bytes that must move: both inputs read once, the output written once.
  RunOpLoop(state, key, "", {Tensor(a.data, ls, dtype, 0), Tensor(b.data, rs, dtype, 0)}, c.data, dtype,
            static_cast<int64_t>((a.size + b.size + c.size) * sizeof(T)));
}

void RegisterAll() {
  for (const char* op : {"Add", "Sub", "Mul", "Maximum"}) {
    for (const auto& form : kForms) {
      for (int type = 0; type < 2; ++type) {
        const std::string key = std::string(op) + (type == 0 ? "_float" : "_int32_t");
        const std::string name = key + "/" + form.name;
        const Form* f = &form;
        auto* b = type == 0 ? benchmark::RegisterBenchmark(name.c_str(), [key, f](benchmark::State& s) {
          RunCase<float>(s, key, *f, HX_Float32);
        })
                            : benchmark::RegisterBenchmark(name.c_str(), [key, f](benchmark::State& s) {
                                RunCase<int32_t>(s, key, *f, HX_Int32);
                              });
        if (f->image) {
          b->Arg(3 * kImageSide * kImageSide);
        } else {
          b->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);
        }
        b->UseRealTime()->Unit(benchmark::kMicrosecond);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  return zn_bench::RunBenchmarkMain(argc, argv);
}
