// znsmi: prints the die's core power, board and on-chip temperatures, device
// memory zones and the device memory each process holds, once or refreshed
// every 3 s until SIGINT or SIGTERM.
#include <argp.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/platform.h"
#include "znhwmon/hwmon.h"
#include "znhwmon/process_names.h"
#include "znhwmon/znmm_collector.h"
#include "znmem.h"

namespace {

const char znsmi_program_version[] = "znsmi v2.4.2";
const char kDoc[] = "zndm  -- a cli program which manage the t2/t5a/t8 device on the system";

// Written by the signal handler and read by the refresh loop in deal_with_request. volatile
// sig_atomic_t is the type a handler may store to portably.
volatile sig_atomic_t running = 1;

void handle_sigterm(int) { running = 0; }

struct arguments {
  int silent;
  int verbose;
  int list_all_device;
  int perf;
  int list_fw_info;
  int reset;
  int user_id;
  // Set by the options that name a request, but not by -v or -s, so "znsmi -v" alone still gets
  // the default report that main selects.
  int any_request;
};

const struct argp_option kOptions[] = {
    {"verbose", 'v', nullptr, 0, "Produce verbose output", 0},
    {"silent", 's', nullptr, 0, "Don't produce any output", 0},
    {"list", 'l', nullptr, 0, "list all the t2/t5a/t8 device", 0},
    {"perf", 'p', nullptr, 0, "show all the t2/t5a/t8 device perf", 0},
    {"firmware", 'f', nullptr, 0, "list firmware info of all the t2/t5a/t8 device", 0},
    {"reset", 'r', nullptr, 0, "reset the t2/t5a/t8 device specified by device id", 0},
    {"user-id", 'U', "0/1/2/3/...", 0, "specify a user id of the device", 0},
    // README promises -h beside --help for every program; argp gives -? only.
    {nullptr, 'h', nullptr, 0, "Give this help list (as --help)", -1},
    {nullptr, 0, nullptr, 0, nullptr, 0}};

// argp calls this once per option or word, and also with keys of its own, such as the one for the
// end of the arguments. Those must get ARGP_ERR_UNKNOWN, which tells argp that they weren't
// handled here.
error_t parse_opt(int key, char* arg, struct argp_state* state) {
  auto* a = static_cast<arguments*>(state->input);
  switch (key) {
    case 'v':
      a->verbose = 1;
      break;
    case 's':
      a->silent = 1;
      break;
    case 'l':
      a->list_all_device = 1;
      a->any_request = 1;
      break;
    case 'p':
      a->perf = 1;
      a->any_request = 1;
      break;
    case 'f':
      a->list_fw_info = 1;
      a->any_request = 1;
      break;
    case 'r':
      a->reset = 1;
      a->any_request = 1;
      break;
    case 'U': {
      // A device id is a decimal number: "x" or "1x" would otherwise be
      // taken as device 0 or 1.
      char* end = nullptr;
      const long id = std::strtol(arg, &end, 10);
      // strtol skips leading blanks and takes a sign, so the first character is tested separately;
      // that also refuses an empty argument. *end catches trailing text, and the upper limit keeps
      // the cast to int in range, since strtol returns LONG_MAX for numbers too large for it.
      if (arg[0] < '0' || arg[0] > '9' || *end != '\0' || id > 1000000) {
        argp_error(state, "-U takes a device id (0, 1, ...), not \"%s\"", arg);
      }
      a->user_id = static_cast<int>(id);
      a->any_request = 1;
      break;
    }
    case 'h':
      // With these flags argp prints the help and ends the program with status 0.
      argp_state_help(state, state->out_stream, ARGP_HELP_STD_HELP);
      break;
    case ARGP_KEY_ARG:
      std::printf("state->arg_num: %d\n", state->arg_num);
      // Flushed before the write to stderr, so that the two messages keep their order when both
      // streams go to the same place and stdout is buffered.
      std::fflush(stdout);
      // The word itself, which the line above does not show.
      std::fprintf(stderr, "znsmi: unexpected argument \"%s\" (options only)\n", arg);
      argp_usage(state);
      break;
    default:
      return ARGP_ERR_UNKNOWN;
  }
  return 0;
}

// Each cell takes its width plus three characters, for the bar and a blank on either side, and the
// closing bar adds one. Four columns of 7 give 28 + 12 + 1 = 41.
int calcLineLength(const int* widths, int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += widths[i];
  return sum + 3 * n + 1;
}

void outputBoardLine(char ch, int length) {
  std::string line = "+";
  // length counts both plus signs, so 41 gives 39 fill characters. The test keeps a small length
  // from turning into a huge size_t.
  line.append(static_cast<size_t>(length > 2 ? length - 2 : 0), ch);
  line += "+\n";
  std::fputs(line.c_str(), stdout);
}

// The process's name as the die's process table shows it.
std::string get_process_name_by_pid(int pid) {
  const int host = find_host_pid(pid);
  char fallback[64];
  // The fallback is in place first because ReadProcessName leaves name alone when it fails, which
  // includes the -1 that find_host_pid returns without /proc.
  std::snprintf(fallback, sizeof fallback, "Process with id %d not found", host);
  std::string name = fallback;
  ReadProcessName(host, &name);
  return name;
}

void outputCorePowerInfo(const HwMonData& p) {
  const int w[] = {7, 7, 7, 7};
  const int len = calcLineLength(w, 4);
  outputBoardLine('-', len);
  std::printf("| %*s | %*s | %*s | %*s |\n", w[0], "VIN", w[1], "VOUT", w[2], "CURR", w[3], "POWER");
  outputBoardLine('=', len);
  // Six characters for the number and one for the unit fill the 7 wide column.
  std::printf("| %6.2fV | %6.2fV | %6.2fA | %6.2fW |\n", p.values[0], p.values[1], p.values[2], p.values[3]);
  outputBoardLine('-', len);
}

// Expects the board temperature in values[0], where Report puts it. The other channels carry the
// same names as in NameReadings, so a change of channel has to be made in both places.
void outputTSensorInfo(const HwMonData& t) {
  const int w[] = {5, 5, 5, 5, 5};
  const int len = calcLineLength(w, 5);
  outputBoardLine('-', len);
  std::printf("| %*s | %*s | %*s | %*s | %*s |\n", w[0], "Board", w[1], "CPU0", w[2], "CPU1", w[3], "CPU2", w[4],
              "AI0");
  outputBoardLine('=', len);
  std::printf("| %5.1f | %5.1f | %5.1f | %5.1f | %5.1f |\n", t.values[0], t.values[1], t.values[2], t.values[3],
              t.values[4]);
  outputBoardLine('-', len);
  std::printf("| %*s | %*s | %*s | %*s | %*s | \n", w[0], "SP0", w[1], "DDR0", w[2], "DDR1", w[3], "DDR2", w[4],
              "AI1");
  outputBoardLine('=', len);
  std::printf("| %5.1f | %5.1f | %5.1f | %5.1f | %5.1f |\n", t.values[7], t.values[6], t.values[8], t.values[9],
              t.values[5]);
  outputBoardLine('-', len);
}

void outputMemInfo(const std::vector<ZnMemInfo>& zones) {
  const int w[] = {7, 8, 16};
  const int len = calcLineLength(w, 3);
  outputBoardLine('-', len);
  std::printf("| %*s | %*s | %*s |\n", w[0], "Zone_ID", w[1], "ZoneName", w[2], "Memory-Usage");
  outputBoardLine('=', len);
  int index = 0;
  for (const auto& z : zones) {
    char usage[64];
    // The shift by 20 turns bytes into whole MiB and rounds down: 1572864 bytes, which is 1.5 MiB,
    // shows as 1MiB.
    std::snprintf(usage, sizeof usage, "%dMiB/%dMiB", static_cast<int>(z.used >> 20), static_cast<int>(z.total >> 20));
    // The zone id is the position in the list, not a number from the driver.
    std::printf("| %7d | %8s | %16s |\n", index++, z.name, usage);
  }
  outputBoardLine('-', len);
}

void outputProcessMemInfo(const std::vector<ZnProcessMemInfo>& processes) {
  const int w[] = {10, 32, 12};
  const int len = calcLineLength(w, 3);
  outputBoardLine('-', len);
  std::printf("| %-*s | %-*s | %*s |\n", w[0], "PID", w[1], "Process", w[2], "Memory Usage");
  outputBoardLine('=', len);
  for (const auto& p : processes) {
    const int pid = static_cast<int>(p.pid);
    char usage[32];
    std::snprintf(usage, sizeof usage, "%dMiB", static_cast<int>(p.bytes >> 20));
    // The first column shows the mapped id, not the one the driver reported. Each row searches
    // /proc twice, once for the id and once for the name. The cut to 30 characters keeps long
    // command names inside the 32 wide column.
    std::printf("| %-10d | %-32s | %12s |\n", find_host_pid(pid), get_process_name_by_pid(pid).substr(0, 30).c_str(),
                usage);
  }
  outputBoardLine('-', len);
}

// Takes one fresh sample and prints it. The monitors must have been searched for beforehand, which
// deal_with_request does once for all reports.
void Report(HWMonCollector& hwmon, const ZnmmCollector& znmm) {
  hwmon.collectMonData();
  HwMonData t = hwmon.getTSensorData();
  const HwMonData b = hwmon.getBoardTSensorData();
  const HwMonData p = hwmon.getCorePowerData();
  const std::vector<ZnMemInfo> zones = znmm.getZnMemInfo();
  const std::vector<ZnProcessMemInfo> processes = znmm.getZnProcessMemInfo();
  t.values[0] = b.values[0];  // channel 1 has no role: the board temperature takes its column
  std::printf("version: %s.\n", znsmi_program_version);
  // A group that wasn't found, or an empty list, prints no table at all instead of an empty frame.
  if (p.type != 0) outputCorePowerInfo(p);
  if (t.type != 0) outputTSensorInfo(t);
  if (!zones.empty()) outputMemInfo(zones);
  if (!processes.empty()) outputProcessMemInfo(processes);
  // Makes each refresh appear at once even when stdout is a pipe or a file, where it would
  // otherwise stay in the buffer.
  std::fflush(stdout);
}

// Clears the terminal with the "clear" program (never through a shell); its
// output is the escape sequence, passed on to this program's output.
void ClearScreen() {
  std::string out;
  // If the program fails nothing is printed, and the next report simply follows the previous one.
  if (zn::platform::RunProgram({"clear"}, &out) == 0) std::fputs(out.c_str(), stdout);
}

void deal_with_request(arguments* a) {
  HWMonCollector hwmon;
  znmem_resource_struct res;
  // Created before anything is sampled; on failure no report is printed, not even the sensor part.
  // ZnmmCollector is handed a pointer to res, so res has to stay valid until the last Report and
  // is freed only after the loop.
  if (znmem_resource_create(&res) != 0) {
    std::printf("znmm init fail\n");
    return;
  }
  ZnmmCollector znmm(&res);
  hwmon.monitorSearch();
  if (a->list_all_device) Report(hwmon, znmm);
  if (a->perf) {
    // The flag is tested once per pass, so a signal during a report lets that report finish. With
    // both -l and -p, one report is printed before the refreshing starts.
    while (running) {
      ClearScreen();
      Report(hwmon, znmm);
      zn::platform::SleepFor(std::chrono::milliseconds(3000));
    }
  }
  znmem_resource_free(res);
}

}  // namespace

