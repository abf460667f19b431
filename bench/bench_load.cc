// One load of a model file through the runtime API (Zno::LoadZnoModel, as an
// application loads one), timed and with the peak memory it adds; or, as the
// bound a load cannot beat, one read of the file with the CRC-32 check over
// its bytes. bench/compare_load.py runs it per model and mode, one process
// each, since a process's peak memory only grows.
//
// usage: bench_load [--warmup MODEL] [--read-crc | --run | --runs N] MODEL
//
// Prints one JSON line: "seconds" of the load (or read and check), "bytes" of
// the file, "peak_added_kib" (the process's peak resident memory during the
// load less its resident memory before; the warm-up model, loaded and dropped
// first, brings the libraries, the emulated die and the runtime's pools in,
// so that the figure is the load's own), "status" (the load's HX_ErrorCode; 0
// for --read-crc). With --run, after the figures are taken, the loaded model
// runs once on inputs of zeros: "run_status" (its HX_ErrorCode) and
// "output_sum" (the sum of its float32 outputs' elements). With --runs N it
// runs once more untimed and then N times: "run_seconds" is the fastest of
// the N (bench/compare_scale.py). Exit 0 when the
// load or read (and the run) succeeded, 1 otherwise, 2 on a usage error.
//
// Under callgrind the process's whole life is cut into phases, one dump
// each, named by the phase: start (start-up and the warm-up model), load
// (the load and its figures), info (the model information calls), blocks
// (the caller's blocks and tensors), first_run, runs (the timed runs),
// read_out (the outputs summed), free_blocks (the blocks and the run's
// records freed), release (the JSON line and the model's release), and what
// runs after main returns, callgrind's own dump at the program's end
// (tests/bench/test_costs.py counts them). A mark ends the phase before it
// and starts the next: nothing is zeroed or left out between two phases, so
// every instruction of the program is in one phase. Outside valgrind the
// marks are a few instructions that do nothing.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hx_rt/hx_rt.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "tools/ARM/HXDevMem.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Ends the phase that ran since the last mark (or the start) and starts the
// next one.
#define ZN_PHASE_END(name) CALLGRIND_DUMP_STATS_AT(name)
#else
#define ZN_PHASE_END(name) ((void)(name))
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The process's resident memory and its peak since the last reset, in KiB,
// from /proc/self/status.
long StatusKib(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') kib = std::strtol(line + n + 1, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// Starts the peak over from the present resident size (writing 5 to
// clear_refs resets it), so that the peak after the load is the load's own
// even when the start-up went higher; falls back to the peak so far.
long ResetPeakKib() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  const bool reset = f != nullptr && std::fputs("5", f) >= 0;
  if (f != nullptr && std::fclose(f) != 0) return StatusKib("VmHWM");
  return reset ? StatusKib("VmRSS") : StatusKib("VmHWM");
}

int Usage(FILE* out, int status) {
  std::fprintf(out,
               "usage: bench_load [--warmup MODEL] [--read-crc | --run | --runs N] MODEL\n"
               "Loads MODEL once with Zno::LoadZnoModel on device 0 (after loading and dropping the warm-up\n"
               "model) and prints one JSON line: seconds, bytes, peak_added_kib, status.\n"
               "  --read-crc  read MODEL into memory and compute the CRC-32 over it instead of loading it\n"
               "  --run       then run the model once on inputs of zeros: run_status, output_sum\n"
               "  --runs N    as --run, then N timed runs: run_seconds, the fastest of them\n"
               "Exit status: 0 done, 1 the load, read or run failed, 2 usage error.\n");
  return status;
}

