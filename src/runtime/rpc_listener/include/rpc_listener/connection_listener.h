// The one way the project's gRPC services take their connections: a listening
// socket of our own whose accepting thread hands each connection to a gRPC
// server that has no port of its own. gRPC's own listener stops accepting for
// good once an accept fails for want of descriptors; this one pauses and tries
// again, and it bounds what a service holds:
//  - a connection whose client has not sent the HTTP/2 preface and its first
//    SETTINGS frame within ConnectionBounds::handshake is closed before gRPC
//    sees it (gRPC's handshake deadline does not cover connections added from
//    a descriptor);
//  - a connection without a call for ConnectionBounds::idle is closed by gRPC
//    (its max-idle argument), and one whose calls run on while its client no
//    longer answers pings is closed by gRPC's keepalive;
//  - the connections of all listeners of the process together stay below
//    ConnectionCap(), and those of one peer, and of each group it belongs
//    to, below PeerShare(). At the cap, and inside a group at its own share,
//    places are shared max-min among groups of peers, level by level
//    (rpc_listener/group_shares.h): a newcomer of a group that holds at least
//    two fewer than the largest beside it takes a place of that group, whose
//    connection is shut down; otherwise a new connection is closed at once.
//    A connection that carries state on the server (ConnectionHold) is never
//    the one that gives way. A peer is the local user that owns
//    the client's socket for a connection from this machine (a loopback far
//    end always, whatever device its socket is bound to, or any of the
//    machine's own addresses), as the kernel's socket table tells (asked
//    over sock_diag, or where that is refused read from the tables
//    /proc/net/tcp and tcp6, peer_naming.cc); a local client whose owner
//    cannot be told counts in one small bucket; any other is its far
//    address (an IPv6 one by its /64 prefix, one that carries an IPv4
//    client's address as that address). Local clients and remote peers are
//    the two sides shared first at the cap, so that remote peers of any
//    number of networks give way to local clients down to half the cap;
//  - on a service whose calls are all unary (ConnectionBounds::max_age), a
//    connection is closed by gRPC once it is that old and its calls have had
//    ConnectionBounds::age_grace to finish, so that a call whose request never
//    comes does not hold its connection's place for ever (gRPC hands a unary
//    call to the service only once its message has arrived).
//
// gRPC names the connection of each call "fd:N", its descriptor in this
// process: no other connection has that name while this one is open, and no
// other process can choose it. The far end's address and port are no such
// name on a service that listens on several addresses: another local process
// can bind the same address and port (gRPC's client sockets carry
// SO_REUSEADDR) and reach the service through another of its addresses.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/line_episodes.h"
#include "rpc_listener/group_shares.h"

namespace zn::rpc {

class PeerNaming;

// What a service allows its clients' connections.
struct ConnectionBounds {
  // From accept to the client's preface and SETTINGS frame: a round trip and
  // a little, also on a loaded machine.
  std::chrono::milliseconds handshake{5000};
  // No call for this long closes the connection (a streaming call that stays
  // open counts as a call); a client's channel connects again when it next
  // calls.
  std::chrono::milliseconds idle{60000};
  // Pings on connections with calls under way, and how long an answer may
  // take before the connection counts as dead.
  std::chrono::milliseconds keepalive{60000};
  std::chrono::milliseconds keepalive_timeout{20000};
  // Zero: connections live as long as their calls (streams). Otherwise gRPC
  // asks the client to move to a new connection after this (its clients do so
  // without failing a call) and closes the old one age_grace later, whatever
  // calls it still carries.
  std::chrono::milliseconds max_age{0};
  std::chrono::milliseconds age_grace{5000};
};

// Bounds of a service whose calls are all unary and answered within seconds:
// the defaults with a connection age of one idle bound and 5 s of grace.
ConnectionBounds UnaryServiceBounds();

// The server arguments of bounds (idle connections, keepalive) on builder.
void ApplyServerBounds(const ConnectionBounds& bounds, grpc::ServerBuilder* builder);

// Connections that all listeners of this process may hold at once (in their
// handshake or handed to gRPC): three quarters of the descriptors that were
// free when the process first listened, the rest (at least 40) left for the
// service's own files and for connections still closing, less what the
// service holds beside its connections (HoldBesideConnections), and at most
// kMaxConnections, since each connection also holds gRPC's buffers.
constexpr int kMaxConnections = 4096;
int ConnectionCap();
// The service holds at most this many descriptors beside its connections
// (the files its registered streams open): the cap is lowered by them, so
// that with every place held the process still has descriptors for its own
// files. Replaces the figure given before; the new cap.
int HoldBesideConnections(int descriptors);
// How many of `places` one peer may hold: half, so that one busy client (a
// console with a channel per die, an exporter, the threads of one program)
// has far more than it ever opens, while fairness at the cap keeps room for
// everyone else. At least 1.
constexpr int PeerShareOf(int places) { return places / 2 > 1 ? places / 2 : 1; }

// The places each peer holds of a bound shared by peers. Not locked: its
// owner guards it with the lock that guards the bound.
class PeerShares {
 public:
  int Held(const std::string& peer) const {
    const auto it = held_.find(peer);
    return it == held_.end() ? 0 : it->second;
  }
  // Peers that hold at least one place.
  int Peers() const { return static_cast<int>(held_.size()); }
  void Take(const std::string& peer) { ++held_[peer]; }
  void Drop(const std::string& peer) {
    const auto it = held_.find(peer);
    if (it != held_.end() && --it->second <= 0) held_.erase(it);
  }

