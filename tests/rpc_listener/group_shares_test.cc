// The rules by which connections share the listener's places, as a unit:
// random sequences (a fixed list of seeds) of connects, closes in any order,
// shut-downs whose connections close late, hand-overs and registered streams,
// over peers of every kind (local users, the bucket of unknown local owners,
// IPv4 and IPv6 networks of many sizes), and sites that flood until their
// network or site holds its share with a newcomer of an empty subgroup
// beside them. After every step the counts match the places held, a
// newcomer of a group that holds nothing gets in while any group holds two
// places or more that may give way, and so does a newcomer of an empty
// subgroup inside a group at its share while a sibling subgroup holds two or
// more; no connection that carries state is ever the one that gives way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rpc_listener/connection_listener.h"
#include "rpc_listener/group_shares.h"

namespace {

using zn::rpc::Admission;
using zn::rpc::GroupShares;
using zn::rpc::PeerGroups;

PeerGroups Far(const std::string& text) {
  sockaddr_storage address{};
  if (::inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1) {
    address.ss_family = AF_INET;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr), 1) << text;
    address.ss_family = AF_INET6;
  }
  return zn::rpc::FarPeer(address);
}

// The groups of far peers as a network operator draws them, each path
// begun by its side: the remote peers, or this machine's own clients.
TEST(GroupShares, PeersAndTheirGroups) {
  struct Case {
    const char* address;
    std::vector<std::string> path;
  };
  const std::vector<std::string> v4 = {"remote peers", "network 192.0.0.0/16", "network 192.0.2.0/24",
                                       "address 192.0.2.7"};
  const std::vector<Case> cases = {
      {"192.0.2.7", v4},
      {"::ffff:192.0.2.7", v4},
      // A NAT64/SIIT translator's well-known prefix carries the IPv4 client.
      {"64:ff9b::192.0.2.7", v4},
      {"64:ff9b::c000:207", v4},
      {"64:ff9b::a4e:5", {"remote peers", "network 10.78.0.0/16", "network 10.78.0.0/24", "address 10.78.0.5"}},
      // A Teredo client: its public IPv4 address, each bit inverted, in the
      // last four bytes (192.0.2.7 is 3fff:fdf8).
      {"2001:0:4136:e378:8000:63bf:3fff:fdf8", v4},
      // Only the well-known prefix: another /96 of 64:ff9b::/16 is IPv6.
      {"64:ff9b:1::c000:207",
       {"remote peers", "network 64:ff9b::/32", "network 64:ff9b:1::/48", "address 64:ff9b:1::/64"}},
      // 6to4 stays IPv6, its /32 the IPv4 address's /16, its /48 the address.
      {"2002:c000:207::1", {"remote peers", "network 2002:c000::/32", "network 2002:c000:207::/48",
                            "address 2002:c000:207::/64"}},
      {"2001:db8:1:2:3:4:5:6",
       {"remote peers", "network 2001:db8::/32", "network 2001:db8:1::/48", "address 2001:db8:1:2::/64"}},
      {"fe80::1", {"remote peers", "network fe80::/32", "network fe80::/48", "address fe80::/64"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Far(c.address).path, c.path) << c.address;
  EXPECT_EQ(zn::rpc::LocalUserPeer(1000).path, (std::vector<std::string>{"local clients", "local user 1000"}));
  EXPECT_EQ(zn::rpc::UnknownLocalPeer().path,
            (std::vector<std::string>{"local clients", "local client of unknown owner"}));
  EXPECT_TRUE(zn::rpc::IsSide(zn::rpc::kLocalSide));
  EXPECT_TRUE(zn::rpc::IsSide(zn::rpc::kRemoteSide));
  EXPECT_FALSE(zn::rpc::IsSide("local user 0"));
}

// A pool of peers of every kind: local users, the unknown bucket, IPv4
// addresses of a few /24s of a few /16s, IPv6 /64s of a few /48s of a few
// /32s (networks of one peer and of many).
std::vector<PeerGroups> PeerPool() {
  std::vector<PeerGroups> pool;
  for (uint32_t uid : {0u, 1000u, 1001u, 65534u}) pool.push_back(zn::rpc::LocalUserPeer(uid));
  pool.push_back(zn::rpc::UnknownLocalPeer());
  for (int b = 0; b < 2; ++b) {
    for (int c = 0; c < 3; ++c) {
      for (int d = 1; d <= (c == 0 ? 12 : 1); ++d) {
        pool.push_back(Far("198." + std::to_string(18 + b) + "." + std::to_string(c) + "." + std::to_string(d)));
      }
    }
  }
  for (int n32 = 0; n32 < 2; ++n32) {
    for (int n48 = 0; n48 < 3; ++n48) {
      for (int n64 = 0; n64 < (n48 == 0 ? 40 : 2); ++n64) {
        char text[64];
        std::snprintf(text, sizeof text, "2001:db%x:%x:%x::1", 8 + n32, n48, n64);
        pool.push_back(Far(text));
      }
    }
  }
  return pool;
}

// The counts of every group, recounted from the places.
void ExpectCountsMatch(const GroupShares& shares) {
  std::map<std::string, int> counted;
  std::set<std::string> tops;
  for (const auto& p : shares.places()) {
    for (const auto& g : p.peer.path) ++counted[g];
    tops.insert(p.peer.path.at(1));
  }
  for (const auto& [group, n] : counted) ASSERT_EQ(shares.Held(group), n) << group;
  ASSERT_EQ(shares.TopGroups(), static_cast<int>(tops.size()));
  ASSERT_LE(shares.Live(), shares.cap());
  for (const auto& p : shares.places()) {
    for (const auto& g : p.peer.path) ASSERT_LE(shares.Held(g), shares.ShareOf(g)) << g;
  }
}

// The first level where a and b part, or the length of the shorter path.
size_t PartingLevel(const PeerGroups& a, const PeerGroups& b) {
  size_t level = 0;
  while (level < a.path.size() && level < b.path.size() && a.path[level] == b.path[level]) ++level;
  return level;
}

// The deepest level at which a group of peer holds its share, or the
// length of its path when none does (a side has no share but the cap).
size_t AtShareLevel(const GroupShares& shares, const PeerGroups& peer) {
  size_t level = peer.path.size();
  for (size_t i = 1; i < peer.path.size(); ++i) {
    if (shares.Held(peer.path[i]) >= shares.ShareOf(peer.path[i])) level = i;
  }
  return level;
}

// An IPv6 address written from format with one hexadecimal field.
std::string V6(const char* format, int field) {
  char text[64];
  std::snprintf(text, sizeof text, format, field);
  return text;
}

// Sites that flood until their network (or site) holds its share, each with
// the newcomer of an empty subgroup beside them: another site of the same
// network, another peer of the same site, IPv4 (also written IPv4-mapped)
// and IPv6. flood(i): the i-th flooding address; newcomer(k): the k-th
// newcomer, each of a subgroup of its own.
struct SiteFlood {
  const char* name;
  std::string (*flood)(int i);
  std::string (*newcomer)(int k);
};

const std::vector<SiteFlood>& SiteFloods() {
  static const std::vector<SiteFlood> floods = {
      {"IPv4 sites inside a /16", [](int i) { return "198.18.0." + std::to_string(1 + i % 12); },
       [](int k) { return "198.18." + std::to_string(10 + k % 200) + ".1"; }},
      {"IPv4 peers inside a /24", [](int i) { return "198.19.0." + std::to_string(1 + i % 4); },
       [](int k) { return "198.19.0." + std::to_string(20 + k % 200); }},
      {"IPv4-mapped sites inside a /16", [](int i) { return "::ffff:198.18.0." + std::to_string(1 + i % 12); },
       [](int k) { return "::ffff:198.18." + std::to_string(10 + k % 200) + ".1"; }},
      {"IPv6 sites inside a /32",
       [](int i) { return V6("2001:db8:0:%x::1", i % 40); },
       [](int k) { return V6("2001:db8:%x::1", 0x100 + k % 0x1000); }},
      {"IPv6 peers inside a /48",
       [](int i) { return V6("2001:db9:0:%x::1", i % 3); },
       [](int k) { return V6("2001:db9:0:%x::1", 0x100 + k % 0x1000); }},
  };
  return floods;
}

TEST(GroupShares, RandomSequencesKeepTheRules) {
  const std::vector<PeerGroups> pool = PeerPool();
  const std::vector<uint32_t> seeds = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};
  for (const int cap : {1, 2, 7, 16, 93}) {
    // Newcomers of an empty subgroup that got in by a place of a sibling
    // inside a group at its share; local clients that got in by a place of
    // the remote side.
    int inside_yields = 0;
    int local_yields = 0;
    for (const uint32_t seed : seeds) {
      SCOPED_TRACE("cap " + std::to_string(cap) + ", seed " + std::to_string(seed));
      std::mt19937 random(seed);
      GroupShares shares(cap, zn::rpc::PeerShareOf(cap));
      // Connections shut down to make room whose owners close them later:
      // their ids, whose Remove must then change nothing.
      std::vector<uint64_t> closing_late;
      int newcomers = 0;
      int remote_networks = 0;
      auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
      // Peers weighted so that some flood: a few peers take most connects.
      auto peer_of_step = [&]() -> const PeerGroups& {
        if (random() % 3 == 0) return pool[pick(3)];
        return pool[pick(pool.size())];
      };
      // A new connection of peer, checked against the rules; the decision.
      auto connect = [&](const PeerGroups& peer) {
        auto& places = shares.places();
        const GroupShares::Decision d = shares.Admit(peer);
        const size_t at_share = AtShareLevel(shares, peer);
        const std::string& side = peer.path.front();
        // At the cap, a newcomer gets in while the other side holds two
        // places or more than its own (however many networks or users
        // that side's places are spread over), one of which may give way;
        // a newcomer of a group that holds nothing also while a group of
        // its own side holds two places or more, one of which may give way.
        if (shares.Live() == cap && at_share == peer.path.size()) {
          bool room = false;
          for (const auto& p : places) {
            const bool other_side = p.peer.path.front() != side;
            room |= p.holds == 0 && other_side && shares.Held(p.peer.path.front()) >= shares.Held(side) + 2;
            room |= p.holds == 0 && !other_side && shares.Held(peer.path[1]) == 0 &&
                    shares.Held(p.peer.path[1]) >= 2;
          }
          if (room) {
            EXPECT_EQ(d.admission, Admission::kTaken) << peer.name();
          }
        }
        // The same inside the deepest group of the newcomer at its share: a
        // newcomer of a subgroup that holds nothing gets in while a sibling
        // subgroup holds two places or more, one of which may give way.
        if (at_share + 1 < peer.path.size() && shares.Held(peer.path[at_share + 1]) == 0) {
          bool room = false;
          for (const auto& p : places) {
            room |= p.holds == 0 && PartingLevel(p.peer, peer) == at_share + 1 &&
                    shares.Held(p.peer.path[at_share + 1]) >= 2;
          }
          if (room) {
            EXPECT_EQ(d.admission, Admission::kTaken) << peer.name() << " inside " << peer.path[at_share];
          }
          if (room && d.admission == Admission::kTaken) ++inside_yields;
        }
        if (at_share < peer.path.size()) {
          EXPECT_EQ(d.at_share, peer.path[at_share]);
          EXPECT_EQ(d.at_share_of, shares.ShareOf(d.at_share));
        }
        if (d.admission == Admission::kPeerAtShare) {
          EXPECT_GE(shares.Held(d.at_share), shares.ShareOf(d.at_share));
        }
        if (d.admission == Admission::kTaken && d.yield != 0) {
          const GroupShares::Place* y = shares.Find(d.yield);
          EXPECT_NE(y, nullptr);
          if (y == nullptr) return d;
          EXPECT_EQ(y->holds, 0) << "a connection that carries state gives way";
          EXPECT_EQ(y->peer.name(), d.yielder);
          // Where the two part, the yielding group holds two or more places
          // more than the newcomer's; below a group at its share, inside it.
          const size_t level = PartingLevel(y->peer, peer);
          EXPECT_LT(level, y->peer.path.size());
          EXPECT_LT(level, peer.path.size());
          if (level >= y->peer.path.size() || level >= peer.path.size()) return d;
          EXPECT_GE(shares.Held(y->peer.path[level]), shares.Held(peer.path[level]) + 2);
          if (at_share < peer.path.size()) {
            EXPECT_GT(level, at_share) << "a place from outside the group at its share";
          } else {
            EXPECT_EQ(shares.Live(), cap);
          }
          closing_late.push_back(d.yield);
          EXPECT_TRUE(shares.Remove(d.yield));
        }
        if (d.admission == Admission::kTaken) {
          EXPECT_LT(shares.Live(), cap);
          shares.Take(peer);
        } else {
          EXPECT_EQ(d.yield, 0u);
        }
        if (d.admission == Admission::kAtCap || d.admission == Admission::kNothingYields) {
          EXPECT_EQ(shares.Live(), cap);
        }
        return d;
      };
      for (int step = 0; step < 1500; ++step) {
        const int what = static_cast<int>(random() % 22);
        auto& places = shares.places();
        if (what <= 9 || places.empty()) {
          connect(peer_of_step());
        } else if (what == 10 || what == 11) {
          // A close in any order: in its handshake or handed over.
          ASSERT_TRUE(shares.Remove(places[pick(places.size())].id));
        } else if (what == 12 || what == 13) {
          places[pick(places.size())].handed = true;
        } else if (what == 14 || what == 15) {
          // A stream registered on a handed-over connection, or one ending.
          auto& p = places[pick(places.size())];
          if (p.handed) {
            ASSERT_TRUE(shares.Hold(p.id, p.holds > 0 && random() % 2 == 0 ? -1 : +1));
          }
        } else if ((what == 16 || what == 17) && !closing_late.empty()) {
          // A connection that gave way is closed by its owner at last.
          const size_t i = pick(closing_late.size());
          ASSERT_FALSE(shares.Remove(closing_late[i]));
          closing_late.erase(closing_late.begin() + static_cast<long>(i));
        } else if (what == 18) {
          // A site floods until its group holds its share (or nothing more
          // gets in), then a newcomer of an empty subgroup beside it comes.
          const SiteFlood& flood = SiteFloods()[pick(SiteFloods().size())];
          SCOPED_TRACE(flood.name);
          for (int i = 0; i < 2 * cap; ++i) {
            if (connect(Far(flood.flood(i))).admission != Admission::kTaken) break;
          }
          connect(Far(flood.newcomer(newcomers++)));
        } else if (what == 21) {
          // Remote peers of more networks than there are places take every
          // place, one each (an IPv6 /32 or an IPv4 /16 apiece); then a
          // local client comes, which gets in while the remote side holds
          // two more than the local one and a place of it may give way.
          // No network of them holds more than one place.
          for (int i = 0; i < 2 * cap && shares.Live() < cap; ++i) {
            const int n = remote_networks++;
            connect(random() % 2 == 0 ? Far(V6("fd01:%x::1", 1 + n % 0xfff0))
                                      : Far("10." + std::to_string(64 + n % 64) + "." + std::to_string(n % 200) +
                                            ".1"));
          }
          const PeerGroups& local = pool[pick(5)];  // a local user or the unknown bucket
          bool room = false;
          for (const auto& p : places) {
            room |= p.holds == 0 && p.peer.path.front() == zn::rpc::kRemoteSide &&
                    shares.Held(zn::rpc::kRemoteSide) >= shares.Held(zn::rpc::kLocalSide) + 2;
          }
          const bool below_share = AtShareLevel(shares, local) == local.path.size();
          const GroupShares::Decision d = connect(local);
          if (room && below_share) {
            EXPECT_EQ(d.admission, Admission::kTaken) << local.name();
            ++local_yields;
          }
        } else {
          // A sweep finds some clients gone.
          shares.RemoveIf([&](const GroupShares::Place&) { return random() % 8 == 0; });
        }
        ExpectCountsMatch(shares);
        if (HasFailure()) return;
      }
    }
    // Each cap with room for a share of two or more meets the case.
    if (zn::rpc::PeerShareOf(cap) >= 2) {
      EXPECT_GT(inside_yields, 0) << "cap " << cap;
    }
    if (cap >= 2) {
      EXPECT_GT(local_yields, 0) << "cap " << cap;
    }
  }
}

// Hand-made cases of the levels: which place gives way, or why none.
TEST(GroupShares, LevelByLevel) {
  // 16 places, 8 a share.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> held;  // address or "user N", places, all idle
    std::string newcomer;
    Admission admission;
    std::string yielder;  // "" for none
    int at_share_of = -1;  // the share of the group at its share that the decision names; -1: not looked at
  };
  auto peer = [](const std::string& who) {
    if (who == "unknown") return zn::rpc::UnknownLocalPeer();
    return who.rfind("user ", 0) == 0 ? zn::rpc::LocalUserPeer(static_cast<uint32_t>(std::stoul(who.substr(5))))
                                      : Far(who);
  };
  using Held = std::vector<std::pair<std::string, int>>;
  // n remote networks of one place each: IPv6 /32s 2001:db8:: on, then IPv4 /16s 198.18 on.
  auto networks = [](int n) {
    Held held;
    for (int i = 0; i < n; ++i) {
      held.emplace_back(i < 8 ? V6("2001:db%x::1", 8 + i) : "198." + std::to_string(10 + i) + ".0.1", 1);
    }
    return held;
  };
  // n local users of one place each: users 1 on.
  auto users = [](int n) {
    Held held;
    for (int i = 1; i <= n; ++i) held.emplace_back("user " + std::to_string(i), 1);
    return held;
  };
  auto with = [](Held a, const Held& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"a network of many /64s against one user",
       {{"2001:db8:1:1::1", 2}, {"2001:db8:1:2::1", 2}, {"2001:db8:1:3::1", 2}, {"2001:db8:1:4::1", 2},
        {"user 1000", 8}},
       "user 1001", Admission::kTaken, "local user 1000"},
      {"a newcomer /64 of the same /48 is shared inside it",
       {{"2001:db8:1:1::1", 6}, {"2001:db8:1:2::1", 2}, {"user 1000", 4}, {"user 1001", 4}},
       "2001:db8:1:9::1", Admission::kTaken, "address 2001:db8:1:1::/64"},
      {"remote peers of one place each in as many networks as places give way to a local client",
       networks(16),
       "user 0", Admission::kTaken, "address 198.25.0.1"},
      {"the same for the bucket of unknown local owners",
       networks(16),
       "unknown", Admission::kTaken, "address 198.25.0.1"},
      {"a newcomer of yet another network is refused there: every network holds one",
       networks(16),
       "2001:dc0::1", Admission::kAtCap, ""},
      {"remote peers give way to local clients down to half, and no further",
       with(networks(8), users(8)),
       "user 1001", Admission::kAtCap, ""},
      {"local clients give way to remote peers down to half",
       {{"user 0", 8}, {"user 1000", 7}, {"2001:db8::1", 1}},
       "2001:db9::1", Admission::kTaken, "local user 0"},
      {"a newcomer of another /32 takes from the largest top-level group",
       {{"2001:db8:1:1::1", 3}, {"2001:db8:1:2::1", 3}, {"user 1000", 8}, {"user 1001", 2}},
       "2001:db9::1", Admission::kTaken, "local user 1000"},
      {"a newcomer /64 of a site at its share takes from the largest /64 of it",
       {{"2001:db8:1:1::1", 4}, {"2001:db8:1:2::1", 4}, {"user 1000", 8}},
       "2001:db8:1:9::1", Admission::kTaken, "address 2001:db8:1:1::/64", 8},
      {"a site at its share whose /64s hold one place each is refused",
       {{"2001:db8:1:1::1", 1}, {"2001:db8:1:2::1", 1}, {"2001:db8:1:3::1", 1}, {"2001:db8:1:4::1", 1},
        {"2001:db8:1:5::1", 1}, {"2001:db8:1:6::1", 1}, {"2001:db8:1:7::1", 1}, {"2001:db8:1:8::1", 1},
        {"user 1000", 8}},
       "2001:db8:1:9::1", Admission::kPeerAtShare, "", 8},
      {"a newcomer site of a network at its share takes from the largest site",
       {{"2001:db8:1:1::1", 6}, {"2001:db8:2:1::1", 2}, {"user 1000", 3}},
       "2001:db8:3::1", Admission::kTaken, "address 2001:db8:1:1::/64"},
      {"a site one place larger than the newcomer's keeps it",
       {{"2001:db8:1:1::1", 3}, {"2001:db8:2:1::1", 3}, {"2001:db8:3:1::1", 2}},
       "2001:db8:3:1::2", Admission::kPeerAtShare, ""},
      {"IPv4: a newcomer /24 of a /16 at its share",
       {{"198.18.0.1", 8}},
       "198.18.5.1", Admission::kTaken, "address 198.18.0.1"},
      {"IPv4-mapped: the same",
       {{"::ffff:198.18.0.1", 8}},
       "::ffff:198.18.5.1", Admission::kTaken, "address 198.18.0.1"},
      {"a peer at its share is refused, however much its site could share",
       {{"198.18.0.1", 8}},
       "198.18.0.1", Admission::kPeerAtShare, ""},
      {"equal groups: nothing gives way",
       {{"user 1000", 8}, {"user 1001", 8}},
       "user 1001", Admission::kPeerAtShare, ""},
      {"a group one place larger keeps it",
       {{"user 1000", 6}, {"user 1001", 5}, {"user 1002", 5}},
       "user 1002", Admission::kAtCap, ""},
      {"IPv4: a newcomer address of the /24 against its siblings",
       {{"198.18.0.1", 6}, {"198.18.0.2", 2}, {"user 1000", 4}, {"user 1001", 4}},
       "198.18.0.3", Admission::kTaken, "address 198.18.0.1"},
      {"the bucket of unknown local owners holds an eighth of a share",
       {{"unknown", 1}, {"user 1000", 7}},
       "unknown", Admission::kPeerAtShare, "", zn::rpc::UnknownShareOf(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupShares shares(16, zn::rpc::PeerShareOf(16));
    for (const auto& [who, n] : c.held) {
      for (int i = 0; i < n; ++i) shares.Take(peer(who));
    }
    const GroupShares::Decision d = shares.Admit(peer(c.newcomer));
    EXPECT_EQ(d.admission, c.admission);
    EXPECT_EQ(d.yielder, c.yielder);
    if (c.at_share_of >= 0) {
      EXPECT_EQ(d.at_share_of, c.at_share_of);
    }
  }
  // The place that gives way: one in its handshake first, then the newest;
  // never one that carries state, and where all do, the newcomer is told.
  GroupShares shares(4, 2);
  const uint64_t a = shares.Take(zn::rpc::LocalUserPeer(1));
  const uint64_t b = shares.Take(zn::rpc::LocalUserPeer(1));
  const uint64_t c = shares.Take(zn::rpc::LocalUserPeer(2));
  const uint64_t d = shares.Take(zn::rpc::LocalUserPeer(2));
  for (uint64_t id : {b, c, d}) shares.Find(id)->handed = true;
  const PeerGroups newcomer = zn::rpc::LocalUserPeer(3);
  EXPECT_EQ(shares.Admit(newcomer).yield, a);  // in its handshake, though older
  shares.Find(a)->handed = true;
  EXPECT_EQ(shares.Admit(newcomer).yield, b);  // the newest of the largest (ties by name)
  ASSERT_TRUE(shares.Hold(b, +1));
  EXPECT_EQ(shares.Admit(newcomer).yield, a);
  ASSERT_TRUE(shares.Hold(a, +1));
  EXPECT_EQ(shares.Admit(newcomer).yield, d);  // user 1 carries state throughout
  ASSERT_TRUE(shares.Hold(c, +1));
  ASSERT_TRUE(shares.Hold(d, +1));
  EXPECT_EQ(shares.Admit(newcomer).admission, Admission::kNothingYields);
  ASSERT_TRUE(shares.Hold(d, -1));
  EXPECT_EQ(shares.Admit(newcomer).yield, d);
}

}  // namespace
