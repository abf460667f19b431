// zndms_daemon: the device-management service of the host that carries the
// boards (see dms/dms_manager.h). The first copy serves the list and heartbeat
// services on the "dms" settings of ./rt_config.json; a copy started while one
// serves only polls the dies. Either shows the console view when it runs in
// the terminal's foreground. SIGINT or SIGTERM shuts the servers down and
// ends the process with 0.
//
//   zndms_daemon            run until SIGINT or SIGTERM
//   zndms_daemon -h|--help  print this usage and exit 0
// Any other first argument is refused with one line and status 2. A copy that finds another copy serving says so
// in one line. Exits 1, with one line saying why, when a "dms" setting is
// unusable, when another program listens on the list service's port without
// answering the list service, or when nothing answers there but the list or
// the heartbeat port cannot be listened on (another program holds it).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "dms/dms_manager.h"
#include "dms/dms_settings.h"
#include "platform/platform.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void RecordSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void PrintUsage(const char* program) {
  std::printf(
      "Usage: %s [-h|--help]\n"
      "Runs the device-management service: finds the devices, probes every die's runtime server\n"
      "once a second and serves the device, vesk, sensor and program lists. Settings: the \"dms\"\n"
      "group of ./rt_config.json (listen_address, default 127.0.0.1; rt_server_port 10088;\n"
      "dms_server_port 10091; heartbeat_server_port 10094). A second copy started while one\n"
      "serves says so and only monitors. In the terminal's foreground it shows the device, vesk,\n"
      "sensor or model table, redrawn every second: keys n/p next/previous view, 1-4 a view.\n"
      "SIGINT or SIGTERM ends it with 0. It ends with 1, saying why, when a setting is unusable,\n"
      "when another program holds the list port without answering the list service, or when it\n"
      "should serve but cannot listen on the list or heartbeat port (another program holds it).\n",
      program);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool help = argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
  if (argc == 2 && help) {
    PrintUsage(argv[0]);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "zndms_daemon: unknown argument \"%s\" (it takes -h|--help; settings are the \"dms\" group "
                 "of ./rt_config.json)\n", argv[help ? 2 : 1]);
    return 2;
  }
  runtime::dms::DMSSettings settings;
  std::string error;
  if (!runtime::dms::ReadDMSSettings(&settings, &error)) {
    std::fprintf(stderr, "zndms_daemon: %s\n", error.c_str());
    return 1;
  }
  if (zn::platform::CheckDie() != 0) return 1;

  // SIGINT and SIGTERM only write a byte into a pipe (threads started before
  // main, by the libraries' static set-up, may take them too); a normal
  // thread reads it and shuts the manager down like any other caller.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    std::perror("zndms_daemon: pipe");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = &RecordSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
    std::perror("zndms_daemon: sigaction");
    return 1;
  }
  std::thread([] {
    char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    runtime::dms::DMSManager::Instance()->Shutdown();
  }).detach();

  runtime::dms::DMSManager::Instance()->SetNotice(
      [](const std::string& line) { std::fprintf(stderr, "zndms_daemon: %s\n", line.c_str()); });
  hx_rt::DMSServerRun();
  const std::string serve_error = runtime::dms::DMSManager::Instance()->ServeError();
  if (!serve_error.empty()) {
    std::fprintf(stderr, "zndms_daemon: %s\n", serve_error.c_str());
    return 1;
  }
  return 0;
}
