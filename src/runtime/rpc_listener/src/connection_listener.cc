// The listening sockets of the gRPC services, their accepting thread and
// the handshake deadline. Who a connection's peer is stands in
// peer_naming.cc, who may hold how many places and what gives way in
// budget.cc.
#include "rpc_listener/connection_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <grpcpp/server_posix.h>

#include "budget.h"
#include "common/logging.h"
#include "peer_naming.h"

namespace zn::rpc {

namespace {

using Clock = std::chrono::steady_clock;

// How long accepting pauses when the process is out of descriptors: the
// pending connection stays queued, and retrying at once would only spin.
constexpr std::chrono::milliseconds kOutOfDescriptorsPause{100};
// How often the accepting thread wakes without news, to let the budget look
// which handed-over connections gRPC has closed.
constexpr std::chrono::milliseconds kWakePeriod{1000};
// Connections taken from one listening socket before the handshakes under way
// are looked at again.
constexpr int kAcceptBurst = 64;

// The client's connection preface (RFC 9113 3.4) and the frame header of the
// SETTINGS frame that must follow it.
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceSize = sizeof kPreface - 1;
constexpr size_t kFrameHeaderSize = 9;
constexpr size_t kHandshakeSize = kPrefaceSize + kFrameHeaderSize;
constexpr unsigned char kSettingsFrame = 0x4;

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// What the bytes a client has sent so far say about its handshake.
enum class Handshake { kIncomplete, kComplete, kRefused };

Handshake ReadHandshake(int fd, bool peer_ended) {
  char head[kHandshakeSize];
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Handshake::kIncomplete
                                                                               : Handshake::kRefused;
  const size_t got = static_cast<size_t>(n);
  if (got == 0 || std::memcmp(head, kPreface, std::min(got, kPrefaceSize)) != 0) return Handshake::kRefused;
  if (got < kHandshakeSize) return peer_ended ? Handshake::kRefused : Handshake::kIncomplete;
  return static_cast<unsigned char>(head[kPrefaceSize + 3]) == kSettingsFrame ? Handshake::kComplete
                                                                               : Handshake::kRefused;
}

// A bound, listening, non-blocking socket for address; the descriptor, or -1
// with errno set.
int ListeningSocket(const sockaddr* address, socklen_t length, bool dual_stack) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // As gRPC's own listeners: a restart may take the port while connections of
  // the last run linger; another listener on it still makes bind fail (no
  // SO_REUSEPORT).
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (address->sa_family == AF_INET6) {
    const int v6_only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  if (::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void SetPort(sockaddr_storage* address, uint16_t port) {
  if (address->ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
  }
}

}  // namespace

void ApplyServerBounds(const ConnectionBounds& bounds, grpc::ServerBuilder* builder) {
  auto ms = [](std::chrono::milliseconds d) {
    return static_cast<int>(std::clamp<int64_t>(d.count(), 1, std::numeric_limits<int>::max()));
  };
  builder->AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, ms(bounds.idle));
  builder->AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, ms(bounds.keepalive));
  builder->AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms(bounds.keepalive_timeout));
  if (bounds.max_age.count() > 0) {
    builder->AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, ms(bounds.max_age));
    builder->AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, ms(bounds.age_grace));
  }
}

ConnectionBounds UnaryServiceBounds() {
  ConnectionBounds bounds;
  bounds.max_age = bounds.idle;
  return bounds;
}

int ConnectionDescriptor(const std::string& grpc_peer) {
  constexpr size_t kPrefix = 3;  // "fd:"
  if (grpc_peer.rfind("fd:", 0) != 0 || grpc_peer.size() == kPrefix || grpc_peer.size() > kPrefix + 10 ||
      grpc_peer.find_first_not_of("0123456789", kPrefix) != std::string::npos) {
    return -1;
  }
  const long long fd = std::strtoll(grpc_peer.c_str() + kPrefix, nullptr, 10);
  return fd <= std::numeric_limits<int>::max() ? static_cast<int>(fd) : -1;
}

// A connection in its handshake, owned by the listener.
struct ConnectionListener::Pending {
  int fd;
  Clock::time_point deadline;
  uint64_t place;
};

ConnectionListener::ConnectionListener(ConnectionBounds bounds) : bounds_(bounds) {}

ConnectionListener::~ConnectionListener() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool ConnectionListener::Listen(const std::string& address, std::string* error) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    *error = "cannot listen on " + address + ": no port; expected \"host:port\"";
    return false;
  }
  return Listen(address.substr(0, colon), address.substr(colon + 1), error);
}

