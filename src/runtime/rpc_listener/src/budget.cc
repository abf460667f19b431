// The budget of places that every listener of the process takes its
// connections from: how many there are (the cap, from the descriptors free
// when the process first listened), how they are shared among peers and
// groups of peers (GroupShares, rpc_listener/group_shares.h), which
// connection gives way to a newcomer and how it is shut down, and how the
// places of connections that gRPC closed without telling anybody come back
// (the sweep). Kept apart from the accepting loop so that each rule of who
// may hold what stands in one place.
#include "budget.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

namespace zn::rpc {

namespace {

using Clock = std::chrono::steady_clock;

// How often the budget looks which handed-over connections gRPC has closed;
// a freed place is seen within this.
constexpr std::chrono::milliseconds kSweepPeriod{1000};
// At the cap a new connection makes the budget look again, at most this often
// (a flood of connections must not turn into a flood of descriptor checks).
constexpr std::chrono::milliseconds kSweepAtCapPeriod{20};
// Descriptors looked at when the budget counts those open at start: a process
// that has more open than this before it listens leaves them uncounted.
constexpr int kCountedDescriptors = 1 << 16;
// Left beside the places however few descriptors are free: the files a
// service opens after it first listened (its gRPC servers' pollers and
// wake-up pipes, the emulated die's memory files, its log files, its
// channels to the dies, a probe's socket: about two dozen in the daemon),
// and room for the connections given up and still closing.
constexpr int kServiceFiles = 24;
constexpr int kMinReserve = kServiceFiles + 16;

const std::string& UnknownLocalName() {
  static const std::string name = UnknownLocalPeer().name();
  return name;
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

bool Closed(const GroupShares::Place& p) {
  struct stat st {};
  return StatByNumber(p.fd, &st) != 0 || st.st_ino != p.ino || st.st_dev != p.dev;
}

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

// Whether a and b share their groups above level.
bool SameAbove(const PeerGroups& a, const PeerGroups& b, size_t level) {
  if (a.path.size() <= level || b.path.size() <= level) return false;
  for (size_t i = 0; i < level; ++i) {
    if (a.path[i] != b.path[i]) return false;
  }
  return true;
}

}  // namespace

// ---- The rules -------------------------------------------------------------

int GroupShares::ShareOf(const std::string& group) const {
  if (IsSide(group)) return cap_;
  return group == UnknownLocalName() ? UnknownShareOf(share_) : share_;
}

int GroupShares::Held(const std::string& group) const {
  const auto it = held_.find(group);
  return it == held_.end() ? 0 : it->second;
}

void GroupShares::Count(const PeerGroups& peer, int delta) {
  for (size_t i = 0; i < peer.path.size(); ++i) {
    const auto it = held_.emplace(peer.path[i], 0).first;
    const bool held_before = it->second > 0;
    it->second += delta;
    const bool held_after = it->second > 0;
    if (i == std::min<size_t>(1, peer.path.size() - 1)) {
      tops_ += static_cast<int>(held_after) - static_cast<int>(held_before);
    }
    if (!held_after) held_.erase(it);
  }
}

uint64_t GroupShares::Take(const PeerGroups& peer, int fd, dev_t dev, ino_t ino) {
  Place p;
  p.id = ++last_id_;
  p.peer = peer;
  p.fd = fd;
  p.dev = dev;
  p.ino = ino;
  Count(peer, +1);
  places_.push_back(std::move(p));
  return last_id_;
}

GroupShares::Place* GroupShares::Find(uint64_t id) {
  // Ids grow with the position: a binary search finds it.
  const auto it = std::lower_bound(places_.begin(), places_.end(), id,
                                   [](const Place& p, uint64_t wanted) { return p.id < wanted; });
  return it != places_.end() && it->id == id ? &*it : nullptr;
}

bool GroupShares::Remove(uint64_t id) {
  Place* p = Find(id);
  if (p == nullptr) return false;
  Count(p->peer, -1);
  places_.erase(places_.begin() + (p - places_.data()));
  return true;
}

bool GroupShares::Hold(uint64_t id, int delta) {
  Place* p = Find(id);
  if (p == nullptr) return false;
  p->holds = std::max(0, p->holds + delta);
  return true;
}

const GroupShares::Place* GroupShares::YieldIn(const std::string& group, size_t level) const {
  // The connections of group that may give way; then, level by level, those
  // of the subgroup that holds the most (of all its places) among the
  // subgroups that have any.
  std::vector<const Place*> candidates;
  for (const Place& p : places_) {
    if (p.holds == 0 && p.peer.path.size() > level && p.peer.path[level] == group) candidates.push_back(&p);
  }
  for (size_t below = level + 1; !candidates.empty() && candidates.front()->peer.path.size() > below; ++below) {
    const std::string* most = nullptr;
    int most_held = -1;
    for (const Place* p : candidates) {
      if (p->peer.path.size() <= below) continue;
      const std::string& sub = p->peer.path[below];
      const int held = Held(sub);
      // Ties go to the subgroup of the newest candidate (later in order).
      if (held >= most_held) {
        most = &sub;
        most_held = held;
      }
    }
    if (most == nullptr) break;
    const std::string chosen = *most;
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const Place* p) {
                                      return p->peer.path.size() <= below || p->peer.path[below] != chosen;
                                    }),
                     candidates.end());
  }
  if (candidates.empty()) return nullptr;
  // A connection still in its handshake carries nothing yet; otherwise the
  // newest.
  for (auto p = candidates.rbegin(); p != candidates.rend(); ++p) {
    if (!(*p)->handed) return *p;
  }
  return candidates.back();
}

