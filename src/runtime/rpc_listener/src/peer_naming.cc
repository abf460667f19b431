// Who the peer of a connection is, which the budget shares places by: the
// local user that owns the client's socket for a connection from this machine
// (asked of the kernel's socket table over sock_diag, or where that is
// refused read from /proc/net/tcp and tcp6), the one bucket of local clients
// whose owner cannot be told, or the far end's address with its networks.
// Kept in one place so that every way a client can connect (any source
// address of 127/8, a socket bound to a device, a dual-stack socket, either
// family) meets the same rules, and the cost of naming stays bounded per
// connection and per batch whatever the kernel's tables hold.
#include "peer_naming.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/logging.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "rpc_listener/connection_listener.h"

namespace zn::rpc {

namespace {

// Replies of the kernel's socket table read for one look-up before it counts
// as not found (a reply to an earlier, abandoned look-up may come first).
constexpr int kDiagReplies = 4;
// The loopback device's index, the same in every network namespace.
constexpr uint32_t kLoopbackInterface = 1;

// The tables of the machine's TCP sockets that any process may read: where
// the socket table may not be asked (sock_diag refused, as in some
// containers), a client socket's owner is its line's uid column. Read through
// the platform seam, which leaves /proc files the emulator does not provide
// to the machine.
constexpr char kTcpTable[] = "/proc/net/tcp";
constexpr char kTcp6Table[] = "/proc/net/tcp6";
// Far more than the lines of a busy machine's sockets (about 150 bytes each).
constexpr size_t kTableLimit = size_t{64} << 20;

// The two ends of an accepted connection, as the kernel's tables hold them.
struct Ends {
  int family = AF_UNSPEC;  // of the sockets (an IPv6 one may carry IPv4-mapped ends)
  bool v4 = false;         // both ends IPv4, or IPv4-mapped
  // Each end as an IPv6 address (IPv4 ones mapped, ::ffff:a.b.c.d); the
  // IPv4 address is then its last four bytes.
  unsigned char client[16] = {};
  unsigned char server[16] = {};
  uint16_t client_port = 0;  // network order
  uint16_t server_port = 0;
  const unsigned char* client4() const { return client + 12; }
  const unsigned char* server4() const { return server + 12; }
  // 127/8, ::1 or ::ffff:127/104: only this machine's sockets have it.
  bool Loopback() const {
    static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return v4 ? client4()[0] == 127 : std::memcmp(client, kOne, 16) == 0;
  }
};

// The ends of a connection whose sockets are both of one family, IPv4 or
// IPv6; false for any other.
bool UnpackEnds(const sockaddr_storage& client, const sockaddr_storage& server, Ends* ends) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (client.ss_family != server.ss_family) return false;
  ends->family = client.ss_family;
  if (client.ss_family == AF_INET) {
    const auto& c = reinterpret_cast<const sockaddr_in&>(client);
    const auto& s = reinterpret_cast<const sockaddr_in&>(server);
    std::memcpy(ends->client, kMapped, 12);
    std::memcpy(ends->client + 12, &c.sin_addr, 4);
    std::memcpy(ends->server, kMapped, 12);
    std::memcpy(ends->server + 12, &s.sin_addr, 4);
    ends->client_port = c.sin_port;
    ends->server_port = s.sin_port;
    ends->v4 = true;
    return true;
  }
  if (client.ss_family == AF_INET6) {
    const auto& c = reinterpret_cast<const sockaddr_in6&>(client);
    const auto& s = reinterpret_cast<const sockaddr_in6&>(server);
    std::memcpy(ends->client, &c.sin6_addr, 16);
    std::memcpy(ends->server, &s.sin6_addr, 16);
    ends->client_port = c.sin6_port;
    ends->server_port = s.sin6_port;
    ends->v4 = IN6_IS_ADDR_V4MAPPED(&c.sin6_addr) && IN6_IS_ADDR_V4MAPPED(&s.sin6_addr);
    return true;
  }
  return false;
}

// What a look-up of a client socket's owner found.
enum class Owner { kFound, kNotLocal, kUnknown };

// The interface the accepted connection's packets arrive on (the device a
// local client's socket is bound to, for a connection over loopback), as
// the kernel keeps it for the accepted socket; 0 when it cannot be told.
uint32_t ArrivalInterface(int fd, int family) {
  const int on = 1, off = 0;
  alignas(cmsghdr) char control[256];
  socklen_t length = sizeof control;
  uint32_t index = 0;
  const int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int info = family == AF_INET6 ? IPV6_RECVPKTINFO : IP_PKTINFO;
  const int options = family == AF_INET6 ? IPV6_2292PKTOPTIONS : IP_PKTOPTIONS;
  if (::setsockopt(fd, level, info, &on, sizeof on) != 0) return 0;
  if (::getsockopt(fd, level, options, control, &length) == 0) {
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = length;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (family == AF_INET && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
          c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo p;
        std::memcpy(&p, CMSG_DATA(c), sizeof p);
        index = static_cast<uint32_t>(p.ipi_ifindex);
      } else if (family == AF_INET6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                 c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
        in6_pktinfo p;
        std::memcpy(&p, CMSG_DATA(c), sizeof p);
        index = p.ipi6_ifindex;
      }
    }
  }
  ::setsockopt(fd, level, info, &off, sizeof off);
  return index;
}

