// znpcie_tool: one operation on a board per invocation (DMA, register
// access, messages, raw BAR access), with its outcome on standard output.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pcie_requests.h"
#include "platform/platform.h"
#include "tool_common.h"
#include "znpcie.h"

namespace zn {
namespace pcie_tools {

namespace {

// -1 reaches the shell as 255.
constexpr int kFail = -1;
constexpr char kProgram[] = "znpcie_tool";
constexpr uint64_t kU32 = 0xffffffffull;
constexpr uint64_t kU64 = ~0ull;

const char* const kUsage[] = {
    "znpcie_tool rddata board_index chip_index phyaddress len",
    "znpcie_tool wrdata board_index chip_index phy_address len data",
    "znpcie_tool rd_sysctrl_reg  board_index phyaddress ",
    "znpcie_tool wr_sysctrl_reg  board_index phy_address data",
    "znpcie_tool rd_prcm_reg  board_index phyaddress ",
    "znpcie_tool wr_prcm_reg  board_index phy_address data",
    "znpcie_tool rd_ddr_phy_reg  board_index phyaddress ",
    "znpcie_tool wr_ddr_phy_reg  board_index phy_address data",
    "znpcie_tool rd_ddr_ctrl_reg  board_index phyaddress ",
    "znpcie_tool wr_ddr_ctrl_reg  board_index phy_address data",
    "znpcie_tool host_vesk_inside_d2d  board_index chip_index dma_index s_phy_address d_phy_address size",
    ("znpcie_tool host_board_between_d2d  s_board_index d_board_index s_chip_index d_chip_index s_phy_address "
     "d_phy_address size"),
};

void PrintUsage() {
  for (const char* line : kUsage) std::printf("%s\n", line);
}

// why: one line that names the word or the count refused, before the
// system's own line and the usage.
int CommandError(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
  std::printf("input command error !\n");
  PrintUsage();
  return kFail;
}

// Arguments each subcommand reads after the board index.
struct Subcommand {
  const char* name;
  int args;
};
const Subcommand kSubcommands[] = {
    {"rddata", 3},          {"wrdata", 4},          {"rddata_d2d", 4},           {"wrdata_d2d", 4},
    {"rd_sysctrl_reg", 1},  {"wr_sysctrl_reg", 2},  {"rd_prcm_reg", 1},          {"wr_prcm_reg", 2},
    {"rd_ddr_phy_reg", 1},  {"wr_ddr_phy_reg", 2},  {"rd_ddr_ctrl_reg", 1},      {"wr_ddr_ctrl_reg", 2},
    {"test_io", 0},         {"get_bdf", 0},         {"host_d2d", 5},             {"host_vesk_inside_d2d", 5},
    {"host_board_between_d2d", 6},                  {"down_wait", 1},            {"down_send", 0},
    {"down_clear", 0},      {"up_send_wait", 1},    {"read_bar", 2},             {"write_bar", 3},
};

int64_t NowNs() {
  struct timespec ts;
  platform::ClockGetTime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void PrintRate(const char* direction, uint64_t length, int64_t start_ns) {
  const double elapsed = static_cast<double>(NowNs() - start_ns);
  const double rate = static_cast<double>(length) / elapsed * 1e9 / 1024 / 1024;
  std::printf("DMA %s Transfer Rate: %.2f M/s total_size=%ld M\n", direction, rate,
              static_cast<long>(length / 1048576));
}

// A register subcommand: the read and write functions of one window.
struct RegisterWindow {
  const char* name;
  int (*read)(znpcie_board_struct*, uint32_t, uint32_t*);
  int (*write)(znpcie_board_struct*, uint32_t, uint32_t);
};

int ReadDdrPhy(znpcie_board_struct* b, uint32_t offset, uint32_t* value) {
  uint16_t v = 0;
  const int rc = znpcie_read_ddr_phy_reg(b, offset, &v);
  *value = v;
  return rc;
}
int WriteDdrPhy(znpcie_board_struct* b, uint32_t offset, uint32_t value) {
  return znpcie_write_ddr_phy_reg(b, offset, static_cast<uint16_t>(value));
}

const RegisterWindow kWindows[] = {
    {"sysctrl", znpcie_read_sysctrl_reg, znpcie_write_sysctrl_reg},
    {"prcm", znpcie_read_prcm_reg, znpcie_write_prcm_reg},
    {"ddr_phy", ReadDdrPhy, WriteDdrPhy},  // 16-bit registers
    {"ddr_ctrl", znpcie_read_ddr_ctrl_reg, znpcie_write_ddr_ctrl_reg},
};

// rd_<window>_reg and wr_<window>_reg; -2 when the word names no window.
int RegisterCommand(const std::string& cmd, znpcie_board_struct* board, char** args) {
  for (const RegisterWindow& w : kWindows) {
    const bool read = cmd == std::string("rd_") + w.name + "_reg";
    const bool write = cmd == std::string("wr_") + w.name + "_reg";
    if (!read && !write) continue;
    NumberArgs n(kProgram);
    const uint64_t offset = n.Get(read ? "phyaddress" : "phy_address", args[0], 0, kU32);
    // The DDR PHY registers are 16 bits wide.
    uint32_t value = read ? 0 : static_cast<uint32_t>(n.Get("data", args[1], 0, w.read == ReadDdrPhy ? 0xffff : kU32));
    if (!n.ok()) return kFail;
    const int rc = read ? w.read(board, static_cast<uint32_t>(offset), &value)
                        : w.write(board, static_cast<uint32_t>(offset), value);
    const char* verb = read ? "read" : "write";
    if (rc != 0) {
      std::printf("znpcie_%s_%s_reg fail phy_address = 0x%lx\n", verb, w.name, static_cast<unsigned long>(offset));
      return kFail;
    }
    std::printf("znpcie_%s_%s_reg ok  address offset = 0x%x data = 0x%x\n", verb, w.name,
                static_cast<uint32_t>(offset), value);
    return 0;
  }
  return -2;
}

// A zeroed host buffer of a checked length; null, with the line said, when
// there is no memory for it.
HostBuffer BufferFor(uint64_t length) {
  HostBuffer buf = ZeroedBuffer(length);
  if (!buf) {
    std::printf("%s: len \"%llu\": no host memory for the buffer\n", kProgram, static_cast<unsigned long long>(length));
  }
  return buf;
}

int RdData(znpcie_board_struct* board, char** args) {
  NumberArgs n(kProgram);
  const int32_t chip = static_cast<int32_t>(n.Get("chip_index", args[0], 0, kMaxChip));
  const uint64_t addr = n.Get("phyaddress", args[1], 0, kU64);
  const uint64_t length = n.Get("len", args[2], 1, kMaxHostBuffer);
  if (!n.ok()) return kFail;
  const HostBuffer buf = BufferFor(length);
  if (!buf) return kFail;
  const int64_t start = NowNs();
  if (znpcie_dma_read(board, length, buf.get(), addr, chip) != 0) {
    std::printf("znpcie_dma_read fail phy_address = 0x%lx\n", static_cast<unsigned long>(addr));
    return kFail;
  }
  PrintRate("read", length, start);
  std::printf("znpcie_dma_read ok  %s \n", FirstBytes(buf.get(), length).c_str());
  return 0;
}

int WrData(znpcie_board_struct* board, char** args) {
  NumberArgs n(kProgram);
  const int32_t chip = static_cast<int32_t>(n.Get("chip_index", args[0], 0, kMaxChip));
  const uint64_t addr = n.Get("phy_address", args[1], 0, kU64);
  const uint64_t length = n.Get("len", args[2], 1, kMaxHostBuffer);
  const uint32_t data = static_cast<uint32_t>(n.Get("data", args[3], 0, kU32));
  if (!n.ok()) return kFail;
  const HostBuffer buf = BufferFor(length);
  if (!buf) return kFail;
  StoreWord(buf.get(), length, 0, data);
  if (length > 0x1000000) StoreWord(buf.get(), length, 0x1000000, data);
  const int64_t start = NowNs();
  if (znpcie_dma_write(board, length, buf.get(), addr, chip) != 0) return kFail;
  PrintRate("write", length, start);
  std::printf("znpcie_dma_write ok  %s \n", FirstBytes(buf.get(), length).c_str());
  return 0;
}

int D2d(znpcie_board_struct* board, bool read, char** args) {
  NumberArgs n(kProgram);
  const uint32_t chip = static_cast<uint32_t>(n.Get("chip_index", args[0], 0, kMaxChip));
  const uint64_t src = n.Get("s_phy_address", args[1], 0, kU64);
  const uint64_t dst = n.Get("d_phy_address", args[2], 0, kU64);
  const uint64_t length = n.Get("size", args[3], 1, kU64);
  if (!n.ok()) return kFail;
  const int64_t start = NowNs();
  const int rc = read ? znpcie_dma_read_d2d(board, length, src, dst, chip)
                      : znpcie_dma_write_d2d(board, length, src, dst, chip);
  if (rc != 0) {
    std::printf("znpcie_dma_%s_d2d fail s_phy_address = 0x%lx\n", read ? "read" : "write",
                static_cast<unsigned long>(src));
    return kFail;
  }
  PrintRate(read ? "read" : "write", length, start);
  return 0;
}

int BarCommand(znpcie_board_struct* board, bool write, char** args) {
  NumberArgs n(kProgram);
  const uint64_t bar = n.Get("bar", args[0], 0, kU64);
  const uint64_t offset = n.Get("offset", args[1], 0, kU64);
  const uint32_t data = write ? static_cast<uint32_t>(n.Get("data", args[2], 0, kU32)) : 0;
  if (!n.ok()) return kFail;
  zn_pcie_bar_request rec;
  std::memset(&rec, 0, sizeof rec);
  rec.bar = bar;
  rec.offset = offset;
  rec.length = 4;
  if (!write) {
    std::printf("read start bar:%ld  Offset:0x%lx \n", static_cast<long>(bar), static_cast<unsigned long>(offset));
    rec.word3 = 1;
    if (platform::Ioctl(board->fd, ZN_PCIE_REQ_BAR_READ, &rec) != 0 || rec.word4 != 0) {
      std::printf("read_bar fail \n");
      return 13;
    }
    std::printf("read end bar:%ld  Offset:0x%lx  data:0x%x\n", static_cast<long>(bar),
                static_cast<unsigned long>(offset), rec.read_data);
    return 0;
  }
  std::printf("write start bar:%ld  Offset:0x%lx data\xef\xbc\x9a" "0x%x  0x%x\n", static_cast<long>(bar),
              static_cast<unsigned long>(offset), data, data);
  rec.word3 = data;
  rec.word4 = 1;
  if (platform::Ioctl(board->fd, ZN_PCIE_REQ_BAR_WRITE, &rec) != 0 || rec.word5 != 0) {
    std::printf("write_bar fail \n");
    return 13;
  }
  std::printf("write end bar:%ld  Offset:0x%lx data\xef\xbc\x9a" "0x%x  0x%x\n", static_cast<long>(bar),
              static_cast<unsigned long>(offset), data, data);
  return 0;
}

// The subcommands that end by closing the board and exiting with their result.
int FirstGroup(const std::string& cmd, znpcie_board_struct* board, char** args) {
  if (cmd == "rddata") return RdData(board, args);
  if (cmd == "wrdata") return WrData(board, args);
  if (cmd == "rddata_d2d") return D2d(board, true, args);
  if (cmd == "wrdata_d2d") return D2d(board, false, args);
  const int rc = RegisterCommand(cmd, board, args);
  if (rc != -2) return rc;
  if (cmd == "down_wait") {
    NumberArgs n(kProgram);
    const uint32_t message = static_cast<uint32_t>(n.Get("message", args[0], 0, kU32));
    if (!n.ok()) return kFail;
    if (znpcie_vesk_down_msg_wait(board, message) != 0) {
      std::printf("down_wait fail \n");
      return kFail;
    }
    std::printf("down_wait ok\n");
    return 0;
  }
  if (cmd == "down_send") {
    if (znpcie_vesk_down_msg_send(board) != 0) {
      std::printf("down_send fail \n");
      return kFail;
    }
    std::printf("down_send ok\n");
    return 0;
  }
  if (cmd == "down_clear") {
    if (znpcie_vesk_down_msg_clear(board) != 0) {
      std::printf("down_clear fail \n");
      return kFail;
    }
    return 0;
  }
  if (cmd == "up_send_wait") {
    NumberArgs n(kProgram);
    const uint32_t message = static_cast<uint32_t>(n.Get("message", args[0], 0, kU32));
    if (!n.ok()) return kFail;
    int32_t mailbox = -1;
    if (znpcie_mailbox_open(&mailbox) != 0) {
      std::printf("znpcie_mailbox_open fail \n");
      return kFail;
    }
    const int sent = znpcie_vesk_up_msg_send_wait(mailbox, message);
    znpcie_mailbox_close(mailbox);
    std::printf(sent != 0 ? "up_wait fail \n" : "up_wait ok\n");
    return sent != 0 ? kFail : 0;
  }
  if (cmd == "read_bar") return BarCommand(board, false, args);
  if (cmd == "write_bar") return BarCommand(board, true, args);
  // A word that names no subcommand did nothing: a failure too.
  return CommandError("unknown subcommand \"" + cmd + "\"");
}

// The subcommands that exit directly.
int SecondGroup(const std::string& cmd, znpcie_board_struct* board, int32_t board_index, char** args) {
  if (cmd == "test_io") {
    zn_pcie_d2d_request rec;  // a zeroed 32-byte record
    std::memset(&rec, 0, sizeof rec);
    if (platform::Ioctl(board->fd, ZN_PCIE_REQ_D2D_READ, &rec) != 0) return 3;
    std::printf("test io ok\n");
    return 0;
  }
  if (cmd == "get_bdf") {
    uint32_t bdf = 0;
    if (znpcie_get_bdf(board, &bdf) != 0) return 3;
    std::printf("get_bdf ok  bdf = 0x%x\n", bdf);
    return 0;
  }
  NumberArgs n(kProgram);
  if (cmd == "host_d2d") {
    const uint32_t first = static_cast<uint32_t>(n.Get("first_selector", args[0], 0, kU32));
    const uint32_t second = static_cast<uint32_t>(n.Get("second_selector", args[1], 0, kU32));
    const uint64_t src = n.Get("s_phy_address", args[2], 0, kU64);
    const uint64_t dst = n.Get("d_phy_address", args[3], 0, kU64);
    const uint64_t size = n.Get("size", args[4], 1, kU64);
    if (!n.ok()) return kFail;
    if (znpcie_dma_host_d2d(board, size, src, dst, first, second) != 0) return 3;
    std::printf("znpcie_dma_host_d2d ok\n");
    return 0;
  }
  if (cmd == "host_vesk_inside_d2d") {
    const uint32_t chip = static_cast<uint32_t>(n.Get("chip_index", args[0], 0, kMaxChip));
    const uint32_t dma = static_cast<uint32_t>(n.Get("dma_index", args[1], 0, 1));
    const uint64_t src = n.Get("s_phy_address", args[2], 0, kU64);
    const uint64_t dst = n.Get("d_phy_address", args[3], 0, kU64);
    // The request carries a 32-bit size.
    const uint32_t size = static_cast<uint32_t>(n.Get("size", args[4], 1, kU32));
    if (!n.ok()) return kFail;
    if (znpcie_dma_host_vesk_inside_d2d(board, size, src, dst, chip, dma) != 0) return 3;
    std::printf("znpcie_dma_host_vesk_inside_d2d ok\n");
    return 0;
  }
  // host_board_between_d2d: the board index is the source board.
  (void)board_index;
  const int32_t dst_index = static_cast<int32_t>(n.Get("d_board_index", args[0], 0, kMaxBoard));
  const uint32_t src_chip = static_cast<uint32_t>(n.Get("s_chip_index", args[1], 0, kMaxChip));
  const uint32_t dst_chip = static_cast<uint32_t>(n.Get("d_chip_index", args[2], 0, kMaxChip));
  const uint64_t src = n.Get("s_phy_address", args[3], 0, kU64);
  const uint64_t dst = n.Get("d_phy_address", args[4], 0, kU64);
  const uint32_t size = static_cast<uint32_t>(n.Get("size", args[5], 1, kU32));
  if (!n.ok()) return kFail;
  znpcie_board_struct dst_board;
  std::memset(&dst_board, 0, sizeof dst_board);
  if (znpcie_open(&dst_board, dst_index) != 0) {
    std::printf("znpcie_open fail\n");
    return kFail;
  }
  const int rc = znpcie_dma_host_board_between_d2d(board, &dst_board, size, src, dst, src_chip, dst_chip);
  if (rc != 0) return 3;
  std::printf("znpcie_dma_host_board_between_d2d ok\n");
  return 0;
}

}  // namespace

int ZnpcieToolMain(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    // Help takes nothing after it: a word there is refused, not dropped.
    if (argc > 2) return CommandError(std::string("unexpected argument \"") + argv[2] + "\" after " + argv[1]);
    PrintUsage();
    return 0;
  }
  if (argc < 2) return CommandError("no subcommand given");
  const std::string cmd = argv[1];
  const Subcommand* sub = nullptr;
  for (const Subcommand& s : kSubcommands) {
    if (cmd == s.name) sub = &s;
  }
  // Refused before a board is opened: a mistyped subcommand, or a count of
  // arguments other than the subcommand's (a word past them would be dropped).
  if (sub == nullptr) return CommandError("unknown subcommand \"" + cmd + "\"");
  if (argc < 3) return CommandError(cmd + ": no board_index given");
  if (argc - 3 < sub->args) {
    return CommandError(cmd + " takes " + std::to_string(sub->args) + " argument(s) after board_index, " +
                        std::to_string(argc - 3) + " given");
  }
  if (argc - 3 > sub->args) return CommandError(cmd + ": unexpected argument \"" + argv[3 + sub->args] + "\"");
  const bool up_send_wait = cmd == "up_send_wait";
  // Boards are 0 to 9; up_send_wait talks to the mailbox and takes any index.
  NumberArgs n(kProgram);
  const int32_t board_index =
      static_cast<int32_t>(n.Get("board_index", argv[2], 0, up_send_wait ? INT32_MAX : kMaxBoard));
  if (!n.ok()) return kFail;
  if (zn::platform::CheckDie() != 0) return 1;
  znpcie_board_struct board;
  std::memset(&board, 0, sizeof board);
  board.fd = -1;
  bool opened = false;
  if (static_cast<uint64_t>(board_index) <= kMaxBoard) {
    if (znpcie_open(&board, board_index) == 0) {
      opened = true;
    } else if (!up_send_wait) {
      std::printf("znpcie_open fail\n");
      return kFail;
    }
  }
  const bool second_group = cmd == "test_io" || cmd == "get_bdf" || cmd == "host_d2d" ||
                            cmd == "host_vesk_inside_d2d" || cmd == "host_board_between_d2d";
  char** args = argv + 3;
  if (second_group) return SecondGroup(cmd, &board, board_index, args);
  const int rc = FirstGroup(cmd, &board, args);
  if (opened) znpcie_close(&board, board_index);
  std::fflush(stdout);
  return rc;
}

}  // namespace pcie_tools
}  // namespace zn