bool ConnectionListener::Listen(const std::string& host, const std::string& port, std::string* error) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  const std::string name = (bare.find(':') != std::string::npos ? "[" + bare + "]" : bare) + ":" + port;
  auto fail = [&](const std::string& why) {
    for (int fd : listen_fds_) ::close(fd);
    listen_fds_.clear();
    *error = "cannot listen on " + name + ": " + why;
    return false;
  };
  if (!listen_fds_.empty() || wake_fd_ >= 0) {
    *error = "cannot listen on " + name + ": listened once already";
    return false;
  }
  uint16_t number = 0;
  if (!ParsePort(port, &number)) return fail("the port is not a number 0..65535");
  if (bare.empty()) return fail("no host");
  // The budget counts the descriptors that are free before the first
  // listening socket takes one.
  Budget::Instance();

  // The wildcard of either family takes both where the machine has IPv6, as
  // gRPC's own listener does.
  std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
  bool wildcard = bare == "0.0.0.0" || bare == "::";
  if (wildcard) {
    sockaddr_storage any6{};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&any6);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    sockaddr_storage any4{};
    reinterpret_cast<sockaddr_in*>(&any4)->sin_family = AF_INET;
    addresses = {{any6, sizeof(sockaddr_in6)}, {any4, sizeof(sockaddr_in)}};
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int r = ::getaddrinfo(bare.c_str(), nullptr, &hints, &found);
    if (r != 0) return fail(std::string("cannot resolve the host: ") + ::gai_strerror(r));
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const auto& e) {
        return e.second == a->ai_addrlen && std::memcmp(&e.first, &s, a->ai_addrlen) == 0;
      });
      if (!seen) addresses.emplace_back(s, static_cast<socklen_t>(a->ai_addrlen));
    }
    ::freeaddrinfo(found);
  }

  int first_error = 0;
  for (auto& [address, length] : addresses) {
    // Port 0: every address gets the port the first one was given.
    SetPort(&address, port_ != 0 ? static_cast<uint16_t>(port_) : number);
    const int fd = ListeningSocket(reinterpret_cast<const sockaddr*>(&address), length, wildcard);
    if (fd < 0) {
      if (errno == EADDRINUSE) return fail(std::strerror(EADDRINUSE));
      if (first_error == 0) first_error = errno;
      continue;
    }
    listen_fds_.push_back(fd);
    if (port_ == 0) port_ = BoundPort(fd);
    // A dual-stack wildcard serves IPv4 as well: binding 0.0.0.0 beside it
    // would fail on the port it already holds.
    if (wildcard) break;
  }
  if (listen_fds_.empty()) {
    port_ = 0;
    return fail(first_error != 0 ? std::strerror(first_error) : "the host has no address");
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int saved = errno;
    port_ = 0;
    return fail(std::strerror(saved));
  }
  wake_fd_ = wake;
  naming_ = std::make_unique<PeerNaming>(name);
  name_ = name;
  return true;
}

void ConnectionListener::Serve(grpc::Server* server) {
  if (listen_fds_.empty() || thread_.joinable() || server == nullptr) return;
  thread_ = std::thread(&ConnectionListener::AcceptLoop, this, server);
}

void ConnectionListener::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  // Closed, not only left unaccepted: a client's connect is refused at once
  // instead of waiting in the backlog for nobody.
  for (int fd : listen_fds_) ::close(fd);
  listen_fds_.clear();
}

