// zno_executor: measures model files on the accelerator's devices.
//   perf: throughput and latency from several streams on several devices;
//   acc:  top-1 accuracy over a directory of .npy samples, or the outputs
//         written as .npy files;
//   info: the module configurations stored in model files.
// Exit status: 0 on success (and for --help and --version, and for a
// performance run ended by SIGINT after its statistics), 1 when the
// arguments are rejected or a run fails, 2 for command-line syntax errors,
// 255 when info mode cannot decode a model file, 128 + the signal when
// SIGTERM or SIGHUP stopped the program (a performance run prints its
// statistics first).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "benchmark_executor.h"
#include "benchmark_model_info.h"
#include "benchmark_stability.h"
#include "cmdline/cmdline.h"
#include "common/SignalHandle.h"
#include "common/logging.h"
#include "hx_rt/hx_rt.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "serialize/inline_container.h"
#include "utils.h"
#include "zn_version.h"

using namespace runtime::log;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Bounds of what the command line and a model-list file may ask for. Every
// model runs on every listed device from every stream, each with its own
// thread, model load and device memory, so the counts are kept to what a
// board can serve.
constexpr size_t kMaxModels = 256;       // --zno, --iv and lines of --input_znos
constexpr size_t kMaxInputFiles = 256;   // --input-files
constexpr size_t kMaxDevices = 64;       // --device entries
constexpr int kMaxStreams = 256;         // --stream
constexpr uint64_t kMaxRunners = 4096;   // devices x models x streams in perf mode
constexpr size_t kMaxListLine = 4096;    // characters of a model-list line (a path)

const char kExamples[] =
    "examples:\n"
    "  acc example:\n"
    "   ./zno_executor --zno=/root/test_data_and_model/zno/swin_t.zno --mode=acc "
    "--data-dir=/root/test_data_and_model/data/swin_tiny_1000/ --device=0 --stream=8 "
    "--output-dir=/root/example_test/output/\n"
    "   ./zno_executor -r /root/test_data_and_model/zno/swin_t.zno -m acc -i "
    "/root/test_data_and_model/data/swin_tiny_1000/ -d 0 -s 8 -o /root/example_test/output/\n"
    "  perf example:\n"
    "   ./zno_executor -r /root/test_data_and_model/zno/swin_t.zno -m perf -d 0,1 -s 8 -b 1 -e 10\n";

void print_version() {
  std::cout << "Runtime Version Info" << std::endl;
  std::cout << "version: ZNRT_" << ZN_RUNTIME_VERSION << " "
            << "commit info: " << ZN_COMMIT_INFO << " "
            << "commit time: " << ZN_COMMIT_TIME << " "
            << "builder: " << ZN_BUILDER_NAME << std::endl;
  // __DATE__ is "Mmm dd yyyy".
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string date = __DATE__;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (date.compare(0, 3, kMonths[i]) == 0) month = i + 1;
  }
  const int day = std::atoi(date.substr(4, 2).c_str());
  const int year = std::atoi(date.substr(7, 4).c_str());
  std::printf("build: %d-%02d-%02d %s\n", year, month, day, __TIME__);
  std::fflush(stdout);
}

enum class ListRead { kComplete, kMalformedLine, kUnreadable };

// One line of the model-list file without its line feed. Reading stops once
// the line is longer than kMaxListLine (a file without line ends, such as a
// device that never ends, is neither held nor read for ever): kTooLong then.
enum class LineRead { kLine, kEnd, kTooLong, kError };
LineRead ReadBoundedLine(std::FILE* in, std::string& line) {
  line.clear();
  for (;;) {
    const int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in)) return LineRead::kError;
      return line.empty() ? LineRead::kEnd : LineRead::kLine;
    }
    if (c == '\n') return LineRead::kLine;
    if (line.size() == kMaxListLine) return LineRead::kTooLong;
    line.push_back(static_cast<char>(c));
  }
}

