// Helpers shared by the status service tests: free loopback ports, running
// programs with posix_spawn, the working directory's rt_config.json.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rt_service.grpc.pb.h"
#include "zn_test/child_process.h"
#include "zn_test/json_text.h"
#include "zn_test/loopback.h"


namespace rts_test {

// A loopback port that was free a moment ago.
inline int FreePort() { return zn_test::FreeLoopbackPort(); }

// A listening loopback socket that keeps its port busy while it lives.
using BusyPort = zn_test::BusyLoopbackPort;

// Starts argv with standard output and error appended to out_path; the pid,
// or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  return zn_test::SpawnProgram(argv, out_path);
}

// Exit code of pid (128 + signal when it died from one), -1 on error.
inline int WaitExit(pid_t pid) { return zn_test::WaitExit(pid); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv to the end; its exit code and everything it printed.
inline int RunToEnd(const std::vector<std::string>& argv, std::string* output, const std::string& out_path) {
  ::unlink(out_path.c_str());
  const pid_t pid = Spawn(argv, out_path);
  if (pid < 0) return -1;
  const int code = WaitExit(pid);
  if (output) *output = ReadFile(out_path);
  return code;
}

// Sets member path of ./rt_config.json to value (the file this process
// generated when it started).
inline void SetConfigValue(const std::vector<std::string>& path, const nlohmann::json& value) {
  nlohmann::json doc = zn_test::ParseJsonOrDiscarded(ReadFile("rt_config.json"));
  if (!doc.is_object()) doc = nlohmann::json::object();
  nlohmann::json* cur = &doc;
  for (const auto& name : path) cur = &(*cur)[name];
  *cur = value;
  std::ofstream("rt_config.json", std::ios::trunc) << doc.dump(4);
}

// Load on a server: `clients` threads, each with a connection of its own,
// make `calls` status calls one after another (alternating two kinds). The number
// of calls that did not answer OK; the first failure's code and text in
// *first_failure.
inline int FailedCallsUnderLoad(const std::string& target, int clients, int calls, std::string* first_failure) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per client
      auto stub = rt_service::RtService::NewStub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
      for (int i = 0; i < calls; ++i) {
        grpc::ClientContext context;
        // Only a lost call comes near this bound.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        // A connection attempt that fails on a loaded machine is tried again
        // within the deadline instead of failing every call of this client
        // while the channel backs off: what is counted is calls the server
        // refused or lost, not the channel's first connection.
        context.set_wait_for_ready(true);
        grpc::Status status;
        if (i % 2 == 0) {
          rt_service::RtsGetOsInfoReply reply;
          status = stub->GetOsInfo(&context, rt_service::RtsGetOsInfoRequest(), &reply);
        } else {
          rt_service::RtsGetMemInfoReply reply;
          status = stub->GetMemInfo(&context, rt_service::RtsGetMemInfoRequest(), &reply);
        }
        if (!status.ok() && failed.fetch_add(1) == 0) {
          std::lock_guard<std::mutex> lock(mu);
          *first_failure = std::to_string(status.error_code()) + " " + status.error_message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed.load();
}

// One status call to target on a connection of its own, waiting at most
// bound for the server (the channel connects again as often as it needs).
inline bool AnswersWithin(const std::string& target, std::chrono::milliseconds bound) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = rt_service::RtService::NewStub(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + bound);
  context.set_wait_for_ready(true);
  rt_service::RtsGetOsInfoReply reply;
  return stub->GetOsInfo(&context, rt_service::RtsGetOsInfoRequest(), &reply).ok();
}

// Sets the server's listen port and the client's server port in
// ./rt_config.json (which this process generated when it started), and the
// file log level so that the server writes a log file.
inline void ConfigurePort(int port) {
  nlohmann::json doc = zn_test::ParseJsonOrDiscarded(ReadFile("rt_config.json"));
  if (!doc.is_object()) doc = nlohmann::json::object();
  doc["rt_service"]["server_address"] = "127.0.0.1:" + std::to_string(port);
  doc["rt_basic"]["server_ip"] = "127.0.0.1";
  doc["rt_basic"]["server_port"] = std::to_string(port);
  doc["rt_basic"]["logger"]["file"]["level"] = 1;
  std::ofstream("rt_config.json", std::ios::trunc) << doc.dump(4);
}

}  // namespace rts_test