bool GroupShares::YieldToNewcomer(const PeerGroups& peer, size_t level, Decision* d, bool* blocked) const {
  for (; level < peer.path.size(); ++level) {
    const int mine = Held(peer.path[level]);
    // The siblings together hold what the group above holds beside the
    // newcomer's: too little for any of them to hold two more, and the
    // level needs no walk over the places (a flood refused at its share
    // costs a look-up per level).
    const int siblings_hold = (level == 0 ? Live() : Held(peer.path[level - 1])) - mine;
    if (siblings_hold < mine + 2) continue;
    // The newcomer's siblings at this level that hold two or more places
    // than its own group, the largest first.
    std::map<std::string, int> siblings;
    for (const Place& p : places_) {
      if (!SameAbove(p.peer, peer, level) || p.peer.path[level] == peer.path[level]) continue;
      siblings.emplace(p.peer.path[level], Held(p.peer.path[level]));
    }
    std::vector<std::pair<int, const std::string*>> larger;
    for (const auto& [group, held] : siblings) {
      if (held >= mine + 2) larger.emplace_back(held, &group);
    }
    std::sort(larger.begin(), larger.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : *a.second < *b.second;
    });
    for (const auto& [held, group] : larger) {
      if (const Place* p = YieldIn(*group, level)) {
        d->admission = Admission::kTaken;
        d->yield = p->id;
        d->yielder = p->peer.name();
        return true;
      }
      *blocked = true;
    }
  }
  return false;
}

GroupShares::Decision GroupShares::Admit(const PeerGroups& peer) const {
  Decision d;
  if (peer.path.empty()) return d;
  // A place given up inside the deepest group at its share leaves that
  // group, and every group around it, where it was; one from anywhere else
  // would take it past its share. A side has no share but the cap.
  size_t at_share = peer.path.size();
  for (size_t level = 0; level < peer.path.size(); ++level) {
    if (!IsSide(peer.path[level]) && Held(peer.path[level]) >= ShareOf(peer.path[level])) at_share = level;
  }
  bool blocked = false;
  if (at_share < peer.path.size()) {
    d.at_share = peer.path[at_share];
    d.at_share_of = ShareOf(d.at_share);
    if (!YieldToNewcomer(peer, at_share + 1, &d, &blocked)) d.admission = Admission::kPeerAtShare;
    return d;
  }
  if (Live() < cap_) {
    d.admission = Admission::kTaken;
    return d;
  }
  if (YieldToNewcomer(peer, 0, &d, &blocked)) return d;
  d.admission = blocked ? Admission::kNothingYields : Admission::kAtCap;
  return d;
}

// ---- The budget of the process -------------------------------------------

Budget& Budget::Instance() {
  static Budget* budget = new Budget();
  return *budget;
}

Budget::Budget() {
  null_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  spare_fd_ = null_fd_ < 0 ? -1 : ::fcntl(null_fd_, F_DUPFD_CLOEXEC, 0);
  const int limit = DescriptorLimit();
  const int free = std::max(0, limit - OpenDescriptors(std::min(limit, kCountedDescriptors)));
  const int reserve = std::max(kMinReserve, free / 4);
  base_cap_ = std::clamp(free - reserve, 1, kMaxConnections);
  // The reserve also holds the service's own files and gRPC's (its
  // pollers, pipes and logs).
  max_ending_ = std::max(1, reserve / 4);
  rules_ = GroupShares(base_cap_, PeerShareOf(base_cap_));
}