// The uid that owns the client's end of the accepted connection with these
// ends, when that end is a socket of this machine: asked of the kernel's
// socket table by the exact addresses and ports of the client's end, so it
// answers for a client on loopback and on any other address of this machine
// alike, and for none elsewhere. A socket bound to a device is found only
// when the look-up names that device (interface): one not bound is found
// whatever the look-up names. Asked of the kernel itself, not through the
// platform seam: a listener's sockets are the machine's real ones in either
// mode, and no emulated file could tell about them. IPv4-mapped ends are
// looked up among IPv4 sockets by the kernel itself.
Owner LocalOwner(int diag_fd, uint32_t sequence, const Ends& ends, uint32_t interface, uint32_t* uid) {
  if (diag_fd < 0) return Owner::kUnknown;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = sequence;
  inet_diag_req_v2& r = query.request;
  r.sdiag_family = static_cast<uint8_t>(ends.family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_if = interface;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  r.id.idiag_sport = ends.client_port;
  r.id.idiag_dport = ends.server_port;
  if (ends.family == AF_INET) {
    std::memcpy(r.id.idiag_src, ends.client4(), 4);
    std::memcpy(r.id.idiag_dst, ends.server4(), 4);
  } else {
    std::memcpy(r.id.idiag_src, ends.client, 16);
    std::memcpy(r.id.idiag_dst, ends.server, 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_fd, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Owner::kUnknown;
  }
  // The kernel answers while it takes the query, so the reply is queued by
  // now; a look-up never waits.
  alignas(nlmsghdr) char reply[4096];
  for (int replies = 0; replies < kDiagReplies; ++replies) {
    const ssize_t n = ::recv(diag_fd, reply, sizeof reply, MSG_DONTWAIT);
    if (n <= 0) return Owner::kUnknown;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        // No such socket here: the client is elsewhere (or gone). Any other
        // error: the table may not be asked.
        const int err = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        return err == -ENOENT ? Owner::kNotLocal : Owner::kUnknown;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return Owner::kUnknown;
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The client's socket may be of the other family (a dual-stack socket
      // on an IPv4-mapped address): the ports tell that it is the one asked for.
      if (found->id.idiag_sport != r.id.idiag_sport || found->id.idiag_dport != r.id.idiag_dport) {
        return Owner::kNotLocal;
      }
      *uid = found->idiag_uid;
      return Owner::kFound;
    }
  }
  return Owner::kUnknown;
}

// One end as a table line shows it: the address as the 32-bit words the
// kernel holds, each in hexadecimal, then the port: "0100007F:1F90".
std::string TableEnd(const unsigned char* address, size_t words, uint16_t port_network_order) {
  std::string text;
  char part[16];
  for (size_t w = 0; w < words; ++w) {
    uint32_t word = 0;
    std::memcpy(&word, address + 4 * w, 4);
    std::snprintf(part, sizeof part, "%08X", word);
    text += part;
  }
  std::snprintf(part, sizeof part, ":%04X", ntohs(port_network_order));
  return text + part;
}

// The owner of every socket line of table text: "sl: local far st tx:rx
// tr:when retrnsmt uid ...", the uid the eighth field. One pass over the
// text; a line whose ends repeat keeps its first owner.
void IndexTable(const std::string& text, SocketTables::Owners* owners) {
  owners->clear();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* const line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* const stop = line_end == nullptr ? end : line_end;
    const char* field[8] = {};
    size_t length[8] = {};
    int n = 0;
    for (const char* q = p; q < stop && n < 8;) {
      while (q < stop && *q == ' ') ++q;
      const char* const start = q;
      while (q < stop && *q != ' ') ++q;
      if (q > start) {
        field[n] = start;
        length[n] = static_cast<size_t>(q - start);
        ++n;
      }
    }
    if (n == 8 && length[7] <= 10 && std::all_of(field[7], field[7] + length[7], [](char c) {
          return c >= '0' && c <= '9';
        })) {
      std::string key(field[1], length[1]);
      key += ' ';
      key.append(field[2], length[2]);
      const unsigned long uid = std::strtoul(std::string(field[7], length[7]).c_str(), nullptr, 10);
      if (uid <= 0xffffffffUL) owners->emplace(std::move(key), static_cast<uint32_t>(uid));
    }
    p = stop + 1;
  }
}