void ConnectionListener::AcceptLoop(grpc::Server* server) {
  Budget& budget = Budget::Instance();
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  Clock::time_point paused_until{};
  bool out_of_descriptors = false;  // reported once per episode
  Clock::time_point last_out_of_descriptors_line = Clock::now() - Episodes::kQuiet;
  auto close_pending = [&](size_t i) {
    ::close(pending[i].fd);
    budget.ReleasePending(pending[i].place);
    pending[i] = pending.back();
    pending.pop_back();
  };

  for (;;) {
    auto now = Clock::now();
    const bool accepting = now >= paused_until;
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    if (accepting) {
      for (int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
    }
    const size_t first_pending = fds.size();
    Clock::time_point wake_at = now + kWakePeriod;
    if (!accepting) wake_at = std::min(wake_at, paused_until);
    for (const Pending& p : pending) {
      fds.push_back({p.fd, POLLIN | POLLRDHUP, 0});
      wake_at = std::min(wake_at, p.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count() + 1;
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(std::max<int64_t>(0, wait))) < 0) {
      if (errno == EINTR) continue;
      runtime::log::error("Connections on {}: poll failed: {}", name_, std::strerror(errno));
      break;
    }
    if (fds[0].revents != 0) break;
    now = Clock::now();

    // Handshakes: complete ones go to gRPC, refused or overdue ones are
    // closed. From the back, so that closing one moves only looked-at ones.
    for (size_t i = pending.size(); i-- > 0;) {
      const short events = fds[first_pending + i].revents;
      Handshake state = Handshake::kIncomplete;
      if (events != 0) state = ReadHandshake(pending[i].fd, (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
      if (state == Handshake::kComplete) {
        const int fd = pending[i].fd;
        // Back to one byte: gRPC reads whatever arrives.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        if (!budget.HandOver(pending[i].place)) {
          // Its place went to a peer below its fair part meanwhile.
          ::close(fd);
        } else {
          grpc::AddInsecureChannelFromFd(server, fd);  // the server owns fd from here
        }
        pending[i] = pending.back();
        pending.pop_back();
      } else if (state == Handshake::kRefused || now >= pending[i].deadline) {
        close_pending(i);
      }
    }
    budget.SweepIfDue();

    for (size_t l = 0; accepting && l < listen_fds_.size(); ++l) {
      if (fds[1 + l].revents == 0) continue;
      // A burst takes its connections in batches, each taken from the queue
      // before any of it is named: where the socket tables must be read, one
      // read then holds the lines of the whole batch.
      struct Taken {
        int fd;
        sockaddr_storage client;
      };
      std::vector<Taken> batch;
      std::vector<pollfd> ended;
      bool drained = false;
      for (int taken = 0; !drained && taken < kAcceptBurst;) {
        batch.clear();
        const int most = std::min(kAcceptBurst - taken, budget.batch());
        while (static_cast<int>(batch.size()) < most) {
          Taken t{-1, {}};
          socklen_t client_length = sizeof t.client;
          t.fd = ::accept4(listen_fds_[l], reinterpret_cast<sockaddr*>(&t.client), &client_length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (t.fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
              if (!out_of_descriptors && now - last_out_of_descriptors_line >= Episodes::kQuiet) {
                runtime::log::error("Connections on {}: accept failed: {}; accepting pauses and tries again (one "
                                    "line a minute at most)",
                                    name_, std::strerror(errno));
                last_out_of_descriptors_line = now;
              }
              out_of_descriptors = true;
              paused_until = now + kOutOfDescriptorsPause;
            }
            // Otherwise the queue is empty, or a connection went away before
            // it was taken.
            drained = true;
            break;
          }
          out_of_descriptors = false;
          batch.push_back(t);
        }
        taken += static_cast<int>(batch.size());
        // Connections their clients have already ended (reset, or closed
        // before sending anything) need neither a name nor a place: closed
        // at once, so that a client that connects and resets as fast as it
        // can costs an accept, a look and a close per connection, and never
        // a read of the socket tables.
        ended.clear();
        for (const Taken& t : batch) ended.push_back({t.fd, POLLRDHUP, 0});
        if (::poll(ended.data(), static_cast<nfds_t>(ended.size()), 0) < 0) {
          for (pollfd& e : ended) e.revents = 0;
        }
        SocketTables tables = naming_->Tables();
        for (size_t i = 0; i < batch.size(); ++i) {
          const Taken& t = batch[i];
          const int fd = t.fd;
          const short gone = ended[i].revents;
          if ((gone & (POLLHUP | POLLERR)) != 0 || ((gone & POLLRDHUP) != 0 && (gone & POLLIN) == 0)) {
            ::close(fd);
            continue;
          }
          const PeerGroups peer = naming_->Name(fd, t.client, &tables);
          const BudgetDecision decision = budget.TakePending(peer, fd);
          if (decision.admission == Admission::kPeerAtShare && decision.report) {
            // The figure is the share of the group named: the bucket of
            // unknown owners has a smaller one than the others.
            runtime::log::error("Connections on {}: {} holds its share of {} connections, {} (one line a minute "
                                "at most)",
                                name_, decision.at_share, decision.at_share_of,
                                decision.at_share == peer.name()
                                    ? "its new ones are closed"
                                    : "its new ones are closed unless their part of it holds two fewer than "
                                      "another part");
          }
          if (decision.admission == Admission::kNothingYields && decision.report) {
            runtime::log::error("Connections on {}: {} connections held, and those of peers above their fair part "
                                "all carry registered streams or calls that hold state on the server, which are "
                                "never shut down to make room: new ones are closed until some end (one line a "
                                "minute at most)",
                                name_, budget.cap());
          }
          if (decision.admission == Admission::kAtCap && decision.report) {
            runtime::log::error("Connections on {}: {} connections held, new ones of peers that hold their fair part "
                                "are closed until some end (one line a minute at most)",
                                name_, budget.cap());
          }
          if (!decision.yielded.empty() && decision.report_yield && decision.at_share.empty()) {
            runtime::log::error("Connections on {}: {} connections held, {} holds the most and gives up its newest "
                                "ones to peers below their fair part (one line a minute at most)",
                                name_, budget.cap(), decision.yielded);
          }
          if (!decision.yielded.empty() && decision.report_yield && !decision.at_share.empty()) {
            runtime::log::error("Connections on {}: {} is at its share of {} connections; {} holds the most of it "
                                "and gives up its newest ones to parts of it below their fair part (one line a "
                                "minute at most)",
                                name_, decision.at_share, decision.at_share_of, decision.yielded);
          }
          if (decision.admission != Admission::kTaken) {
            ::close(fd);
            continue;
          }
          // Status replies and memory calls are small messages that wait for
          // each other; gRPC's own listeners turn Nagle's delay off as well.
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // Readable only once the whole handshake is there (or the client
          // ended): a client that sends it byte by byte wakes nobody.
          const int handshake = static_cast<int>(kHandshakeSize);
          ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &handshake, sizeof handshake);
          pending.push_back({fd, now + bounds_.handshake, decision.place});
        }
      }
      if (paused_until > now) break;
    }
  }
  for (size_t i = pending.size(); i-- > 0;) close_pending(i);
}

std::unique_ptr<grpc::Server> StartPortlessServer(grpc::Service* service, const ConnectionBounds& bounds) {
  grpc::ServerBuilder builder;
  ApplyServerBounds(bounds, &builder);
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

}  // namespace zn::rpc