int main(int argc, char** argv) {
  // Help and the version take nothing after them; argp would print its help
  // and end with 0 before it met the word.
  for (int i = 1; i + 1 < argc; ++i) {
    // Only a flag with a word after it is refused: "--help -p" ends here with an error, while in
    // "-p --help" the flag comes last and is left to argp.
    for (const char* flag : {"-h", "--help", "-?", "--usage", "--version"}) {
      if (std::strcmp(argv[i], flag) != 0) continue;
      std::fprintf(stderr, "znsmi: unexpected argument \"%s\" after %s\n", argv[i + 1], argv[i]);
      return argp_err_exit_status;
    }
  }
  // Handled here because kOptions has no entry for --version.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("version: %s.\n", znsmi_program_version);
    return 0;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handle_sigterm;
  // No further signals are blocked while the handler runs. sa_flags stays 0 from the memset, so
  // SA_RESTART is off and a signal can interrupt a blocking system call.
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  arguments a;
  std::memset(&a, 0, sizeof a);
  // 0 is a valid device id, so -1 stands for none given.
  a.user_id = -1;
  struct argp parser = {kOptions, parse_opt, nullptr, kDoc, nullptr, nullptr, nullptr};
  argp_parse(&parser, argc, argv, 0, nullptr, &a);
  if (!a.any_request) a.list_all_device = 1;
  // Checked after parsing, so that help and usage errors work whatever the check says.
  if (zn::platform::CheckDie() != 0) return 1;
  deal_with_request(&a);
  return 0;
}
