// Status queries per second that znrt_server answers to many clients at once:
// each client thread has a connection of its own and makes the status
// console's query of one device (memory, utilisation, task count, OS figures)
// over and over, as znss does for every device once a second.
//
//   bench_status_queries [--server PATH] [--clients N] [--seconds S] [--fresh]
// --fresh: each query on a new connection, as a client that makes a channel
// per query does (every query then passes the listener's admission).
// Runs the server in a temporary folder with its own emulator root, on a free
// loopback port, and prints one line: clients, seconds, queries per second,
// failed queries and the server's processor time per 1000 queries (which a
// loaded machine changes far less than the rate). Exits 1 when the server
// never answers or a query failed. The folder is made under TMPDIR (default
// /tmp), and standard error names it with the server's process once the
// server answers; SIGINT, SIGTERM and SIGHUP end the server and remove the
// folder as the normal end does, and the program then exits with 128 + the
// signal.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "env/startup_env.h"
#include "rt_service.grpc.pb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

std::unique_ptr<rt_service::RtService::Stub> NewStub(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per client
  return rt_service::RtService::NewStub(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
}

template <typename Call>
bool Ok(Call call) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 3s);  // znss's deadline
  return call(&context).ok();
}

// One device's query as the status console makes it.
bool Query(rt_service::RtService::Stub& stub) {
  rt_service::RtsGetMemInfoRequest mem;
  rt_service::RtsGetUtilRateRequest util;
  rt_service::RtsGetTaskCountRequest tasks;
  rt_service::RtsGetOsInfoRequest os;
  os.set_query(3);
  rt_service::RtsGetMemInfoReply mem_reply;
  rt_service::RtsGetUtilRateReply util_reply;
  rt_service::RtsGetTaskCountReply tasks_reply;
  rt_service::RtsGetOsInfoReply os_reply;
  return Ok([&](grpc::ClientContext* c) { return stub.GetMemInfo(c, mem, &mem_reply); }) &&
         Ok([&](grpc::ClientContext* c) { return stub.GetUtilRate(c, util, &util_reply); }) &&
         Ok([&](grpc::ClientContext* c) { return stub.GetTaskCount(c, tasks, &tasks_reply); }) &&
         Ok([&](grpc::ClientContext* c) { return stub.GetOsInfo(c, os, &os_reply); });
}