// The same from the tables: the client's socket is an IPv4 one (in the
// first table), or an IPv6 one on an IPv4-mapped address (a dual-stack
// socket) or an IPv6 address (in the second). The tables list every socket
// whatever device it is bound to. A connection not in them is gone, or
// elsewhere: it never makes the tables be read again (a churning client
// would have them read once per connection).
Owner TableOwner(const Ends& ends, SocketTables* tables, uint32_t* uid) {
  bool read_any = false;
  const SocketTables::Owners* table = ends.v4 ? tables->Tcp() : nullptr;
  if (table != nullptr) {
    read_any = true;
    const auto found =
        table->find(TableEnd(ends.client4(), 1, ends.client_port) + " " + TableEnd(ends.server4(), 1, ends.server_port));
    if (found != table->end()) {
      *uid = found->second;
      return Owner::kFound;
    }
  }
  table = tables->Tcp6();
  if (table != nullptr) {
    read_any = true;
    const auto found =
        table->find(TableEnd(ends.client, 4, ends.client_port) + " " + TableEnd(ends.server, 4, ends.server_port));
    if (found != table->end()) {
      *uid = found->second;
      return Owner::kFound;
    }
  }
  return read_any ? Owner::kNotLocal : Owner::kUnknown;
}

std::string Text(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, address, text, sizeof text);
  return text;
}

PeerGroups FarV4(const unsigned char* a) {
  unsigned char net[4];
  std::memcpy(net, a, 4);
  PeerGroups peer;
  peer.path.push_back(kRemoteSide);
  net[2] = net[3] = 0;
  peer.path.push_back("network " + Text(AF_INET, net) + "/16");
  std::memcpy(net, a, 3);
  peer.path.push_back("network " + Text(AF_INET, net) + "/24");
  peer.path.push_back("address " + Text(AF_INET, a));
  return peer;
}

}  // namespace

bool IsSide(const std::string& group) { return group == kLocalSide || group == kRemoteSide; }

PeerGroups LocalUserPeer(uint32_t uid) { return {{kLocalSide, "local user " + std::to_string(uid)}}; }

PeerGroups UnknownLocalPeer() { return {{kLocalSide, "local client of unknown owner"}}; }

PeerGroups FarPeer(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return FarV4(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr));
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return FarV4(&a6.s6_addr[12]);
    // A NAT64 or SIIT translator of the well-known prefix (RFC 6052) shows
    // the IPv4 client a.b.c.d as 64:ff9b::a.b.c.d: every IPv4 client of it
    // would otherwise be one /64.
    static constexpr unsigned char kWellKnown64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(a6.s6_addr, kWellKnown64, sizeof kWellKnown64) == 0) return FarV4(&a6.s6_addr[12]);
    // A Teredo client (RFC 4380, 2001:0::/32) carries its public IPv4
    // address, each bit inverted, in the last four bytes; the /64 is its
    // Teredo server's, shared by all of that server's clients.
    if (a6.s6_addr[0] == 0x20 && a6.s6_addr[1] == 0x01 && a6.s6_addr[2] == 0 && a6.s6_addr[3] == 0) {
      unsigned char client[4];
      for (int i = 0; i < 4; ++i) client[i] = static_cast<unsigned char>(~a6.s6_addr[12 + i]);
      return FarV4(client);
    }
    // A /64 is what one host or site is given, which it may use address by
    // address; a /48 what one site is given; a /32 what one network holds.
    // (A 6to4 address, 2002:a.b.c.d::/48, is grouped by these as its IPv4
    // address's /16 and the address itself already.)
    PeerGroups peer;
    peer.path.push_back(kRemoteSide);
    for (const int bits : {32, 48, 64}) {
      in6_addr prefix = a6;
      std::memset(&prefix.s6_addr[bits / 8], 0, 16 - bits / 8);
      peer.path.push_back((bits == 64 ? "address " : "network ") + Text(AF_INET6, &prefix) + "/" +
                          std::to_string(bits));
    }
    return peer;
  }
  return {{kRemoteSide, "address "}};
}