int Budget::HoldBeside(int descriptors) {
  std::lock_guard<std::mutex> lock(mu_);
  const int cap = std::clamp(base_cap_ - std::max(0, descriptors), 1, kMaxConnections);
  rules_.SetCap(cap, PeerShareOf(cap));
  return cap;
}

BudgetDecision Budget::TakePending(const PeerGroups& peer, int fd) {
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  std::lock_guard<std::mutex> lock(mu_);
  BudgetDecision d;
  const auto now = Clock::now();
  GroupShares::Decision r = rules_.Admit(peer);
  if (r.admission != Admission::kTaken || r.yield != 0) {
    // Places may have come free since the last look.
    if (now - last_sweep_ >= kSweepAtCapPeriod) SweepLocked(now);
    r = rules_.Admit(peer);
  }
  const int held = rules_.Held(peer.name());
  if (r.admission != Admission::kPeerAtShare && (r.admission != Admission::kTaken || r.yield != 0) && held > 0 &&
      held <= rules_.cap() / std::max(1, rules_.TopGroups())) {
    // A peer near its fair part may have just ended the connection it
    // held (a client that closes a channel and opens another at once): its
    // own places are looked at, whatever the time since the last look.
    SweepLocked(now, &peer.name());
    r = rules_.Admit(peer);
  }
  if (!known) return d;
  switch (r.admission) {
    case Admission::kPeerAtShare:
      d.admission = r.admission;
      d.at_share = r.at_share;
      d.at_share_of = r.at_share_of;
      d.report = episodes_.Refused("share " + r.at_share, now);
      return d;
    case Admission::kAtCap:
      d.admission = r.admission;
      d.report = episodes_.Refused("cap", now);
      return d;
    case Admission::kNothingYields:
      d.admission = r.admission;
      d.report = episodes_.Refused("state", now);
      return d;
    case Admission::kTaken:
      break;
  }
  d.at_share = r.at_share;
  d.at_share_of = r.at_share_of;
  if (r.yield != 0 && !GiveWay(r, now, &d)) {
    // Too many given up places still closing: refused for the bound it met.
    const bool share = !r.at_share.empty();
    d.admission = share ? Admission::kPeerAtShare : Admission::kAtCap;
    d.report = episodes_.Refused(share ? "share " + r.at_share : "cap", now);
    return d;
  }
  d.admission = Admission::kTaken;
  d.place = rules_.Take(peer, fd, st.st_dev, st.st_ino);
  return d;
}

// The chosen connection is shut down and its place is free for the
// newcomer. Its descriptor is closed by its owner a moment later; until then
// the process holds one descriptor more than its places, well within the
// descriptors left beside the cap.
bool Budget::GiveWay(const GroupShares::Decision& r, Clock::time_point now, BudgetDecision* d) {
  // Connections shut down or ended whose descriptors are still open hold
  // descriptors beside the cap: at most a quarter of the reserve (a
  // newcomer below its fair part gets that many places at once by others
  // giving theirs up, the rest as those close).
  if (static_cast<int>(ending_.size()) >= max_ending_) {
    SweepEndingLocked();
    if (static_cast<int>(ending_.size()) >= max_ending_) return false;
  }
  GroupShares::Place* p = rules_.Find(r.yield);
  if (p == nullptr) return false;
  // A connection whose owner has closed it already frees its place by that;
  // an open one is shut down. One that cannot be reached keeps its place
  // (and the newcomer is refused).
  const Yield yield = ShutDownIfStill(p->fd, p->dev, p->ino, spare_fd_, null_fd_);
  if (yield == Yield::kCannot) return false;
  if (yield == Yield::kShutDown) {
    ending_.push_back(*p);
    d->yielded = r.yielder;
    d->report_yield = episodes_.Refused("yield " + r.yielder, now);
  }
  rules_.Remove(r.yield);
  return true;
}

void Budget::ReleasePending(uint64_t place) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.Remove(place);  // or given up to another peer already
}

