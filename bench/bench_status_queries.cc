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
// never answers or a query failed.
#include <arpa/inet.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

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

  char folder[] = "/tmp/bench_status.XXXXXX";
  if (::mkdtemp(folder) == nullptr || ::chdir(folder) != 0) {
    std::perror("bench_status_queries: temporary folder");
    return 1;
  }
  const std::string emu = std::string(folder) + "/emu";
  ::setenv("ZN_EMU_ROOT", emu.c_str(), 1);
  const int port = FreePort();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  std::ofstream("rt_config.json") << "{\"rt_service\": {\"server_address\": \"" << target << "\"}}\n";

  std::vector<char*> args = {server.data(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "server.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = posix_spawn(&pid, server.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "bench_status_queries: cannot start %s: %s\n", server.c_str(), std::strerror(spawned));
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
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The folder stays when the server never answered: its output tells why.
  if (up) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return up && failed.load() == 0 ? 0 : 1;
}
