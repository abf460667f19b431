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
// /tmp); standard error says that the program waits for the server, and names
// the folder with the server's process once the server answers. SIGINT,
// SIGTERM and SIGHUP end the measurement at once (no figures of a stopped
// run), end the server and remove the folder as the normal end does, and the
// program then exits with 128 + the signal within about a second. The server
// takes SIGKILL when this program ends in any other way (a SIGKILL of it
// included); the folder then stays.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
// whichever way out comes first, the normal end or a stop signal. The mutex
// is held by the one that ends the program, to the end: the other then never
// touches the server or the folder again.
struct Helper {
  std::mutex mutex;
  pid_t pid = -1;
  std::string folder;
};
Helper g_helper;

// The stop signal that came (0: none). Set before the helper's lock is
// taken, so that the clients stop querying, the measurement ends without its
// figures and a server's stop in progress is cut short at once.
std::atomic<int> g_stop_signal{0};

// Sleeps for the time given unless a stop signal comes first. False when one
// came (at once or during the sleep).
bool SleepUnlessStopped(Clock::duration time) {
  const auto end = Clock::now() + time;
  for (;;) {
    if (g_stop_signal.load() != 0) return false;
    const auto now = Clock::now();
    if (now >= end) return true;
    // A slice short against the second within which a stop ends the program.
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, 10ms));
  }
}

