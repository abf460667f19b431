// The rules by which connections share the listener's places, as a unit:
// random sequences (a fixed list of seeds) of connects, closes in any order,
// shut-downs whose connections close late, hand-overs and registered streams,
// over peers of every kind (local users, the bucket of unknown local owners,
// IPv4 and IPv6 networks of many sizes). After every step the counts match
// the places held, a newcomer of a group that holds nothing gets in while
// any group holds two places or more that may give way, and no connection
// that carries state is ever the one that gives way.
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

// The groups of far peers as a network operator draws them.
TEST(GroupShares, PeersAndTheirGroups) {
  struct Case {
    const char* address;
    std::vector<std::string> path;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", {"network 192.0.0.0/16", "network 192.0.2.0/24", "address 192.0.2.7"}},
      {"::ffff:192.0.2.7", {"network 192.0.0.0/16", "network 192.0.2.0/24", "address 192.0.2.7"}},
      {"2001:db8:1:2:3:4:5:6", {"network 2001:db8::/32", "network 2001:db8:1::/48", "address 2001:db8:1:2::/64"}},
      {"fe80::1", {"network fe80::/32", "network fe80::/48", "address fe80::/64"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Far(c.address).path, c.path) << c.address;
  EXPECT_EQ(zn::rpc::LocalUserPeer(1000).path, std::vector<std::string>{"local user 1000"});
  EXPECT_EQ(zn::rpc::UnknownLocalPeer().path, std::vector<std::string>{"local client of unknown owner"});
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
    tops.insert(p.peer.path.front());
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

TEST(GroupShares, RandomSequencesKeepTheRules) {
  const std::vector<PeerGroups> pool = PeerPool();
  const std::vector<uint32_t> seeds = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};
  for (const int cap : {1, 2, 7, 16, 93}) {
    for (const uint32_t seed : seeds) {
      SCOPED_TRACE("cap " + std::to_string(cap) + ", seed " + std::to_string(seed));
      std::mt19937 random(seed);
      GroupShares shares(cap, zn::rpc::PeerShareOf(cap));
      // Connections shut down to make room whose owners close them later:
      // their ids, whose Remove must then change nothing.
      std::vector<uint64_t> closing_late;
      auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
      // Peers weighted so that some flood: a few peers take most connects.
      auto peer_of_step = [&]() -> const PeerGroups& {
        if (random() % 3 == 0) return pool[pick(3)];
        return pool[pick(pool.size())];
      };
      for (int step = 0; step < 1500; ++step) {
        const int what = static_cast<int>(random() % 10);
        auto& places = shares.places();
        if (what <= 4 || places.empty()) {
          const PeerGroups& peer = peer_of_step();
          const GroupShares::Decision d = shares.Admit(peer);
          // A newcomer of a top-level group that holds nothing gets in while
          // another top-level group holds two places or more, one of which
          // may give way.
          if (shares.Live() == cap && shares.Held(peer.path.front()) == 0) {
            bool room = false;
            for (const auto& p : places) {
              room |= p.holds == 0 && shares.Held(p.peer.path.front()) >= 2;
            }
            bool at_share = false;
            for (const auto& g : peer.path) at_share |= shares.Held(g) >= shares.ShareOf(g);
            if (room && !at_share) {
              ASSERT_EQ(d.admission, Admission::kTaken) << peer.name();
            }
          }
          if (d.admission == Admission::kPeerAtShare) {
            ASSERT_GE(shares.Held(d.at_share), shares.ShareOf(d.at_share));
          }
          if (d.admission == Admission::kTaken && d.yield != 0) {
            ASSERT_EQ(shares.Live(), cap);
            const GroupShares::Place* y = shares.Find(d.yield);
            ASSERT_NE(y, nullptr);
            ASSERT_EQ(y->holds, 0) << "a connection that carries state gives way";
            ASSERT_EQ(y->peer.name(), d.yielder);
            // Where the two part, the yielding group holds two or more places
            // more than the newcomer's.
            const size_t level = PartingLevel(y->peer, peer);
            ASSERT_LT(level, y->peer.path.size());
            ASSERT_LT(level, peer.path.size());
            ASSERT_GE(shares.Held(y->peer.path[level]), shares.Held(peer.path[level]) + 2);
            closing_late.push_back(d.yield);
            ASSERT_TRUE(shares.Remove(d.yield));
          }
          if (d.admission == Admission::kTaken) {
            ASSERT_LT(shares.Live(), cap);
            shares.Take(peer);
          } else {
            ASSERT_EQ(d.yield, 0u);
          }
          if (d.admission == Admission::kAtCap || d.admission == Admission::kNothingYields) {
            ASSERT_EQ(shares.Live(), cap);
          }
        } else if (what == 5) {
          // A close in any order: in its handshake or handed over.
          ASSERT_TRUE(shares.Remove(places[pick(places.size())].id));
        } else if (what == 6) {
          places[pick(places.size())].handed = true;
        } else if (what == 7) {
          // A stream registered on a handed-over connection, or one ending.
          auto& p = places[pick(places.size())];
          if (p.handed) {
            ASSERT_TRUE(shares.Hold(p.id, p.holds > 0 && random() % 2 == 0 ? -1 : +1));
          }
        } else if (what == 8 && !closing_late.empty()) {
          // A connection that gave way is closed by its owner at last.
          const size_t i = pick(closing_late.size());
          ASSERT_FALSE(shares.Remove(closing_late[i]));
          closing_late.erase(closing_late.begin() + static_cast<long>(i));
        } else {
          // A sweep finds some clients gone.
          shares.RemoveIf([&](const GroupShares::Place&) { return random() % 8 == 0; });
        }
        ExpectCountsMatch(shares);
      }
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
  };
  auto peer = [](const std::string& who) {
    if (who == "unknown") return zn::rpc::UnknownLocalPeer();
    return who.rfind("user ", 0) == 0 ? zn::rpc::LocalUserPeer(static_cast<uint32_t>(std::stoul(who.substr(5))))
                                      : Far(who);
  };
  const std::vector<Case> cases = {
      {"a network of many /64s against one user",
       {{"2001:db8:1:1::1", 2}, {"2001:db8:1:2::1", 2}, {"2001:db8:1:3::1", 2}, {"2001:db8:1:4::1", 2},
        {"user 1000", 8}},
       "user 1001", Admission::kTaken, "local user 1000"},
      {"a newcomer /64 of the same /48 is shared inside it",
       {{"2001:db8:1:1::1", 5}, {"2001:db8:1:2::1", 1}, {"user 1000", 5}, {"user 1001", 5}},
       "2001:db8:1:9::1", Admission::kTaken, "address 2001:db8:1:1::/64"},
      {"a newcomer of another /32 takes from the largest top-level group",
       {{"2001:db8:1:1::1", 3}, {"2001:db8:1:2::1", 3}, {"user 1000", 8}, {"user 1001", 2}},
       "2001:db9::1", Admission::kTaken, "local user 1000"},
      {"a network at its share is refused",
       {{"2001:db8:1:1::1", 4}, {"2001:db8:1:2::1", 4}, {"user 1000", 8}},
       "2001:db8:1:9::1", Admission::kPeerAtShare, ""},
      {"equal groups: nothing gives way",
       {{"user 1000", 8}, {"user 1001", 8}},
       "user 1001", Admission::kPeerAtShare, ""},
      {"a group one place larger keeps it",
       {{"user 1000", 6}, {"user 1001", 5}, {"user 1002", 5}},
       "user 1002", Admission::kAtCap, ""},
      {"IPv4: a newcomer address of the /24 against its siblings",
       {{"198.18.0.1", 5}, {"198.18.0.2", 1}, {"user 1000", 5}, {"user 1001", 5}},
       "198.18.0.3", Admission::kTaken, "address 198.18.0.1"},
      {"the bucket of unknown local owners holds an eighth of a share",
       {{"unknown", 1}, {"user 1000", 7}},
       "unknown", Admission::kPeerAtShare, ""},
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