// Reads the model-list file: one model per line, "model" or "model:iv".
// kMalformedLine after a line of three or more fields (the lines before it
// stay in effect). kUnreadable, after its message, when the file is not a
// regular file, cannot be opened for a reason the system gives (a link
// loop, a file it may not read), cannot be read or has a line longer than
// kMaxListLine: the list is then not known and nothing is to be run. A file
// that does not exist yields no line. Reading stops after kMaxModels + 1
// models (the caller refuses more than kMaxModels).
ListRead GetZnoInput(const std::string& list_file, std::vector<std::string>& models, std::vector<std::string>& ivs,
                     std::vector<int>& src_len) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before the type
  // check below refuses it.
  const int fd = open(list_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return ListRead::kComplete;
  if (fd < 0) {
    cerror("%s, --input_znos argument is wrong", zn::platform::UserFileError(list_file, errno).c_str());
    return ListRead::kUnreadable;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    cerror("%s is not a regular file, --input_znos argument is wrong",
           zn::platform::PrintableFileName(list_file).c_str());
    return ListRead::kUnreadable;
  }
  std::FILE* in = fdopen(fd, "r");
  if (in == nullptr) {
    close(fd);
    cerror("cannot read %s, --input_znos argument is wrong", zn::platform::PrintableFileName(list_file).c_str());
    return ListRead::kUnreadable;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, &std::fclose);
  std::string line;
  for (;;) {
    const LineRead r = ReadBoundedLine(in, line);
    if (r == LineRead::kEnd) return ListRead::kComplete;
    if (r == LineRead::kTooLong) {
      cerror("%s: a line is longer than %zu characters, --input_znos argument is wrong",
             zn::platform::PrintableFileName(list_file).c_str(), kMaxListLine);
      return ListRead::kUnreadable;
    }
    if (r == LineRead::kError) {
      cerror("cannot read %s, --input_znos argument is wrong", zn::platform::PrintableFileName(list_file).c_str());
      return ListRead::kUnreadable;
    }
    const std::vector<std::string> fields = StringSplit(line, ":");
    if (fields.empty()) continue;
    // One model past the bound is enough for the caller to refuse the list.
    if (fields.size() <= 2 && models.size() > kMaxModels) return ListRead::kComplete;
    if (fields.size() == 1) {
      models.push_back(fields[0]);
    } else if (fields.size() == 2) {
      models.push_back(fields[0]);
      ivs.push_back(fields[1]);
      src_len.push_back(1);
    } else {
      cerror("Error line: %s", line.c_str());
      return ListRead::kMalformedLine;
    }
  }
}

// SIGTERM and SIGHUP end the program in every mode, as a service manager and
// a closed terminal expect (the hub ignores signals without a reaction), with
// 128 + the signal, the shell's form for a program ended by a signal. The
// performance mode connects a reaction of its own later, which runs first and
// prints the statistics before main returns the same status.
// The line goes out with one write and standard output is not flushed: a
// thread blocked on a full pipe may hold the stream's lock, and the stop must
// not wait for it.
void EndBySignal(int sig) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "zno_executor: stopped by signal %d (%s)\n", sig, strsignal(sig));
  if (n > 0 && write(STDERR_FILENO, line, std::min(static_cast<size_t>(n), sizeof line - 1)) < 0) {
    // Nothing more can be said when standard error is gone.
  }
  _exit(128 + sig);
}