std::string FarPeerName(const sockaddr_storage& address) { return FarPeer(address).name(); }

const SocketTables::Owners* SocketTables::Read(int i) {
  if (read_[i] != 1) return read_[i] == 0 ? &owners_[i] : nullptr;
  std::string text;
  if (fds_[i] < 0) {
    // Not opened at listening (the kernel could be asked then).
    read_[i] = zn::platform::ReadFileUpTo(i == 0 ? kTcpTable : kTcp6Table, kTableLimit, &text);
  } else {
    // In large reads: the kernel writes a table's lines a read at a time,
    // and a socket that comes or goes between two reads may move the lines
    // the next one starts from.
    read_[i] = 0;
    std::vector<char> buffer(size_t{1} << 20);
    for (off_t at = 0; read_[i] == 0 && text.size() < kTableLimit;) {
      const ssize_t n = zn::platform::Pread(fds_[i], buffer.data(), buffer.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_[i] = -1;
      if (n <= 0) break;
      text.append(buffer.data(), static_cast<size_t>(n));
      at += n;
    }
  }
  if (read_[i] != 0) return nullptr;
  IndexTable(text, &owners_[i]);
  return &owners_[i];
}

PeerNaming::PeerNaming(const std::string& listener) {
  // Opened now, while descriptors are free. Without it the owners of local
  // clients' sockets are read from the kernel's tables in /proc (opened now
  // as well), which costs a read of every socket's line per batch of
  // connections taken (SocketTables).
  diag_fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  const int diag_error = errno;
  if (diag_fd_ < 0) {
    table_fds_[0] = zn::platform::Open(kTcpTable, O_RDONLY | O_CLOEXEC);
    table_fds_[1] = zn::platform::Open(kTcp6Table, O_RDONLY | O_CLOEXEC);
    runtime::log::error("Connections on {}: cannot ask the kernel who owns local clients' sockets ({}); their "
                        "owners are read from {} and {}",
                        listener, std::strerror(diag_error), kTcpTable, kTcp6Table);
  }
}

PeerNaming::~PeerNaming() {
  if (diag_fd_ >= 0) ::close(diag_fd_);
  for (int fd : table_fds_) {
    if (fd >= 0) zn::platform::Close(fd);
  }
}

// At most two questions to the kernel per connection, or a search of the
// tables read once for its batch: nothing a client does makes naming one
// connection cost more.
PeerGroups PeerNaming::Name(int fd, const sockaddr_storage& client, SocketTables* tables) {
  sockaddr_storage server{};
  socklen_t length = sizeof server;
  Ends ends;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&server), &length) != 0 || !UnpackEnds(client, server, &ends)) {
    return FarPeer(client);
  }
  uint32_t uid = 0;
  Owner owner = Owner::kUnknown;
  if (diag_fd_ >= 0) {
    const uint32_t interface = ArrivalInterface(fd, ends.family);
    owner = LocalOwner(diag_fd_, ++sequence_, ends, interface, &uid);
    if (owner == Owner::kNotLocal && ends.Loopback() && interface != kLoopbackInterface) {
      // The arrival could not be told: a socket bound to the loopback device.
      owner = LocalOwner(diag_fd_, ++sequence_, ends, kLoopbackInterface, &uid);
    }
  }
  if (owner == Owner::kUnknown) owner = TableOwner(ends, tables, &uid);
  if (owner == Owner::kFound) return LocalUserPeer(uid);
  // A loopback far end is this machine's, whoever owns it.
  if (ends.Loopback()) return UnknownLocalPeer();
  return FarPeer(client);
}

}  // namespace zn::rpc