bool Budget::HandOver(uint64_t place) {
  std::lock_guard<std::mutex> lock(mu_);
  GroupShares::Place* p = rules_.Find(place);
  if (p == nullptr) return false;
  p->handed = true;
  return true;
}

// Places of connections gRPC has closed since the last sweep may carry the
// same number: only the one whose socket is open on it now counts. The
// look-up of fd is made under the lock that HandOver took after the
// descriptor was accepted: gRPC hands the descriptor between the threads in
// code the thread sanitizer cannot see, and the lock orders the two.
GroupShares::Place* Budget::HandedOn(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  auto& places = rules_.places();
  for (auto p = places.rbegin(); p != places.rend(); ++p) {
    if (p->handed && p->fd == fd && p->ino == st.st_ino && p->dev == st.st_dev) return &*p;
  }
  return nullptr;
}

std::string Budget::PeerOf(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  const GroupShares::Place* p = HandedOn(fd);
  return p == nullptr ? "" : p->peer.name();
}

PeerGroups Budget::GroupsOf(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  const GroupShares::Place* p = HandedOn(fd);
  return p == nullptr ? PeerGroups{} : p->peer;
}

uint64_t Budget::Hold(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  GroupShares::Place* p = HandedOn(fd);
  if (p == nullptr) return 0;
  ++p->holds;
  return p->id;
}

void Budget::Unhold(uint64_t place) {
  if (place == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  rules_.Hold(place, -1);  // or its connection has ended meanwhile
}

void Budget::SweepIfDue() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Clock::now();
  if (now - last_sweep_ >= kSweepPeriod) SweepLocked(now);
}

int Budget::Held() {
  std::lock_guard<std::mutex> lock(mu_);
  SweepLocked(Clock::now());
  return rules_.Live();
}

int Budget::Held(const std::string& group) {
  std::lock_guard<std::mutex> lock(mu_);
  SweepLocked(Clock::now());
  return rules_.Held(group);
}

// Forgets the shut-down connections whose owners have closed them.
void Budget::SweepEndingLocked() {
  ending_.erase(std::remove_if(ending_.begin(), ending_.end(), Closed), ending_.end());
}

// Drops the places of handed-over connections that gRPC has closed, or
// whose clients have ended them, each from its own groups' counts. only:
// look at that peer's places alone (a look that is not rate-limited, made
// for a peer that holds few).
void Budget::SweepLocked(Clock::time_point now, const std::string* only) {
  if (only == nullptr) {
    last_sweep_ = now;
    SweepEndingLocked();
  }
  auto looked_at = [only](const GroupShares::Place& p) { return p.handed && (only == nullptr || p.peer.name() == *only); };
  polled_.clear();
  for (const GroupShares::Place& p : rules_.places()) {
    if (looked_at(p)) polled_.push_back({p.fd, POLLRDHUP, 0});
  }
  PollEnds(&polled_);
  size_t handed = 0;
  rules_.RemoveIf([&](const GroupShares::Place& p) {
    if (!looked_at(p)) return false;
    const bool ended = (polled_[handed++].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    const bool closed = Closed(p);
    // An ended connection's descriptor stays open until gRPC reads the end.
    if (ended && !closed) ending_.push_back(p);
    return ended || closed;
  });
}

// ---- What the services see -----------------------------------------------

int ConnectionCap() { return Budget::Instance().cap(); }

int HoldBesideConnections(int descriptors) { return Budget::Instance().HoldBeside(descriptors); }

int PeerShare() { return Budget::Instance().share(); }

int HeldConnections() { return Budget::Instance().Held(); }

int HeldConnections(const std::string& peer) { return Budget::Instance().Held(peer); }

std::string ConnectionPeerName(const std::string& grpc_peer) {
  const int fd = ConnectionDescriptor(grpc_peer);
  return fd < 0 ? "" : Budget::Instance().PeerOf(fd);
}

PeerGroups ConnectionPeerGroups(const std::string& grpc_peer) {
  const int fd = ConnectionDescriptor(grpc_peer);
  return fd < 0 ? PeerGroups{} : Budget::Instance().GroupsOf(fd);
}

ConnectionHold::ConnectionHold(const std::string& grpc_peer) {
  const int fd = ConnectionDescriptor(grpc_peer);
  if (fd >= 0) place_ = Budget::Instance().Hold(fd);
}

ConnectionHold::~ConnectionHold() { Budget::Instance().Unhold(place_); }

}  // namespace zn::rpc