// A model file is a zip container (also when its records are encrypted): it
// starts with the signature of a local file header, whatever its name. The
// loader checks the rest. 0 when the file starts so; 1 when it is a regular
// file that does not; otherwise -1 with errno as the platform's reader of user
// files sets it (EISDIR, EINVAL for what is not a regular file, or the open's
// own reason: a link loop, no right to read it).
int StartsAsModelFile(const std::string& path) {
  const int fd = zn::platform::OpenRegularFile(path);
  if (fd < 0) return -1;
  unsigned char head[4] = {};
  ssize_t n = -1;
  do {
    n = read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  close(fd);
  if (n < 0) {
    errno = err;
    return -1;
  }
  return n == 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4 ? 0 : 1;
}

// A device-list piece: a decimal device id of at most nine digits and nothing
// else (no sign, no blank, not empty); false otherwise.
bool DeviceId(const std::string& piece, int* id) {
  if (piece.empty() || piece.size() > 9) return false;
  int v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *id = v;
  return true;
}

int Run(int argc, char* argv[]) {
  cmdline::parser a;
  a.set_footer(kExamples);
  a.set_version_printer(print_version);
  a.add<std::string>("zno", 'r', "Path of zno file.", false, "");
  a.add<std::string>("mode", 'm', "Testing mode, \u2018acc\u2019 for accuracy test, \u2018perf\u2019 for performance test.",
                     true, "perf", cmdline::oneof<std::string>({"acc", "perf", "info"}));
  a.add<std::string>("data-dir", 'i',
                     "Directory of dataset. Use random data if not provide. Input shape info should be acquired from "
                     "the zno file.",
                     false, "");
  a.add<int>("input-number", 0, "Input number of model.", false, 1);
  a.add<std::string>("input-files", 'f', "Files of dataset.", false, "");
  a.add<std::string>("output-dir", 'o',
                     "Directory of file recording inference output. Effective only when \u2018data-dir\u2019 is "
                     "provided. Output will not be recorded if \u2018data-dir\u2019 is provided but "
                     "\u2018output-file\u2019 is not.",
                     false, "");
  a.add<std::string>("device", 'd',
                     "List of device id for testing, joined by comma \u2018,\u2019, e.g. 0,1 for using both AI "
                     "engine. Default is 0.",
                     false, "0");
  a.add<int>("stream", 's', "Number of streams for requesting parallelly, must be greater than 0. Default is 1.",
             false, 1);
  a.add<int>("batch-size", 'b', "Number of samples per iteration per stream, must be greater than 0. Default is 1.",
             false, 1);
  a.add<int>("duration", 'u', "Time in seconds for testing. Effective when mode is \u2018perf\u2019.", false, 0);
  a.add<int>("iteration", 'e', "Number of batches for testing.", false, 0);
  a.add<int>("graph", 'g', "The default is znc model testing.", false, 0);
  a.add<int>("print_interval", 'p',
             "Perf test information output interval, in second, must less than 60, default is 1, 0 not output.",
             false, 1);
  a.add<int>("accuracy_eval", 0, "Check the result by input name. Default is 0.", false, 0);
  a.add<bool>("acc_debug", 0, "Output the check result. Default is false.", false, false);
  a.add<bool>("infer_sync", 0, "Infer use sync infer or async infer interface. Default is true.", false, true);
  a.add<int>("model_batch", 0, "Model's batch. Default is 1.", false, 1);
  a.add<std::string>("iv", 0, "iv files, split by \",\".", false, "");
  a.add<std::string>("input_znos", 0, "zno list file, line: zno or zno:iv", false, "");
  a.add<std::string>("loop_passes", 0,
                     "Most loop passes one run of a model file makes, its loops at every depth counted together, "
                     "1 to 9223372036854775807 (model files, -g 0). Default: rt_basic/max_loop_passes of "
                     "./rt_config.json, else 1048576.",
                     false, "");

  if (a.parse_check(argc, argv)) {
    if (a.exist("help") || a.exist("version")) return 0;
    // The parser's errors name options only: a word it did not take (a
    // model named without -r, say) is named too.
    for (const std::string& word : a.rest()) {
      std::fprintf(stderr, "zno_executor: unexpected argument \"%s\" (options only, e.g. --zno=PATH)\n", word.c_str());
    }
    return kExitUsage;
  }
  // Every setting is an option: a stray word would otherwise be dropped.
  if (!a.rest().empty()) {
    std::fprintf(stderr, "zno_executor: unexpected argument \"%s\" (options only, e.g. --zno=PATH)\n",
                 a.rest().front().c_str());
    return kExitUsage;
  }
  // After the arguments: help, the version and a refused command line make
  // no die (the hub's start reaches the emulated platform).
  if (zn::platform::CheckDie() != 0) return kExitFailure;
  SignalHandle::Start(SignalHandle::CrashReportsConfigured());
  for (int sig : {SIGTERM, SIGHUP}) SignalHandle::Connect(&EndBySignal, sig);

  // Given, even as --loop_passes= with nothing after it, the word is checked:
  // an empty one is no budget, as any other non-number.
  if (const std::string passes = a.get<std::string>("loop_passes"); a.exist("loop_passes")) {
    // Digits only, no sign or blank, within 1..2^63-1: strtoull would take
    // "-1" and " 5" and wrap or skip them.
    uint64_t value = 0;
    bool valid = passes.size() <= 19;
    for (char c : passes) {
      valid = valid && c >= '0' && c <= '9';
      if (valid) value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!valid || value < 1 || value > static_cast<uint64_t>(INT64_MAX)) {
      cerror("'%s' is no loop-pass budget (an integer from 1 to 9223372036854775807), --loop_passes argument is "
             "wrong",
             passes.c_str());
      return kExitFailure;
    }
    if (a.get<int>("graph") != 0) {
      cerror("--loop_passes sets the budget of model files (-g 0); graphs (-g 1) take the process's, "
             "rt_basic/max_loop_passes of ./rt_config.json");
      return kExitFailure;
    }
    SetModelLoopPasses(value);
  }

  const std::string mode = a.get<std::string>("mode");
  const std::string data_dir = a.get<std::string>("data-dir");
  const int input_number = a.get<int>("input-number");
  const std::vector<std::string> input_files = StringSplit(a.get<std::string>("input-files"), ",");
  const std::string zno = a.get<std::string>("zno");
  const std::string input_znos = a.get<std::string>("input_znos");

  if (zno.empty() && input_znos.empty()) {
    cerror("Please input zno, -r or --input_znos!");
    return kExitFailure;
  }
  std::vector<std::string> models, ivs;
  std::vector<int> src_len;
  if (!input_znos.empty()) {
    if (GetZnoInput(input_znos, models, ivs, src_len) == ListRead::kUnreadable) return kExitFailure;
    if (models.empty()) {
      cerror("Cannot get any zno in %s!", zn::platform::PrintableFileName(input_znos).c_str());
      return kExitFailure;
    }
  } else {
    models = StringSplit(zno, ",");
    ivs = StringSplit(a.get<std::string>("iv"), ",");
    src_len.assign(ivs.size(), 1);
  }
  if (!((ivs.empty() && src_len.empty()) || (ivs.size() == models.size() && ivs.size() == src_len.size()))) {
    cerror("zno vs iv vs src_len 's number vs must be consistent!");
    cerror("Or not input any iv and src_len if zno is not encrypted!");
    return kExitFailure;
  }
  if (models.empty()) {
    cerror("Please input zno, -r or --input_znos!");
    return kExitFailure;
  }
  if (models.size() > kMaxModels || ivs.size() > kMaxModels) {
    cerror("at most %zu models (and iv files) can be given", kMaxModels);
    return kExitFailure;
  }
  if (input_files.size() > kMaxInputFiles) {
    cerror("at most %zu input files can be given, %zu were, --input-files argument is wrong", kMaxInputFiles,
           input_files.size());
    return kExitFailure;
  }
  for (const auto& m : models) {
    const int kind = StartsAsModelFile(m);
    if (kind == 0) continue;
    const int err = errno;
    if (kind == 1) {
      cerror("%s is not a zno file, --zno argument is wrong", zn::platform::PrintableFileName(m).c_str());
    } else if (err == ENOENT) {
      cerror("%s does not exist, --zno argument is wrong", zn::platform::PrintableFileName(m).c_str());
    } else if (err == EISDIR || err == EINVAL) {
      cerror("%s is not a file, --zno argument is wrong", zn::platform::PrintableFileName(m).c_str());
    } else {
      // The system's reason, as --iv gives it for the same file.
      cerror("%s, --zno argument is wrong", zn::platform::UserFileError(m, err).c_str());
    }
    return kExitFailure;
  }
  // Each IV is read once here, before any thread or device is started: one
  // that is no file of 16 bytes, or that names no use (the model is not
  // encrypted), ends the run with its line instead of a run that ignores it.
  for (size_t k = 0; k < ivs.size() && k < models.size(); ++k) {
    if (ivs[k].empty()) continue;
    unsigned char iv[16];
    std::string error;
    if (!ReadIvBytes(ivs[k], iv, &error)) {
      cerror("%s, --iv argument is wrong", error.c_str());
      return kExitFailure;
    }
    // The runtime marks an encrypted model file with this record.
    zn::serialize::StreamReader reader(models[k]);
    if (reader.Status() && !reader.hasRecord("encryption")) {
      cerror("%s is not encrypted: its iv %s has no use, --iv argument is wrong",
             zn::platform::PrintableFileName(models[k]).c_str(), zn::platform::PrintableFileName(ivs[k]).c_str());
      return kExitFailure;
    }
  }
  if (mode == "acc") {
    struct stat st;
    if (data_dir.empty()) {
      cerror("need --data-dir argument");
      return kExitFailure;
    }
    if (stat(data_dir.c_str(), &st) != 0) {
      cerror("%s does not exist, --data-dir argument is wrong", zn::platform::PrintableFileName(data_dir).c_str());
      return kExitFailure;
    }
    if (!S_ISDIR(st.st_mode)) {
      cerror("%s is not a dir, --data-dir argument is wrong", zn::platform::PrintableFileName(data_dir).c_str());
      return kExitFailure;
    }
  }
  if (mode == "perf") {
    for (const auto& f : input_files) {
      struct stat st;
      if (stat(f.c_str(), &st) != 0) {
        cerror("%s does not exist, --input-files argument is wrong", zn::platform::PrintableFileName(f).c_str());
        return kExitFailure;
      }
      if (!S_ISREG(st.st_mode)) {
        cerror("%s is not a file, --input-files argument is wrong", zn::platform::PrintableFileName(f).c_str());
        return kExitFailure;
      }
    }
  }

  // Counts are refused when negative in every mode, also where a mode does
  // not use them: a negative count never names a job.
  for (const char* count : {"duration", "iteration", "input-number"}) {
    if (a.get<int>(count) < 0) {
      cerror("--%s must not be negative, %d was given", count, a.get<int>(count));
      return kExitFailure;
    }
  }

  if (mode == "info") return model_info::GetModelInfo(models);

  const std::string output_dir = a.get<std::string>("output-dir");
  // Every piece between commas must be a device id: "a", "0,,1" and ","
  // name no device and are refused rather than read as device 0.
  const std::string device_text = a.get<std::string>("device");
  std::vector<int> devices;
  size_t pieces = 0;
  for (size_t pos = 0;; ++pieces) {
    const size_t comma = device_text.find(',', pos);
    const std::string piece = device_text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    int id = 0;
    if (!DeviceId(piece, &id)) {
      cerror("'%s' in '%s' is not a device id, --device argument is wrong", piece.c_str(), device_text.c_str());
      return kExitFailure;
    }
    if (pieces == kMaxDevices) {
      cerror("at most %zu devices can be given, --device argument is wrong", kMaxDevices);
      return kExitFailure;
    }
    devices.push_back(id);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  const int stream = a.get<int>("stream");
  const int batch_size = a.get<int>("batch-size");
  const int duration = a.get<int>("duration");
  const int iteration = a.get<int>("iteration");
  const int not_graph = a.get<int>("graph") == 0 ? 1 : 0;
  int print_interval = a.get<int>("print_interval");
  if (print_interval < 0 || print_interval > 60) print_interval = 1;
  const int accuracy_eval = a.get<int>("accuracy_eval");
  const bool acc_debug = a.get<bool>("acc_debug");
  const bool infer_sync = a.get<bool>("infer_sync");
  const int model_batch = a.get<int>("model_batch");

  if (stream < 1 || batch_size < 1 || model_batch < 1) {
    cerror("--stream, --batch-size and --model_batch must be greater than 0");
    return kExitFailure;
  }
  if (stream > kMaxStreams) {
    cerror("--stream must not exceed %d", kMaxStreams);
    return kExitFailure;
  }
  if (mode == "perf" && static_cast<uint64_t>(devices.size()) * models.size() * static_cast<uint64_t>(stream) >
                            kMaxRunners) {
    cerror("devices x models x streams must not exceed %llu runners, %zu x %zu x %d were asked",
           static_cast<unsigned long long>(kMaxRunners), devices.size(), models.size(), stream);
    return kExitFailure;
  }
  const std::vector<int> present = hx_rt::GetDeviceCount();
  for (int d : devices) {
    if (std::find(present.begin(), present.end(), d) == present.end()) {
      std::string ids;
      for (int p : present) ids += (ids.empty() ? "" : ",") + std::to_string(p);
      cerror("device %d does not exist (devices: %s), --device argument is wrong", d, ids.c_str());
      return kExitFailure;
    }
  }

  if (mode == "acc") {
    zno_executor::AccMap acc_map;
    for (size_t k = 0; k < models.size(); ++k) {
      const std::string iv = k < ivs.size() ? ivs[k] : std::string();
      const int len = k < src_len.size() ? src_len[k] : 0;
      const int ret = zno_executor::ZnoExecute(devices, models[k], data_dir, acc_map, iteration, stream, model_batch,
                                               batch_size, accuracy_eval, 0, input_number, acc_debug, infer_sync,
                                               output_dir, not_graph, iv, len);
      if (ret != 0) return ret;
      if (accuracy_eval == 1) {
        for (const auto& [name, counts] : acc_map) {
          std::printf("%%%%%%%% %s: %d/%d %%%%%%%%\n", name.c_str(), counts.first, counts.second);
        }
        std::fflush(stdout);
      }
    }
    return 0;
  }

  // perf: a duration and an iteration count both bound the run; the first
  // reached ends it.
  int limit = -1, limit_mode = 1, run_limit = 0;
  if (duration != 0) {
    limit = duration;
    run_limit = iteration;
  } else if (iteration != 0) {
    limit = iteration;
    limit_mode = 2;
  }
  zno_stability::InstallInterruptHandler();
  const int ret = zno_stability::ZnoStability(devices, limit, limit_mode, static_cast<unsigned long>(stream),
                                              batch_size, models, input_files, infer_sync, not_graph, ivs, src_len,
                                              print_interval, acc_debug, run_limit);
  std::fflush(stdout);
  // A run stopped by SIGTERM or SIGHUP did not run to its bound: the
  // statistics are printed, the status says it was stopped.
  const int stopped = zno_stability::StopStatus();
  return stopped != 0 ? stopped : ret;
}

}  // namespace

int main(int argc, char* argv[]) {
  int ret = kExitFailure;
  try {
    ret = Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "zno_executor: " << e.what() << std::endl;
    ret = kExitFailure;
  }
  std::fflush(stdout);
  zno_stability::ReportDone();
  return ret;
}
