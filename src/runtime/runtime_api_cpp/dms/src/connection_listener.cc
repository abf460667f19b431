// The heartbeat service's listening socket and its accepting thread.
#include "dms/connection_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <grpcpp/server_posix.h>

#include "common/logging.h"

namespace runtime::dms {

namespace {

// How long accepting pauses when the process is out of descriptors: the
// pending connection stays queued, and retrying at once would only spin.
constexpr int kOutOfDescriptorsPauseMs = 100;

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

ConnectionListener::~ConnectionListener() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool ConnectionListener::Listen(const std::string& host, const std::string& port, std::string* error) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  const bool v6 = bare.find(':') != std::string::npos;
  const std::string name = (v6 ? "[" + bare + "]" : bare) + ":" + port;
  auto fail = [&](const std::string& why) {
    *error = "cannot listen on " + name + ": " + why;
    return false;
  };
  if (listen_fd_ >= 0 || wake_fd_ >= 0) return fail("listened once already");
  uint16_t number = 0;
  if (!ParsePort(port, &number)) return fail("the port is not a number 0..65535");
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(number);
    if (::inet_pton(AF_INET6, bare.c_str(), &a->sin6_addr) != 1) return fail("not a numeric address");
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(number);
    if (::inet_pton(AF_INET, bare.c_str(), &a->sin_addr) != 1) return fail("not a numeric address");
    length = sizeof *a;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::strerror(errno));
  // As gRPC's own listeners: a restart may take the port while connections of
  // the last run linger; another listener on it still makes bind fail (no
  // SO_REUSEPORT).
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    const int saved = errno;
    ::close(fd);
    return fail(std::strerror(saved));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int saved = errno;
    ::close(fd);
    return fail(std::strerror(saved));
  }
  listen_fd_ = fd;
  wake_fd_ = wake;
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return true;
}

void ConnectionListener::Serve(grpc::Server* server) {
  if (listen_fd_ < 0 || thread_.joinable() || server == nullptr) return;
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
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void ConnectionListener::AcceptLoop(grpc::Server* server) {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      runtime::log::error("Heartbeat connections: poll failed: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        runtime::log::error("Heartbeat connections: accept failed: {}", std::strerror(errno));
        ::poll(&fds[1], 1, kOutOfDescriptorsPauseMs);
        if (fds[1].revents != 0) return;
      }
      continue;  // a connection that went away before it was taken, or a signal
    }
    // Heartbeat replies and memory calls are small messages that wait for
    // each other; gRPC's own listeners turn Nagle's delay off as well.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    grpc::AddInsecureChannelFromFd(server, fd);  // the server owns fd from here
  }
}

std::unique_ptr<grpc::Server> StartPortlessServer(grpc::Service* service) {
  grpc::ServerBuilder builder;
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

}  // namespace runtime::dms
