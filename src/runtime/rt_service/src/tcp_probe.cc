// Non-blocking connect, one second of select for writability, then the
// socket's pending error.
#include "rt_service/tcp_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace rt_service {

bool ProbeTcp(const std::string& ip, const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("Socket creation failed");
    return false;
  }
  // select() only watches descriptors below FD_SETSIZE.
  if (fd >= FD_SETSIZE) {
    ::close(fd);
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) addr.sin_addr.s_addr = 0;

  bool reachable = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    reachable = true;
  } else if (errno == EINPROGRESS) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(fd, &writable);
    timeval timeout{1, 0};
    int ready;
    do {
      ready = ::select(fd + 1, nullptr, &writable, nullptr, &timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
      int error = 0;
      socklen_t len = sizeof error;
      reachable = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return reachable;
}

}  // namespace rt_service