// Processor time the process has used, user and system, in seconds.
double ProcessorSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // the name may hold blanks
  if (end == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // State is field 3; user and system time are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A decimal count of at most six digits and nothing else.
bool WholeNumber(const std::string& text, int* out) {
  if (text.empty() || text.size() > 6) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// The server this program started and its folder: ended and removed by
// whichever way out comes first, the normal end or a stop signal.
struct Helper {
  std::mutex mutex;
  pid_t pid = -1;
  std::string folder;
};
Helper g_helper;

// SIGTERM, then SIGKILL when the server has not ended within its stop
// deadline (it stops its listener and pools first).
void StopServer(pid_t pid) {
  constexpr auto kStopDeadline = 10s;
  ::kill(pid, SIGTERM);
  const auto end = Clock::now() + kStopDeadline;
  while (Clock::now() < end) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void EndHelper(bool remove_folder) {
  std::lock_guard<std::mutex> lock(g_helper.mutex);
  if (g_helper.pid > 0) StopServer(g_helper.pid);
  g_helper.pid = -1;
  if (remove_folder && !g_helper.folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(g_helper.folder, ignored);
  }
  g_helper.folder.clear();
}

// The stop signals. Their handler only writes the signal's number into a
// pipe (the one thing it may do); a thread of its own reads it and, outside
// any handler, ends the server and removes its folder as the normal end
// does. A handler, not a blocked mask: the libraries start threads before
// main, which would take a signal with its default action and end the
// process there.
int g_stop_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  const ssize_t ignored = ::write(g_stop_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void WatchStopSignals() {
  unsigned char byte = 0;
  // Waits for the life of the process: the normal end exits past it.
  while (::read(g_stop_pipe[0], &byte, 1) != 1) {
    if (errno != EINTR) return;
  }
  const int signal_number = byte;
  std::fprintf(stderr, "bench_status_queries: stopped by signal %d\n", signal_number);
  EndHelper(true);
  std::fflush(nullptr);
  ::_exit(128 + signal_number);
}

bool CatchStopSignals() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return false;
  std::thread(WatchStopSignals).detach();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) return false;
  }
  return true;
}

void Usage(const char* program) {
  std::printf("Usage: %s [--server PATH] [--clients N] [--seconds S] [--fresh]\n"
              "Status queries per second of znrt_server (default: the one of this build) to N clients\n"
              "(default 32) over S seconds (default 10); --fresh: a new connection for each query.\n",
              program);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = ZNRT_SERVER_PATH;
  int clients = 32;
  int seconds = 10;
  bool fresh = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      // Help takes nothing after it: a word there is refused, not dropped.
      if (i + 1 < argc) {
        std::fprintf(stderr, "bench_status_queries: unexpected argument \"%s\" after %s\n", argv[i + 1], arg.c_str());
        return 1;
      }
      Usage(argv[0]);
      return 0;
    }
    if (arg == "--fresh") {
      fresh = true;
      continue;
    }
    if (arg != "--server" && arg != "--clients" && arg != "--seconds") {
      std::fprintf(stderr, "bench_status_queries: unknown argument \"%s\"\n", arg.c_str());
      Usage(argv[0]);
      return 1;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "bench_status_queries: %s needs a value\n", arg.c_str());
      Usage(argv[0]);
      return 1;
    }
    const std::string value = argv[++i];
    if (arg == "--server") {
      server = value;
    } else if (!WholeNumber(value, arg == "--clients" ? &clients : &seconds)) {
      std::fprintf(stderr, "bench_status_queries: %s takes a whole number, not \"%s\"\n", arg.c_str(), value.c_str());
      return 1;
    }
  }
  if (clients < 1 || clients > 1024 || seconds < 1 || seconds > 3600) {
    std::fprintf(stderr, "bench_status_queries: clients 1..1024, seconds 1..3600\n");
    return 1;
  }

  if (!CatchStopSignals()) {
    std::fprintf(stderr, "bench_status_queries: cannot catch the stop signals: %s\n", std::strerror(errno));
    return 1;
  }

  std::string tmp = zn::env::GetOr("TMPDIR", "");
  if (tmp.empty()) tmp = "/tmp";
  // Absolute: the folder is removed after the chdir into it.
  {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(tmp, ignored);
    if (!absolute.empty()) tmp = absolute.string();
  }
  std::string name = tmp + "/bench_status.XXXXXX";
  {
    std::lock_guard<std::mutex> lock(g_helper.mutex);
    if (::mkdtemp(name.data()) == nullptr) {
      std::fprintf(stderr, "bench_status_queries: cannot make a folder under %s: %s\n", tmp.c_str(),
                   std::strerror(errno));
      return 1;
    }
    g_helper.folder = name;
  }
  const char* folder = name.c_str();
  if (::chdir(folder) != 0) {
    std::fprintf(stderr, "bench_status_queries: %s: %s\n", folder, std::strerror(errno));
    EndHelper(true);
    return 1;
  }
  // The server's environment: this one's, with the folder's emulator root.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZN_EMU_ROOT=", 12) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("ZN_EMU_ROOT=" + name + "/emu");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int port = FreePort();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  std::ofstream("rt_config.json") << "{\"rt_service\": {\"server_address\": \"" << target << "\"}}\n";

  std::vector<char*> args = {server.data(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "server.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The server starts with no signal blocked (whatever this program was
  // started with): it must end on the stop signals as when started by hand.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  int spawned = 0;
  {
    // Held so that a stop signal meets either no server or its pid.
    std::lock_guard<std::mutex> lock(g_helper.mutex);
    spawned = posix_spawn(&pid, server.c_str(), &actions, &attributes, args.data(), envp.data());
    if (spawned == 0) g_helper.pid = pid;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "bench_status_queries: cannot start %s: %s\n", server.c_str(), std::strerror(spawned));
    EndHelper(true);
    return 1;
  }
  bool up = false;
  {
    auto stub = NewStub(target);
    for (int i = 0; i < 300 && !up; ++i) {
      up = Query(*stub);
      if (!up) std::this_thread::sleep_for(100ms);
    }
  }
  if (up) std::fprintf(stderr, "bench_status_queries: znrt_server (process %d) answers in %s\n", pid, folder);

  std::atomic<bool> measuring{false}, done{false};
  std::atomic<long> answered{0}, failed{0};
  std::vector<std::thread> threads;
  if (up) {
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        auto stub = NewStub(target);
        while (!done.load()) {
          if (fresh) stub = NewStub(target);
          const bool ok = Query(*stub);
          if (!measuring.load()) continue;
          (ok ? answered : failed).fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(1s);  // every client connected and warm
    const double cpu_start = ProcessorSeconds(pid);
    measuring = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    measuring = false;
    const double spent = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ProcessorSeconds(pid) - cpu_start;
    done = true;
    for (auto& t : threads) t.join();
    const double queries = static_cast<double>(answered.load());
    std::printf("%d clients%s, %.1f s: %.0f queries/s, %ld failed, server %.0f ms processor time per 1000 queries\n",
                clients, fresh ? " (a connection per query)" : "", spent, queries / spent, failed.load(), queries > 0 ? cpu * 1e6 / queries : 0.0);
  } else {
    std::fprintf(stderr, "bench_status_queries: the server never answered (%s/server.out)\n", folder);
  }
  // The folder stays when the server never answered: its output tells why.
  EndHelper(up);
  return up && failed.load() == 0 ? 0 : 1;
}
