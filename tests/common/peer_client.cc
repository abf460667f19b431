// A client of the project's gRPC services that runs as another local user,
// for tests of what one peer may hold: started as root, it drops to UID (and
// group UID, no supplementary groups) before it opens any socket, then
//
//   peer_client UID status TARGET COUNT    COUNT status calls (GetOsInfo)
//   peer_client UID list TARGET COUNT      COUNT list calls (GetVeskList)
//   peer_client UID register TARGET COUNT  COUNT heartbeat registrations,
//                                          each stream closed again
//   peer_client UID silent TARGET COUNT    COUNT connections that send the
//                                          HTTP/2 handshake and nothing else
//   peer_client UID hold TARGET COUNT      COUNT heartbeat streams registered
//                                          and kept open
//   peer_client UID bound TARGET COUNT     as silent, each socket bound to the
//                                          loopback device and to a source
//                                          address of its own in 127/8
//   peer_client UID work TARGET COUNT      COUNT clients doing real work: each
//                                          a stream registered on a connection
//                                          of its own, beating, with 4 MiB of
//                                          device 0's memory, and a Malloc and
//                                          a Free on each line of input
//   peer_client UID spread TARGET COUNT    as silent, to an IPv6 TARGET ("[a::b]:port"),
//                                          the i-th connection from
//                                          2001:db8:1:i::1 (i from 1), an address
//                                          of a /64 of its own in one /48
//   peer_client UID stranger TARGET 1      the same, one connection from
//                                          2001:db9::1, another /32
//   peer_client UID churn TARGET 1         connections opened and reset at
//                                          once, as fast as it can, until the
//                                          end of standard input
//
// silent, bound, hold, work and churn print "opened N" (connections opened,
// streams registered), then for each line of standard input "closed K"
// (connections the service has closed; always 0 for hold and churn; for
// work, the streams ended and memory calls failed so far), and end at its
// end.
//
// Every call has a connection of its own and no waiting for a connection
// that is not ready: a connection the service closes fails the call. A
// failed call prints "call I: CODE MESSAGE". TARGET is "127.0.0.1:port".
// A sixth argument MS bounds each call to MS milliseconds (default 20 s).
// Exit status 0 when every call was answered, 1 otherwise, 2 on bad
// arguments, 3 when the process cannot become UID.
#include <grp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/log_manager.h"
#include "dms.grpc.pb.h"
#include "rt_service.grpc.pb.h"
#include "zn_test/heartbeat_client.h"
#include "zn_test/loopback.h"
#include "zn_test/silent_connections.h"

namespace {

std::chrono::milliseconds call_bound{20000};

std::shared_ptr<grpc::Channel> OwnChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

void Bound(grpc::ClientContext* context) { context->set_deadline(std::chrono::system_clock::now() + call_bound); }

grpc::Status Status(const std::string& target) {
  auto stub = rt_service::RtService::NewStub(OwnChannel(target));
  grpc::ClientContext context;
  Bound(&context);
  rt_service::RtsGetOsInfoReply reply;
  return stub->GetOsInfo(&context, rt_service::RtsGetOsInfoRequest(), &reply);
}

grpc::Status List(const std::string& target) {
  auto stub = ::dms::DMSService::NewStub(OwnChannel(target));
  grpc::ClientContext context;
  Bound(&context);
  ::dms::DMSGetVeskReply reply;
  return stub->GetVeskList(&context, ::dms::DMSGetVeskRequest(), &reply);
}

grpc::Status Register(const std::string& target) {
  zn_test::HeartbeatClient client(OwnChannel(target));
  const std::string uuid = client.Register("peer_client");
  const grpc::Status end = client.Close();
  if (!end.ok()) return end;
  return uuid.empty() ? grpc::Status(grpc::StatusCode::UNKNOWN, "no uuid") : grpc::Status::OK;
}

// Answers "closed N" to every line of standard input until its end.
void Report(const std::function<int()>& closed) {
  for (std::string line; std::getline(std::cin, line);) std::cout << "closed " << closed() << std::endl;
}

// The port of a TARGET "127.0.0.1:port", or 0.
int LoopbackPort(const std::string& target) {
  const size_t colon = target.rfind(':');
  return target.compare(0, colon, "127.0.0.1") == 0 ? std::atoi(target.c_str() + colon + 1) : 0;
}

int Silent(const std::string& target, int count, zn_test::Binding binding) {
  const int port = LoopbackPort(target);
  if (port <= 0) return 2;
  zn_test::SilentConnections silent(port, count, zn_test::Silence::kAfterPreface, binding);
  std::cout << "opened " << silent.Opened() << std::endl;
  Report([&] { return silent.ClosedByService(); });
  return 0;
}

int Hold(const std::string& target, int count) {
  std::vector<std::unique_ptr<zn_test::HeartbeatClient>> streams;
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<zn_test::HeartbeatClient>(OwnChannel(target));
    if (client->Register("peer_client").empty()) break;
    streams.push_back(std::move(client));
  }
  std::cout << "opened " << streams.size() << std::endl;
  Report([] { return 0; });  // the streams are not watched
  return 0;
}

