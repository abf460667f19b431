// The listening sockets of the gRPC services, their accepting thread, the
// handshake deadline and the process-wide connection budget with its share
// per peer.
#include "rpc_listener/connection_listener.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include <grpcpp/server_posix.h>

#include "common/logging.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace zn::rpc {

namespace {

using Clock = std::chrono::steady_clock;

// How long accepting pauses when the process is out of descriptors: the
// pending connection stays queued, and retrying at once would only spin.
constexpr std::chrono::milliseconds kOutOfDescriptorsPause{100};
// How often the budget looks which handed-over connections gRPC has closed;
// a freed place is seen within this.
constexpr std::chrono::milliseconds kSweepPeriod{1000};
// At the cap a new connection makes the budget look again, at most this often
// (a flood of connections must not turn into a flood of descriptor checks).
constexpr std::chrono::milliseconds kSweepAtCapPeriod{20};
// Connections taken from one listening socket before the handshakes under way
// are looked at again.
constexpr int kAcceptBurst = 64;
// Descriptors looked at when the budget counts those open at start: a process
// that has more open than this before it listens leaves them uncounted.
constexpr int kCountedDescriptors = 1 << 16;
// Left for the service's own files however few descriptors are free.
constexpr int kMinReserve = 16;
// Replies of the kernel's socket table read for one look-up before it counts
// as not found (a reply to an earlier, abandoned look-up may come first).
constexpr int kDiagReplies = 4;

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

int DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(limit.rlim_cur);
}

// Descriptors open in this process below bound, told by poll (POLLNVAL
// marks a number that is not open), without reading any file.
int OpenDescriptors(int bound) {
  constexpr int kChunk = 1024;
  pollfd fds[kChunk];
  int open = 0;
  for (int base = 0; base < bound; base += kChunk) {
    const int n = std::min(kChunk, bound - base);
    for (int i = 0; i < n; ++i) fds[i] = {base + i, 0, 0};
    if (::poll(fds, static_cast<nfds_t>(n), 0) < 0) return open;
    for (int i = 0; i < n; ++i) open += (fds[i].revents & POLLNVAL) == 0;
  }
  return open;
}

// fstat of a descriptor number that gRPC may have closed, and another thread
// of the process opened again, since it was handed over: that is what the
// sweep looks for. The call goes to the kernel directly, so that the thread
// sanitizer, which cannot see gRPC's close, does not take the new file's
// creation and this look at its number for a race on one descriptor.
int StatByNumber(int fd, struct stat* st) { return static_cast<int>(::syscall(SYS_fstat, fd, st)); }

// What became of a connection that was to give up its place.
enum class Yield { kShutDown, kGone, kCannot };

// A connection that gives up its place is shut down; its owner (gRPC, or the
// accepting thread of a connection in its handshake) closes it once it
// notices. The number may have been closed and given to another file
// meanwhile: the connection's socket is reached through a descriptor of the
// budget's own (spare) made a duplicate of whatever the number names now,
// and shut down only when that is still the connection's socket; then spare
// goes back to naming the null device (null), so that it holds nothing open.
// Both steps replace spare in one call, which needs no free descriptor
// number, so it works also when the process has none left. Straight to the
// kernel, as StatByNumber, for the thread sanitizer's sake.
Yield ShutDownIfStill(int fd, dev_t dev, ino_t ino, int spare, int null) {
  if (spare < 0 || null < 0 || ::syscall(SYS_dup3, fd, spare, O_CLOEXEC) < 0) {
    return errno == EBADF && spare >= 0 && null >= 0 ? Yield::kGone : Yield::kCannot;
  }
  struct stat st {};
  const bool same = StatByNumber(spare, &st) == 0 && st.st_ino == ino && st.st_dev == dev;
  if (same) ::shutdown(spare, SHUT_RDWR);
  ::syscall(SYS_dup3, null, spare, O_CLOEXEC);
  return same ? Yield::kShutDown : Yield::kGone;
}

// Handed-over connections whose client has ended its side (or that failed)
// end as soon as gRPC reads that: their places count as free from then on, so
// that a client that closes a channel and opens another at once finds its
// place given back. polled[i].revents tells for each.
void PollEnds(std::vector<pollfd>* polled) {
  if (polled->empty()) return;
  const timespec none{0, 0};
  ::syscall(SYS_ppoll, polled->data(), static_cast<nfds_t>(polled->size()), &none, nullptr, 0);
}

enum class Admission { kTaken, kPeerAtShare, kAtCap };