 private:
  std::map<std::string, int> held_;  // peers holding places now
};

// Episodes of refusal, each worth one log line (runtime::LineEpisodes): a
// refusal for a key (a peer, or the cap) begins an episode unless the key's
// last refusal came less than the quiet time before, so that a peer that
// keeps coming back, or flaps around its bound, costs one line, not one per
// connection. Not locked, as PeerShares.
class Episodes : public runtime::LineEpisodes {
 public:
  static constexpr std::chrono::seconds kQuiet{60};
  explicit Episodes(Clock::duration quiet = kQuiet) : LineEpisodes(quiet, Quiet::kSinceLast) {}
  // A refusal for key at now: true when it begins an episode.
  bool Refused(const std::string& key, Clock::time_point now) { return Due(key, now); }
};

// While it lives, the connection of a call (its gRPC peer text, "fd:12")
// carries state on the server that its client counts on (a registered
// stream, device memory being handed out, a run): it is never shut down to
// make room for another peer's connection. Nothing when the text names no
// open connection of a listener.
class ConnectionHold {
 public:
  explicit ConnectionHold(const std::string& grpc_peer);
  ~ConnectionHold();
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;

 private:
  uint64_t place_ = 0;
};

// The connections one peer may hold in this process: PeerShareOf(ConnectionCap()).
int PeerShare();
// Connections held now, after looking which of those handed to gRPC it has
// closed meanwhile.
int HeldConnections();
// The same for one peer (a name as ConnectionPeerName gives it) or one group
// of peers (rpc_listener/group_shares.h: "network 192.0.2.0/24").
int HeldConnections(const std::string& peer);
// The peer of a connection handed over by a listener of this process, by the
// gRPC peer text of its calls ("fd:12"): "local user 1000" for a connection
// from this machine, "address 192.0.2.7" (IPv4-mapped and translated addresses as IPv4) or
// "address 2001:db8:1:2::/64" for one from elsewhere, or "local client of
// unknown owner" when the owner of the local client's socket could not be
// told (its socket was gone before it could be looked up, or neither table
// could be read).
// "" when the text names no open connection of a listener.
std::string ConnectionPeerName(const std::string& grpc_peer);
// The same peer with its groups, from the widest down (path.back() is the
// name above), as the listener shares its places by them: for a bound shared
// by the same groups (the daemon's heartbeat streams). An empty path when the
// text names no open connection of a listener.
PeerGroups ConnectionPeerGroups(const std::string& grpc_peer);
// The peer name of a far end's address: "address 192.0.2.7" (an IPv4-mapped
// or translated IPv6 address as IPv4, FarPeer), "address 2001:db8:1:2::/64" (any other IPv6 address
// by its /64 prefix, the block one host or site is given, which it may use
// address by address).
std::string FarPeerName(const sockaddr_storage& address);
// The descriptor that a gRPC peer text "fd:N" names (decimal, 0..INT_MAX), or
// -1 for any other text (addresses: "ipv4:...", "unix:...").
int ConnectionDescriptor(const std::string& grpc_peer);

class ConnectionListener {
 public:
  explicit ConnectionListener(ConnectionBounds bounds = {});
  ~ConnectionListener();  // Stop
  ConnectionListener(const ConnectionListener&) = delete;
  ConnectionListener& operator=(const ConnectionListener&) = delete;

  // Listens on host:port. host: an IPv4 or IPv6 address ("[::1]" too) or a
  // name (every address it has, as gRPC's own listener takes it); "0.0.0.0"
  // and "::" take both families where the machine has IPv6. port: decimal,
  // "0" for a free one. False, with one line "cannot listen on host:port: why"
  // in *error, when it cannot (another listener holds the port on any of the
  // addresses, no address could be bound); a listener listens once, a second
  // call fails.
  bool Listen(const std::string& host, const std::string& port, std::string* error);
  // The same for "host:port" ("[v6]:port").
  bool Listen(const std::string& address, std::string* error);
  // The port listened on; 0 before Listen succeeded.
  int Port() const { return port_; }

  // Hands every connection that completes its handshake from now on to
  // server (started, with no ports of its own), from a thread of its own,
  // until Stop. Call once, after Listen; shut the server down only after
  // Stop.
  void Serve(grpc::Server* server);

  // Stops accepting, closes the connections still in their handshake and the
  // listening sockets, once the accepting thread has ended; the connections
  // already handed over stay the server's. A second call does nothing.
  void Stop();

 private:
  struct Pending;
  void AcceptLoop(grpc::Server* server);

  const ConnectionBounds bounds_;
  std::string name_;  // "host:port" for messages
  std::vector<int> listen_fds_;
  int wake_fd_ = -1;  // eventfd written by Stop
  std::unique_ptr<PeerNaming> naming_;  // tells the peer of each connection taken
  int port_ = 0;
  std::thread thread_;
};

// A started gRPC server for service, with bounds and no listening port of its
// own, for a ConnectionListener to feed; null when it cannot be built.
std::unique_ptr<grpc::Server> StartPortlessServer(grpc::Service* service, const ConnectionBounds& bounds = {});

}  // namespace zn::rpc
