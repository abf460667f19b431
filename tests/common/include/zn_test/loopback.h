// Loopback ports for tests that serve or connect over TCP.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace zn_test {

// 127.0.0.1:`port` (0: any port) as the socket calls take it.
inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// True when a listening socket could take 127.0.0.1:`port` now.
inline bool LoopbackPortBindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = LoopbackAddress(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A loopback port that was free a moment ago. It is taken from below the
// kernel's ephemeral range: the kernel also hands ephemeral ports to outgoing
// connections, so a port found free there could become the local end of some
// test's client connection before the server under test binds it. Below that
// range only another test's pick can collide, and the start is spread by the
// process id and the clock.
inline int FreeLoopbackPort() {
  int ephemeral_low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int low = 0, high = 0;
    if (std::fscanf(f, "%d %d", &low, &high) == 2 && low > 1024) ephemeral_low = low;
    std::fclose(f);
  }
  constexpr int kFirst = 20000;
  if (ephemeral_low > kFirst + 100) {
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u +
                                      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    const unsigned span = static_cast<unsigned>(ephemeral_low - kFirst);
    for (int tries = 0; tries < 200; ++tries) {
      const int port = kFirst + static_cast<int>(next.fetch_add(1) % span);
      if (LoopbackPortBindable(port)) return port;
    }
  }
  // No room below the ephemeral range: let the kernel choose.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A loopback port that this object holds for as long as it lives: a socket
// bound to 127.0.0.1 on a port the kernel chose, so no other process can take
// the port meanwhile (a port merely found free could be taken by anyone).
// Not listening (ClosedLoopbackPort), a connection there is refused; listening
// without ever accepting (BusyLoopbackPort), the port is taken for a server.
class HeldLoopbackPort {
 public:
  explicit HeldLoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = LoopbackAddress(0);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        (!listening || ::listen(fd_, 4) == 0) &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~HeldLoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

  int port() const { return port_; }  // 0 when no socket could be bound

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct ClosedLoopbackPort : HeldLoopbackPort {
  ClosedLoopbackPort() : HeldLoopbackPort(false) {}
};

struct BusyLoopbackPort : HeldLoopbackPort {
  BusyLoopbackPort() : HeldLoopbackPort(true) {}
};

// True when something accepts TCP connections on the loopback port.
inline bool LoopbackAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = LoopbackAddress(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A die that does not answer: a listener on ip (dotted IPv4) and a free port
// whose accept queue is full and never taken, so a further connection gets no
// answer at all (the kernel drops its SYN) instead of being refused.
class SilentListener {
 public:
  explicit SilentListener(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Backlog 0 queues one connection; two make sure the queue is full.
    for (int i = 0; i < 2; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (c < 0) continue;
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }  // 0 when it could not listen

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace zn_test
