// A client of the project's gRPC services that runs as another local user,
// for tests of what one peer may hold: started as root, it drops to UID (and
// group UID, no supplementary groups; UID 0 stays root) before it opens any
// socket, then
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
//   peer_client UID flood6 TARGET COUNT    as spread, the i-th connection from
//                                          fd78:0:0:i::1 (i from 1), each
//                                          opened again at once whenever the
//                                          service closes it
//   peer_client UID flood4 TARGET COUNT    the same to an IPv4 (or IPv6)
//                                          TARGET, from 10.78.c.d: 50
//                                          addresses of each /24 of 10.78/16
//   peer_client UID hold6 TARGET COUNT     COUNT heartbeat registrations, the
//                                          i-th over a connection from
//                                          fd78:0:0:i::1, those registered
//                                          kept open
//   peer_client UID churn TARGET 1         connections opened and reset at
//                                          once, as fast as it can, until the
//                                          end of standard input
//   peer_client UID nets6 TARGET COUNT     as flood6, the i-th connection from
//                                          fd01:i::1 (i from 1), each of an
//                                          IPv6 /32 of its own
//   peer_client UID holdnets6 TARGET COUNT as hold6, the i-th from fd01:i::1
//   peer_client UID nat64 TARGET COUNT     as flood6, every connection from
//                                          64:ff9b::a4e:5 (the IPv4 client
//                                          10.78.0.5 through a translator)
//   peer_client UID KIND@SOURCE TARGET COUNT  a call kind below (status,
//                                          list, register), each over a
//                                          connection of its own from SOURCE
//
// silent, bound, hold, hold6, work, churn, spread, stranger, flood6,
// flood4, nets6, holdnets6 and nat64 print "opened N" (connections opened, streams registered), then for
// each line of standard input "closed K" (connections the service has closed
// so far, counting each reopened connection anew; always 0 for hold, hold6
// and churn; for work, the streams ended and memory calls failed so far),
// and end at its end. A TARGET of an address given as the source's family
// is "[a::b]:port" or "a.b.c.d:port".
//
// Every call has a connection of its own and no waiting for a connection
// that is not ready: a connection the service closes fails the call. A
// failed call prints "call I: CODE MESSAGE". TARGET is "127.0.0.1:port".
// A sixth argument MS bounds each call to MS milliseconds (default 20 s).
// Exit status 0 when every call was answered, 1 otherwise, 2 on bad
// arguments, 3 when the process cannot become UID.
#include <grp.h>
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel_posix.h>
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

// Where the calls' connections come from: none given, the machine's choice.
std::string call_source;

std::shared_ptr<grpc::Channel> ChannelFrom(const std::string& source, const std::string& target);

// A channel of its own for one call: from call_source when given.
std::shared_ptr<grpc::Channel> CallChannel(const std::string& target) {
  return call_source.empty() ? OwnChannel(target) : ChannelFrom(call_source, target);
}

grpc::Status NoChannel() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cannot connect from " + call_source); }

grpc::Status Status(const std::string& target) {
  const auto channel = CallChannel(target);
  if (!channel) return NoChannel();
  auto stub = rt_service::RtService::NewStub(channel);
  grpc::ClientContext context;
  Bound(&context);
  rt_service::RtsGetOsInfoReply reply;
  return stub->GetOsInfo(&context, rt_service::RtsGetOsInfoRequest(), &reply);
}

grpc::Status List(const std::string& target) {
  const auto channel = CallChannel(target);
  if (!channel) return NoChannel();
  auto stub = ::dms::DMSService::NewStub(channel);
  grpc::ClientContext context;
  Bound(&context);
  ::dms::DMSGetVeskReply reply;
  return stub->GetVeskList(&context, ::dms::DMSGetVeskRequest(), &reply);
}

