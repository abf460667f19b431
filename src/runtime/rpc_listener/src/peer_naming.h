// How the listener tells the peer of each connection it takes (peer_naming.cc).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "rpc_listener/group_shares.h"

namespace zn::rpc {

// The machine's TCP socket tables as read for one batch of connections
// (see PeerNaming::Name).
class SocketTables {
 public:
  // Each table's descriptor, opened through the platform seam when the
  // listener started without the kernel's socket table: read again from its
  // start whenever asked, so that a look-up needs no free descriptor (a
  // flood may have taken them all). Without one the file is opened to read.
  SocketTables(int tcp_fd, int tcp6_fd) : fds_{tcp_fd, tcp6_fd} {}
  // The owner of each socket of a table by its ends as the table shows them
  // ("0100007F:1F90 0100007F:A3B2"): read and indexed at the first call, so
  // that each look-up of the batch costs the same whatever the table holds;
  // null when the table cannot be read.
  using Owners = std::unordered_map<std::string, uint32_t>;
  const Owners* Tcp() { return Read(0); }
  const Owners* Tcp6() { return Read(1); }

 private:
  const Owners* Read(int i);
  int fds_[2];
  int read_[2] = {1, 1};  // 1: not read yet; 0 read; -1 failed
  Owners owners_[2];
};

class PeerNaming {
 public:
  // Asks the kernel over sock_diag; where that is refused, reads the
  // tables. listener: "host:port", for the line that says so.
  explicit PeerNaming(const std::string& listener);
  ~PeerNaming();
  PeerNaming(const PeerNaming&) = delete;
  PeerNaming& operator=(const PeerNaming&) = delete;

  // The tables to name a batch of connections with, all taken from the
  // queue before the first is named: each still open has its line there.
  SocketTables Tables() const { return SocketTables(table_fds_[0], table_fds_[1]); }
  // The peer of the accepted connection fd from client.
  PeerGroups Name(int fd, const sockaddr_storage& client, SocketTables* tables);

 private:
  int diag_fd_ = -1;  // netlink socket that asks the kernel who owns a local client's socket
  int table_fds_[2] = {-1, -1};  // the socket tables, where the kernel may not be asked
  uint32_t sequence_ = 0;        // of the last look-up, to tell its reply
};

}  // namespace zn::rpc
