// Connections to a loopback service that never make a call, for tests of what
// a service holds: ones that send nothing (not even the HTTP/2 preface), and
// ones that send the client's preface and SETTINGS frame and then nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zn_test/loopback.h"

namespace zn_test {

enum class Silence { kNoPreface, kAfterPreface };

inline const char* SilenceName(Silence kind) { return kind == Silence::kNoPreface ? "no preface" : "after preface"; }

// The client's connection preface and an empty SETTINGS frame (RFC 9113 3.4).
inline std::string Http2ClientHandshake() {
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string bytes(kPreface, sizeof kPreface - 1);
  bytes += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  return bytes;
}

// Raises this process's descriptor limit to its hard limit, so that a test
// can hold more connections than the service under test may.
inline void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// True once the far end of connected socket fd has closed it (what it sent
// before is read and dropped); never waits.
inline bool ClosedByPeer(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// How a client's socket is bound before it connects: not at all, or as a
// local user that hides behind addresses does it, to the loopback device
// (SO_BINDTODEVICE, which any user may do to its own socket) and each to an
// own source address of 127/8.
enum class Binding { kNone, kDeviceAndSource };

// The source address of the i-th bound connection: 127.1.x.y, never
// 127.0.0.1.
inline sockaddr_in BoundSource(int i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (static_cast<uint32_t>(i / 250) << 8) |
                            static_cast<uint32_t>(i % 250 + 2));
  return a;
}

// Opens count connections to 127.0.0.1:port one after another and sends
// bytes on each; their descriptors. One that cannot connect is left out; no
// more are tried once this process has no descriptor left.
inline std::vector<int> LoopbackConnections(int port, int count, const std::string& bytes,
                                            Binding binding = Binding::kNone) {
  std::vector<int> fds;
  const sockaddr_in address = LoopbackAddress(port);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (binding == Binding::kDeviceAndSource) {
      const sockaddr_in source = BoundSource(i);
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0 ||
          ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        ::close(fd);
        continue;
      }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      continue;
    }
    if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

// Waits at most bound until count() is at least at_least, looking every 50 ms.
inline bool WaitForCount(const std::function<int()>& count, int at_least, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (count() < at_least) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class SilentConnections {
 public:
  // Opens count connections to 127.0.0.1:port one after another; those the
  // service closes at once still count as opened.
  SilentConnections(int port, int count, Silence kind, Binding binding = Binding::kNone)
      : fds_(LoopbackConnections(port, count, kind == Silence::kAfterPreface ? Http2ClientHandshake() : "",
                                 binding)),
        closed_(fds_.size(), false) {}
  ~SilentConnections() { CloseAll(); }
  SilentConnections(const SilentConnections&) = delete;
  SilentConnections& operator=(const SilentConnections&) = delete;

  int Opened() const { return static_cast<int>(fds_.size()); }

  // Connections the service has closed so far.
  int ClosedByService() {
    int closed = 0;
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (!closed_[i] && fds_[i] >= 0) closed_[i] = ClosedByPeer(fds_[i]);
      closed += closed_[i];
    }
    return closed;
  }

  // Waits at most bound until the service has closed at least count of them.
  bool WaitClosedByService(int count, std::chrono::seconds bound) {
    return WaitForCount([this] { return ClosedByService(); }, count, bound);
  }

  // Closes the i-th connection (in the order opened) from this side.
  void Close(size_t i) {
    if (i >= fds_.size() || fds_[i] < 0) return;
    ::close(fds_[i]);
    fds_[i] = -1;
  }

  void CloseAll() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    fds_.clear();
    closed_.clear();
  }

 private:
  std::vector<int> fds_;
  std::vector<bool> closed_;
};

}  // namespace zn_test
