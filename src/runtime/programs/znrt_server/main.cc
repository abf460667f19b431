// znrt_server: serves the runtime's status calls on the die (RtService, see
// rt_service/rt_service.h) at ./rt_config.json "rt_service/server_address".
//
//   znrt_server              serve until SIGINT, SIGTERM or SIGHUP, then exit 0
//   znrt_server -v|--version print the version record and exit 0
//   znrt_server -h|--help    print this usage and exit 0
// Only the first argument is looked at; any other first argument is refused
// with one line and status 2 (the service does not start). Exits 1, with one line saying why,
// when the configured address or pool size is unusable or the service cannot
// listen on its address (another process listening there included).
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <grpc/support/log.h>

#include "common/SignalHandle.h"
#include "common/log_manager.h"
#include "common/logging.h"
#include "platform/platform.h"
#include "rt_service/rt_service.h"
#include "zn_version.h"

namespace {

// The build's version record (zn_version.h): commit and commit time of the
// source tree ("unknown" outside a checkout), written by the build.
constexpr char kVersionRecord[] = "version: ZNRT_" ZN_RUNTIME_VERSION " \ncommit info: " ZN_COMMIT_INFO " \ncommit time: " ZN_COMMIT_TIME
                                  " \nbuilder: " ZN_BUILDER_NAME;

// gRPC's own messages go to the log file, not to the console: a refused
// address gets the program's one line.
void GrpcToLog(gpr_log_func_args* args) {
  runtime::log::debug("gRPC {}:{}: {}", args->file != nullptr ? args->file : "", args->line,
                      args->message != nullptr ? args->message : "");
}

// The service while main owns it; the signal callbacks stop it through here.
std::mutex g_service_mu;
rt_service::RtServiceImpl* g_service = nullptr;
bool g_stop_requested = false;

// Build date from the compiler's __DATE__ ("Mmm dd yyyy").
void BuildDate(int* year, int* month, int* day) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;
  char name[4] = {date[0], date[1], date[2], '\0'};
  const char* at = std::strstr(kMonths, name);
  *month = at ? static_cast<int>((at - kMonths) / 3) + 1 : 0;
  *day = 0;
  *year = 0;
  std::sscanf(date + 4, "%d %d", day, year);
}

void print_version() {
  int year = 0, month = 0, day = 0;
  BuildDate(&year, &month, &day);
  std::printf("Runtime Version Info\n");
  std::printf("%s\n", kVersionRecord);
  std::printf("build: %d-%02d-%02d %s\n", year, month, day, __TIME__);
  std::fflush(stdout);
}

void print_usage(const char* program) {
  std::printf(
      "Usage: %s [-v|--version|-h|--help]\n"
      "Serves the runtime status service on ./rt_config.json \"rt_service/server_address\"\n"
      "(\"host:port\"; default 0.0.0.0:10088, every interface) with \"rt_service/infer_pool\"\n"
      "threads (default 32) until SIGINT, SIGTERM or SIGHUP (a closed terminal).\n"
      "  -v, --version  print the version record and exit\n"
      "  -h, --help     print this text and exit\n",
      program);
  std::fflush(stdout);
}

// Runs on the signal hub's dispatcher thread, before the hub's own interrupt
// handler (which ends the process at once): stops the service so that main
// returns normally, then gives main time to finish; the process ends while
// this thread waits.
void StopOnSignal(int) {
  {
    std::lock_guard<std::mutex> lock(g_service_mu);
    g_stop_requested = true;
    if (g_service != nullptr) g_service->Stop();
  }
  std::this_thread::sleep_for(std::chrono::seconds(30));
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments come first: help, the version and a refusal make no die
  // (the hub's start reaches the emulated platform).
  if (argc > 1) {
    const bool version = std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0;
    const bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
    if (argc == 2 && version) {
      print_version();
      return 0;
    }
    if (argc == 2 && help) {
      print_usage(argv[0]);
      return 0;
    }
    // The address and pool come from ./rt_config.json only: a caller's
    // --port would otherwise be ignored while the service listens elsewhere.
    // A word after -v or -h is refused too, not dropped.
    std::fprintf(stderr, "znrt_server: unknown argument \"%s\" (it takes -v|--version or -h|--help; the address is "
                 "./rt_config.json \"rt_service/server_address\")\n", argv[version || help ? 2 : 1]);
    return 2;
  }
  if (zn::platform::CheckDie() != 0) return 1;
  SignalHandle::Start(SignalHandle::CrashReportsConfigured());

  // Log files of this process carry its id in their names. A failed reload
  // is reported by UpdateRtLogConfig and leaves the earlier logger in force.
  auto log_config = std::make_unique<runtime::log::LogConfig>(runtime::log::LogMananger::Instance().GetConfig());
  log_config->file_cfg.pid_enable = true;
  runtime::log::UpdateRtLogConfig(*log_config);

  // The hub runs the last connected callback first: these run before its
  // interrupt handler. SIGTERM and SIGHUP have no other callback: a closed
  // terminal ends the server as a service manager's stop does.
  SignalHandle::Connect(&StopOnSignal, SIGINT);
  SignalHandle::Connect(&StopOnSignal, SIGTERM);
  SignalHandle::Connect(&StopOnSignal, SIGHUP);
  // Threads started from here on (the service's and gRPC's) keep SIGINT and
  // SIGTERM blocked, so the kernel hands them to the hub's dispatcher, which
  // waits in read() and stops the service at once. A signal taken by a gRPC
  // thread parked in a raw futex could otherwise wait there (the thread
  // sanitizer defers handlers until the thread makes an intercepted call).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  gpr_set_log_function(&GrpcToLog);
  rt_service::ConfiguredSettings settings;
  std::string error;
  if (!rt_service::ReadConfiguredSettings(&settings, &error)) {
    std::fprintf(stderr, "znrt_server: %s\n", error.c_str());
    return 1;
  }

  auto service = std::make_unique<rt_service::RtServiceImpl>();
  auto config = std::make_unique<rt_service::ServiceConfig>();
  config->rts_address = "0.0.0.0:1000";
  config->max_threads = 8;
  config->keepalive_s = 180;
  config->completion_queues = 2;
  config->persist_dir = "/var/tmp/vorda3_runtime_service/";
  config->temp_dir = "/tmp/vorda3_runtime_service/";
  config->listen_address = settings.listen_address;
  config->pool_threads = settings.pool_threads;

  {
    std::lock_guard<std::mutex> lock(g_service_mu);
    g_service = service.get();
    if (g_stop_requested) service->Stop();
  }
  const bool served = service->Start(*config);
  {
    std::lock_guard<std::mutex> lock(g_service_mu);
    g_service = nullptr;
  }
  const bool stopped_by_signal = [] {
    std::lock_guard<std::mutex> lock(g_service_mu);
    return g_stop_requested;
  }();
  if (!served && !stopped_by_signal) std::fprintf(stderr, "znrt_server: %s\n", service->LastError().c_str());
  // The logger ends with main; gRPC threads that are still winding down log nowhere.
  gpr_set_log_function([](gpr_log_func_args*) {});
  config.reset();
  service.reset();
  log_config.reset();
  // A stop requested by a signal is the normal end, even before serving began.
  return served || stopped_by_signal ? 0 : 1;
}
