// pcie_second_stage: on die 0, starts dies 1 and 2 (inner device nodes 0 and
// 1) the way the host starts a board, bridges their network links, and
// reports the outcome to the host through die 0's own system-control
// registers (with the "devmem" tool) and to the driver.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boardstart/boardstart.h"
#include "platform/platform.h"

namespace {

constexpr char kImageDirectory[] = "/opt/vesk_image";
// System-control registers of an inner die.
constexpr uint32_t kRegSegment = 0x710, kRegResult = 0x714, kRegFinished = 0x718, kRegBoardNumber = 0x720,
                   kRegProductId = 0x72C;
constexpr int kFinishedLimit = 60;  // die seconds
constexpr std::chrono::milliseconds kPace{1};
// Inner dies: device node 0 is die 1, node 1 is die 2.
constexpr int kInnerDies = 2;

// Result flags: die 1 started and bridged, die 2 the same, the bits for the host.
int vesk2_result = 0;
int vesk3_result = 0;
int vesk23_result = 0;

// Runs the program and copies the first line of its output (at most 63
// characters) into the 64-byte output. 0, or -1 when it cannot be started.
int get_command(const std::vector<std::string>& argv, char* output) {
  std::string text;
  int status = 0;
  output[0] = '\0';
  if (zn::platform::RunProgram(argv, &text, &status) != 0) {
    std::printf("Failed to execute the command \r");
    return -1;
  }
  std::snprintf(output, 64, "%s", text.substr(0, std::min(text.find('\n'), text.size())).c_str());
  return 0;
}

int RunStatus(const std::vector<std::string>& argv) {
  int status = -1;
  return zn::platform::RunProgram(argv, nullptr, &status) == 0 ? status : -1;
}

// Both link commands run; true when both succeeded.
bool BridgeLink(const char* die, const char* iface) {
  bool ok = true;
  const std::vector<std::vector<std::string>> commands = {{"ip", "link", "set", "dev", iface, "master", "br0"},
                                                          {"ip", "link", "set", "dev", iface, "up"}};
  for (const auto& argv : commands) {
    if (RunStatus(argv) != 0) {
      std::string text;
      for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
      std::printf("%s:%s 命令执行失败。\n", die, text.c_str());
      ok = false;
    }
  }
  return ok;
}

void* threadFunction(void* arg) {
  device_info* d = static_cast<device_info*>(arg);
  const int j = static_cast<int>(d->device_id);
  znpcie_board_struct board;
  std::memset(&board, 0, sizeof board);
  if (znpcie_open(&board, j) != 0) return nullptr;
  log_message(INFO, "board %d start.", j);
  ImageLoader loader;
  loader.setZnPCIeBoard(&board);

  char out[64];
  if (get_command({"devmem", "0x2840720"}, out) != 0) {
    std::printf("read board id fail");
    log_message(INFO, "board %d :read board id fail", j);
  }
  znpcie_write_sysctrl_reg(&board, kRegBoardNumber, static_cast<uint32_t>(std::strtoul(out, nullptr, 0)));

  int product = 0;
  if (get_command({"devmem", "0x1060050"}, out) != 0) {
    std::printf("read product id fail");
    log_message(INFO, "board %d :read product id fail", j);
  } else {
    product = static_cast<int>(std::strtoul(out, nullptr, 0) & 0x7F);
    znpcie_write_sysctrl_reg(&board, kRegProductId, static_cast<uint32_t>(product));
    log_message(INFO, "board %d :product id = %d", j, product);
    if (RunStatus({"devmem", "0x284072C", "32", std::to_string(product)}) != 0) {
      log_message(INFO, "board %d :vesk0 set product fail", j);
    }
  }

  std::printf("chip %d network_segment %d\n", j, static_cast<int>(d->network_segment));
  znpcie_write_sysctrl_reg(&board, kRegSegment, d->network_segment);

  log_message(INFO, "board %d bl2 transfer start", j);
  if (loader.bringupBoardOS_bl2(d->image_dir) != 0) {
    znpcie_close(&board, j);
    return nullptr;
  }
  log_message(INFO, "board %d bl2 transfer end", j);
  log_message(INFO, "board %d trainning start", j);
  char ddr_path[3][512];
  for (int k = 0; k < 3; ++k) {
    std::snprintf(ddr_path[k], sizeof ddr_path[k], "%s/%s/%d/ddr%d_cfg.bin", d->image_dir, "ddr_config_bin", product,
                  k);
    log_message(INFO, "board %d ddr%d path = %s", j, k, ddr_path[k]);
  }
  for (int k = 0; k < 3; ++k) {
    if (loader.ddr_trainning(k, ddr_path[k]) != 0) {
      log_message(INFO, "board %d ddr %d trainning fail", j, k);
      znpcie_close(&board, j);
      return nullptr;
    }
    log_message(INFO, "board %d ddr %d trainning end", j, k);
  }
  log_message(INFO, "board %d trainning end", j);
  char dtb_dir[512];
  std::snprintf(dtb_dir, sizeof dtb_dir, "%s/%s/%d/", d->image_dir, "dtb", product);
  log_message(INFO, "board %d dtb path = %s", j, dtb_dir);
  if (loader.bringupBoardOS_vesk1(d->image_dir, 0, dtb_dir) != 0) {
    znpcie_close(&board, j);
    return nullptr;
  }
  log_message(INFO, "board %d sdk transfer ok", j);

  int result = 0;
  uint32_t v = 0;
  if (!boardstart::WaitForRegister(&board, kRegFinished, [](uint32_t x) { return x == 1; }, kFinishedLimit, kPace,
                                   &v)) {
    std::printf("chip %d timeout\n", j);
    log_message(INFO, "chip %d timeout", j);
  } else {
    znpcie_read_sysctrl_reg(&board, kRegResult, &v);
    result = static_cast<int>(v);
    std::printf("chip %d vesk1 vesk2 _result = %d ss\n", j, result);
  }

  const bool die1 = j == 0;
  std::printf(die1 ? "chip %d vesk1 result = %d\n" : "chip %d vesk2 result = %d\n", j, result);
  const char* name = die1 ? "vesk1" : "vesk2";
  if (result == 1) {
    if (BridgeLink(name, die1 ? "ceth0" : "ceth1")) {
      (die1 ? vesk2_result : vesk3_result) = 1;
      std::printf("%s 启动成功\n", name);
      log_message(INFO, "%s 启动成功", name);
    }
  } else {
    std::printf("%s 启动失败\n", name);
  }
  znpcie_close(&board, j);
  return nullptr;
}

int vesk1_net_congfig() {
  int count = 0;
  if (vesk2_result == 1) {
    vesk23_result = 1;
    count = 1;
  }
  if (vesk3_result == 1) {
    vesk23_result |= 2;
    ++count;
  }
  char bits[16];
  std::snprintf(bits, sizeof bits, "%x", static_cast<unsigned>(vesk23_result));
  RunStatus({"devmem", "0x284071C", "w", bits});
  RunStatus({"devmem", "0x2840718", "w", "0x1"});
  return set_board_start_status(count);
}

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: pcie_second_stage SEGMENT\n"
               "  Starts dies 1 and 2 of this board from %s and reports to the host.\n"
               "  SEGMENT: the board's network segment as an unsigned decimal number.\n",
               kImageDirectory);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  // The segment must be a whole unsigned 32-bit decimal number.
  char* end = nullptr;
  errno = 0;
  const unsigned long long segment = argc == 2 && argv[1][0] >= '0' && argv[1][0] <= '9'
                                         ? std::strtoull(argv[1], &end, 10) : 0;
  if (argc != 2 || end == nullptr || *end != '\0' || errno != 0 || segment > 0xFFFFFFFFull) {
    if (argc < 2) {
      std::fprintf(stderr, "pcie_second_stage: no SEGMENT given\n");
    } else if (argc > 2) {
      std::fprintf(stderr, "pcie_second_stage: unexpected argument \"%s\" (it takes one SEGMENT)\n", argv[2]);
    } else {
      std::fprintf(stderr, "pcie_second_stage: SEGMENT \"%s\" is not an unsigned 32-bit decimal number\n", argv[1]);
    }
    Usage(stderr);
    return 1;
  }
  // After the argument: a refused one makes no die.
  if (zn::platform::CheckDie() != 0) return 1;
  std::vector<device_info> dies = search_device();
  init_log(kBringupLogPath);
  boardstart::RunBoardThreads(dies, threadFunction, [&](device_info& d, size_t i) {
    if (d.device_id >= static_cast<uint32_t>(kInnerDies)) {
      log_message(INFO, "board %d is not an inner die of this board, ignored", static_cast<int>(d.device_id));
      return false;
    }
    d.load_addr_selector = 0;
    std::snprintf(d.image_dir, sizeof d.image_dir, "%s", kImageDirectory);
    d.network_segment = static_cast<uint32_t>(segment);
    d.list_index = static_cast<uint32_t>(i);
    return true;
  });
  vesk1_net_congfig();
  log_message(INFO, "complete \n");
  close_log();
  return 0;
}
