// znpcie_op_bench: DMA traffic from up to 64 threads over one board, each on
// its own device range, with the data checked in the write-then-read mode.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tool_common.h"
#include "znpcie.h"

namespace zn {
namespace pcie_tools {

namespace {

constexpr int kFail = -1;
constexpr int kMaxThreads = 64;
constexpr char kProgram[] = "znpcie_op_bench";

struct BenchSetup {
  znpcie_board_struct* board;
  long type;
  int32_t chip;
  uint64_t size;
  uint64_t runs;  // 0: until the process is stopped
  uint32_t data;
};

struct ThreadArg {
  const BenchSetup* setup;
  uint64_t phy_address;
  std::atomic<bool>* failed;
};

// The tail of a progress line: the first bytes read for type 0, else nothing.
std::string Tail(const BenchSetup& s, const uint8_t* buf) {
  if (s.type != 0) return "\n";
  return " :read data " + FirstBytes(buf, s.size) + "\n";
}

// One iteration of type 2: write one random byte everywhere, read back, compare.
bool WriteReadCompare(const BenchSetup& s, uint64_t addr, long i, uint8_t* out, uint8_t* back) {
  const int byte = std::rand() & 0xff;
  std::memset(out, byte, s.size);
  if (znpcie_dma_write(s.board, s.size, out, addr, s.chip) != 0) {
    std::printf("znpcie_dma_write fail phy_address = 0x%lx  i = %d data = %d\n", static_cast<unsigned long>(addr),
                static_cast<int>(i), byte);
    return false;
  }
  if (znpcie_dma_read(s.board, s.size, back, addr, s.chip) != 0) {
    const uint64_t n = s.size;
    const uint8_t* b = back;
    std::printf("znpcie_dma_read fail phy_address = 0x%lx i = %d  data = %d\n", static_cast<unsigned long>(addr),
                static_cast<int>(i), byte);
    if (n > 0) std::printf("%d-%d-%d-%d-%d-%d-%d\n", b[0], b[n / 8], b[n / 4], b[n / 2], b[n / 2 + n / 8], b[n / 2 + n / 4],
                b[n - 1]);
    return false;
  }
  for (uint64_t w = 0; w < s.size / 4; ++w) {
    uint32_t got, should;
    std::memcpy(&got, back + 4 * w, 4);
    std::memcpy(&should, out + 4 * w, 4);
    if (got != should) {
      std::printf("data err @index %d, got 0x%x, should be 0x%x\n", static_cast<int>(w), got, should);
      std::printf("compare_data error: chipid%d  phy_address=0x%lx\n", s.chip, static_cast<unsigned long>(addr));
      return false;
    }
  }
  return true;
}

void* BenchThread(void* p) {
  const ThreadArg& arg = *static_cast<ThreadArg*>(p);
  const BenchSetup& s = *arg.setup;
  const uint64_t addr = arg.phy_address;
  // The read-back buffer only for type 2.
  const HostBuffer buf = ZeroedBuffer(s.size);
  const HostBuffer back = s.type == 2 ? ZeroedBuffer(s.size) : nullptr;
  if (!buf || (s.type == 2 && !back)) {
    std::printf("%s: transfer_size \"%llu\": no host memory for the buffers, phy_address = 0x%lx\n", kProgram,
                static_cast<unsigned long long>(s.size), static_cast<unsigned long>(addr));
    arg.failed->store(true);
    return nullptr;
  }
  if (s.type == 1) StoreWord(buf.get(), s.size, 0, s.data);
  const char* word = s.type == 0 ? "read" : "write";
  long i = 0;
  for (; s.runs == 0 || static_cast<uint64_t>(i) < s.runs;) {
    bool ok = true;
    if (s.type == 0) {
      ok = znpcie_dma_read(s.board, s.size, buf.get(), addr, s.chip) == 0;
      if (!ok) {
        std::printf("znpcie_dma_read fail phy_address = 0x%lx i = %d \n", static_cast<unsigned long>(addr),
                    static_cast<int>(i));
      }
    } else if (s.type == 1) {
      ok = znpcie_dma_write(s.board, s.size, buf.get(), addr, s.chip) == 0;
      if (!ok) {
        std::printf("znpcie_dma_write fail phy_address = 0x%lx  i = %d \n", static_cast<unsigned long>(addr),
                    static_cast<int>(i));
      }
    } else if (s.type == 2) {
      ok = WriteReadCompare(s, addr, i, buf.get(), back.get());
    }
    if (!ok) {
      arg.failed->store(true);
      return nullptr;
    }
    ++i;
    if (i % 100 == 0) {
      std::printf("%s phy_address = 0x%lx i = %ld %s", word, static_cast<unsigned long>(addr), i,
                  Tail(s, buf.get()).c_str());
    }
  }
  std::printf("%s phy_address = 0x%lx i = %ld  okokokokokokokok   %s", word, static_cast<unsigned long>(addr), i,
              Tail(s, buf.get()).c_str());
  return nullptr;
}

void UsageLines() {
  std::printf("input command error !\n");
  std::printf(
      "znpcie_op_bench threads_number run_number type(0:read 1:wirte 2:read and write) board_index chip_index "
      "phy_address transfer_size data(only write)\n");
}

// why: one line that names the count or the word refused, before the
// system's own line and the usage.
int CommandError(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
  UsageLines();
  return kFail;
}

}  // namespace

int ZnpcieOpBenchMain(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    // Help takes nothing after it: a word there is refused, not dropped.
    if (argc > 2) return CommandError(std::string("unexpected argument \"") + argv[2] + "\" after " + argv[1]);
    UsageLines();
    return 0;
  }
  if (argc - 1 <= 2) return CommandError(std::to_string(argc - 1) + " of its 7 or 8 arguments given");
  // Every number is checked before the board is opened or memory taken.
  NumberArgs n(kProgram);
  const long type = static_cast<long>(n.Get("type", argv[3], 0, 2));
  if (!n.ok()) return kFail;
  const int takes = type == 1 ? 8 : 7;
  if (argc - 1 < takes) {
    return CommandError("type " + std::to_string(type) + " takes " + std::to_string(takes) + " arguments, " +
                        std::to_string(argc - 1) + " given");
  }
  if (argc - 1 > takes) {
    return CommandError("unexpected argument \"" + std::string(argv[takes + 1]) + "\" (type " + std::to_string(type) +
                        " takes " + std::to_string(takes) + ")");
  }
  const uint64_t threads_arg = n.Get("threads_number", argv[1], 0, ~0ull);
  if (!n.ok()) return kFail;
  if (threads_arg > kMaxThreads && threads_arg <= INT32_MAX) {
    std::printf("threads_number = %d  error\n", static_cast<int>(threads_arg));
    return kFail;
  }
  if (threads_arg < 1 || threads_arg > kMaxThreads) {
    n.Refuse("threads_number", argv[1], "out of range 1.." + std::to_string(kMaxThreads));
    return kFail;
  }
  const int threads = static_cast<int>(threads_arg);
  BenchSetup setup;
  setup.type = type;
  setup.runs = n.Get("run_number", argv[2], 0, ~0ull);
  const int32_t board_index = static_cast<int32_t>(n.Get("board_index", argv[4], 0, kMaxBoard));
  setup.chip = static_cast<int32_t>(n.Get("chip_index", argv[5], 0, kMaxChip));
  const uint64_t first = n.Get("phy_address", argv[6], 0, ~0ull);
  setup.size = n.Get("transfer_size", argv[7], 1, kMaxHostBuffer);
  setup.data = type == 1 ? static_cast<uint32_t>(n.Get("data", argv[8], 0, 0xffffffffull)) : 0;
  // Thread i works from first + i * size: the last range must end inside the
  // 64-bit address space (size <= 2^31 and threads <= 64: no overflow here).
  if (n.ok() && setup.size * static_cast<uint64_t>(threads) > ~0ull - first) {
    n.Refuse("phy_address", argv[6], "the ranges of " + std::to_string(threads) + " threads of transfer_size " +
                                         argv[7] + " pass the end of the address space");
  }
  if (!n.ok()) return kFail;
  if (zn::platform::CheckDie() != 0) return 1;
  znpcie_board_struct board;
  std::memset(&board, 0, sizeof board);
  if (znpcie_open(&board, board_index) != 0) {
    std::printf("znpcie_open fail\n");
    return kFail;
  }
  setup.board = &board;
  std::atomic<bool> failed{false};
  std::vector<ThreadArg> args;
  for (int t = 0; t < threads; ++t) args.push_back(ThreadArg{&setup, first + static_cast<uint64_t>(t) * setup.size, &failed});
  std::vector<pthread_t> ids;
  for (int t = 0; t < threads; ++t) {
    pthread_t id;
    const int rc = pthread_create(&id, nullptr, BenchThread, &args[static_cast<size_t>(t)]);
    if (rc != 0) {
      std::printf("ERROR; return code from pthread_create() is %d\n", rc);
      std::fflush(stdout);
      std::exit(kFail);
    }
    ids.push_back(id);
  }
  for (pthread_t id : ids) pthread_join(id, nullptr);
  std::printf("All threads completed.\n");
  znpcie_close(&board, board_index);
  std::fflush(stdout);
  // A thread that stopped on a failure is not a success of the run.
  return failed.load() ? kFail : 0;
}

}  // namespace pcie_tools
}  // namespace zn
