// pcie_auto_start: the per-board start sequence on one thread per board, the
// die address map and the report of started boards.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boardstart/boardstart.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace {

using std::chrono::milliseconds;

// System-control registers of a board (offsets within its block).
constexpr uint32_t kRegSegment = 0x710, kRegOsUp = 0x714, kRegDiesFinished = 0x718, kRegDiesStarted = 0x71C,
                   kRegBoardNumber = 0x720, kRegProductId = 0x72C;

// Time limits in die seconds; the product id is polled every 60 ms and the
// other registers every millisecond.
constexpr int kProductLimit = 60, kOsLimit = 60, kDiesLimit = 120;
constexpr milliseconds kProductPace{60}, kRegisterPace{1};

struct Octets {
  unsigned a, b, c, d;
};
// Splits a packed address with the first octet on top: 0x01020304 gives a = 1, b = 2, c = 3, d =
// 4.
Octets OctetsOf(uint32_t v) { return {v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF}; }

// Builds text for messages only. Commands run from the argument vector, so nothing depends on
// quoting here.
std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Runs a network command from its argument vector; true when it exited with 0.
bool RunNetworkCommand(const std::vector<std::string>& argv) {
  // Starts at -1 so that a status which was never filled in cannot pass for exit code 0.
  int status = -1;
  return zn::platform::RunProgram(argv, nullptr, &status) == 0 && status == 0;
}

// The board failed before die 0 ran: only its number stays in the word.
void EndBoard(device_info* d, znpcie_board_struct* board) {
  // Bits 0 to 3 end up clear, so board 2 gets 0x200 and the map writer later reports all four
  // parts as failed. Pass a null board when the open failed, since there is nothing to close then.
  d->status_word = d->device_id << 8;
  if (board != nullptr) znpcie_close(board, static_cast<int32_t>(d->device_id));
}