grpc::Status Register(const std::string& target) {
  const auto channel = CallChannel(target);
  if (!channel) return NoChannel();
  zn_test::HeartbeatClient client(channel);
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

// The address of a TARGET "[a::b]:port" or "a.b.c.d:port"; false for any other.
bool TargetAddress(const std::string& target, sockaddr_storage* to, socklen_t* length) {
  *to = sockaddr_storage{};
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  const int port = std::atoi(target.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return false;
  if (target.size() > 2 && target[0] == '[' && target[colon - 1] == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *a;
    return ::inet_pton(AF_INET6, target.substr(1, colon - 2).c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(to);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  *length = sizeof *a;
  return ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &a->sin_addr) == 1;
}

// A socket of to's family bound to source and connected to to; -1 when it
// cannot be (the reason on standard error).
int ConnectFrom(const std::string& source, const sockaddr_storage& to, socklen_t to_length) {
  sockaddr_storage from{};
  socklen_t from_length = 0;
  from.ss_family = to.ss_family;
  if (to.ss_family == AF_INET6) {
    from_length = sizeof(sockaddr_in6);
    if (::inet_pton(AF_INET6, source.c_str(), &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr) != 1) return -1;
  } else {
    from_length = sizeof(sockaddr_in);
    if (::inet_pton(AF_INET, source.c_str(), &reinterpret_cast<sockaddr_in*>(&from)->sin_addr) != 1) return -1;
  }
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), from_length) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), to_length) != 0) {
    std::cerr << source << ": " << std::strerror(errno) << std::endl;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that send the handshake and nothing else to target, the i-th
// from source(i); reopen: each opened again as soon as the service closes
// it, as a flood that holds one connection per address does, until the end
// of standard input.
int SilentFrom(const std::string& target, int count, const std::function<std::string(int)>& source,
               bool reopen = false) {
  sockaddr_storage to{};
  socklen_t to_length = 0;
  if (!TargetAddress(target, &to, &to_length)) return 2;
  const std::string handshake = zn_test::Http2ClientHandshake();
  std::vector<int> fds;
  std::vector<int> sources;  // i of each
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectFrom(source(i), to, to_length);
    if (fd < 0) continue;
    (void)!::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
    sources.push_back(i);
  }
  std::cout << "opened " << fds.size() << std::endl;
  std::mutex mu;  // guards fds and closed
  int closed = 0;
  std::vector<bool> ended(fds.size(), false);
  auto look = [&] {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (ended[i] || !zn_test::ClosedByPeer(fds[i])) continue;
      ++closed;
      ended[i] = true;
      if (!reopen) continue;
      const int fd = ConnectFrom(source(sources[i]), to, to_length);
      if (fd < 0) continue;
      (void)!::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL);
      ::close(fds[i]);
      fds[i] = fd;
      ended[i] = false;
    }
    return closed;
  };
  std::atomic<bool> stop{false};
  std::thread refill;
  if (reopen) {
    // Paced a little: a flood of this many addresses, not a busy loop.
    refill = std::thread([&] {
      while (!stop.load()) {
        look();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  Report(look);
  stop = true;
  if (refill.joinable()) refill.join();
  for (int fd : fds) ::close(fd);
  return 0;
}

// The i-th address of a flood from one /48: fd78:0:0:i::1, a /64 each.
std::string SiteAddress6(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "fd78:0:0:%x::1", i + 1);
  return text;
}

// The i-th address of a flood from several /24s of one /16: 10.78.c.d, 50
// of each /24.
std::string SiteAddress4(int i) { return "10.78." + std::to_string(i / 50) + "." + std::to_string(1 + i % 50); }

// count heartbeat registrations, the i-th over a connection of its own from
// source(i); those registered are held until the end of standard input.
int HoldFrom(const std::string& target, int count, const std::function<std::string(int)>& source) {
  sockaddr_storage to{};
  socklen_t to_length = 0;
  if (!TargetAddress(target, &to, &to_length)) return 2;
  std::vector<std::unique_ptr<zn_test::HeartbeatClient>> streams;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectFrom(source(i), to, to_length);
    if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    auto client = std::make_unique<zn_test::HeartbeatClient>(grpc::CreateInsecureChannelFromFd(target, fd));
    if (client->Register("peer_client").empty()) continue;
    streams.push_back(std::move(client));
  }
  std::cout << "opened " << streams.size() << std::endl;
  Report([] { return 0; });  // the streams are not watched
  return 0;
}

// The i-th address of a flood from many networks: fd01:i::1, each of an
// IPv6 /32 of its own.
std::string NetworkAddress6(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "fd01:%x::1", i + 1);
  return text;
}

// A channel over a connection of its own from source to target; null when
// it cannot be made (the reason on standard error).
std::shared_ptr<grpc::Channel> ChannelFrom(const std::string& source, const std::string& target) {
  sockaddr_storage to{};
  socklen_t to_length = 0;
  if (!TargetAddress(target, &to, &to_length)) return nullptr;
  const int fd = ConnectFrom(source, to, to_length);
  if (fd < 0) return nullptr;
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  return grpc::CreateInsecureChannelFromFd(target, fd);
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
    std::fprintf(stderr, "usage: %s UID status|list|register|silent|hold|bound|work|churn|spread|stranger|flood6|flood4|hold6|nets6|"
                 "holdnets6|nat64|status@SOURCE|list@SOURCE|register@SOURCE TARGET COUNT [MS]\n",
                 argv[0]);
    return 2;
  }
  if (argc == 6) {
    const long ms = std::strtol(argv[5], nullptr, 10);
    if (ms <= 0 || ms > 3600000) return 2;
    call_bound = std::chrono::milliseconds(ms);
  }
  const long uid = std::strtol(argv[1], nullptr, 10);
  std::string kind = argv[2];
  const std::string target = argv[3];
  const int count = std::atoi(argv[4]);
  if (uid < 0 || uid > 65535 || count <= 0) return 2;
  // KIND@SOURCE: the calls' connections from SOURCE.
  if (const size_t at = kind.find('@'); at != std::string::npos) {
    call_source = kind.substr(at + 1);
    kind = kind.substr(0, at);
    if (call_source.empty()) return 2;
  }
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
  if (kind == "flood6") return SilentFrom(target, count, SiteAddress6, /*reopen=*/true);
  if (kind == "flood4") return SilentFrom(target, count, SiteAddress4, /*reopen=*/true);
  if (kind == "hold6") return HoldFrom(target, count, SiteAddress6);
  if (kind == "nets6") return SilentFrom(target, count, NetworkAddress6, /*reopen=*/true);
  if (kind == "holdnets6") return HoldFrom(target, count, NetworkAddress6);
  if (kind == "nat64") return SilentFrom(target, count, [](int) { return std::string("64:ff9b::a4e:5"); }, true);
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