// One block of device 0 with a process view, zero-filled.
class Block {
 public:
  explicit Block(size_t size) : size_(size > 0 ? size : 1) {
    void* phy = nullptr;
    void* handle = nullptr;
    if (HXDevMemMalloc(&phy, size_, 0u) != 0 || phy == nullptr) return;
    mem_.phy_address = reinterpret_cast<uintptr_t>(phy);
    if (HXDevAddrMap(phy, size_, &vir_, 0, 0u) != 0 || HXGetResource(0u, &handle) != 0 || handle == nullptr) return;
    mem_.resource = *static_cast<znmem_resource_struct*>(handle);
    mem_.dev_id = 0;
    mem_.vir_address = vir_;
    mem_.mem_size = size_;
    std::memset(vir_, 0, size_);
    ok_ = true;
  }
  ~Block() {
    void* phy = reinterpret_cast<void*>(static_cast<uintptr_t>(mem_.phy_address));
    if (vir_ != nullptr) HXDevAddrUnmap(phy, vir_, size_, 0u);
    if (phy != nullptr) HXDevMemFree(phy, 0u);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  bool ok() const { return ok_; }
  const HX_DeviceMem& mem() const { return mem_; }
  const void* data() const { return vir_; }

 private:
  size_t size_;
  HX_DeviceMem mem_{};
  void* vir_ = nullptr;
  bool ok_ = false;
};

// Runs the loaded model on inputs of zeros, once, or with timed > 0 once
// untimed and then timed times, the fastest of those in *fastest; the sum of
// its float32 outputs' elements in *sum. The model information an
// application asks for first (the inputs and outputs, the entry functions)
// is one phase.
int RunOnce(hx_rt::Zno& zno, double* sum, int timed = 0, double* fastest = nullptr) {
  hx_rt::Params info;
  int rc = zno.CallFunc("getinfo", info);
  hx_rt::ModelIOInfo io;
  if (rc == HX_SUCCESS && !hx_rt::detail::ValueConverter<hx_rt::ModelIOInfo>::To(info.result, &io)) {
    rc = HX_UNKNOWN_ERROR;
  }
  [[maybe_unused]] const hx_rt::ZnoConfigInfo config = zno.GetZnoConfigInfo();  // as an application asks
  ZN_PHASE_END("info");
  if (rc != HX_SUCCESS) return rc;
  std::vector<std::unique_ptr<Block>> blocks;
  std::vector<hx_rt::Tensor> in, out;
  for (size_t i = 0; i < io.input_names.size(); ++i) {
    blocks.push_back(std::make_unique<Block>(static_cast<size_t>(io.input_bytes[i])));
    if (!blocks.back()->ok()) return HX_UNKNOWN_ERROR;
    in.emplace_back(blocks.back()->mem(), io.input_shapes[i], io.input_types[i]);
  }
  for (size_t i = 0; i < io.output_names.size(); ++i) {
    blocks.push_back(std::make_unique<Block>(static_cast<size_t>(io.output_bytes[i])));
    if (!blocks.back()->ok()) return HX_UNKNOWN_ERROR;
    out.emplace_back(blocks.back()->mem(), io.output_shapes[i], io.output_types[i]);
  }
  hx_rt::Params p;
  p.args["input"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From({in});
  p.args["output"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From({out});
  ZN_PHASE_END("blocks");
  rc = zno.CallFunc("run", p);
  ZN_PHASE_END("first_run");
  for (int i = 0; rc == HX_SUCCESS && i < timed; ++i) {
    const auto start = Clock::now();
    rc = zno.CallFunc("run", p);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (i == 0 || seconds < *fastest) *fastest = seconds;
  }
  if (timed > 0) ZN_PHASE_END("runs");
  *sum = 0;
  for (size_t i = 0; i < io.output_names.size(); ++i) {
    if (io.output_types[i] != HX_Float32) continue;
    const auto* f = static_cast<const float*>(blocks[io.input_names.size() + i]->data());
    for (int64_t j = 0; j < io.output_bytes[i] / 4; ++j) *sum += f[j];
  }
  ZN_PHASE_END("read_out");
  p = hx_rt::Params();
  info = hx_rt::Params();
  io = hx_rt::ModelIOInfo();
  in.clear();
  out.clear();
  blocks.clear();
  ZN_PHASE_END("free_blocks");
  return rc;
}

// The file read whole into memory and its CRC-32 (zlib's, the one the model
// file container checks).
bool ReadWithCrc(const std::string& path, unsigned long* bytes, unsigned long* crc) {
  const int fd = zn::platform::OpenRegularFile(path);
  if (fd < 0) {
    std::fprintf(stderr, "bench_load: %s\n", zn::platform::UserFileError(path, errno).c_str());
    return false;
  }
  // A regular file's size is its own (the open refused devices and FIFOs),
  // so one buffer of that size holds it, as a reader of the whole file has.
  // The figure is a model file's read: what does not start as one (the
  // zip container's local header) is refused before a byte more is read.
  unsigned char head[4] = {};
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || head[0] != 'P' || head[1] != 'K' ||
      head[2] != 3 || head[3] != 4) {
    std::fprintf(stderr, "bench_load: %s: not a model file\n", path.c_str());
    ::close(fd);
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 0;
  const size_t size = ok ? static_cast<size_t>(st.st_size) : 0;
  std::unique_ptr<unsigned char, decltype(&std::free)> buf(static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1)),
                                                           &std::free);
  ok = ok && buf != nullptr;
  size_t done = 0;
  while (ok && done < size) {
    const ssize_t n = ::read(fd, buf.get() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return false;
  *bytes = static_cast<unsigned long>(size);
  *crc = crc32_z(0, buf.get(), size);
  return true;
}

// The model file's size in bytes, 0 when it is not a regular file.
unsigned long RegularFileBytes(const std::string& path) {
  const int fd = zn::platform::OpenRegularFile(path);
  if (fd < 0) return 0;
  struct stat st;
  const unsigned long bytes = ::fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_size) : 0;
  ::close(fd);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string warmup, model;
  bool read_crc = false, run = false;
  int timed_runs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--help" || a == "-h") && i + 1 < argc) {
      // Help takes nothing after it: a word there is refused, not dropped.
      std::fprintf(stderr, "bench_load: unexpected argument \"%s\" after %s\n", argv[i + 1], a.c_str());
      return 2;
    }
    if (a == "--help" || a == "-h") return Usage(stdout, 0);
    if (a == "--read-crc") {
      read_crc = true;
    } else if (a == "--run") {
      run = true;
    } else if (a == "--runs" && i + 1 < argc) {
      run = true;
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || n < 1 || n > 1000) {
        std::fprintf(stderr, "bench_load: --runs takes a count from 1 to 1000\n");
        return Usage(stderr, 2);
      }
      timed_runs = static_cast<int>(n);
    } else if (a == "--warmup" && i + 1 < argc) {
      warmup = argv[++i];
    } else if (!a.empty() && a[0] != '-' && model.empty()) {
      model = a;
    } else {
      std::fprintf(stderr, "bench_load: unexpected argument %s\n", a.c_str());
      return Usage(stderr, 2);
    }
  }
  if (model.empty() || (run && read_crc)) {
    std::fprintf(stderr, model.empty() ? "bench_load: no MODEL given\n" : "bench_load: --read-crc and --run exclude each other\n");
    return Usage(stderr, 2);
  }
  if (zn::platform::CheckDie() != 0) return 1;

  if (!warmup.empty()) {
    hx_rt::Zno zno;
    if (zno.LoadZnoModel(warmup, 0, "", 0) != HX_SUCCESS) {
      std::fprintf(stderr, "bench_load: the warm-up model %s does not load\n", zn::platform::PrintableFileName(warmup).c_str());
      return 1;
    }
  }
  ZN_PHASE_END("start");
  const long before = ResetPeakKib();
  unsigned long bytes = 0, crc = 0;
  int status = 0;
  bool ok = false;
  auto zno = std::make_unique<hx_rt::Zno>();  // dropped after the figures are taken
  const auto start = Clock::now();
  if (read_crc) {
    ok = ReadWithCrc(model, &bytes, &crc);
  } else {
    status = zno->LoadZnoModel(model, 0, "", 0);
    ok = status == HX_SUCCESS;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long added = StatusKib("VmHWM") - before;
  if (!read_crc) {
    bytes = RegularFileBytes(model);
  }
  ZN_PHASE_END("load");
  int run_status = 0;
  double sum = 0, run_seconds = 0;
  if (ok && run) {
    run_status = RunOnce(*zno, &sum, timed_runs, &run_seconds);
    if (run_status != HX_SUCCESS) {
      std::fprintf(stderr, "bench_load: running %s failed (%d)\n", zn::platform::PrintableFileName(model).c_str(),
                   run_status);
    }
  }
  std::printf("{\"seconds\": %.6f, \"bytes\": %lu, \"peak_added_kib\": %ld, \"status\": %d, \"crc\": %lu", seconds,
              bytes, added, status, crc);
  if (run) std::printf(", \"run_status\": %d, \"output_sum\": %.1f", run_status, sum);
  if (timed_runs > 0) std::printf(", \"run_seconds\": %.6f", run_seconds);
  std::printf("}\n");
  std::fflush(stdout);
  zno.reset();
  ZN_PHASE_END("release");
  if (!ok) std::fprintf(stderr, "bench_load: %s %s failed (%d)\n", read_crc ? "reading" : "loading", zn::platform::PrintableFileName(model).c_str(),
                        status);
  return ok && (!run || run_status == HX_SUCCESS) ? 0 : 1;
}