// Takes one board from open to its final status word, which is the thread's only result; the
// returned pointer is always null. Each step needs the one before it: bl2, product id, DDR
// configurations, die 0's images, die 0's up signal, host network, other dies. Up to die 0's
// signal a failure goes through EndBoard and leaves no status bits. After it, failures only leave
// their own bits clear. Each path past a successful open must close the board.
void* threadFunction(void* arg) {
  device_info* d = static_cast<device_info*>(arg);
  const int b = static_cast<int>(d->device_id);
  znpcie_board_struct board;
  std::memset(&board, 0, sizeof board);
  if (znpcie_open(&board, b) != 0) {
    EndBoard(d, nullptr);
    log_message(ERROR, "board %d :open fail.", b);
    return nullptr;
  }
  std::printf("board %d start\n", b);
  log_message(INFO, "board %d start.", b);
  ImageLoader loader;
  loader.setZnPCIeBoard(&board);

  const uint32_t seg = d->network_segment;
  const Octets o = OctetsOf(seg);
  std::printf("board %d network_segment 0x%x %u.%u.%u.%u \n", b, seg, o.a, o.b, o.c, o.d);
  log_message(INFO, "board %d network_segment 0x%x %u.%u.%u.%u .", b, seg, o.a, o.b, o.c, o.d);
  // The segment and the board number are written before any boot image is loaded.
  znpcie_write_sysctrl_reg(&board, kRegSegment, seg);
  znpcie_write_sysctrl_reg(&board, kRegBoardNumber, d->device_id);

  log_message(INFO, "board %d bl2 transfer start", b);
  if (loader.bringupBoardOS_bl2(d->image_dir) != 0) return EndBoard(d, &board), nullptr;
  log_message(INFO, "board %d bl2 transfer end", b);

  uint32_t product = 0;
  // Zero means no id yet. WaitForRegister also turns a failed read into 0, so a read error just
  // leads to another poll.
  if (!boardstart::WaitForRegister(&board, kRegProductId, [](uint32_t v) { return v != 0; }, kProductLimit,
                                   kProductPace, &product)) {
    EndBoard(d, &board);
    std::printf("board %d vesk0 read product timeout \n", b);
    log_message(ERROR, "board %d vesk0 read product timeout .", b);
    return nullptr;
  }
  const int p = static_cast<int>(product);
  log_message(INFO, "board %d product_id = %d", b, p);
  log_message(INFO, "board %d trainning start", b);
  // The product id picks the folder: id 129 and k = 1 give
  // <image_dir>/ddr_config_bin/129/ddr1_cfg.bin. This is why the id must be known before the DDR
  // step.
  char ddr_path[3][512];
  for (int k = 0; k < 3; ++k) {
    std::snprintf(ddr_path[k], sizeof ddr_path[k], "%s/%s/%d/ddr%d_cfg.bin", d->image_dir, "ddr_config_bin", p, k);
    log_message(INFO, "board %d ddr%d path = %s", b, k, ddr_path[k]);
  }
  for (int k = 0; k < 3; ++k) {
    log_message(INFO, "board %d ddr%d trainning start", b, k);
    if (loader.ddr_trainning(k, ddr_path[k]) != 0) {
      EndBoard(d, &board);
      log_message(ERROR, "board %d :ddr%d trainning fail.", b, k);
      return nullptr;
    }
  }
  log_message(INFO, "board %d trainning end", b);
  char dtb_dir[512];
  std::snprintf(dtb_dir, sizeof dtb_dir, "%s/%s/%d/", d->image_dir, "dtb", p);
  log_message(INFO, "board %d dtb path = %s", b, dtb_dir);
  // die 0's images go in only after all three DDR configurations have succeeded.
  if (loader.bringupBoardOS_vesk0(d->image_dir, static_cast<int>(d->load_addr_selector), dtb_dir) != 0) {
    return EndBoard(d, &board), nullptr;
  }
  log_message(INFO, "board %d sdk transfer ok", b);

  uint32_t v = 0;
  const auto is_one = [](uint32_t x) { return x == 1; };
  if (!boardstart::WaitForRegister(&board, kRegOsUp, is_one, kOsLimit, kRegisterPace, &v)) {
    EndBoard(d, &board);
    std::printf("board %d vesk0 timeout \n", b);
    log_message(ERROR, "board %d vesk0 timeout .", b);
    return nullptr;
  }
  std::printf("board %d vesk0 ok \n", b);
  log_message(INFO, "board %d vesk0 ok .", b);

  // Bit 0 holds only when both commands succeeded.
  char address[16];
  // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
  std::snprintf(address, sizeof address, "%u.%u.%u.%u", o.a, o.b, o.c, o.d);
  const std::string iface = "ceth" + std::to_string(b);
  const std::vector<std::string> ifconfig = {"sudo", "ifconfig", iface, address};
  const std::string cmd = Joined(ifconfig);
  uint32_t net = 0;
  if (RunNetworkCommand(ifconfig)) {
    std::printf("board %d :%s ok。\n", b, cmd.c_str());
    log_message(INFO, "board %d :%s ok .", b, cmd.c_str());
    net = 1;
  } else {
    std::printf("board %d :%s fail。\n", b, cmd.c_str());
    log_message(ERROR, "board %d :%s fail.", b, cmd.c_str());
  }
  // Runs even when ifconfig failed, but success here leaves net unchanged, so it cannot make up
  // for that failure; failure clears it.
  if (RunNetworkCommand({"sudo", "tc", "qdisc", "add", "dev", iface, "root", "pfifo_fast"})) {
    std::printf("board %d :%s qdisc pfifo_fas ok。\n", b, cmd.c_str());
    log_message(INFO, "board %d :%s qdisc pfifo_fas ok.", b, cmd.c_str());
  } else {
    std::printf("board %d :%s qdisc pfifo_fas fail。\n", b, cmd.c_str());
    log_message(ERROR, "board %d :%s qdisc pfifo_fas fail.", b, cmd.c_str());
    net = 0;
  }

  // The shift binds tighter than the bitwise or. Bit 1 is set because die 0 has reported up; board
  // 3 with a working network gives 0x303.
  const uint32_t base = d->device_id << 8 | 2 | net;
  if (boardstart::WaitForRegister(&board, kRegDiesFinished, is_one, kDiesLimit, kRegisterPace, &v)) {
    std::printf("board %d vesk1 vesk2 ok \n", b);
    log_message(INFO, "board %d vesk1 vesk2 ok .", b);
    uint32_t started = 0;
    znpcie_read_sysctrl_reg(&board, kRegDiesStarted, &started);
    // Bits 0 and 1 of the register become bits 2 and 3 of the word: started = 3 turns 0x303 into
    // 0x30F. The finished signal alone does not set them, so a die that finished without starting
    // stays marked as failed.
    d->status_word = base | (started & 3) << 2;
    znpcie_close(&board, b);
    return nullptr;
  }
  // On a timeout the network and die 0 results are kept, and the other two dies count as not
  // started.
  d->status_word = base;
  znpcie_close(&board, b);
  std::printf("board %d vesk1 vesk2 timeout \n", b);
  log_message(ERROR, "board %d vesk1 vesk2 timeout .", b);
  return nullptr;
}

}  // namespace