// What the budget decided about a new connection, and which log lines it is
// worth.
struct Decision {
  Admission admission = Admission::kAtCap;
  uint64_t place = 0;         // the place taken (kTaken)
  bool report = false;        // the refusal begins an episode
  std::string yielded;        // the peer whose newest place it took, if any
  bool report_yield = false;  // that begins an episode of the yielding peer
};

class Budget {
 public:
  static Budget& Instance() {
    // Never destroyed: accepting threads may outlive static destruction.
    static Budget* budget = new Budget();
    return *budget;
  }

  int cap() const { return cap_; }
  int share() const { return share_; }
  // Connections taken from the queue before any is named: a quarter of the
  // reserve, as for the connections waiting to close.
  int batch() const { return max_ending_; }

  // A place for the new connection of peer on fd, in its handshake.
  Decision TakePending(const std::string& peer, int fd) {
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    std::lock_guard<std::mutex> lock(mu_);
    Decision d;
    const auto now = Clock::now();
    int held = peers_.Held(peer);
    if (held >= share_ || Live() >= cap_) {
      if (now - last_sweep_ >= kSweepAtCapPeriod) SweepLocked(now);
      held = peers_.Held(peer);
    }
    if (!known) return d;
    if (held >= share_) {
      d.admission = Admission::kPeerAtShare;
      d.report = episodes_.Refused("share " + peer, now);
      return d;
    }
    if (Live() >= cap_ && held > 0 && held <= cap_ / std::max(1, peers_.Peers())) {
      // A peer near its fair part may have just ended the connection it
      // held (a client that closes a channel and opens another at once).
      SweepLocked(now, &peer);
      held = peers_.Held(peer);
    }
    if (Live() >= cap_ && !YieldTo(peer, held, now, &d)) {
      d.admission = Admission::kAtCap;
      d.report = episodes_.Refused("cap", now);
      return d;
    }
    d.admission = Admission::kTaken;
    d.place = ++last_place_;
    places_.push_back({d.place, fd, st.st_dev, st.st_ino, peer, false});
    peers_.Take(peer);
    return d;
  }
  // The connection of place in its handshake is closed by its listener.
  void ReleasePending(uint64_t place) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = Find(place);
    if (it == places_.end()) return;  // given up to another peer already
    peers_.Drop(it->peer);
    places_.erase(it);
  }
  // The pending connection of place goes to gRPC; false when its place was
  // given up meanwhile (the listener then closes it instead).
  bool HandOver(uint64_t place) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = Find(place);
    if (it == places_.end()) return false;
    it->handed = true;
    return true;
  }
  // The peer of the open handed-over connection on fd; "" when there is none.
  // Places of connections gRPC has closed since the last sweep may carry the
  // same number: only the one whose socket is open on it now counts.
  // The look-up of fd is made under the lock that HandOver took after the
  // descriptor was accepted: gRPC hands the descriptor between the threads in
  // code the thread sanitizer cannot see, and the lock orders the two.
  std::string PeerOf(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "";
    for (auto p = places_.rbegin(); p != places_.rend(); ++p) {
      if (p->handed && p->fd == fd && p->ino == st.st_ino && p->dev == st.st_dev) return p->peer;
    }
    return "";
  }
  void SweepIfDue() {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = Clock::now();
    if (now - last_sweep_ >= kSweepPeriod) SweepLocked(now);
  }
  int Held() {
    std::lock_guard<std::mutex> lock(mu_);
    SweepLocked(Clock::now());
    return Live();
  }
  int Held(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    SweepLocked(Clock::now());
    return peers_.Held(peer);
  }

 private:
  // A connection in its handshake (handed false; its listener owns the
  // descriptor) or handed to gRPC (which closes the descriptor when the
  // connection ends, and tells nobody). Known by its descriptor together with
  // its socket's inode: once the descriptor is closed, the number is either
  // free or names another file, which has another inode, so a reused number
  // is never taken for the old connection. Kept in the order taken.
  struct Place {
    uint64_t id;
    int fd;
    dev_t dev;
    ino_t ino;
    std::string peer;
    bool handed;
  };
  Budget() {
    null_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    spare_fd_ = null_fd_ < 0 ? -1 : ::fcntl(null_fd_, F_DUPFD_CLOEXEC, 0);
    const int limit = DescriptorLimit();
    const int free = std::max(0, limit - OpenDescriptors(std::min(limit, kCountedDescriptors)));
    const int reserve = std::max(kMinReserve, free / 4);
    cap_ = std::clamp(free - reserve, 1, kMaxConnections);
    // The reserve also holds the service's own files and gRPC's (its
    // pollers, pipes and logs).
    max_ending_ = std::max(1, reserve / 4);
    share_ = PeerShareOf(cap_);
  }

  int Live() const { return static_cast<int>(places_.size()); }
  std::vector<Place>::iterator Find(uint64_t place) {
    // Ids grow with the position: a binary search finds it.
    const auto it = std::lower_bound(places_.begin(), places_.end(), place,
                                     [](const Place& p, uint64_t id) { return p.id < id; });
    return it != places_.end() && it->id == place ? it : places_.end();
  }
  // At the cap: when peer, holding held, is below its fair part and the
  // largest holder holds at least two more, the largest holder's newest
  // connection is shut down and its place is free for peer. The shut-down
  // connection's descriptor is closed by its owner a moment later; until then
  // the process holds one descriptor more than its places, well within the
  // descriptors left beside the cap.
  bool YieldTo(const std::string& peer, int held, Clock::time_point now, Decision* d) {
    // Connections shut down or ended whose descriptors are still open hold
    // descriptors beside the cap: at most a quarter of the reserve (a
    // peer below its fair part gets that many places at once by others giving
    // theirs up, the rest as those close).
    if (static_cast<int>(ending_.size()) >= max_ending_) {
      SweepEndingLocked();
      if (static_cast<int>(ending_.size()) >= max_ending_) return false;
    }
    const int peers = peers_.Peers() + (held == 0 ? 1 : 0);
    if (held >= cap_ / std::max(1, peers)) return false;
    const std::string largest = peers_.Largest();
    if (largest.empty() || largest == peer || peers_.Held(largest) < held + 2) return false;
    for (auto p = places_.end(); p != places_.begin();) {
      --p;
      if (p->peer != largest) continue;
      // A connection whose owner has closed it already frees its place by
      // that; an open one is shut down. One that cannot be reached keeps its
      // place (and peer is refused).
      const Yield yield = ShutDownIfStill(p->fd, p->dev, p->ino, spare_fd_, null_fd_);
      if (yield == Yield::kCannot) return false;
      if (yield == Yield::kShutDown) ending_.push_back({p->id, p->fd, p->dev, p->ino, "", p->handed});
      peers_.Drop(p->peer);
      places_.erase(p);
      if (yield == Yield::kShutDown) {
        d->yielded = largest;
        d->report_yield = episodes_.Refused("yield " + largest, now);
      }
      return true;
    }
    return false;
  }
  // Drops the places of handed-over connections that gRPC has closed, each
  // from its own peer's count.
  // only: look at that peer's places alone (a look that is not rate-limited,
  // made for a peer that holds few).
  // Forgets the shut-down connections whose owners have closed them.
  void SweepEndingLocked() {
    ending_.erase(std::remove_if(ending_.begin(), ending_.end(),
                                 [](const Place& p) {
                                   struct stat st {};
                                   return StatByNumber(p.fd, &st) != 0 || st.st_ino != p.ino || st.st_dev != p.dev;
                                 }),
                  ending_.end());
  }
  void SweepLocked(Clock::time_point now, const std::string* only = nullptr) {
    if (only == nullptr) {
      last_sweep_ = now;
      SweepEndingLocked();
    }
    auto looked_at = [only](const Place& p) { return p.handed && (only == nullptr || p.peer == *only); };
    polled_.clear();
    for (const Place& p : places_) {
      if (looked_at(p)) polled_.push_back({p.fd, POLLRDHUP, 0});
    }
    PollEnds(&polled_);
    size_t kept = 0;
    size_t handed = 0;
    for (size_t i = 0; i < places_.size(); ++i) {
      Place& p = places_[i];
      struct stat st {};
      if (looked_at(p)) {
        const bool ended = (polled_[handed++].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
        const bool closed = StatByNumber(p.fd, &st) != 0 || st.st_ino != p.ino || st.st_dev != p.dev;
        if (ended || closed) {
          peers_.Drop(p.peer);
          // An ended connection's descriptor stays open until gRPC reads the end.
          if (!closed) ending_.push_back({p.id, p.fd, p.dev, p.ino, "", true});
          continue;
        }
      }
      if (kept != i) places_[kept] = std::move(p);
      ++kept;
    }
    places_.resize(kept);
  }

  std::mutex mu_;
  int null_fd_ = -1;   // the null device
  int spare_fd_ = -1;  // a descriptor that names it while not in use (ShutDownIfStill)
  std::vector<pollfd> polled_;  // of the sweep
  std::vector<Place> ending_;   // shut down to make room, not yet closed by their owners
  int max_ending_ = 1;
  int cap_ = 1;
  int share_ = 1;
  uint64_t last_place_ = 0;
  std::vector<Place> places_;
  PeerShares peers_;
  Episodes episodes_;
  Clock::time_point last_sweep_{};
};