// Connections that send the handshake and nothing else to an IPv6 target
// "[a::b]:port", the i-th from source(i).
int SilentFrom(const std::string& target, int count, const std::function<std::string(int)>& source) {
  const size_t close = target.rfind("]:");
  if (target.empty() || target[0] != '[' || close == std::string::npos) return 2;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(std::atoi(target.c_str() + close + 2)));
  if (::inet_pton(AF_INET6, target.substr(1, close - 1).c_str(), &to.sin6_addr) != 1) return 2;
  const std::string handshake = zn_test::Http2ClientHandshake();
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, source(i).c_str(), &from.sin6_addr) != 1) return 2;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      std::cerr << source(i) << ": " << std::strerror(errno) << std::endl;
      ::close(fd);
      continue;
    }
    (void)!::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::cout << "opened " << fds.size() << std::endl;
  std::vector<bool> closed(fds.size(), false);
  Report([&] {
    int n = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!closed[i]) closed[i] = zn_test::ClosedByPeer(fds[i]);
      n += closed[i];
    }
    return n;
  });
  for (int fd : fds) ::close(fd);
  return 0;
}

// Streams with memory, each on a connection of its own, and the memory calls
// of each line of input over the same connections.
int Work(const std::string& target, int count) {
  constexpr uint64_t kHeld = 4u << 20;
  constexpr int kAI = 1;  // the AI zone of device 0
  struct Worker {
    std::unique_ptr<zn_test::HeartbeatClient> client;
    std::string uuid;
    std::thread reader;  // reads the replies until the stream ends
    std::atomic<bool> ended{false};
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<int> failed{0};
  for (int i = 0; i < count; ++i) {
    auto w = std::make_unique<Worker>();
    w->client = std::make_unique<zn_test::HeartbeatClient>(OwnChannel(target));
    w->uuid = w->client->Register("worker");
    if (w->uuid.empty()) break;
    const auto held = w->client->Malloc(w->uuid, kHeld, 0, kAI);
    if (!held.error().empty() || held.address() == 0) {
      std::cerr << "malloc: " << held.error() << std::endl;
      break;
    }
    w->client->StartBeating(std::chrono::milliseconds(200));
    Worker* raw = w.get();
    w->reader = std::thread([raw] {
      zn_test::HeartbeatClient::Reply reply;
      while (raw->client->Read(&reply)) {
      }
      raw->ended = true;
    });
    workers.push_back(std::move(w));
  }
  std::cout << "opened " << workers.size() << std::endl;
  Report([&] {
    int lost = 0;
    for (auto& w : workers) {
      grpc::Status status;
      const auto block = w->client->Malloc(w->uuid, 4096, 0, kAI, &status);
      if (!status.ok() || !block.error().empty()) {
        std::cerr << "malloc: " << status.error_message() << block.error() << std::endl;
        failed.fetch_add(1);
        continue;
      }
      const auto freed = w->client->Free(w->uuid, block.address(), 0, &status);
      if (!status.ok() || !freed.error().empty()) failed.fetch_add(1);
    }
    for (auto& w : workers) lost += w->ended.load() ? 1 : 0;
    return lost + failed.load();
  });
  for (auto& w : workers) {
    w->client->StopBeating();
    w->client.reset();  // cancels the stream; the reader's Read ends
    if (w->reader.joinable()) w->reader.join();
  }
  return 0;
}

// Connects and resets (a close with a zero linger time) as fast as it can
// until standard input ends. At the lowest priority: on an idle machine it
// churns at full speed all the same, and on a machine whose processors are
// all busy (a whole suite beside it) it gets no more processor than the
// listener it churns against. Otherwise the contest would be the kernel's
// accept queue, which fills whenever the churners get more processor time
// than the listener, whatever the listener's cost per connection, and whose
// dropped SYNs make any new client wait out a one-second retransmission.
int Churn(const std::string& target) {
  const int port = LoopbackPort(target);
  if (port <= 0) return 2;
  // Inherited by the churning thread; raising one's own nice value is never
  // refused.
  (void)!::setpriority(PRIO_PROCESS, 0, 19);
  std::atomic<bool> stop{false};
  std::thread churner([&] {
    const sockaddr_in address = zn_test::LoopbackAddress(port);
    const linger reset{1, 0};
    while (!stop.load()) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      (void)!::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
  });
  std::cout << "opened 1" << std::endl;
  Report([] { return 0; });
  stop = true;
  churner.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s UID status|list|register|silent|hold|bound|work|churn|spread|stranger TARGET COUNT [MS]\n",
                 argv[0]);
    return 2;
  }
  if (argc == 6) {
    const long ms = std::strtol(argv[5], nullptr, 10);
    if (ms <= 0 || ms > 3600000) return 2;
    call_bound = std::chrono::milliseconds(ms);
  }
  const long uid = std::strtol(argv[1], nullptr, 10);
  const std::string kind = argv[2];
  const std::string target = argv[3];
  const int count = std::atoi(argv[4]);
  if (uid <= 0 || uid > 65535 || count <= 0) return 2;
  // Log lines to standard error only from here on. The runtime's logger has
  // opened its file in the test's folder (as the test's ./rt_config.json
  // says), by a path relative to the working folder, and opens it again
  // wherever that path leads once the folder changes: in "/", where this
  // user may not write, every line would cost a "Failed opening file" line.
  {
    runtime::log::LogConfig config = runtime::log::LogMananger::Instance().GetConfig();
    config.file_cfg.level = 6;
    runtime::log::LogMananger::Instance().Load(config);
  }
  const gid_t gid = static_cast<gid_t>(uid);
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0 ||
      ::getuid() != static_cast<uid_t>(uid)) {
    std::fprintf(stderr, "cannot become user %ld: %s\n", uid, std::strerror(errno));
    return 3;
  }
  // The test's folder need not be open to this user; nothing is written.
  if (::chdir("/") != 0) return 3;
  if (kind == "silent") return Silent(target, count, zn_test::Binding::kNone);
  if (kind == "bound") return Silent(target, count, zn_test::Binding::kDeviceAndSource);
  if (kind == "work") return Work(target, count);
  if (kind == "churn") return Churn(target);
  if (kind == "spread") {
    return SilentFrom(target, count, [](int i) {
      char text[64];
      std::snprintf(text, sizeof text, "2001:db8:1:%x::1", i + 1);
      return std::string(text);
    });
  }
  if (kind == "stranger") return SilentFrom(target, 1, [](int) { return std::string("2001:db9::1"); });
  if (kind == "hold") return Hold(target, count);

  grpc::Status (*call)(const std::string&) = nullptr;
  if (kind == "status") call = Status;
  if (kind == "list") call = List;
  if (kind == "register") call = Register;
  if (call == nullptr) return 2;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const grpc::Status status = call(target);
    if (!status.ok()) {
      std::printf("call %d: %d %s\n", i, static_cast<int>(status.error_code()), status.error_message().c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