namespace boardstart {

// Reads before it looks at the clock, so the register is tested at least once. Both times are cut
// to whole seconds and the difference must exceed the limit: with 60 it gives up at a difference
// of 61, which is between 60 and 61 real seconds plus the last pause and read.
bool WaitForRegister(znpcie_board_struct* board, uint32_t offset, const std::function<bool(uint32_t)>& accept,
                     int limit_seconds, std::chrono::nanoseconds pace, uint32_t* value) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto start = duration_cast<seconds>(zn::platform::MonotonicNow()).count();
  for (;;) {
    uint32_t v = 0;
    // An accept that takes 0 would also take a failed read. The caller's value is written only on
    // success.
    if (znpcie_read_sysctrl_reg(board, offset, &v) != 0) v = 0;
    if (accept(v)) {
      if (value != nullptr) *value = v;
      return true;
    }
    if (duration_cast<seconds>(zn::platform::MonotonicNow()).count() - start > limit_seconds) return false;
    zn::platform::SleepFor(pace);
  }
}

// Each thread gets a pointer into devices, so the vector must not grow or shrink until this
// returns. prepare runs on the calling thread just before its board's thread is created, while
// threads of earlier boards may already be running, so it should touch only its own record.
void RunBoardThreads(std::vector<device_info>& devices, void* (*body)(void*),
                     const std::function<bool(device_info&, size_t)>& prepare) {
  std::vector<pthread_t> threads(devices.size());
  std::vector<bool> started(devices.size(), false);
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!prepare(devices[i], i)) continue;
    const int rc = pthread_create(&threads[i], nullptr, body, &devices[i]);
    if (rc != 0) {
      std::printf("ERROR; return code from pthread_create() is %d i = %d\n", rc, static_cast<int>(i));
      continue;
    }
    started[i] = true;
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    // Handles of skipped or uncreated threads were never filled in and must not be joined. Once
    // the joins are done, the caller can read the records without a lock.
    if (started[i]) pthread_join(threads[i], nullptr);
  }
}

}  // namespace boardstart

// Reports the count for the whole host through board 0. It opens its own handle, and gives -1 when
// the open or the report fails.
int set_board_start_status(int count) {
  znpcie_board_struct board;
  std::memset(&board, 0, sizeof board);
  if (znpcie_open(&board, 0) != 0) {
    log_message(ERROR, "board 0 :open fail.");
    return -1;
  }
  const int rc = znpcie_set_board_start_status(&board, 1, count);
  if (rc == 0) {
    log_message(ERROR, "board 0 :set_board_start_status ok.");
  } else {
    log_message(ERROR, "board 0：znpcie_set_board_start_status fail.");
  }
  znpcie_close(&board, 0);
  return rc == 0 ? 0 : -1;
}

