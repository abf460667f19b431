// The rules by which the connections of a process share its places, as plain
// data without sockets, so that they can be read and tested in one place
// (the listener's budget applies them to real connections, budget.cc).
//
// Every peer lies on one of two sides: this machine's own clients (each
// local user a group of its own, and the one bucket of local clients whose
// owner could not be told) or remote peers (a far IPv4 address in its /24
// inside its /16, a far IPv6 /64 in its /48 inside its /32). A side is
// bound by the cap alone; below the cap every connection of a group under
// its share takes a place. At the cap places are shared max-min, level by
// level: between the two sides first (the side that holds at least two more
// than the newcomer's gives way), then inside the newcomer's own side among
// its groups (local users and the bucket; networks), then inside its group,
// down to the peer. So remote peers may use every place while no local
// client wants one, and give way down to half when local clients do,
// however many networks they come from; and a newcomer of a group that
// holds nothing gets in while any group of its side holds two places or
// more, however many peers that group has; a group of many networks gains
// nothing over a group of one at the level above. A group at its own share
// is shared the same way inside it, from the level below it down to the
// peer: a newcomer of a subgroup that holds two places fewer than a sibling
// subgroup takes a place of that sibling, so that one site of a network at
// its share (or one peer of a site) keeps none of the others out. The place
// can come only from inside the deepest group of the newcomer that is at
// its share: every group then stays within its share.
//
// What gives way is chosen inside the group that holds the most, down the
// same levels: a connection still in its handshake first, then the newest
// handed over; never one that carries state (a registered stream, a call
// that holds memory or a run on the server). Where only such connections
// could give way, the newcomer is refused, and the decision says so.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zn::rpc {

// A peer and the groups it belongs to, from the widest (its side,
// kLocalSide or kRemoteSide) down to the peer itself: path.back() is the
// peer's name (as ConnectionPeerName gives it).
struct PeerGroups {
  std::vector<std::string> path;
  const std::string& name() const { return path.back(); }
};

// The two sides every path begins with.
inline constexpr char kLocalSide[] = "local clients";
inline constexpr char kRemoteSide[] = "remote peers";
// Whether group is one of the two sides (bound by the cap alone).
bool IsSide(const std::string& group);

// "local user 1000" of the local side: a group of its own.
PeerGroups LocalUserPeer(uint32_t uid);
// The bucket of local clients whose socket's owner could not be told (gone
// before the look-up, or the kernel's tables could not be read): one peer
// of the local side, whatever addresses they come from, with a smaller
// share (UnknownShareOf).
PeerGroups UnknownLocalPeer();
// A far end, of the remote side: "address 192.0.2.7" in "network
// 192.0.2.0/24" in "network 192.0.0.0/16"; "address 2001:db8:1:2::/64" in
// "network 2001:db8:1::/48" in "network 2001:db8::/32". An IPv6 address that
// carries an IPv4 client's (IPv4-mapped ::ffff:a.b.c.d, a NAT64/SIIT
// translator's well-known prefix 64:ff9b::/96, a Teredo client 2001::/32)
// counts as that IPv4 address.
PeerGroups FarPeer(const sockaddr_storage& address);

// How many of `places` the bucket of local clients of unknown owner may hold:
// an eighth of the peer share, at least 1, so that local clients that cannot
// be told apart can never crowd out those that can.
constexpr int UnknownShareOf(int share) { return share / 8 > 1 ? share / 8 : 1; }

enum class Admission {
  kTaken,           // a free place, or one given up by another (yield != 0)
  kPeerAtShare,     // a group of the newcomer holds its share and nothing inside it
                    // gives way (at_share names it)
  kAtCap,           // every group holds no more than the newcomer's fair part
  kNothingYields,   // a group holds more, but all of its connections carry state
};

class GroupShares {
 public:
  // A place: a connection in its handshake (handed false) or handed to gRPC.
  // fd, dev and ino are the socket's, kept for the budget (the rules never
  // look at them); holds counts what the services said it carries.
  struct Place {
    uint64_t id = 0;
    PeerGroups peer;
    bool handed = false;
    int holds = 0;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  struct Decision {
    Admission admission = Admission::kAtCap;
    uint64_t yield = 0;     // the place that gives way (kTaken), 0 for a free one
    std::string yielder;    // its peer
    // The deepest group of the newcomer at its share (kPeerAtShare, or
    // kTaken when the place given up is one of that group's), and that
    // share; "" and 0 when none is.
    std::string at_share;
    int at_share_of = 0;
  };

  GroupShares(int cap, int share) : cap_(cap), share_(share) {}
  int cap() const { return cap_; }
  int share() const { return share_; }
  // A new cap and share, the places held kept (a group above its new share
  // takes no new place until it is below).
  void SetCap(int cap, int share) {
    cap_ = cap;
    share_ = share;
  }
  // The share of group (one of a path's names): a side's is the cap.
  int ShareOf(const std::string& group) const;

  // What a new connection of peer would get now; nothing changes.
  Decision Admit(const PeerGroups& peer) const;
  // Records a new place of peer (after Admit said kTaken, and the place that
  // gives way, if any, was removed); its id, growing with every place.
  uint64_t Take(const PeerGroups& peer, int fd = -1, dev_t dev = 0, ino_t ino = 0);
  // Drops place; false when it holds none (given up already).
  bool Remove(uint64_t id);
  // The place of id, or null.
  Place* Find(uint64_t id);
  // Services say that the connection of place carries state (+1) or no
  // longer (-1); false when the place is gone.
  bool Hold(uint64_t id, int delta);

  int Live() const { return static_cast<int>(places_.size()); }
  // Places held by the connections of group (any name of a path), or by one
  // peer.
  int Held(const std::string& group) const;
  // The groups right below the sides (local users, the bucket of unknown
  // owners, networks /32 and /16) that hold places.
  int TopGroups() const { return tops_; }
  // In the order taken.
  std::vector<Place>& places() { return places_; }
  const std::vector<Place>& places() const { return places_; }
  // Drops the places for which ended(place) is true, each from its groups;
  // ended may look at the place's socket.
  template <typename Ended>
  void RemoveIf(Ended ended) {
    size_t kept = 0;
    for (size_t i = 0; i < places_.size(); ++i) {
      if (ended(places_[i])) {
        Count(places_[i].peer, -1);
        continue;
      }
      if (kept != i) places_[kept] = std::move(places_[i]);
      ++kept;
    }
    places_.resize(kept);
  }

 private:
  void Count(const PeerGroups& peer, int delta);
  // The place that gives way inside group (at level of the path), or 0.
  const Place* YieldIn(const std::string& group, size_t level) const;
  // Max-min from level down to the peer among the newcomer's siblings:
  // true with d's yield set when a sibling that holds two places more than
  // the newcomer's own group at that level gives one up; *blocked when such
  // a sibling was found whose places all carry state.
  bool YieldToNewcomer(const PeerGroups& peer, size_t level, Decision* d, bool* blocked) const;

  int cap_;
  int share_;
  uint64_t last_id_ = 0;
  int tops_ = 0;  // groups right below the sides that hold places
  std::vector<Place> places_;
  std::map<std::string, int> held_;  // every group that holds places, at any level
};

}  // namespace zn::rpc
