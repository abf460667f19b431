// Connections to a loopback gRPC service that each open one call and never
// finish it, the way one hostile local process would hold a service's places:
// every connection sends the client's preface, SETTINGS and a HEADERS frame
// that opens a call of one method, then no message and no end of stream; a
// thread of its own answers the service's SETTINGS and PING frames, so
// neither the handshake bound, the idle bound nor keepalive ever closes it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "zn_test/silent_connections.h"

namespace zn_test {

// The HEADERS frame (stream 1, end of headers, no end of stream) that opens a
// call of path ("/package.Service/Method") on a plain-text connection. Every
// field is an HPACK literal without Huffman coding; all lengths fit 7 bits.
inline std::string Http2CallHeaders(const std::string& path) {
  auto text = [](const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; };
  std::string block;
  block += '\x83';                                     // :method POST (static 3)
  block += '\x86';                                     // :scheme http (static 6)
  block += '\x04' + text(path);                        // :path, name static 4
  block += '\x01' + text("localhost");                 // :authority, name static 1
  block += std::string("\x0f\x10", 2) + text("application/grpc");  // content-type, name static 31
  block += '\x00' + text("te") + text("trailers");
  const size_t n = block.size();
  std::string frame;
  frame += static_cast<char>((n >> 16) & 0xff);
  frame += static_cast<char>((n >> 8) & 0xff);
  frame += static_cast<char>(n & 0xff);
  frame += '\x01';                                     // HEADERS
  frame += '\x04';                                     // END_HEADERS
  frame += std::string("\x00\x00\x00\x01", 4);         // stream 1
  return frame + block;
}

class CallFlood {
 public:
  // Opens count connections to 127.0.0.1:port, each with one call of path
  // opened; those the service closes at once still count as opened.
  CallFlood(int port, int count, const std::string& path) {
    for (int fd : LoopbackConnections(port, count, Http2ClientHandshake() + Http2CallHeaders(path))) {
      connections_.push_back({fd, {}, false});
    }
    opened_ = static_cast<int>(connections_.size());
    thread_ = std::thread([this] { Answer(); });
  }
  ~CallFlood() {
    stop_ = true;
    thread_.join();
    for (const auto& c : connections_) ::close(c.fd);
  }
  CallFlood(const CallFlood&) = delete;
  CallFlood& operator=(const CallFlood&) = delete;

  int Opened() const { return opened_; }
  int ClosedByService() const { return closed_.load(); }
  // Waits at most bound until the service has closed at least count of them.
  bool WaitClosedByService(int count, std::chrono::seconds bound) const {
    return WaitForCount([this] { return ClosedByService(); }, count, bound);
  }

 private:
  struct Connection {
    int fd;
    std::string input;  // bytes of a frame not yet complete
    bool closed;
  };

  // Answers SETTINGS with its acknowledgement and PING with the same eight
  // bytes acknowledged; everything else the service sends is dropped.
  void Answer() {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    char buffer[16384];
    while (!stop_.load()) {
      fds.clear();
      which.clear();
      for (size_t i = 0; i < connections_.size(); ++i) {
        if (connections_[i].closed) continue;
        fds.push_back({connections_[i].fd, POLLIN, 0});
        which.push_back(i);
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Connection& c = connections_[which[k]];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c.closed = true;
          ++closed_;
          continue;
        }
        if (n > 0) c.input.append(buffer, static_cast<size_t>(n));
        Frames(&c);
      }
    }
  }

  static void Frames(Connection* c) {
    constexpr size_t kHeader = 9;
    size_t at = 0;
    while (c->input.size() - at >= kHeader) {
      const auto* h = reinterpret_cast<const unsigned char*>(c->input.data() + at);
      const size_t length = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      if (c->input.size() - at < kHeader + length) break;
      const unsigned char type = h[3];
      const bool ack = (h[4] & 0x1) != 0;
      std::string reply;
      if (type == 0x4 && !ack) reply = std::string("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9);
      if (type == 0x6 && !ack && length == 8) {
        reply = std::string("\x00\x00\x08\x06\x01\x00\x00\x00\x00", 9) + c->input.substr(at + kHeader, 8);
      }
      if (!reply.empty()) (void)!::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      at += kHeader + length;
    }
    c->input.erase(0, at);
  }

  std::vector<Connection> connections_;
  int opened_ = 0;
  std::atomic<int> closed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zn_test