// See FarPeerName.
std::string AddressPeer(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    return std::string("address ") + text;
  }
  if (address.ss_family == AF_INET6) {
    in6_addr a6 = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      ::inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
      return std::string("address ") + text;
    }
    std::memset(&a6.s6_addr[8], 0, 8);
    ::inet_ntop(AF_INET6, &a6, text, sizeof text);
    return std::string("address ") + text + "/64";
  }
  return "address ";
}

// The uid that owns the client's end of the accepted connection with these
// ends, when that end is a socket of this machine: asked of the kernel's
// socket table by the exact addresses and ports of the client's end, so it
// answers for a client on loopback and on any other address of this machine
// alike, and for none elsewhere. Asked of the kernel itself, not through the
// platform seam: a listener's sockets are the machine's real ones in either
// mode, and no emulated file could tell about them. IPv4-mapped ends are
// looked up among IPv4 sockets by the kernel itself.
// What a look-up of a client socket's owner found.
enum class Owner { kFound, kNotLocal, kUnknown };

Owner LocalOwner(int diag_fd, uint32_t sequence, const sockaddr_storage& client, const sockaddr_storage& server,
                 uint32_t* uid) {
  if (diag_fd < 0) return Owner::kUnknown;
  if (client.ss_family != server.ss_family) return Owner::kNotLocal;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = sequence;
  inet_diag_req_v2& r = query.request;
  r.sdiag_family = static_cast<uint8_t>(client.ss_family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (client.ss_family == AF_INET) {
    const auto& c = reinterpret_cast<const sockaddr_in&>(client);
    const auto& s = reinterpret_cast<const sockaddr_in&>(server);
    r.id.idiag_sport = c.sin_port;
    r.id.idiag_dport = s.sin_port;
    std::memcpy(r.id.idiag_src, &c.sin_addr, sizeof c.sin_addr);
    std::memcpy(r.id.idiag_dst, &s.sin_addr, sizeof s.sin_addr);
  } else if (client.ss_family == AF_INET6) {
    const auto& c = reinterpret_cast<const sockaddr_in6&>(client);
    const auto& s = reinterpret_cast<const sockaddr_in6&>(server);
    r.id.idiag_sport = c.sin6_port;
    r.id.idiag_dport = s.sin6_port;
    std::memcpy(r.id.idiag_src, &c.sin6_addr, sizeof c.sin6_addr);
    std::memcpy(r.id.idiag_dst, &s.sin6_addr, sizeof s.sin6_addr);
  } else {
    return Owner::kNotLocal;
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

// The tables of the machine's TCP sockets that any process may read: where
// the socket table may not be asked (sock_diag refused, as in some
// containers), a client socket's owner is its line's uid column. Read through
// the platform seam, which leaves /proc files the emulator does not provide
// to the machine.
constexpr char kTcpTable[] = "/proc/net/tcp";
constexpr char kTcp6Table[] = "/proc/net/tcp6";
// Far more than the lines of a busy machine's sockets (about 150 bytes each).
constexpr size_t kTableLimit = size_t{64} << 20;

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

// The uid of the line whose local end is local and far end is far; -1 when
// none is.
long TableUid(const std::string& table, const std::string& local, const std::string& far) {
  const std::string ends = " " + local + " " + far + " ";
  for (size_t at = table.find(ends); at != std::string::npos; at = table.find(ends, at + 1)) {
    const size_t line = table.rfind('\n', at);
    const size_t end = table.find('\n', at);
    // "sl: local far st tx:rx tr:when retrnsmt uid ...": the uid is the
    // eighth field.
    std::istringstream fields(table.substr(line == std::string::npos ? 0 : line + 1,
                                           end == std::string::npos ? std::string::npos : end - line - 1));
    std::string field;
    long uid = -1;
    for (int i = 0; i < 8 && fields >> field; ++i) {
      if (i == 1 && field != local) break;
      if (i == 7) uid = std::strtol(field.c_str(), nullptr, 10);
    }
    if (uid >= 0) return uid;
  }
  return -1;
}

}  // namespace

// The tables as read once for the connections of one batch of a burst (all
// taken from the queue before any is named, so each has its line there; one
// whose client left before the read has them read again, PeerName).
struct ConnectionListener::SocketTables {
  // Each table's descriptor, opened through the platform seam when the
  // listener started without the kernel's socket table: read again from its
  // start whenever asked, so that a look-up needs no free descriptor (a
  // flood may have taken them all). Without one the file is opened to read.
  SocketTables(int tcp_fd, int tcp6_fd) : fds{tcp_fd, tcp6_fd} {}
  int fds[2];
  int read[2] = {1, 1};  // 1: not read since the last Reset; 0 read; -1 failed
  std::string text[2];
  const std::string* Tcp() { return Read(0); }
  const std::string* Tcp6() { return Read(1); }
  bool Stale() const { return read[0] != 1 || read[1] != 1; }
  void Reset() { read[0] = read[1] = 1; }

 private:
  const std::string* Read(int i) {
    if (read[i] == 1 && fds[i] < 0) {
      // Not opened at listening (the kernel could be asked then).
      read[i] = zn::platform::ReadFileUpTo(i == 0 ? kTcpTable : kTcp6Table, kTableLimit, &text[i]);
    }
    if (read[i] == 1) {
      read[i] = 0;
      text[i].clear();
      char buffer[1 << 16];
      for (off_t at = 0; read[i] == 0 && text[i].size() < kTableLimit;) {
        const ssize_t n = zn::platform::Pread(fds[i], buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read[i] = -1;
        if (n <= 0) break;
        text[i].append(buffer, static_cast<size_t>(n));
        at += n;
      }
    }
    return read[i] == 0 ? &text[i] : nullptr;
  }
};

namespace {

Owner TableOwner(const sockaddr_storage& client, const sockaddr_storage& server,
                 ConnectionListener::SocketTables* tables, uint32_t* uid) {
  // The client's socket is an IPv4 one, or an IPv6 one on an IPv4-mapped
  // address (a dual-stack socket), or an IPv6 one.
  unsigned char client4[4], server4[4];
  unsigned char client6[16], server6[16];
  uint16_t client_port = 0, server_port = 0;
  bool v4 = false;
  if (client.ss_family == AF_INET && server.ss_family == AF_INET) {
    const auto& c = reinterpret_cast<const sockaddr_in&>(client);
    const auto& s = reinterpret_cast<const sockaddr_in&>(server);
    std::memcpy(client4, &c.sin_addr, 4);
    std::memcpy(server4, &s.sin_addr, 4);
    client_port = c.sin_port;
    server_port = s.sin_port;
    v4 = true;
  } else if (client.ss_family == AF_INET6 && server.ss_family == AF_INET6) {
    const auto& c = reinterpret_cast<const sockaddr_in6&>(client);
    const auto& s = reinterpret_cast<const sockaddr_in6&>(server);
    std::memcpy(client6, &c.sin6_addr, 16);
    std::memcpy(server6, &s.sin6_addr, 16);
    client_port = c.sin6_port;
    server_port = s.sin6_port;
    v4 = IN6_IS_ADDR_V4MAPPED(&c.sin6_addr) && IN6_IS_ADDR_V4MAPPED(&s.sin6_addr);
    if (v4) {
      std::memcpy(client4, client6 + 12, 4);
      std::memcpy(server4, server6 + 12, 4);
    }
  } else {
    return Owner::kNotLocal;
  }
  if (v4) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(client6, kMapped, 12);
    std::memcpy(client6 + 12, client4, 4);
    std::memcpy(server6, kMapped, 12);
    std::memcpy(server6 + 12, server4, 4);
  }
  bool read_any = false;
  const std::string* table = v4 ? tables->Tcp() : nullptr;
  if (table != nullptr) {
    read_any = true;
    const long found = TableUid(*table, TableEnd(client4, 1, client_port), TableEnd(server4, 1, server_port));
    if (found >= 0) {
      *uid = static_cast<uint32_t>(found);
      return Owner::kFound;
    }
  }
  table = tables->Tcp6();
  if (table != nullptr) {
    read_any = true;
    const long found = TableUid(*table, TableEnd(client6, 4, client_port), TableEnd(server6, 4, server_port));
    if (found >= 0) {
      *uid = static_cast<uint32_t>(found);
      return Owner::kFound;
    }
  }
  return read_any ? Owner::kNotLocal : Owner::kUnknown;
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

int ConnectionCap() { return Budget::Instance().cap(); }

int PeerShare() { return Budget::Instance().share(); }

int ConnectionDescriptor(const std::string& grpc_peer) {
  constexpr size_t kPrefix = 3;  // "fd:"
  if (grpc_peer.rfind("fd:", 0) != 0 || grpc_peer.size() == kPrefix || grpc_peer.size() > kPrefix + 10 ||
      grpc_peer.find_first_not_of("0123456789", kPrefix) != std::string::npos) {
    return -1;
  }
  const long long fd = std::strtoll(grpc_peer.c_str() + kPrefix, nullptr, 10);
  return fd <= std::numeric_limits<int>::max() ? static_cast<int>(fd) : -1;
}

std::string ConnectionPeerName(const std::string& grpc_peer) {
  const int fd = ConnectionDescriptor(grpc_peer);
  return fd < 0 ? "" : Budget::Instance().PeerOf(fd);
}

int HeldConnections() { return Budget::Instance().Held(); }

int HeldConnections(const std::string& peer) { return Budget::Instance().Held(peer); }

std::string FarPeerName(const sockaddr_storage& address) { return AddressPeer(address); }

std::string PeerShares::Largest() const {
  const auto it = std::max_element(held_.begin(), held_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return it == held_.end() ? "" : it->first;
}

bool Episodes::Refused(const std::string& key, Clock::time_point now) {
  const auto it = last_.find(key);
  if (it != last_.end()) {
    const bool quiet_since = now - it->second >= quiet_;
    it->second = now;
    return quiet_since;
  }
  if (last_.size() >= kMaxKeys) {
    // Keys quiet for the quiet time end their episodes and make room.
    for (auto k = last_.begin(); k != last_.end();) k = now - k->second >= quiet_ ? last_.erase(k) : std::next(k);
    if (last_.size() >= kMaxKeys) return false;
  }
  last_.emplace(key, now);
  return true;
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
  if (diag_fd_ >= 0) ::close(diag_fd_);
  for (int fd : table_fds_) {
    if (fd >= 0) zn::platform::Close(fd);
  }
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
                        name, std::strerror(diag_error), kTcpTable, kTcp6Table);
  }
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
  uint32_t diag_sequence = 0;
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
    Clock::time_point wake_at = now + kSweepPeriod;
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
        SocketTables tables{table_fds_[0], table_fds_[1]};
        for (const Taken& t : batch) {
          const int fd = t.fd;
          const std::string peer = PeerName(fd, t.client, ++diag_sequence, &tables);
          const Decision decision = budget.TakePending(peer, fd);
          if (decision.admission == Admission::kPeerAtShare && decision.report) {
            runtime::log::error("Connections on {}: {} holds its share of {} connections, its new ones are closed "
                                "(one line a minute at most)",
                                name_, peer, budget.share());
          }
          if (decision.admission == Admission::kAtCap && decision.report) {
            runtime::log::error("Connections on {}: {} connections held, new ones of peers that hold their fair part "
                                "are closed until some end (one line a minute at most)",
                                name_, budget.cap());
          }
          if (!decision.yielded.empty() && decision.report_yield) {
            runtime::log::error("Connections on {}: {} connections held, {} holds the most and gives up its newest "
                                "ones to peers below their fair part (one line a minute at most)",
                                name_, budget.cap(), decision.yielded);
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

std::string ConnectionListener::PeerName(int fd, const sockaddr_storage& client, uint32_t sequence,
                                         SocketTables* tables) const {
  sockaddr_storage server{};
  socklen_t length = sizeof server;
  uint32_t uid = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&server), &length) != 0) return AddressPeer(client);
  Owner owner = LocalOwner(diag_fd_, sequence, client, server, &uid);
  if (owner == Owner::kUnknown) {
    const bool stale = tables->Stale();
    owner = TableOwner(client, server, tables, &uid);
    if (owner == Owner::kNotLocal && stale) {
      // Read before this connection came: read again.
      tables->Reset();
      owner = TableOwner(client, server, tables, &uid);
    }
  }
  if (owner == Owner::kFound) return "local user " + std::to_string(uid);
  return AddressPeer(client);
}

std::unique_ptr<grpc::Server> StartPortlessServer(grpc::Service* service, const ConnectionBounds& bounds) {
  grpc::ServerBuilder builder;
  ApplyServerBounds(bounds, &builder);
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

}  // namespace zn::rpc