// SIGTERM, then SIGKILL when the server has not ended within its stop
// deadline (it stops its listener and pools first). Once a stop signal has
// come, the server has 300 ms more: the program ends well within a
// second of the signal, and the folder goes with everything in it anyway.
void StopServer(pid_t pid) {
  constexpr auto kStopDeadline = 10s;
  constexpr auto kStoppedDeadline = 300ms;
  ::kill(pid, SIGTERM);
  auto end = Clock::now() + kStopDeadline;
  bool cut_short = false;
  while (Clock::now() < end) {
    if (!cut_short && g_stop_signal.load() != 0) {
      end = std::min(end, Clock::now() + kStoppedDeadline);
      cut_short = true;
    }
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// With g_helper.mutex held.
void EndHelperLocked(bool remove_folder) {
  if (g_helper.pid > 0) StopServer(g_helper.pid);
  g_helper.pid = -1;
  if (remove_folder && !g_helper.folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(g_helper.folder, ignored);
  }
  g_helper.folder.clear();
}

// With g_helper.mutex held: the end of a run stopped by the signal.
[[noreturn]] void EndStopped(int signal_number) {
  std::fprintf(stderr, "bench_status_queries: stopped by signal %d\n", signal_number);
  EndHelperLocked(true);
  std::fflush(nullptr);
  ::_exit(128 + signal_number);
}

// Every way out of main after the stop signals are caught: ends the server,
// removes the folder (when asked) and exits with the status, or with
// 128 + the signal when a stop signal came first. The lock is never given
// back, so that the thread of the stop signals, which waits for it, does
// nothing more.
[[noreturn]] void Finish(int status, bool remove_folder) {
  g_helper.mutex.lock();
  if (const int signal_number = g_stop_signal.load()) EndStopped(signal_number);
  EndHelperLocked(remove_folder);
  // A stop that came while the server stopped.
  if (const int signal_number = g_stop_signal.load()) EndStopped(signal_number);
  std::fflush(nullptr);
  std::exit(status);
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
  g_stop_signal.store(signal_number);
  g_helper.mutex.lock();
  EndStopped(signal_number);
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

// Starts the server in the working folder, its output in server.out, with no
// signal blocked (whatever this program was started with: it must end on the
// stop signals as when started by hand). The server takes SIGKILL when the
// thread that started it ends, which is this program's main thread: it ends
// with the program, however the program ends. Call from the main thread. The
// server's pid, or -1 with *error the reason.
pid_t StartServer(const std::string& server, char* const* argv, char* const* envp, int* error) {
  int report[2] = {-1, -1};  // the child's errno when it cannot run the server
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  sigset_t none;
  sigemptyset(&none);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe in the child of a process with threads.
    int err = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      err = errno;
    } else if (::getppid() != parent) {
      ::_exit(127);  // this program ended before the request took hold
    } else {
      const int out = ::open("server.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
        err = errno;
      } else {
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(server.c_str(), argv, envp);
        err = errno;
      }
    }
    const ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    *error = fork_error;
    return -1;
  }
  // Nothing to read (the end of the pipe at the exec) when the server runs.
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    *error = child_error;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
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
  bool made = false;
  int make_error = 0;
  {
    std::lock_guard<std::mutex> lock(g_helper.mutex);
    made = ::mkdtemp(name.data()) != nullptr;
    make_error = errno;
    if (made) g_helper.folder = name;
  }
  if (!made) {
    std::fprintf(stderr, "bench_status_queries: cannot make a folder under %s: %s\n", tmp.c_str(),
                 std::strerror(make_error));
    Finish(1, false);
  }
  const char* folder = name.c_str();
  if (::chdir(folder) != 0) {
    std::fprintf(stderr, "bench_status_queries: %s: %s\n", folder, std::strerror(errno));
    Finish(1, true);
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
  int start_error = 0;
  {
    // Held so that a stop signal meets either no server or its pid.
    std::lock_guard<std::mutex> lock(g_helper.mutex);
    pid = StartServer(server, args.data(), envp.data(), &start_error);
    g_helper.pid = pid;
  }
  if (pid < 0) {
    std::fprintf(stderr, "bench_status_queries: cannot start %s: %s\n", server.c_str(), std::strerror(start_error));
    Finish(1, true);
  }
  std::fprintf(stderr, "bench_status_queries: waiting for znrt_server (process %d) to answer on %s\n", pid,
               target.c_str());
  // The server answers within a second, far later on a loaded machine or in
  // a sanitizer build; one that ends before it answers is not waited for.
  // Each try is a new channel, which connects at once: a channel whose
  // connection was refused tries again only after gRPC's reconnect back-off
  // (its tries were 5 s apart here, whatever back-off its arguments set), so
  // that one channel found a server listening after 0.1 s only 10 s later.
  constexpr auto kAnswerDeadline = 60s;
  bool up = false;
  int server_status = -1;
  {
    const auto end = Clock::now() + kAnswerDeadline;
    while (!up && Clock::now() < end && g_stop_signal.load() == 0) {
      up = Query(*NewStub(target));
      if (up) break;
      {
        std::lock_guard<std::mutex> lock(g_helper.mutex);
        int status = 0;
        if (g_helper.pid > 0 && ::waitpid(g_helper.pid, &status, WNOHANG) == g_helper.pid) {
          g_helper.pid = -1;
          server_status = status;
        }
      }
      if (server_status >= 0 || !SleepUnlessStopped(50ms)) break;
    }
  }
  if (g_stop_signal.load() != 0) Finish(1, true);
  if (!up) {
    // The folder stays: the server's output tells why.
    if (server_status < 0) {
      std::fprintf(stderr, "bench_status_queries: the server never answered (%s/server.out)\n", folder);
    } else {
      std::fprintf(stderr, "bench_status_queries: the server ended (%s %d) before it answered (%s/server.out)\n",
                   WIFSIGNALED(server_status) ? "signal" : "status",
                   WIFSIGNALED(server_status) ? WTERMSIG(server_status) : WEXITSTATUS(server_status), folder);
    }
    Finish(1, false);
  }
  std::fprintf(stderr, "bench_status_queries: znrt_server (process %d) answers in %s\n", pid, folder);

  std::atomic<bool> measuring{false}, done{false};
  std::atomic<long> answered{0}, failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      auto stub = NewStub(target);
      while (!done.load()) {
        // A stop signal ends the queries at once: the server then stops with
        // no client waiting on it. The client waits for the process's end
        // (a thread that returned unjoined would be one the thread
        // sanitizer reports as leaked at the exit).
        if (g_stop_signal.load() != 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        if (fresh) stub = NewStub(target);
        const bool ok = Query(*stub);
        if (!measuring.load()) continue;
        (ok ? answered : failed).fetch_add(1);
      }
    });
  }
  // Every client connected and warm. A stop ends the measurement at once,
  // and a stopped run has no figures: it ends by the signal.
  if (!SleepUnlessStopped(1s)) Finish(1, true);
  const double cpu_start = ProcessorSeconds(pid);
  measuring = true;
  const auto start = Clock::now();
  std::fprintf(stderr, "bench_status_queries: measuring for %d s\n", seconds);
  if (!SleepUnlessStopped(std::chrono::seconds(seconds))) Finish(1, true);
  measuring = false;
  const double spent = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ProcessorSeconds(pid) - cpu_start;
  done = true;
  for (auto& t : threads) t.join();
  if (g_stop_signal.load() != 0) Finish(1, true);
  const double queries = static_cast<double>(answered.load());
  std::printf("%d clients%s, %.1f s: %.0f queries/s, %ld failed, server %.0f ms processor time per 1000 queries\n",
              clients, fresh ? " (a connection per query)" : "", spent, queries / spent, failed.load(),
              queries > 0 ? cpu * 1e6 / queries : 0.0);
  Finish(failed.load() == 0 ? 0 : 1, true);
}