// Turns the status words into the address map, then logs what failed and reports the good boards.
// It must run after the board threads have been joined. An empty list still replaces the map, with
// an empty file, and reports 0.
void create_device_ip_map_file(std::vector<device_info>& devices) {
  if (devices.empty()) {
    std::printf("服务器没有连接板卡\n");
    log_message(ERROR, "服务器没有连接板卡");
  }
  std::string text;
  char line[64];
  static const char* const kKeys[] = {"host_ip", "vesk0_ip", "vesk1_ip", "vesk2_ip"};
  for (const device_info& d : devices) {
    std::snprintf(line, sizeof line, "[board%u]\n", (d.status_word >> 8) & 0xFF);
    text += line;
    for (int bit = 0; bit < 4; ++bit) {
      if ((d.status_word & (1u << bit)) == 0) continue;
      const Octets o = OctetsOf(d.network_segment);
      // The bit number is also the distance from the host's address: with a last octet of 1 the
      // host has 1 and dies 0 to 2 have 2, 3 and 4. Parts whose bit is clear get no line.
      std::snprintf(line, sizeof line, "%s=%u.%u.%u.%u\n", kKeys[bit], o.a, o.b, o.c, (o.d + bit) & 0xFF);
      text += line;
    }
  }
  // Written beside the old map and renamed over it, so a reader meets the old
  // map or the new one; when it cannot be written, no stale map stays.
  if (zn::platform::WriteFileReplacing(kDeviceIpMapPath, text) != 0) {
    ::unlink(zn::platform::MapPath(kDeviceIpMapPath).c_str());
    std::printf("device ip map file %s create fail\n", kDeviceIpMapPath);
    log_message(ERROR, "device ip map file %s create fail.", kDeviceIpMapPath);
    // Without a map the driver is told 0 boards, even if some did start.
    set_board_start_status(0);
    return;
  }
  static const char* const kFailures[] = {"board %d: host ip 配置失败", "board %d: vesk0启动失败",
                                          "board %d: vesk1启动失败", "board %d: vesk2启动失败"};
  int count = static_cast<int>(devices.size());
  for (const device_info& d : devices) {
    const int b = static_cast<int>((d.status_word >> 8) & 0xFF);
    bool failed = false;
    for (int bit = 0; bit < 4; ++bit) {
      if ((d.status_word & (1u << bit)) != 0) continue;
      failed = true;
      char message[96];
      // The format comes from the table, so each entry must contain exactly one %d and no other
      // conversion.
      std::snprintf(message, sizeof message, kFailures[bit], b);
      std::printf("%s\n", message);
      log_message(ERROR, "%s.", message);
    }
    // failed counts as 0 or 1, so a board loses one however many parts are missing: of three
    // boards, one with 0x203 leaves 2.
    count -= failed;
  }
  set_board_start_status(count);
}

// Starts all boards and waits for them. 0 means the sequence ran, not that every board started;
// the status words tell that. Refused arguments return 1 before the log is opened or result is
// touched.
extern "C" int pcie_auto_start(const char* image_directory, uint32_t base_address, uint32_t* result) {
  std::vector<device_info> devices = search_device();
  // Keeps address sums from carrying into the next octet. The last octet needs room for + 3, hence
  // 252. The third rises by one per board: 250 with five boards passes, with six it is refused.
  if ((base_address & 0xFF) > 252 || ((base_address >> 8) & 0xFF) + devices.size() > 255) return 1;
  if (image_directory == nullptr || std::strlen(image_directory) >= sizeof devices[0].image_dir) {
    std::printf("image directory is missing or has 256 characters or more\n");
    return 1;
  }
  // The log has to be open before the threads start, since they write to it, and it is closed only
  // after the last message.
  init_log(kBringupLogPath);
  boardstart::RunBoardThreads(devices, threadFunction, [&](device_info& d, size_t i) {
    d.load_addr_selector = 0;
    std::snprintf(d.image_dir, sizeof d.image_dir, "%s", image_directory);
    // Adding 256 raises the third octet by one, so each board has its own segment with the same
    // last octet.
    d.network_segment = base_address + static_cast<uint32_t>(i) * 256;
    d.list_index = static_cast<uint32_t>(i);
    std::printf("devices[i].network_segment 0x%x\n", d.network_segment);
    log_message(INFO, "devices[i].network_segment 0x%x.", d.network_segment);
    return true;
  });
  // A non-null result needs room for 1 + 5 * n words: the board count, then for each board the
  // status word, the host address and three die addresses. An address is 0 when its bit is clear.
  // For k = 1 the mask is 4, die 1's bit, and the address is segment + 2.
  if (result != nullptr) {
    result[0] = static_cast<uint32_t>(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
      const device_info& d = devices[i];
      uint32_t* w = result + 1 + 5 * i;
      w[0] = d.status_word;
      w[1] = (d.status_word & 1) ? d.network_segment : 0;
      for (uint32_t k = 0; k < 3; ++k) w[2 + k] = (d.status_word & (2u << k)) ? d.network_segment + k + 1 : 0;
    }
  }
  create_device_ip_map_file(devices);
  log_message(INFO, "complete \n");
  close_log();
  return 0;
}
